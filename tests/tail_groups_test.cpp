// The groups of a confirmation from the file's end (confirm/tail_groups.h):
// the least expected time against a brute force over every cut of a few
// cells; with fast reads, hashing within 10% of the ideal third of the
// whole for a repair anywhere; with a slow disk, fewer and larger groups,
// whose reads stay a small part of the time; and the cells' counts.
#include "confirm/tail_groups.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <vector>

namespace pairmend {
namespace {

constexpr uint64_t MIB = uint64_t{1} << 20;

// The expected time of the groups `starts` (as plan_tail_groups gives
// them), the repair equally likely at any candidate: each group is swept
// where the repair lies at or before its last cell.
double expected_seconds(std::span<const TailCell> cells, std::span<const size_t> starts,
                        uint64_t len, const TailRates& rates) {
  double n = 0;
  for (const TailCell& c : cells) n += double(c.candidates);
  double e = 0;
  size_t end = cells.size();
  for (const size_t start : starts) {
    double below = 0;
    for (size_t k = 0; k < end; ++k) below += double(cells[k].candidates);
    e += below / n * tail_group_seconds(cells, start, end, len, rates);
    end = start;
  }
  return e;
}

// Every cut of `cells` into groups, by the bits of `mask` (bit k: a group
// starts at cell k + 1): the least expected time, and the least among the
// cuts whose groups take at most `most` in all.
struct Best {
  double any = std::numeric_limits<double>::infinity();
  double within = std::numeric_limits<double>::infinity();
  double any_most = 0;  // the time in all of the cut of the least `any`
};
Best brute_force(std::span<const TailCell> cells, uint64_t len, const TailRates& rates,
                 double most) {
  Best best;
  const size_t m = cells.size();
  for (uint64_t mask = 0; mask < (uint64_t{1} << (m - 1)); ++mask) {
    std::vector<size_t> starts;
    for (size_t k = m - 1; k >= 1; --k) {
      if (mask >> (k - 1) & 1) starts.push_back(k);
    }
    starts.push_back(0);
    const double e = expected_seconds(cells, starts, len, rates);
    double all = 0;
    size_t end = m;
    for (const size_t start : starts) {
      all += tail_group_seconds(cells, start, end, len, rates);
      end = start;
    }
    if (e < best.any) {
      best.any = e;
      best.any_most = all;
    }
    if (all <= most) best.within = std::min(best.within, e);
  }
  return best;
}

// One candidate every `gap` bytes of a file of `len`, at even offsets.
std::vector<Burst> spread(uint64_t len, uint64_t gap, uint64_t phase = 0) {
  std::vector<Burst> c;
  for (uint64_t o = phase; o + 2 <= len; o += gap) c.push_back({o & ~uint64_t{1}, 1});
  return c;
}

TEST(TailGroups, LeastExpectedTimeAgainstEveryCut) {
  std::mt19937_64 random(7);
  for (int trial = 0; trial < 200; ++trial) {
    const size_t m = 1 + random() % 9;
    const uint64_t len = m * 4 * MIB;
    std::vector<TailCell> cells(m);
    for (size_t k = 0; k < m; ++k) {
      cells[k].start = k * 4 * MIB;
      cells[k].candidates = 1 + random() % 40;
      cells[k].work = cells[k].candidates * (len - cells[k].start - random() % (4 * MIB));
    }
    TailRates rates;
    rates.read = std::ldexp(1.0, 27 + int(random() % 8));   // 128 MiB/s to 16 GiB/s
    rates.hash = std::ldexp(1.0, 30 + int(random() % 8));
    rates.lane_floor = (random() % 2) ? 1e-9 * double(random() % 5) : 0;
    rates.group_seconds = 0.001 * double(random() % 4);
    if (random() % 2) {
      rates.workers = 1 + unsigned(random() % 8);
      rates.batch_lanes = 2 + unsigned(random() % 16);
      rates.narrow_lanes = rates.batch_lanes / 2;
      rates.narrow_floor = rates.lane_floor * 0.7;
    }
    const TailPlan plan = plan_tail_groups(cells, len, rates);
    ASSERT_FALSE(plan.starts.empty());
    EXPECT_EQ(plan.starts.back(), 0u) << "the groups reach the first cell";
    for (size_t g = 1; g < plan.starts.size(); ++g) EXPECT_LT(plan.starts[g], plan.starts[g - 1]);
    const double bound = TAIL_MOST_OVER_ONE * tail_group_seconds(cells, 0, m, len, rates);
    const Best best = brute_force(cells, len, rates, bound);
    EXPECT_LE(plan.most_seconds, bound * (1 + 1e-12)) << "trial " << trial;
    if (best.any_most <= bound) {
      EXPECT_NEAR(plan.likely_seconds, best.any, 1e-9 * best.any) << "trial " << trial;
    } else {
      // Weighing the whole time finds a cut within the bound, at most a
      // little slower on average than the best such.
      EXPECT_LE(plan.likely_seconds, 1.05 * best.within) << "trial " << trial;
    }
    EXPECT_NEAR(expected_seconds(cells, plan.starts, len, rates), plan.likely_seconds,
                1e-9 * plan.likely_seconds);
    double most = 0;
    size_t end = m;
    for (const size_t start : plan.starts) {
      most += tail_group_seconds(cells, start, end, len, rates);
      end = start;
    }
    EXPECT_NEAR(plan.most_seconds, most, 1e-9 * most);
  }
}

struct Machine {
  const char* name;
  uint64_t len;
  TailRates rates;
  double work_bound = 1.10 / 3;  // the expected lane-bytes against the whole's
  double most_bound = 1.10;      // every group against one sweep
};

// 1 and 4 GiB files at a candidate per 128 KiB, on 2 and 15 cores of 10
// GB/s lane-bytes each (a batch of 32 lanes on one core: 3.2 ns a byte).
const Machine MACHINES[] = {
    // 15 workers fill their wide lanes only with groups of 480 candidates,
    // a seventeenth of this file's: finer groups would hash less on
    // average and take longer.
    {"1 GiB, 15 cores, page cache", 1024 * MIB, {8e9, 150e9, 3.2e-9, 0.002, 15, 32, 16, 2.2e-9},
     1.125 / 3},
    {"1 GiB, 2 cores, page cache", 1024 * MIB, {8e9, 20e9, 3.2e-9, 0.002, 2, 32, 16, 2.2e-9}},
    {"4 GiB, 15 cores, page cache", 4096 * MIB, {8e9, 150e9, 3.2e-9, 0.002, 15, 32, 16, 2.2e-9}},
    {"1 GiB, 5 cores, page cache", 1024 * MIB, {8e9, 50e9, 3.2e-9, 0.002, 5, 32, 16, 2.2e-9}},
    // A device 10 times the cores: a lane alone, the cores' still the
    // fastest, then takes a quarter of the whole sweep's time, and no
    // group that reaches the file's start can take less.
    {"4 GiB, 15 cores + a GPU, page cache", 4096 * MIB, {8e9, 1500e9, 3.2e-9, 0.004}, 0.45, 1.25},
};

TEST(TailGroups, FastReadsHashNearTheIdealThird) {
  for (const Machine& machine : MACHINES) {
    const std::vector<Burst> candidates = spread(machine.len, 128 * 1024, 4242);
    const std::vector<TailCell> cells =
        tail_cells(candidates, 0, machine.len, 4 * MIB, 16384);
    uint64_t whole = 0;
    for (const TailCell& c : cells) whole += c.work;
    const TailPlan plan = plan_tail_groups(cells, machine.len, machine.rates);
    // A third of the work, for a repair equally likely at any candidate.
    EXPECT_LT(plan.likely_work / double(whole), machine.work_bound) << machine.name;
    EXPECT_GT(plan.likely_work / double(whole), 0.30) << machine.name;
    // Every group hashed, where none gives the repair: no more than a
    // tenth slower than one sweep of them all.
    const double one_sweep = tail_group_seconds(cells, 0, cells.size(), machine.len, machine.rates);
    EXPECT_LT(plan.most_seconds, machine.most_bound * one_sweep) << machine.name;
  }
}

TEST(TailGroups, ASlowDiskGetsFewerLargerGroupsAndReadsLittle) {
  const uint64_t len = 4096 * MIB;
  const std::vector<Burst> candidates = spread(len, 128 * 1024, 999);
  const std::vector<TailCell> cells = tail_cells(candidates, 0, len, 4 * MIB, 16384);
  TailRates fast{8e9, 150e9, 3.2e-9, 0.002, 15, 32, 16, 2.2e-9};
  TailRates slow = fast;
  slow.read = 150e6;
  const TailPlan quick = plan_tail_groups(cells, len, fast);
  const TailPlan disk = plan_tail_groups(cells, len, slow);
  EXPECT_LT(disk.starts.size() * 2, quick.starts.size());
  EXPECT_GE(disk.starts.size(), 2u) << "the end still goes first";
  // The reads: each group's pass reads from its start to the end while
  // its lanes hash; what the reads add is where they take longer.
  double added = 0;
  size_t end = cells.size();
  for (const size_t start : disk.starts) {
    uint64_t work = 0;
    for (size_t k = start; k < end; ++k) work += cells[k].work;
    const double read = double(len - cells[start].start) / slow.read;
    added += std::max(0.0, read - std::max(double(work) / slow.hash,
                                           double(len - cells[start].start) * slow.lane_floor));
    end = start;
  }
  EXPECT_LT(added, 0.1 * disk.most_seconds);
  // And the groups still pay: on average well under the one sweep.
  const double one_sweep = tail_group_seconds(cells, 0, cells.size(), len, slow);
  EXPECT_LT(disk.likely_seconds, 0.6 * one_sweep);
}

TEST(TailGroups, BatchesAsPlannedOnTheWorkers) {
  // One cell from the start of a 1 GiB file, on 5 workers of batches of
  // 32, or 16 where the candidates are fewer than the workers' 160 wide
  // lanes: a wide lane alone there takes 1 s, a narrow one 0.7 s. Two
  // chunks' batches share out among the workers, and a round part idle
  // costs whole.
  const uint64_t len = 1024 * MIB;
  const TailRates rates{0, 1e15, 1.0 / double(len), 0, 5, 32, 16, 0.7 / double(len)};
  const struct {
    uint64_t candidates;
    double seconds;
    const char* why;
  } cases[] = {
      {1, 0.7, "one narrow lane alone"},
      {100, (3 / 2.8) * 100 * 0.7 / 80, "7 narrow batches: 14 in 3 rounds of 5"},
      {159, (4 / 4.0) * 159 * 0.7 / 80, "10 narrow batches, two rounds"},
      {160, 1.0, "5 wide batches, one round"},
      {161, (3 / 2.4) * 161 / 160.0, "6 wide batches: 12 in 3 rounds"},
      {320, 2.0, "10 wide batches, two rounds"},
  };
  for (const auto& c : cases) {
    const TailCell cell{0, c.candidates, c.candidates * len};
    EXPECT_NEAR(tail_group_seconds(std::span(&cell, 1), 0, 1, len, rates), c.seconds,
                1e-9 * c.seconds)
        << c.why;
  }
  // Without workers counted (devices take part), the whole rate, and a
  // wide lane alone.
  TailRates devices = rates;
  devices.workers = 0;
  const TailCell cell{0, 321, 321 * len};
  EXPECT_DOUBLE_EQ(tail_group_seconds(std::span(&cell, 1), 0, 1, len, devices), 1.0);
}

TEST(TailGroups, CellsCountEachCandidateOnceInItsCheckpointsChunk) {
  struct Case {
    uint64_t len, chunk, spacing, begin;
    std::vector<uint64_t> offsets;
    size_t most;
    std::vector<uint64_t> starts, counts;
  };
  const Case cases[] = {
      // A candidate just before a chunk boundary whose checkpoint is in the chunk before.
      {1000, 256, 64, 0, {0, 254, 255 - 1, 256, 700}, 100, {0, 256, 512}, {3, 1, 1}},
      // The range's first offset sets the first cell, not the first candidate.
      {1000, 256, 64, 300, {520, 600}, 100, {256, 512}, {0, 2}},
      // At most two cells: chunks are merged two by two.
      {1024, 256, 64, 0, {10, 300, 600, 900}, 2, {0, 512}, {2, 2}},
  };
  for (const Case& c : cases) {
    std::vector<Burst> candidates;
    for (const uint64_t o : c.offsets) candidates.push_back({o, 1});
    const std::vector<TailCell> cells = tail_cells(candidates, c.begin, c.len, c.chunk, c.spacing, c.most);
    ASSERT_EQ(cells.size(), c.starts.size());
    for (size_t k = 0; k < cells.size(); ++k) {
      EXPECT_EQ(cells[k].start, c.starts[k]);
      EXPECT_EQ(cells[k].candidates, c.counts[k]);
    }
    uint64_t work = 0, expect = 0;
    for (const TailCell& cell : cells) work += cell.work;
    for (const uint64_t o : c.offsets) expect += c.len - o / c.spacing * c.spacing;
    EXPECT_EQ(work, expect);
  }
}

}  // namespace
}  // namespace pairmend
