// The division of a confirmation into batches and among processes: which
// batches plan_batches makes narrow, share_by_cost by count and by weights
// (the processes' rates), plan_share, and the search's rate and shares as
// pairmend-mpi's ranks use them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "confirm/alike_rates.h"
#include "confirm/batch_plan.h"
#include "confirm/file_pass.h"
#include "confirm/lanes_rate.h"
#include "engine/run_input.h"
#include "engine/search.h"
#include "parallel/share_by_cost.h"
#include "support/damaged_file.h"
#include "support/reference.h"

namespace pairmend {
namespace {

using Shares = std::vector<std::vector<size_t>>;

// Every item in exactly one share, each share ascending; the shares'
// total costs.
std::vector<uint64_t> loads_of(const Shares& shares, const std::vector<uint64_t>& costs) {
  std::vector<int> seen(costs.size(), 0);
  std::vector<uint64_t> loads;
  for (const auto& share : shares) {
    EXPECT_TRUE(std::is_sorted(share.begin(), share.end()));
    uint64_t sum = 0;
    for (const size_t i : share) {
      EXPECT_LT(i, costs.size());
      if (i >= costs.size()) continue;
      ++seen[i];
      sum += costs[i];
    }
    loads.push_back(sum);
  }
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), static_cast<std::ptrdiff_t>(costs.size()))
      << "each item in one share";
  return loads;
}

// The division as it was before shares had weights, written out plainly:
// the items from the costliest (ties in index order), each to the share
// with the least so far, ties to the lowest.
Shares least_so_far(const std::vector<uint64_t>& costs, unsigned parts) {
  std::vector<size_t> order(costs.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return costs[a] > costs[b]; });
  Shares shares(parts);
  std::vector<uint64_t> loads(parts, 0);
  for (const size_t i : order) {
    const auto least = std::min_element(loads.begin(), loads.end());
    const size_t s = static_cast<size_t>(least - loads.begin());
    shares[s].push_back(i);
    loads[s] += costs[i];
  }
  for (auto& share : shares) std::sort(share.begin(), share.end());
  return shares;
}

std::vector<uint64_t> random_costs(size_t count, uint64_t low, uint64_t high, uint64_t seed) {
  std::mt19937_64 gen(seed);
  std::uniform_int_distribution<uint64_t> cost(low, high);
  std::vector<uint64_t> costs(count);
  for (uint64_t& c : costs) c = cost(gen);
  return costs;
}

