#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/devices.h"
#include "platform/platform.h"
#include "records/match.h"

namespace pairmend {

// Which repair pairmend-apply writes: the only one found, or the one at
// the offset asked for; none where there is none, or several.
struct RepairChoice {
  enum Outcome { none, none_at_offset, several, one } outcome;
  Match repair;  // for `one`
};
RepairChoice choose_repair(std::span<const Match> matches, std::optional<uint64_t> offset);

// pairmend-apply's options and operands.
struct ApplyOptions {
  std::optional<OsString> output;  // -o, --output
  std::optional<uint64_t> offset;  // --offset
  DeviceChoice device;             // --device
  bool list_devices = false;       // --devices: the list, and no search
  bool no_save = false;            // --no-save
  bool forget = false;             // --forget: the saved search removed, and no search
  std::vector<OsString> operands;  // three, but with --devices
};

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
// "--offset 0x1f4", "--offset=0x1f4", "--device all", "--device=1", "--no-save",
// "--forget"; "--" ends the options, and "-"
// alone, or an argument that is not text and names no option, is an
// operand. The last of a repeated option counts.
std::variant<ApplyOptions, ApplyStop> parse_apply_options(std::span<const OsString> args,
                                                          std::string_view version);

// The whole run of pairmend-apply, from its arguments (after the program
// name) to the exit status.
int run_apply(std::span<const OsString> args, std::string_view version);

}  // namespace pairmend
