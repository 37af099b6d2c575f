#include "confirm/chunk_split.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace pairmend {

namespace {

constexpr double INFINITE_SECONDS = std::numeric_limits<double>::infinity();

uint64_t width_of(const LaneCost& cost) { return std::max<uint64_t>(cost.batch_lanes, 1); }

bool takes_lanes(const LaneCost& cost) { return !cost.out && cost.throughput > 0; }

// The lanes a participant hashes for `lanes`: whole batches.
double hashed_lanes(const LaneCost& cost, uint64_t lanes) {
  const uint64_t width = width_of(cost);
  return double((lanes / width + (lanes % width != 0)) * width);
}

// The most lanes, up to `most`, that `cost`'s participant hashes within
// `seconds`: whole batches, or `most` itself where that is not one. The
// estimate from the throughput is checked against chunk_cost, so that the
// two never disagree by a rounding.
uint64_t lanes_within(const LaneCost& cost, uint64_t blocks, double seconds, uint64_t most) {
  if (!takes_lanes(cost) || most == 0) return 0;
  const uint64_t width = width_of(cost);
  const uint64_t batches = most / width + (most % width != 0);
  const auto fits = [&](uint64_t k) {
    return chunk_cost(cost, std::min(k * width, most), blocks) <= seconds;
  };
  if (!fits(1)) return 0;
  const double estimate = blocks == 0 ? double(batches)
                                      : (seconds - cost.chunk_seconds) * cost.throughput /
                                            (double(blocks) * 64 * double(width));
  uint64_t k = estimate < double(batches) ? uint64_t(std::max(estimate, 1.0)) : batches;
  while (k > 1 && !fits(k)) --k;
  while (k < batches && fits(k + 1)) ++k;
  return std::min(k * width, most);
}

}  // namespace

double chunk_cost(const LaneCost& cost, uint64_t lanes, uint64_t blocks) {
  if (lanes == 0) return 0;
  if (!takes_lanes(cost)) return INFINITE_SECONDS;
  const double hashed = hashed_lanes(cost, lanes);
  const double floor = double(blocks) * cost.block_floor;
  const double filled = hashed * double(blocks) * 64 / cost.throughput;
  return cost.chunk_seconds + std::max(floor, filled);
}

ChunkSplit split_chunk(std::span<const LaneCost> participants, uint64_t lanes, uint64_t blocks) {
  ChunkSplit split{std::vector<uint64_t>(participants.size(), 0), 0};
  if (lanes == 0) return split;
  // Any one participant hashes the whole chunk within `high`; the chunk
  // time lies between 0 and that.
  double high = INFINITE_SECONDS;
  for (const LaneCost& p : participants) high = std::min(high, chunk_cost(p, lanes, blocks));
  if (high == INFINITE_SECONDS) {
    split.seconds = INFINITE_SECONDS;
    return split;
  }
  // Bisection on T, to the last bit: what all do within `low` falls
  // short of the lanes, within `high` it does not.
  const auto within = [&](double seconds) {
    uint64_t sum = 0;
    for (const LaneCost& p : participants) sum += lanes_within(p, blocks, seconds, lanes);
    return sum;
  };
  double low = 0;
  for (;;) {
    const double middle = low + (high - low) / 2;
    if (middle <= low || middle >= high) break;
    if (within(middle) >= lanes) {
      high = middle;
    } else {
      low = middle;
    }
  }
  // Each takes what it does within `low`. The lanes left cost between
  // `low` and `high` wherever they go: each goes to the participant whose
  // next batch costs least, and with it as many more as cost no more than
  // any other's next. That is the least chunk time: the lanes are placed
  // in the order of what each costs where it goes, so any other division
  // puts some lane where it costs at least as much as the last one here.
  uint64_t left = lanes;
  for (size_t i = 0; i < participants.size(); ++i) {
    split.lanes[i] = lanes_within(participants[i], blocks, low, left);
    left -= split.lanes[i];
  }
  while (left > 0) {
    const auto next_cost = [&](size_t i) {
      const uint64_t next = split.lanes[i] + std::min(width_of(participants[i]), left);
      return chunk_cost(participants[i], next, blocks);
    };
    size_t best = 0;
    double best_cost = INFINITE_SECONDS;
    for (size_t i = 0; i < participants.size(); ++i) {
      const double c = next_cost(i);
      if (c < best_cost) {
        best = i;
        best_cost = c;
      }
    }
    double others = INFINITE_SECONDS;
    for (size_t i = 0; i < participants.size(); ++i) {
      if (i != best) others = std::min(others, next_cost(i));
    }
    const uint64_t have = split.lanes[best];
    const uint64_t batch = std::min(width_of(participants[best]), left);
    const uint64_t upto = lanes_within(participants[best], blocks, others, have + left);
    const uint64_t take = std::max(batch, upto > have ? upto - have : 0);
    split.lanes[best] += take;
    left -= take;
  }
  for (size_t i = 0; i < participants.size(); ++i) {
    split.seconds = std::max(split.seconds, chunk_cost(participants[i], split.lanes[i], blocks));
  }
  return split;
}

LaneCost corrected(const LaneCost& model, uint64_t lanes, uint64_t blocks, double seconds) {
  if (lanes == 0 || blocks == 0 || !takes_lanes(model) || !(seconds >= 0)) return model;
  // The fixed cost is not told apart from the rest by one time; the part
  // that grows with the chunk takes the whole difference.
  const double predicted = chunk_cost(model, lanes, blocks) - model.chunk_seconds;
  if (!(predicted > 0)) return model;
  const double seen = std::max(seconds - model.chunk_seconds, 0.0);
  const double scale = 1 - CHUNK_TIME_WEIGHT + CHUNK_TIME_WEIGHT * seen / predicted;
  if (!(scale > 0) || !std::isfinite(scale)) return model;
  LaneCost next = model;
  next.throughput = model.throughput / scale;
  // Where the lanes were too few to fill it, one time cannot tell a
  // higher floor from a lower throughput, and both move: with the floor
  // alone, a device whose self-test flattered its throughput kept it, and
  // was as slow against its model at each wider chunk it took lanes of
  // (chunk_split_test's 256 MiB file, a device 10x slower than 15 cores
  // and its model 2x fast: 1.04x the cores alone, against 0.98x).
  if (hashed_lanes(model, lanes) * 64 / model.throughput < model.block_floor) {
    next.block_floor = model.block_floor * scale;
  }
  return next;
}

}  // namespace pairmend
