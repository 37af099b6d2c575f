// Which participant of a sweep hashes each batch at each chunk: a device,
// or the processor's workers as one. Each chunk's lanes are divided by
// split_chunk from every participant's model; a batch stays with the
// participant that hashed it before unless that one's share shrank, so
// that a device keeps the lanes it holds; and each device's model is
// corrected from the times its runs took. Bookkeeping only: the sweep's
// schedule asks it, with its lock held, and does the hashing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "confirm/chunk_split.h"

namespace pairmend {

class LaneShares {
 public:
  // No participant yet: a batch that has none.
  static constexpr size_t NONE = SIZE_MAX;

  // `devices` models, one a device, for a sweep of `batches` batches; the
  // processor's workers come last, with the model `processor`. Where
  // `processor_hashes` is false they take batches only once every device
  // is out.
  LaneShares(std::span<const LaneCost> devices, const LaneCost& processor, bool processor_hashes,
             size_t batches);

  size_t processor() const { return costs_.size() - 1; }
  size_t participants() const { return costs_.size(); }
  const LaneCost& cost(size_t participant) const { return costs_[participant]; }

  // The participant that hashes `batch` over chunk `chunk`, as planned so
  // far: NONE before the batch's first planned chunk.
  size_t owner(size_t batch, uint64_t chunk) const {
    return chunk >= from_[batch] ? next_[batch] : owner_[batch];
  }

  // Plans chunk `chunk`, of `blocks` blocks, and every chunk after it
  // until the next plan: `lanes` has each batch's lanes there (0 for one
  // not begun or done). Every batch is at chunk - 1 or later, and keeps
  // its participant for chunk - 1. Chunks are planned in order.
  void plan(uint64_t chunk, std::span<const uint64_t> lanes, uint64_t blocks);

  // Device `participant` took `seconds` for `lanes` lanes of a chunk of
  // `blocks` blocks: its model moves toward that.
  void observed(size_t participant, uint64_t lanes, uint64_t blocks, double seconds);

  // The processor's workers' model, measured by the schedule batch by
  // batch.
  void set_processor_cost(const LaneCost& cost);

  // Device `participant` faulted: every batch it had, at the chunk it
  // failed in and after, goes to the processor's workers where they hash,
  // or else to the fastest device left, or else to the workers after all.
  void out(size_t participant);

 private:
  // Whether `participant` may take lanes.
  bool takes(size_t participant) const;
  // Where the lanes of a participant that cannot keep them go.
  size_t fallback() const;

  std::vector<LaneCost> costs_;
  // Per batch: its participant up to chunk from_ - 1, and from chunk from_.
  std::vector<size_t> owner_;
  std::vector<size_t> next_;
  std::vector<uint64_t> from_;
};

}  // namespace pairmend
