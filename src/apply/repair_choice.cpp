/*
 * Picks a repair only where exactly one match qualifies; otherwise the outcome says why none was.
 */
#include "apply/repair_choice.h"

namespace pairmend {

RepairChoice choose_repair(std::span<const Match> matches, std::optional<uint64_t> offset) {
  // Tested before the offset, so an empty search gives none, not none_at_offset.
  if (matches.empty()) return {RepairChoice::none, {}};
  if (offset) {
    const Match* at = nullptr;
    size_t count = 0;
    for (const Match& m : matches) {
      if (m.offset == *offset) {
        at = &m;
        ++count;
      }
    }
    if (count == 0) return {RepairChoice::none_at_offset, {}};
    if (count == 1) return {RepairChoice::one, *at};
    // Two matches at one offset cannot be told apart by it.
    return {RepairChoice::several, {}};
  }
  if (matches.size() == 1) return {RepairChoice::one, matches.front()};
  return {RepairChoice::several, {}};
}

}  // namespace pairmend
