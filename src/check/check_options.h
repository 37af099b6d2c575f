// pairmend-check's command line: its options and operands, read as
// getopt-style tools read theirs, or the text and status that end the run
// before any work.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "apply/apply_options.h"
#include "engine/damage.h"
#include "engine/devices.h"
#include "platform/console.h"
#include "platform/platform.h"

namespace pairmend {

struct CheckOptions {
  bool json = false;                 // --json
  bool dry_run = false;              // --dry-run
  double budget = WIDENING_BUDGET_SECONDS;  // --budget SECONDS
  bool all = false;                  // --all
  bool no_save = false;              // --no-save
  bool list_devices = false;         // --devices: the list, and no check
  DeviceChoice device;               // --device
  std::optional<OsString> output;    // -o, --output: a folder
  // The checksum files: SOURCE, and an md5sum list's or SFV's partner
  // where the second operand is one (by its .md5 or .sfv ending).
  std::vector<OsString> sources;
  std::vector<OsString> places;      // the FILEs and FOLDERs
};

// Where the command line ends the run before any work: the text, its
// stream and the status, as pairmend-apply's.
using CheckStop = ApplyStop;

// "--json", "--dry-run", "--budget 60", "--budget=60", "--all",
// "--no-save", "-o DIR", "-oDIR", "--output DIR", "--output=DIR",
// "--device N"; "--" ends the options, and "-" alone is an operand. The
// last of a repeated option counts.
std::variant<CheckOptions, CheckStop> parse_check_options(std::span<const OsString> args,
                                                          std::string_view version);

// Whether the path ends in `ascii` (lower case), in any case: ".par2".
bool path_ends_with(const OsString& path, std::string_view ascii);

// Whether the path's last name ends in ".md5" or ".sfv", any case: an md5sum
// list's or an SFV's.
bool names_a_list(const OsString& path);

}  // namespace pairmend