TEST(ShareByCost, EqualWeightsGiveTheDivisionByCount) {
  // Ties among the costs too (few distinct values), where the order of
  // the items and of the shares decides.
  const struct {
    unsigned parts;
    uint64_t weight;
    size_t items;
    uint64_t high;
  } cases[] = {
      {1, 1, 50, 1000},   {2, 1, 7, 3},           {2, 20'000'000'000, 200, 1000},
      {3, 5, 1, 10},      {3, 0, 100, 4},         {7, uint64_t{1} << 40, 500, 1u << 30},
      {64, 9, 40, 100},   {1024, 3, 5000, 1u << 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.parts << " parts of weight " << c.weight << ", "
                                      << c.items << " items");
    const std::vector<uint64_t> costs = random_costs(c.items, 1, c.high, c.items + c.parts);
    const std::vector<uint64_t> weights(c.parts, c.weight);
    const Shares expected = least_so_far(costs, c.parts);
    EXPECT_EQ(share_by_cost(costs, c.parts), expected);
    EXPECT_EQ(share_by_cost(costs, weights), expected);
  }
}

TEST(ShareByCost, WeightedDivisionOfSmallCases) {
  constexpr uint64_t HUGE_WEIGHT = uint64_t{1} << 63;
  const struct {
    const char* why;
    std::vector<uint64_t> costs;
    std::vector<uint64_t> weights;
    Shares expected;
  } cases[] = {
      {"one part takes everything", {5, 1, 3}, {7}, {{0, 1, 2}}},
      {"no weight: one share, as a count of 0", {5, 1, 3}, {}, {{0, 1, 2}}},
      {"no items", {}, {3, 1}, {{}, {}}},
      {"3:1 on items of one cost: 6 and 2", {1, 1, 1, 1, 1, 1, 1, 1}, {3, 1},
       {{0, 1, 2, 4, 5, 6}, {3, 7}}},
      {"a weight of 0 takes nothing", {4, 3, 2, 1}, {0, 1, 1}, {{}, {0, 3}, {1, 2}}},
      {"every weight 0: as equal weights", {4, 3, 2, 1}, {0, 0}, {{0, 3}, {1, 2}}},
      {"a tiny weight beside a huge one takes nothing", {9, 8, 7}, {1, uint64_t{1} << 40},
       {{}, {0, 1, 2}}},
      {"a slow share is not handed the largest item for being empty", {100, 1}, {1, 100},
       {{1}, {0}}},
      // 2 * 2^63 wraps to 0 in 64 bits, which would send both to the fast share.
      {"loads times weights past 2^64, compared exactly", {1, 1}, {HUGE_WEIGHT, HUGE_WEIGHT + 2},
       {{1}, {0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const Shares got = share_by_cost(c.costs, c.weights);
    EXPECT_EQ(got, c.expected);
    loads_of(got, c.costs);
  }
}

TEST(ShareByCost, EachShareTakesItsWeightsPartOfTheCost) {
  // Many items, none more than a small part of a share: each share's cost
  // within 2% of the whole of its weight's part. Rates as the ranks
  // measure them (tens of GB/s) times costs of a large file's batches
  // (2^44 lane-bytes and more) pass 2^64.
  const struct {
    const char* why;
    std::vector<uint64_t> weights;
    uint64_t low, high;
  } cases[] = {
      {"3:1", {3, 1}, 1, 1000},
      {"1:3, the faster last", {1, 3}, 1, 1000},
      {"3:1 as rates, on a large file's costs", {60'000'000'000, 20'000'000'000},
       uint64_t{1} << 44, uint64_t{1} << 45},
      {"5:3:1:1", {5, 3, 1, 1}, 100, 200},
      {"one share a thousandth of the others", {1000, 1, 1000}, 1, 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const std::vector<uint64_t> costs = random_costs(2000, c.low, c.high, 5);
    const std::vector<uint64_t> loads = loads_of(share_by_cost(costs, c.weights), costs);
    const long double total = std::accumulate(costs.begin(), costs.end(), 0.0L);
    const long double weights = std::accumulate(c.weights.begin(), c.weights.end(), 0.0L);
    ASSERT_EQ(loads.size(), c.weights.size());
    for (size_t s = 0; s < loads.size(); ++s) {
      const long double part = loads[s] / total;
      const long double target = c.weights[s] / weights;
      EXPECT_NEAR(static_cast<double>(part), static_cast<double>(target), 0.02) << "share " << s;
    }
  }
}

// A 64 GiB file's batches: one even offset in 65,536 a candidate on
// average (random, as the scan finds them on random data), planned as the
// program plans them for `ranks` ranks of two workers each.
std::vector<uint64_t> large_file_costs(unsigned ranks) {
  const uint64_t len = uint64_t{64} << 30;
  std::mt19937_64 gen(64);
  std::vector<Burst> candidates(len / 2 / 65536);
  for (auto& c : candidates) c = {2 * (gen() % (len / 2)), static_cast<uint16_t>(gen())};
  std::sort(candidates.begin(), candidates.end());
  const auto batches =
      plan_batches(len, MD5_CHECKPOINT_BYTES, candidates, kernels().md5_lanes.lanes,
                   narrower_lanes_kernel(kernels().md5_lanes).lanes, 2 * ranks);
  std::vector<uint64_t> costs;
  for (const auto& b : batches) {
    costs.push_back(
        batch_cost(len, MD5_CHECKPOINT_BYTES, std::span(candidates).subspan(b.first, b.count)));
  }
  return costs;
}

TEST(ShareByCost, AThousandRanksOnA64GiBFile) {
  // No rank's share more than 5% above its target: the mean where the
  // ranks are alike, and where a quarter of them are four times as fast
  // (a GPU each), those take 4 / (4 + 3) of the work among them.
  const unsigned ranks = 1024;
  const std::vector<uint64_t> costs = large_file_costs(ranks);
  for (const uint64_t fast : {1, 4}) {
    SCOPED_TRACE(::testing::Message() << "a quarter of the ranks " << fast << " times as fast");
    std::vector<uint64_t> weights(ranks, 1);
    for (unsigned r = 0; r < ranks; r += 4) weights[r] = fast;
    const std::vector<uint64_t> loads = loads_of(share_by_cost(costs, weights), costs);
    const long double total = std::accumulate(costs.begin(), costs.end(), 0.0L);
    const long double weight_sum = std::accumulate(weights.begin(), weights.end(), 0.0L);
    long double worst = 0;
    for (unsigned r = 0; r < ranks; ++r) {
      worst = std::max(worst, loads[r] / (total * weights[r] / weight_sum));
    }
    EXPECT_LE(worst, 1.05L) << "a share " << static_cast<double>(worst) << " of its target";
  }
}

TEST(PlanBatches, NarrowWhereAFullBatchWouldOutlastTheWorkLeftAtItsStart) {
  // Candidates spread evenly, one in 128 KiB as on random data. A batch's
  // lanes are one chain of work: narrow where a full batch would take
  // longer than a worker's share of the work left once the sweep reaches
  // it, candidates before it included; else as wide as the kernel.
  struct Case {
    const char* why;
    uint64_t mib;
    unsigned lanes, narrow_lanes, workers;
    size_t narrow_batches;  // the plan's first ones; the rest are wide
  };
  const Case cases[] = {
      {"a large file on many workers of many lanes: its first batch alone would outlast the "
       "rest of the sweep",
       256, 96, 64, 11, 1},
      {"a large file on 8 workers of 32 lanes: none", 256, 32, 16, 8, 0},
      {"a small file on 3 workers: the first four, each shorter than the work after it", 16, 32,
       16, 3, 4},
      {"a small file on 8 workers: every batch", 16, 32, 16, 8, 8},
      {"one candidate: its batch is the whole sweep", 0, 32, 16, 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const uint64_t len = c.mib == 0 ? 4096 : c.mib << 20;
    const size_t count = c.mib == 0 ? 1 : static_cast<size_t>(len >> 17);
    std::vector<Burst> candidates;
    for (size_t k = 0; k < count; ++k) {
      candidates.push_back({2 * ((2 * k + 1) * len / (4 * count)), 0x101});
    }
    const std::vector<CandidateBatch> batches =
        plan_batches(len, MD5_CHECKPOINT_BYTES, candidates, c.lanes, c.narrow_lanes, c.workers);
    size_t next = 0;
    for (size_t b = 0; b < batches.size(); ++b) {
      EXPECT_EQ(batches[b].first, next);
      EXPECT_EQ(batches[b].narrow, b < c.narrow_batches) << "batch " << b;
      const size_t width = batches[b].narrow ? c.narrow_lanes : c.lanes;
      EXPECT_EQ(batches[b].count, std::min(width, count - next)) << "batch " << b;
      next += batches[b].count;
    }
    EXPECT_EQ(next, count);
  }
}

TEST(PlanShare, WeightedPartsTogetherAreTheWholePlan) {
  // The parts of a plan weighted 3:1, 1:3 and 1:1: each batch of the whole
  // plan in exactly one part, the parts' costs near their weights'.
  const uint64_t len = uint64_t{1} << 30;
  std::mt19937_64 gen(3);
  std::vector<Burst> candidates(4000);
  for (auto& c : candidates) c = {2 * (gen() % (len / 2)), static_cast<uint16_t>(gen())};
  std::sort(candidates.begin(), candidates.end());
  const std::vector<CandidateBatch> whole =
      plan_share(len, MD5_CHECKPOINT_BYTES, candidates, {}, 8, 4, 4);
  const auto cost_of = [&](const std::vector<CandidateBatch>& batches) {
    uint64_t sum = 0;
    for (const CandidateBatch& b : batches) {
      sum += batch_cost(len, MD5_CHECKPOINT_BYTES, std::span(candidates).subspan(b.first, b.count));
    }
    return sum;
  };
  for (const std::vector<uint64_t>& weights :
       {std::vector<uint64_t>{3, 1}, std::vector<uint64_t>{1, 3}, std::vector<uint64_t>{5, 5}}) {
    SCOPED_TRACE(::testing::Message() << weights[0] << ":" << weights[1]);
    std::vector<CandidateBatch> joined;
    std::vector<uint64_t> costs;
    for (unsigned part = 0; part < 2; ++part) {
      ConfirmShare share{part, 2, 0, 0, 0, weights};
      const auto mine = plan_share(len, MD5_CHECKPOINT_BYTES, candidates, share, 8, 4, 4);
      joined.insert(joined.end(), mine.begin(), mine.end());
      costs.push_back(cost_of(mine));
    }
    std::sort(joined.begin(), joined.end(),
              [](const CandidateBatch& a, const CandidateBatch& b) { return a.first < b.first; });
    ASSERT_EQ(joined.size(), whole.size());
    for (size_t i = 0; i < whole.size(); ++i) {
      EXPECT_EQ(joined[i].first, whole[i].first);
      EXPECT_EQ(joined[i].count, whole[i].count);
      EXPECT_EQ(joined[i].narrow, whole[i].narrow);
    }
    const double part0 = double(costs[0]) / double(costs[0] + costs[1]);
    EXPECT_NEAR(part0, double(weights[0]) / double(weights[0] + weights[1]), 0.02);
  }
}

TEST(LanesRate, EveryKernelHashesAtSomeRateWithinItsBounds) {
  // Neither a time nor a speed is asserted, only that the timing ends and
  // counts what was hashed: one round a worker where the bound in
  // lane-bytes is tiny (the whole timing's rate), many in 20 ms (the
  // median slot's), a positive, finite rate either way.
  WorkerPool pool(2);
  for (const Md5LanesKernelEntry& k : md5_lanes_kernels()) {
    if (!cpu_runs(k.needs)) continue;
    SCOPED_TRACE(k.name);
    for (const uint64_t most : {uint64_t{1}, UINT64_MAX}) {
      const double rate = lanes_rate(k, pool, 0.02, most);
      EXPECT_GT(rate, 0);
      EXPECT_TRUE(std::isfinite(rate));
    }
  }
}

TEST(AlikeRates, RatesWithinAThirdOfTheirGroupsFastestBecomeItsMedian) {
  constexpr uint64_t BIG = uint64_t{1} << 62;
  const struct {
    const char* why;
    std::vector<uint64_t> rates;
    std::vector<uint64_t> alike;
  } cases[] = {
      {"no rate", {}, {}},
      {"one", {7}, {7}},
      {"equal stay equal", {100, 100, 100}, {100, 100, 100}},
      {"two alike: the slower", {100, 85}, {85, 85}},
      {"at the bound: a third below", {99, 66}, {66, 66}},
      {"past it: each its own", {99, 65}, {99, 65}},
      {"a GPU beside alike cores", {95, 1000, 105, 100}, {100, 1000, 100, 100}},
      {"twice the cores", {200, 100, 190, 104}, {190, 100, 190, 100}},
      {"groups from the fastest down, not chained", {100, 70, 55, 40}, {70, 70, 40, 40}},
      {"the same rates in another order", {40, 55, 100, 70}, {40, 40, 70, 70}},
      {"near 2^64, without overflow", {BIG * 3, BIG * 3 - 9, BIG}, {BIG * 3 - 9, BIG * 3 - 9, BIG}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(alike_rates(c.rates), c.alike);
  }
}

// The search as pairmend-mpi's ranks run it: each asks for its rate, then
// confirms its part of the plan by the ranks' weights. The parts weighted
// 3:1 count about 3:1 of the work, together all of it, and together find
// what one process finds.
TEST(SharedSearch, WeightsShiftTheWorkAndThePartsFindTheWhole) {
  // 4 MiB of random bytes have about 32 candidates; batches of one
  // candidate each let the parts come near their weights.
  const test::DamagedFile d =
      test::write_damaged("shared.bin", test::random_bytes(size_t{4} << 20, 41), 3 << 20, 0x0a0b);
  const std::vector<OsString> operands = {
      std::filesystem::path(std::u8string(d.path.begin(), d.path.end())).native(),
      OsString(d.crc.begin(), d.crc.end()), OsString(d.md5.begin(), d.md5.end())};
  struct Run {
    std::vector<Match> matches;
    uint64_t counted = 0;
    double rate = 0;
  };
  const auto run = [&](const ConfirmShare& share) {
    Progress progress;
    RunInput input = open_operands(operands, progress);
    Run got;
    Search search(input, progress);
    search.count();
    got.rate = search.rate(share);
    WorkCounter counter;
    got.matches = search.confirm(&counter, share);
    got.counted = counter.total.load();
    EXPECT_EQ(counter.done.load(), counter.total.load());
    search.file_md5();
    return got;
  };
  // The whole plan in the parts' batches of one candidate.
  const Run whole = run(ConfirmShare{0, 1, 2, 1, 1, {}});
  ASSERT_FALSE(whole.matches.empty());
  EXPECT_GT(whole.rate, 0);
  EXPECT_TRUE(std::isfinite(whole.rate));
  for (const std::vector<uint64_t>& weights :
       {std::vector<uint64_t>{3, 1}, std::vector<uint64_t>{1, 3}}) {
    SCOPED_TRACE(::testing::Message() << weights[0] << ":" << weights[1]);
    std::vector<Run> parts;
    for (unsigned part = 0; part < 2; ++part) {
      parts.push_back(run(ConfirmShare{part, 2, 2, 1, 1, weights}));
    }
    EXPECT_EQ(parts[0].counted + parts[1].counted, whole.counted);
    const double part0 = double(parts[0].counted) / double(whole.counted);
    EXPECT_NEAR(part0, double(weights[0]) / double(weights[0] + weights[1]), 0.1);
    std::vector<Match> joined = parts[0].matches;
    joined.insert(joined.end(), parts[1].matches.begin(), parts[1].matches.end());
    std::sort(joined.begin(), joined.end(), [](const Match& a, const Match& b) {
      return a.offset < b.offset || (a.offset == b.offset && a.corrected < b.corrected);
    });
    EXPECT_EQ(joined, whole.matches);
  }
}

}  // namespace
}  // namespace pairmend
