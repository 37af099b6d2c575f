#include "confirm/lane_shares.h"

#include <algorithm>

namespace pairmend {

LaneShares::LaneShares(std::span<const LaneCost> devices, const LaneCost& processor,
                       bool processor_hashes, size_t batches)
    : costs_(devices.begin(), devices.end()),
      owner_(batches, NONE),
      next_(batches, NONE),
      from_(batches, 0) {
  costs_.push_back(processor);
  costs_.back().out = !processor_hashes;
}

bool LaneShares::takes(size_t participant) const {
  return !costs_[participant].out && costs_[participant].throughput > 0;
}

size_t LaneShares::fallback() const {
  if (takes(processor())) return processor();
  size_t best = NONE;
  for (size_t p = 0; p < processor(); ++p) {
    if (takes(p) && (best == NONE || costs_[p].throughput > costs_[best].throughput)) best = p;
  }
  return best;
}

void LaneShares::plan(uint64_t chunk, std::span<const uint64_t> lanes, uint64_t blocks) {
  const size_t batches = owner_.size();
  // Each batch's participant until now: the one it hashes chunk - 1 with.
  for (size_t b = 0; b < batches; ++b) {
    if (chunk > 0) owner_[b] = owner(b, chunk - 1);
    next_[b] = owner_[b];
    from_[b] = chunk;
  }
  uint64_t total = 0;
  for (const uint64_t n : lanes) total += n;
  const ChunkSplit split = split_chunk(costs_, total, blocks);
  std::vector<uint64_t> have(costs_.size(), 0);
  for (size_t b = 0; b < batches; ++b) {
    if (lanes[b] != 0 && next_[b] != NONE) have[next_[b]] += lanes[b];
  }
  const auto closer = [](uint64_t gap, uint64_t n) { return 2 * gap >= n; };
  // A device over its share gives back its latest batches first, so that
  // the lanes it keeps are those it has held longest; each only where
  // that brings it nearer its share. The processor's workers give back
  // nothing of their own: what they hold moves only to a device that grows.
  for (size_t p = 0; p < processor(); ++p) {
    for (size_t b = batches; b-- > 0 && have[p] > split.lanes[p];) {
      if (next_[b] != p || lanes[b] == 0) continue;
      if (!closer(have[p] - split.lanes[p], lanes[b])) continue;
      next_[b] = NONE;
      have[p] -= lanes[b];
    }
  }
  // A device under its share takes batches that have no participant, then
  // the workers' latest.
  for (size_t p = 0; p < processor(); ++p) {
    for (const size_t from : {NONE, processor()}) {
      for (size_t b = batches; b-- > 0 && have[p] < split.lanes[p];) {
        if (next_[b] != from || lanes[b] == 0) continue;
        if (!closer(split.lanes[p] - have[p], lanes[b])) continue;
        next_[b] = p;
        have[p] += lanes[b];
        if (from != NONE) have[from] -= lanes[b];
      }
    }
  }
  // What is left goes to the workers where they hash; else to the device
  // furthest under its share.
  for (size_t b = 0; b < batches; ++b) {
    if (next_[b] != NONE || lanes[b] == 0) continue;
    size_t to = takes(processor()) ? processor() : NONE;
    const auto gap = [&](size_t i) { return double(split.lanes[i]) - double(have[i]); };
    for (size_t p = 0; !takes(processor()) && p < processor(); ++p) {
      if (takes(p) && (to == NONE || gap(p) > gap(to))) to = p;
    }
    if (to == NONE) to = processor();
    next_[b] = to;
    have[to] += lanes[b];
  }
}

void LaneShares::observed(size_t participant, uint64_t lanes, uint64_t blocks, double seconds) {
  costs_[participant] = corrected(costs_[participant], lanes, blocks, seconds);
}

void LaneShares::set_processor_cost(const LaneCost& cost) {
  const bool out = costs_.back().out;
  costs_.back() = cost;
  costs_.back().out = out;
}

void LaneShares::out(size_t participant) {
  costs_[participant].out = true;
  // With every device out, the workers take over, whether they hashed
  // beside the devices or not.
  size_t to = fallback();
  if (to == NONE) {
    costs_.back().out = false;
    if (costs_.back().throughput <= 0) costs_.back().throughput = 1;
    to = processor();
  }
  for (size_t b = 0; b < owner_.size(); ++b) {
    if (owner_[b] == participant) owner_[b] = to;
    if (next_[b] == participant) next_[b] = to;
  }
}

}  // namespace pairmend
