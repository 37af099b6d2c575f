// Which repair pairmend-apply writes of those the search found.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "records/match.h"

namespace pairmend {

// Which repair pairmend-apply writes: the only one found, or the one at
// the offset asked for; none where there is none, or several.
struct RepairChoice {
  enum Outcome { none, none_at_offset, several, one } outcome;
  Match repair;  // for `one`
};
RepairChoice choose_repair(std::span<const Match> matches, std::optional<uint64_t> offset);

}  // namespace pairmend
