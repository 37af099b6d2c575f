/*
 * Turns running lanes into saved states and saved states back into lanes. load_lanes must have
 * filled the resumed batches before a SweepBoundaries is built, since that copies the lanes' words
 * as they stand. From then on hashed sets a batch's words aside at each chunk's end, and passed,
 * once the batches are past that chunk, moves them into the saved words and has state_at build the
 * state the watch is shown.
 */
#include "confirm/sweep_resume.h"

#include <algorithm>

#include "platform/fatal.h"
#include "platform/texts.h"

namespace pairmend {

namespace {

// The state at `point`: the batches that passed it with their words
// there, and those not begun with the saved words they start from.
SweepState state_at(const SweepPoint& point, std::span<const SweepBatch> runs,
                    std::span<const uint64_t> saved_at, std::span<const uint32_t> saved_words,
                    std::span<const std::array<uint8_t, 4>> found, const SweepState* resume) {
  SweepState state;
  state.points.push_back(point);
  for (size_t r = 0; r < runs.size(); ++r) {
    // A saved place past the boundary is the start of a resumed batch that has not begun, so
    // resume must not be null here. Its lanes' words stand at that later point, which the new
    // state therefore needs as well.
    if (saved_at[r] > point.position) {
      const auto p = std::find_if(resume->points.begin(), resume->points.end(),
                                  [&](const SweepPoint& q) { return q.position == saved_at[r]; });
      // Several batches may start from one saved point. It goes in once, since decode_sweep
      // refuses positions that do not strictly rise.
      if (std::none_of(state.points.begin(), state.points.end(),
                       [&](const SweepPoint& q) { return q.position == p->position; })) {
        state.points.push_back(*p);
      }
    }
  }
  std::sort(state.points.begin(), state.points.end(),
            [](const SweepPoint& a, const SweepPoint& b) { return a.position < b.position; });
  for (size_t r = 0; r < runs.size(); ++r) {
    if (saved_at[r] == 0) continue;
    const auto p = std::find_if(state.points.begin(), state.points.end(),
                                [&](const SweepPoint& q) { return q.position == saved_at[r]; });
    const uint32_t point_index = static_cast<uint32_t>(p - state.points.begin());
    const SweepBatch& batch = runs[r];
    const unsigned stride = batch.kernel->lanes;
    for (size_t i = 0; i < batch.candidates.size(); ++i) {
      // A candidate at or past the point has changed nothing yet, so its lane is left out and
      // load_lanes gives it the file's own MD5 words.
      if (batch.candidates[i].offset >= saved_at[r]) continue;
      SavedLane lane;
      lane.candidate = batch.first + i;
      lane.point = point_index;
      // Word k of all lanes lies together, one stride after word k - 1: with 8 lanes, word 2 of
      // lane 3 is at batch.words + 19.
      for (size_t k = 0; k < 4; ++k) lane.words[k] = saved_words[batch.words + k * stride + i];
      // A burst's bytes past the point are left 0: the batch may or may
      // not have read them yet, and the state is the same either way.
      for (size_t k = 0; k < lane.found.size(); ++k) {
        // With the batch saved at 100 and a candidate at 98, bytes 0 and 1 are kept and bytes 2
        // and 3 stay 0.
        if (batch.candidates[i].offset + k < saved_at[r]) lane.found[k] = found[batch.first + i][k];
      }
      state.lanes.push_back(lane);
    }
  }
  // Batches come in the order of their starts, which need not be that of their candidates.
  // load_lanes finds lanes by binary search and decode_sweep refuses them unsorted.
  std::sort(state.lanes.begin(), state.lanes.end(),
            [](const SavedLane& a, const SavedLane& b) { return a.candidate < b.candidate; });
  return state;
}

}  // namespace

void load_lanes(const SweepBatch& batch, const SweepState& resume, SweepLanes& state) {
  const auto point = std::find_if(resume.points.begin(), resume.points.end(),
                                  [&](const SweepPoint& p) { return p.position == batch.start; });
  check(point != resume.points.end(), RESUME_POINT_MESSAGE);
  const unsigned stride = batch.kernel->lanes;
  uint32_t* words = state.words.data() + batch.words;
  // Every lane gets the file's words first, and the saved lanes overwrite theirs below; the other
  // way round the saved words would be lost.
  for (size_t i = 0; i < batch.candidates.size(); ++i) {
    for (size_t k = 0; k < 4; ++k) words[k * stride + i] = point->file_md5[k];
  }
  const uint64_t first = batch.first;
  const auto lane = std::lower_bound(
      resume.lanes.begin(), resume.lanes.end(), first,
      [](const SavedLane& l, uint64_t candidate) { return l.candidate < candidate; });
  for (auto l = lane; l != resume.lanes.end() && l->candidate < first + batch.candidates.size();
       ++l) {
    const size_t i = static_cast<size_t>(l->candidate - first);
    for (size_t k = 0; k < 4; ++k) words[k * stride + i] = l->words[k];
    state.found[static_cast<size_t>(l->candidate)] = l->found;
  }
}

SweepBoundaries::SweepBoundaries(std::span<const SweepBatch> runs, const SweepLanes& lanes,
                                 const SweepWatch& watch, const SweepState* resume)
    : runs_(runs),
      lanes_(lanes),
      watch_(watch),
      resume_(resume),
      saved_words_(lanes.words),
      saved_at_(runs.size(), 0) {
  if (watch_.show) boundary_words_.fill(std::vector<uint32_t>(lanes.words.size()));
  for (size_t r = 0; r < runs.size(); ++r) saved_at_[r] = runs[r].resumed ? runs[r].start : 0;
}

void SweepBoundaries::hashed(const SweepBatch& batch, uint64_t index, bool last) {
  if (!watch_.show || last) return;
  const size_t from = batch.words;
  // The batch may hash the next chunk before the others finish this one, and that overwrites its
  // live words. Two copies are enough because at most two chunks are held, and neighbouring
  // indices differ modulo 2.
  std::copy(lanes_.words.begin() + from, lanes_.words.begin() + from + 4 * batch.kernel->lanes,
            boundary_words_[index % 2].begin() + from);
}

void SweepBoundaries::passed(const PassChunk& chunk, uint64_t index, size_t hashed_by) {
  if (!watch_.show || chunk.last) return;
  const SweepPoint point{chunk.start + chunk.size, chunk.md5_after, chunk.crc_after};
  const std::vector<uint32_t>& at_end = boundary_words_[index % 2];
  // Batches from hashed_by on did not hash this chunk, so they keep the place and words they had.
  for (size_t r = 0; r < hashed_by; ++r) {
    const size_t from = runs_[r].words;
    std::copy(at_end.begin() + from, at_end.begin() + from + 4 * runs_[r].kernel->lanes,
              saved_words_.begin() + from);
    saved_at_[r] = point.position;
  }
  if (!watch_.wanted || watch_.wanted()) {
    watch_.show(state_at(point, runs_, saved_at_, saved_words_, lanes_.found, resume_));
  }
}

}  // namespace pairmend
