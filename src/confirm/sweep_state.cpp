/*
 * Turns saved sweep progress into where each candidate's lane resumes, and judges, joins and
 * measures that progress. A lane refers to its point by index into the same state's point list, so
 * the two lists have to change together. state_fits is the strict gate for a state, while
 * resumed_positions merely skips entries out of range, and work_behind builds on its result.
 */
#include "confirm/sweep_state.h"

#include <algorithm>
#include <map>

#include "platform/fatal.h"
#include "platform/texts.h"

namespace pairmend {

std::vector<uint64_t> resumed_positions(size_t candidates, const SweepState& state) {
  std::vector<uint64_t> at(candidates, 0);
  for (const SavedLane& lane : state.lanes) {
    if (lane.candidate < candidates && lane.point < state.points.size()) {
      at[static_cast<size_t>(lane.candidate)] = state.points[lane.point].position;
    }
  }
  return at;
}

bool state_fits(const SweepState& state, std::span<const Burst> candidates, uint64_t len,
                uint64_t chunk_bytes, uint64_t spacing) {
  // Zero sizes are refused first because both are divisors below.
  if (state.points.empty() || chunk_bytes == 0 || spacing == 0) return false;
  for (size_t i = 0; i < state.points.size(); ++i) {
    const uint64_t at = state.points[i].position;
    // A point at the end would be a finished sweep, which is never saved.
    if (at % chunk_bytes != 0 || at >= len) return false;
    // Strictly rising positions also make the front point the lowest, which the last loop relies
    // on.
    if (i > 0 && at <= state.points[i - 1].position) return false;
  }
  std::vector<bool> saved(candidates.size(), false);
  for (size_t i = 0; i < state.lanes.size(); ++i) {
    const SavedLane& lane = state.lanes[i];
    if (lane.candidate >= candidates.size() || lane.point >= state.points.size()) return false;
    if (i > 0 && lane.candidate <= state.lanes[i - 1].candidate) return false;
    // Words at a point before the change would be the file's own.
    if (candidates[static_cast<size_t>(lane.candidate)].offset >= state.points[lane.point].position) {
      return false;
    }
    saved[static_cast<size_t>(lane.candidate)] = true;
  }
  const uint64_t first = state.points.front().position;
  for (size_t i = 0; i < candidates.size(); ++i) {
    // With spacing 1000, an unsaved candidate at offset 2500 has to start at 2000; if the first
    // point is 3000, the pass would never read its bytes from 2000 to 3000.
    if (!saved[i] && candidates[i].offset / spacing * spacing < first) return false;
  }
  return true;
}

SweepState merge_states(std::span<const SweepState> parts) {
  std::map<uint64_t, SweepPoint> points;
  for (const SweepState& part : parts) {
    // emplace keeps the first point seen at a position, so parts standing at the same place share
    // one entry.
    for (const SweepPoint& p : part.points) points.emplace(p.position, p);
  }
  SweepState merged;
  std::map<uint64_t, uint32_t> index;
  for (const auto& [position, point] : points) {
    index[position] = static_cast<uint32_t>(merged.points.size());
    merged.points.push_back(point);
  }
  for (const SweepState& part : parts) {
    for (SavedLane lane : part.lanes) {
      // Indexes are local to a part: points {100, 300} and {200} merge to {100, 200, 300}, so the
      // first part's index 1 becomes 2.
      lane.point = index.at(part.points.at(lane.point).position);
      merged.lanes.push_back(lane);
    }
  }
  std::sort(merged.lanes.begin(), merged.lanes.end(),
            [](const SavedLane& a, const SavedLane& b) { return a.candidate < b.candidate; });
  if (!parts.empty()) {
    merged.window = parts.front().window;
    merged.group_begin = parts.front().group_begin;
    merged.group_end = parts.front().group_end;
  }
  for (const SweepState& part : parts) {
    check(part.window == merged.window && part.group_begin == merged.group_begin &&
              part.group_end == merged.group_end,
          STATES_OF_TWO_WINDOWS_MESSAGE);
    merged.found_before.insert(merged.found_before.end(), part.found_before.begin(),
                               part.found_before.end());
  }
  // Stable, so matches at equal offsets stay in the order of the parts.
  std::stable_sort(merged.found_before.begin(), merged.found_before.end(),
                   [](const Match& a, const Match& b) { return a.offset < b.offset; });
  return merged;
}

WorkBehind work_behind(const SweepState& state, std::span<const Burst> candidates,
                       uint64_t len, uint64_t spacing) {
  const std::vector<uint64_t> at = resumed_positions(candidates.size(), state);
  WorkBehind behind;
  for (size_t i = 0; i < candidates.size(); ++i) {
    const uint64_t checkpoint = candidates[i].offset / spacing * spacing;
    behind.total += len - checkpoint;
    // A lane without a saved point has 0 here and adds nothing. With spacing 1000 and len 10000,
    // offset 2500 resumed at 6000 gives 4000 done of 8000.
    if (at[i] > checkpoint) behind.done += at[i] - checkpoint;
  }
  return behind;
}

}  // namespace pairmend
