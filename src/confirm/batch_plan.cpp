#include "confirm/batch_plan.h"

#include <algorithm>

#include "parallel/share_by_cost.h"

namespace pairmend {

// A batch as wide as the run's kernel is the cheapest per candidate (a
// Zen 3 core hashed 7.6 GB/s of lane-bytes in the AVX2 kernel's 32 lanes,
// 5.6 in its 16; a Zen 5 core 27.1 in 96 AVX-512 lanes, 22.3 in 64), but
// every lane hashes from the batch's first checkpoint to the end, one
// chain of work that no other worker can take a part of. So on a small
// file, with few candidates, the first batch alone can take longer than
// the workers take for all the rest (a 16 MiB file: about 125 candidates,
// so two batches of 64 on two workers, the first sweeping the whole file).
// Where a full batch would take more than a worker's share of the work
// left once the sweep reaches its start (the candidates from it on, and
// each candidate before it from there to the end), the batch is as wide
// as the narrower kernel, whose lanes advance faster and which leaves
// more batches to share out. Without the candidates before it, every
// batch of a 256 MiB file on 11 workers of 96 lanes came out narrow; now
// its first is, and on 8 workers of 32 lanes, where the batches of its
// last 512 candidates were, none is.
std::vector<CandidateBatch> plan_batches(uint64_t len, uint64_t spacing,
                                         std::span<const Burst> candidates, unsigned lanes,
                                         unsigned narrow_lanes, unsigned workers,
                                         std::span<const uint64_t> resumed) {
  const auto saved_at = [&](size_t i) { return resumed.empty() ? 0 : resumed[i]; };
  const auto from = [&](size_t i) {
    return len - batch_start(spacing, candidates[i], saved_at(i));
  };
  // Whether candidate j can be hashed in a batch that starts with i.
  const auto joins = [&](size_t i, size_t j) {
    if (saved_at(j) != 0) return saved_at(j) == saved_at(i);
    return candidates[j].offset / spacing * spacing >= saved_at(i);
  };
  // The work left from each candidate on, were each hashed on its own.
  std::vector<uint64_t> left(candidates.size() + 1, 0);
  for (size_t i = candidates.size(); i-- > 0;) left[i] = left[i + 1] + from(i);
  std::vector<CandidateBatch> batches;
  for (size_t i = 0; i < candidates.size();) {
    // The candidates before i, as far as from its start (in a sweep that
    // goes on from a saved state, at most that far).
    const uint64_t behind = uint64_t{i} * from(i);
    const bool narrow = uint64_t{lanes} * from(i) * std::max(workers, 1u) > left[i] + behind;
    const size_t most = std::min<size_t>(narrow ? narrow_lanes : lanes, candidates.size() - i);
    size_t count = 1;
    while (count < most && joins(i, i + count)) ++count;
    batches.push_back({i, count, narrow});
    i += count;
  }
  return batches;
}

uint64_t batch_start(uint64_t spacing, const Burst& first, uint64_t resumed_at) {
  return resumed_at != 0 ? resumed_at : first.offset / spacing * spacing;
}

uint64_t batch_cost(uint64_t len, uint64_t spacing, std::span<const Burst> batch,
                    uint64_t resumed_at) {
  return (len - batch_start(spacing, batch.front(), resumed_at)) * batch.size();
}

std::vector<CandidateBatch> plan_share(uint64_t len, uint64_t spacing,
                                       std::span<const Burst> candidates,
                                       const ConfirmShare& share, unsigned lanes,
                                       unsigned narrow_lanes, unsigned workers,
                                       std::span<const uint64_t> resumed) {
  std::vector<CandidateBatch> batches = plan_batches(
      len, spacing, candidates, share.lanes != 0 ? share.lanes : lanes,
      share.narrow_lanes != 0 ? share.narrow_lanes : narrow_lanes,
      share.workers != 0 ? share.workers : workers, resumed);
  if (share.parts <= 1) return batches;
  std::vector<uint64_t> costs;
  for (const CandidateBatch& b : batches) {
    costs.push_back(batch_cost(len, spacing, candidates.subspan(b.first, b.count),
                               resumed.empty() ? 0 : resumed[b.first]));
  }
  const std::vector<std::vector<size_t>> shares = share.weights.empty()
                                                     ? share_by_cost(costs, share.parts)
                                                     : share_by_cost(costs, share.weights);
  std::vector<CandidateBatch> mine;
  for (const size_t i : shares.at(share.part)) mine.push_back(batches[i]);
  return mine;
}

}  // namespace pairmend
