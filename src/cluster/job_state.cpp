#include "cluster/job_state.h"

#include <algorithm>
#include <vector>

namespace pairmend {

std::optional<SweepState> job_state(std::span<const SweepState> parts) {
  const auto has_points = [](const SweepState& part) { return !part.points.empty(); };
  const auto first = std::find_if(parts.begin(), parts.end(), has_points);
  if (first == parts.end()) return std::nullopt;
  bool all_have_points = true;
  for (const SweepState& part : parts) {
    if (!has_points(part)) {
      all_have_points = false;
    } else if (part.window != first->window || part.group_begin != first->group_begin ||
               part.group_end != first->group_end) {
      return std::nullopt;
    }
  }
  // The states come to megabytes on a large file: copied only in the rare
  // case that leaves a part out.
  if (all_have_points) return merge_states(parts);
  std::vector<SweepState> held;
  std::copy_if(parts.begin(), parts.end(), std::back_inserter(held), has_points);
  return merge_states(held);
}

}  // namespace pairmend
