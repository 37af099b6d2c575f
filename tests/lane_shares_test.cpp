// Who hashes each batch at each chunk (confirm/lane_shares.h): the lanes
// each participant gets against split_chunk's division, batches kept where
// they were unless a share shrank, a device that slows giving lanes back,
// and a device that faults handing its batches on.
#include "confirm/lane_shares.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace pairmend {
namespace {

constexpr uint64_t BLOCKS = (uint64_t{4} << 20) / 64;

// Cores of 7 GB/s each hashing batches of 32; a device of lanes at
// `lane_rate` bytes per second, `throughput` filled.
LaneCost cores(double count) { return {32 * 64 / 7e9, count * 7e9, 0, 32, false}; }
LaneCost device(double lane_rate, double throughput) {
  return {64 / lane_rate, throughput, 0.2e-3, 1, false};
}

// Each participant's lanes in `lanes`, as `shares` has them for `chunk`.
std::vector<uint64_t> held(const LaneShares& shares, const std::vector<uint64_t>& lanes,
                           uint64_t chunk) {
  std::vector<uint64_t> have(shares.participants(), 0);
  for (size_t b = 0; b < lanes.size(); ++b) {
    if (lanes[b] == 0) continue;
    const size_t owner = shares.owner(b, chunk);
    EXPECT_NE(owner, LaneShares::NONE) << "batch " << b << " at chunk " << chunk;
    if (owner != LaneShares::NONE) have[owner] += lanes[b];
  }
  return have;
}

struct SharesCase {
  const char* what;
  std::vector<LaneCost> devices;
  LaneCost processor;
  bool processor_hashes;
  // From this chunk on, device 0 takes `factor` times its model's time.
  uint64_t strays_from = UINT64_MAX;
  double factor = 1;
  // Every batch begins in the first chunk, so that a share grows only by
  // batches the workers held.
  bool all_at_start = false;
};

// A sweep of 40 chunks with 8 batches of 32 lanes more in each: at every
// chunk each device holds its share of split_chunk's division to within a
// batch, and a batch leaves a device only where that device's share went
// below what it held.
TEST(LaneShares, SharesFollowTheSplitAndBatchesStay) {
  const SharesCase cases[] = {
      {"15 cores + a GPU", {device(150e6, 5e12)}, cores(15), true},
      {"2 cores + a GPU", {device(150e6, 5e12)}, cores(2), true},
      {"2 cores + a device 10x slower", {device(600e6, 1.4e9)}, cores(2), true},
      {"2 cores + two devices as fast", {device(600e6, 7e9), device(600e6, 7e9)}, cores(2), true},
      {"two devices, no cores", {device(600e6, 20e9), device(600e6, 10e9)}, cores(2), false},
      {"2 cores + a device that slows", {device(600e6, 14e9)}, cores(2), true, 20, 2},
      {"2 cores + a device 4x faster than its model", {device(600e6, 3.5e9)}, cores(2), true, 0,
       0.25},
      {"the same, every batch begun at the start", {device(600e6, 3.5e9)}, cores(2), true, 0,
       0.25, true},
  };
  constexpr size_t CHUNKS = 40;
  constexpr size_t PER_CHUNK = 8;
  for (const SharesCase& c : cases) {
    SCOPED_TRACE(c.what);
    LaneShares shares(c.devices, c.processor, c.processor_hashes, CHUNKS * PER_CHUNK);
    std::vector<uint64_t> lanes(CHUNKS * PER_CHUNK, 0);
    std::vector<uint64_t> before(shares.participants(), 0);
    for (uint64_t chunk = 0; chunk < CHUNKS; ++chunk) {
      for (size_t i = 0; i < PER_CHUNK; ++i) lanes[chunk * PER_CHUNK + i] = 32;
      if (c.all_at_start) std::fill(lanes.begin(), lanes.end(), 32);
      std::vector<size_t> owners_before(lanes.size());
      for (size_t b = 0; b < lanes.size(); ++b) owners_before[b] = shares.owner(b, chunk);
      shares.plan(chunk, lanes, BLOCKS);
      std::vector<LaneCost> costs;
      for (size_t p = 0; p < shares.participants(); ++p) costs.push_back(shares.cost(p));
      uint64_t total = 0;
      for (const uint64_t n : lanes) total += n;
      const ChunkSplit split = split_chunk(costs, total, BLOCKS);
      const std::vector<uint64_t> have = held(shares, lanes, chunk);
      for (size_t p = 0; p + 1 < shares.participants(); ++p) {
        EXPECT_LE(have[p], split.lanes[p] + 32) << "device " << p << " at chunk " << chunk;
        EXPECT_GE(have[p] + 32, split.lanes[p]) << "device " << p << " at chunk " << chunk;
        for (size_t b = 0; b < lanes.size(); ++b) {
          if (owners_before[b] == p && shares.owner(b, chunk) != p) {
            EXPECT_LT(split.lanes[p], before[p]) << "batch " << b << " left device " << p;
          }
        }
      }
      if (!c.processor_hashes) {
        EXPECT_EQ(have.back(), 0u) << "chunk " << chunk;
      }
      // Each device's run took what its model says, or twice that once it
      // slows.
      for (size_t p = 0; p + 1 < shares.participants(); ++p) {
        const double factor = p == 0 && chunk >= c.strays_from ? c.factor : 1;
        if (have[p] != 0) {
          shares.observed(p, have[p], BLOCKS, factor * chunk_cost(c.devices[p], have[p], BLOCKS));
        }
      }
      before = have;
    }
    if (c.strays_from != UINT64_MAX) {
      // 20 chunks or more after it strayed, it holds the share its true
      // cost gives, far from what its first model would have had it hold:
      // it gave lanes back, or took the workers'.
      LaneCost truth = c.devices[0];
      truth.throughput /= c.factor;
      truth.block_floor *= c.factor;
      const std::vector<LaneCost> true_costs = {truth, c.processor};
      const std::vector<LaneCost> first_costs = {c.devices[0], c.processor};
      const uint64_t total = lanes.size() * 32;
      const double true_share = double(split_chunk(true_costs, total, BLOCKS).lanes[0]);
      EXPECT_NEAR(double(before[0]), true_share, 0.05 * true_share);
      const double first_share = double(split_chunk(first_costs, total, BLOCKS).lanes[0]);
      EXPECT_GT(std::abs(first_share - true_share), 0.25 * true_share);
    }
  }
}

// Where a faulted device's batches go: to the workers where they hash,
// else to the fastest device left, else to the workers after all.
TEST(LaneShares, AFaultedDevicesBatchesGoOn) {
  struct Case {
    const char* what;
    bool processor_hashes;
    std::vector<LaneCost> devices;
    std::vector<size_t> faults;  // in order
    size_t expected;             // where device 0's batches are at the end
  };
  const Case cases[] = {
      {"to the workers", true, {device(150e6, 5e12)}, {0}, 1},
      {"to the other device", false, {device(150e6, 5e12), device(150e6, 5e11)}, {0}, 1},
      {"to the fastest device left", false,
       {device(150e6, 5e12), device(150e6, 5e10), device(150e6, 5e11)}, {0}, 2},
      {"to the workers once none is left", false, {device(150e6, 5e12), device(150e6, 5e11)},
       {1, 0}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LaneShares shares(c.devices, cores(2), c.processor_hashes, 64);
    const std::vector<uint64_t> lanes(64, 32);
    shares.plan(0, lanes, BLOCKS);
    std::vector<size_t> of_first;
    for (size_t b = 0; b < lanes.size(); ++b) {
      if (shares.owner(b, 0) == 0) of_first.push_back(b);
    }
    ASSERT_FALSE(of_first.empty()) << "the fastest device took lanes";
    for (const size_t d : c.faults) shares.out(d);
    for (const size_t b : of_first) {
      EXPECT_EQ(shares.owner(b, 0), c.expected);
      EXPECT_EQ(shares.owner(b, 1), c.expected);
    }
    // And the next chunk's plan leaves every faulted device without lanes.
    shares.plan(1, lanes, BLOCKS);
    const std::vector<uint64_t> have = held(shares, lanes, 1);
    for (const size_t d : c.faults) EXPECT_EQ(have[d], 0u);
  }
}

// A device too slow to help takes nothing, and the workers everything.
TEST(LaneShares, ADeviceThatWouldNotHelpTakesNone) {
  LaneShares shares(std::vector<LaneCost>{device(150e6, 5e12)}, cores(15), true, 4);
  const std::vector<uint64_t> lanes = {32, 32, 32, 32};
  shares.plan(0, lanes, BLOCKS);
  // 128 lanes: a floor of 28 ms a chunk on the GPU against 19 ms for the
  // cores, each hashing one batch.
  const std::vector<uint64_t> have = held(shares, lanes, 0);
  EXPECT_EQ(have[0], 0u);
  EXPECT_EQ(have[1], 128u);
}

}  // namespace
}  // namespace pairmend
