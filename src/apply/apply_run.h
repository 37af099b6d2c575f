#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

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

// The whole run of pairmend-apply, from its arguments (after the program
// name) to the exit status.
int run_apply(std::span<const OsString> args, std::string_view version);

}  // namespace pairmend
