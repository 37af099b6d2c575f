#include "md5/batch_plan.h"

#include <algorithm>

#include "parallel/share_by_cost.h"

namespace pairmend {

// A batch as wide as the run's kernel is the cheapest per candidate, but every lane
// hashes from the batch's first checkpoint to the end, so on a small file,
// with few candidates, the first batch alone can take longer than each
// worker's share of all the work (a 16 MiB file: about 125 candidates, so
// two batches of 64 on two workers, the first sweeping the whole file).
// Where a full batch would take more than a worker's share of what is
// left, the batch is as wide as the narrower kernel, whose lanes advance
// faster and which leaves more batches to share out.
std::vector<CandidateBatch> plan_batches(uint64_t len, uint64_t spacing,
                                         std::span<const Candidate> candidates, unsigned lanes,
                                         unsigned narrow_lanes, unsigned workers) {
  const auto from = [&](size_t i) { return len - candidates[i].offset / spacing * spacing; };
  // The work left from each candidate on, were each hashed on its own.
  std::vector<uint64_t> left(candidates.size() + 1, 0);
  for (size_t i = candidates.size(); i-- > 0;) left[i] = left[i + 1] + from(i);
  std::vector<CandidateBatch> batches;
  for (size_t i = 0; i < candidates.size();) {
    const bool narrow = uint64_t{lanes} * from(i) * std::max(workers, 1u) > left[i];
    const size_t count = std::min<size_t>(narrow ? narrow_lanes : lanes, candidates.size() - i);
    batches.push_back({i, count, narrow});
    i += count;
  }
  return batches;
}

uint64_t batch_cost(uint64_t len, uint64_t spacing, std::span<const Candidate> batch) {
  const uint64_t from = batch.front().offset / spacing * spacing;
  return (len - from) * batch.size();
}

std::vector<CandidateBatch> plan_share(uint64_t len, uint64_t spacing,
                                       std::span<const Candidate> candidates,
                                       const ConfirmShare& share, unsigned lanes,
                                       unsigned narrow_lanes, unsigned workers) {
  std::vector<CandidateBatch> batches = plan_batches(
      len, spacing, candidates, share.lanes != 0 ? share.lanes : lanes,
      share.narrow_lanes != 0 ? share.narrow_lanes : narrow_lanes,
      share.workers != 0 ? share.workers : workers);
  if (share.parts <= 1) return batches;
  std::vector<uint64_t> costs;
  for (const CandidateBatch& b : batches) {
    costs.push_back(batch_cost(len, spacing, candidates.subspan(b.first, b.count)));
  }
  const std::vector<std::vector<size_t>> shares = share_by_cost(costs, share.parts);
  std::vector<CandidateBatch> mine;
  for (const size_t i : shares.at(share.part)) mine.push_back(batches[i]);
  return mine;
}

}  // namespace pairmend
