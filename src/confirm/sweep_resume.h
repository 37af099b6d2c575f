// The sweep's saving and resuming: the lanes of batches that go on from a
// saved state, and the bookkeeping at chunk boundaries that gives the
// watch each boundary's state while batches run up to a chunk past it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "confirm/file_pass.h"
#include "confirm/sweep.h"
#include "confirm/sweep_lanes.h"
#include "confirm/sweep_state.h"

namespace pairmend {

// Loads a resumed batch's lanes: each saved candidate's words, and for
// the others, whose changes lie past the point, the file's own MD5 there.
void load_lanes(const SweepBatch& batch, const SweepState& resume, SweepLanes& state);

// The words of each batch's lanes at the last boundary that every batch
// under way had passed, and where that was; and, for each of the two
// chunks the sweep holds, the words batches had at its end, until every
// batch has passed it. Kept up only where the watch shows states.
class SweepBoundaries {
 public:
  // Starts where the lanes start: resumed batches at their saved points,
  // with the words load_lanes gave them in `lanes`, the others at none.
  SweepBoundaries(std::span<const SweepBatch> runs, const SweepLanes& lanes,
                  const SweepWatch& watch, const SweepState* resume);

  // With the sweep's lock held: `batch` has hashed chunk `index`, and its
  // lanes' words in `lanes` stand at the chunk's end.
  void hashed(const SweepBatch& batch, uint64_t index, bool last);

  // With the sweep's lock held: every batch is past `chunk`, chunk
  // `index`, which runs[0, hashed_by) hashed. Those batches' words at its
  // end become the saved ones, and the watch is shown the state there
  // where it wants it; not at the last chunk, where the sweep ends.
  void passed(const PassChunk& chunk, uint64_t index, size_t hashed_by);

 private:
  std::span<const SweepBatch> runs_;
  const SweepLanes& lanes_;
  const SweepWatch& watch_;
  const SweepState* resume_;
  std::vector<uint32_t> saved_words_;
  std::vector<uint64_t> saved_at_;  // per batch; 0 for one not begun from a saved point
  std::array<std::vector<uint32_t>, 2> boundary_words_;  // by chunk index % 2
};

}  // namespace pairmend
