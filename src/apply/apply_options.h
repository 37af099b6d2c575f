// pairmend-apply's command line: its options and operands, read as
// getopt-style tools read theirs, or the text and status that end the run
// before any work.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/devices.h"
#include "records/burst.h"
#include "platform/console.h"
#include "platform/platform.h"

namespace pairmend {

// pairmend-apply's options and operands.
struct ApplyOptions {
  std::optional<OsString> output;  // -o, --output
  std::optional<uint64_t> offset;  // --offset
  std::optional<DamageShape> damage;  // --damage: where not given, pairs and then wider where cheap
  DeviceChoice device;             // --device
  bool list_devices = false;       // --devices: the list, and no search
  bool all = false;                // --all: every candidate confirmed, not up to the first repair
  bool no_save = false;            // --no-save
  bool forget = false;             // --forget: the saved search removed, and no search
  std::vector<OsString> operands;  // three, but with --devices
  // The program whose search this is, which starts the lines it says on
  // a terminal: pairmend-check searches through pairmend-apply's search.
  std::string_view program = "pairmend-apply";
};

// "cpu", "all" or a device's number in the list, from 1, as --device
// takes it.
std::optional<DeviceChoice> parse_device_choice(std::string_view text);

// Where the command line ends the run before any work: the text to
// write, the stream it goes to, and the exit status (after --help,
// --version, a wrong option, or the wrong number of operands).
struct ApplyStop {
  int status = 0;
  Stream stream = Stream::out;
  std::string text;
};

// Reads the arguments (after the program name) as getopt-style tools do:
// "-o OUTPUT", "-oOUTPUT", "--output OUTPUT", "--output=OUTPUT",
// "--offset 0x1f4", "--offset=0x1f4", "--device all", "--device=1",
// "--damage 3", "--damage=adjacent", "--all", "--no-save",
// "--forget"; "--" ends the options, and "-"
// alone, or an argument that is not text and names no option, is an
// operand. The last of a repeated option counts.
std::variant<ApplyOptions, ApplyStop> parse_apply_options(std::span<const OsString> args,
                                                          std::string_view version);

}  // namespace pairmend
