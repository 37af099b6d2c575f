// Candidate confirmation, against OpenSSL's MD5 of each corrected file,
// run with every MD5 lane kernel that this processor has.
#include "md5/confirm.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <thread>

#include "parallel/share_by_cost.h"
#include "support/reference.h"

namespace pairmend {
namespace {

using test::random_bytes;
using test::reference_md5;

std::vector<uint8_t> corrected(std::vector<uint8_t> data, const Candidate& c) {
  data[c.offset] ^= static_cast<uint8_t>(c.pattern & 0xFF);
  data[c.offset + 1] ^= static_cast<uint8_t>(c.pattern >> 8);
  return data;
}

// What confirmation must return, one whole MD5 per candidate.
std::vector<Match> reference(const std::vector<uint8_t>& data, const std::vector<Candidate>& list,
                             const Md5Digest& target) {
  std::vector<Match> out;
  for (const auto& c : list) {
    const auto fixed = corrected(data, c);
    if (reference_md5(fixed) == target)
      out.push_back({c.offset, {fixed[c.offset], fixed[c.offset + 1]}});
  }
  return out;
}

class Confirm : public ::testing::TestWithParam<Md5LanesKernelEntry> {
 protected:
  void SetUp() override {
    if (!cpu_runs(GetParam().needs)) GTEST_SKIP() << "processor lacks " << GetParam().name;
  }
  std::vector<Match> confirm(const std::vector<uint8_t>& data, std::vector<Candidate> list,
                             const Md5Digest& target, WorkerPool& pool = default_worker_pool(),
                             uint64_t spacing = MD5_CHECKPOINT_BYTES) {
    Md5Checkpoints checkpoints;
    checkpoints.spacing = spacing;
    md5_checkpoint_pass(data, checkpoints);
    return confirm_candidates(data, std::move(list), target, checkpoints, pool, GetParam());
  }
};

INSTANTIATE_TEST_SUITE_P(Kernels, Confirm,
                         ::testing::ValuesIn(md5_lanes_kernels().begin(),
                                             md5_lanes_kernels().end()),
                         [](const auto& kernel) { return std::string(kernel.param.name); });

TEST_P(Confirm, EdgeCandidatesAgainstWholeFileDigests) {
  // Lengths around MD5's 64-byte block and its 56-byte padding limit.
  for (const size_t len : {2, 4, 56, 58, 64, 66, 130, 1000}) {
    const auto data = random_bytes(len, len);
    std::vector<std::vector<Candidate>> cases = {
        {{0, 0x1234}},               // nothing hashed before the first copy
        {{len - 2, 0xFFFF}},         // nothing left to hash after the copy
        {{0, 0x00FF}, {0, 0x7700}},  // the same offset twice: two checks
    };
    if (len >= 6) {
      // Adjacent offsets: each snapshot sees its neighbours unchanged.
      cases.push_back({{0, 0x0001}, {2, 0x0100}, {len - 2, 0x8080}});
    }
    for (const auto& list : cases) {
      for (const auto& pick : list) {
        SCOPED_TRACE(::testing::Message() << len << " " << pick.offset << " " << pick.pattern);
        const Md5Digest target = reference_md5(corrected(data, pick));
        const auto got = confirm(data, list, target);
        EXPECT_EQ(got, reference(data, list, target));
        EXPECT_FALSE(got.empty());
      }
    }
  }
}

TEST_P(Confirm, ManyCandidatesSameResultOnOneThreadAndMany) {
  // Past two checkpoints, so that batches start from different ones.
  const size_t len = 2 * MD5_CHECKPOINT_BYTES + 3000;
  const auto data = random_bytes(len, 1);
  std::mt19937_64 gen(2);
  std::vector<Candidate> list;
  for (uint64_t o = 0; o < len; o += 2 * (1 + gen() % 40))
    list.push_back({o, static_cast<uint16_t>(gen())});
  // Pattern 0 at three offsets: all three give the unchanged file.
  for (auto& c : list) {
    if (c.offset % 7 == 0) c.pattern = 0;
  }
  const Md5Digest target = reference_md5(data);
  const auto expected = reference(data, list, target);
  ASSERT_GE(expected.size(), 3u);
  for (const unsigned threads : {1u, 5u}) {
    WorkerPool pool(threads);
    EXPECT_EQ(confirm(data, list, target, pool), expected) << threads;
  }
}

TEST_P(Confirm, SmallCheckpointSpacingAgainstWholeFileDigests) {
  // Checkpoints every block or few: batches start from many of them, at,
  // just before and far before their first candidate, and a batch's lanes
  // change words in blocks on both sides of later checkpoints.
  std::mt19937_64 gen(9);
  for (const uint64_t spacing : {64u, 128u, 320u}) {
    for (const size_t len : {250, 1000, 4098}) {
      const auto data = random_bytes(len, len + spacing);
      std::vector<Candidate> list;
      for (uint64_t o = 0; o + 1 < len; o += 2 * (1 + gen() % 9)) {
        list.push_back({o, static_cast<uint16_t>(gen() % 4 == 0 ? 0 : gen())});
      }
      const Md5Digest target = reference_md5(data);
      const auto expected = reference(data, list, target);
      for (const unsigned threads : {1u, 3u}) {
        WorkerPool pool(threads);
        EXPECT_EQ(confirm(data, list, target, pool, spacing), expected)
            << "spacing " << spacing << ", length " << len << ", " << threads << " threads";
      }
    }
  }
}

TEST_P(Confirm, SharesTogetherGiveTheWholeResult) {
  // Each process of a shared run hashes only its own batches; together
  // they must find exactly what one process finds, whatever the division.
  const size_t len = 5000;
  const auto data = random_bytes(len, 12);
  std::mt19937_64 gen(13);
  std::vector<Candidate> list;
  for (uint64_t o = 0; o + 1 < len; o += 2 * (1 + gen() % 5)) {
    list.push_back({o, static_cast<uint16_t>(gen() % 3 == 0 ? 0 : gen())});
  }
  const Md5Digest target = reference_md5(data);
  const auto expected = reference(data, list, target);
  ASSERT_GE(expected.size(), 10u);
  WorkerPool pool(2);
  for (const unsigned parts : {2u, 3u, 7u}) {
    std::vector<Match> all;
    for (unsigned part = 0; part < parts; ++part) {
      Md5Checkpoints checkpoints;
      checkpoints.spacing = 128;
      md5_checkpoint_pass(data, checkpoints);
      const auto mine = confirm_candidates(data, std::vector(list), target, checkpoints, pool,
                                           GetParam(), nullptr, {part, parts, 2 * parts});
      EXPECT_TRUE(std::is_sorted(mine.begin(), mine.end(), [](const Match& a, const Match& b) {
        return a.offset < b.offset;
      }));
      all.insert(all.end(), mine.begin(), mine.end());
    }
    // Each offset appears once with pattern 0, so the offset orders them.
    std::sort(all.begin(), all.end(),
              [](const Match& a, const Match& b) { return a.offset < b.offset; });
    EXPECT_EQ(all, expected) << parts << " parts";
  }
}

TEST_P(Confirm, UnchangedFileWithPatternZeroEverywhere) {
  // Syndrome 0: every even offset with pattern 0. All confirm, or none do.
  const auto data = random_bytes(300, 8);
  std::vector<Candidate> list;
  for (uint64_t o = 0; o < data.size(); o += 2) list.push_back({o, 0});
  const auto all = confirm(data, list, reference_md5(data));
  ASSERT_EQ(all.size(), list.size());
  for (size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i], (Match{2 * i, {data[2 * i], data[2 * i + 1]}}));
  }
  Md5Digest wrong = reference_md5(data);
  wrong[15] ^= 1;
  EXPECT_TRUE(confirm(data, list, wrong).empty());
}

TEST_P(Confirm, BatchesWaitForAPassStillUnderWay) {
  // The pass runs on its own thread, as in the program; the batches must
  // wait for their checkpoints rather than read them early.
  const size_t len = 40 * MD5_CHECKPOINT_BYTES + 10;
  const auto data = random_bytes(len, 11);
  std::vector<Candidate> list;
  for (uint64_t o = 0; o < len; o += len / 300 & ~uint64_t{1}) list.push_back({o, 0x0101});
  list.push_back({len - 2, 0});
  const Md5Digest target = reference_md5(data);
  Md5Checkpoints checkpoints;
  const std::jthread pass([&] { md5_checkpoint_pass(data, checkpoints); });
  EXPECT_EQ(confirm_candidates(data, std::vector(list), target, checkpoints, default_worker_pool(),
                               GetParam()),
            reference(data, list, target));
}

TEST_P(Confirm, TargetThatIsTheUnchangedFilesOwnDigestEndsIt) {
  // The damaged file's own MD5 given as the target: no candidate that
  // changes the file can have it, so once the pass has the digest no batch
  // is hashed at all. With the zero pattern among the candidates the file
  // itself is one of the corrected files, and it must still be found.
  const size_t len = 40 * MD5_CHECKPOINT_BYTES + 10;
  const auto data = random_bytes(len, 12);
  std::vector<Candidate> list;
  for (uint64_t o = 0; o < len; o += len / 200 & ~uint64_t{1}) list.push_back({o, 0x8001});
  const Md5Digest own = reference_md5(data);
  Md5Checkpoints checkpoints;
  md5_checkpoint_pass(data, checkpoints);
  WorkCounter progress;
  EXPECT_TRUE(confirm_candidates(data, std::vector(list), own, checkpoints, default_worker_pool(),
                                 GetParam(), &progress)
                  .empty());
  EXPECT_EQ(progress.done.load(), 0u) << "hashed although no candidate could match";

  list.push_back({len - 2, 0});
  const std::vector<Match> found = confirm_candidates(data, std::vector(list), own, checkpoints,
                                                      default_worker_pool(), GetParam());
  EXPECT_EQ(found, reference(data, list, own));
  EXPECT_EQ(found.size(), 1u);
}

TEST_P(Confirm, LongBatchesHashedInRunsCountAllTheirWork) {
  // 9 MiB + 6, all candidates in the first 4 MiB: their batch is hashed
  // in three runs of at most 4 MiB, each carrying the lanes' states to the
  // next, the last with the tail.
  const size_t len = (size_t{9} << 20) + 6;
  const auto data = random_bytes(len, 77);
  const std::vector<Candidate> list = {
      {0, 0x0001}, {1000, 0x0102}, {(size_t{3} << 20) + 8, 0x3300}};
  for (const Candidate& pick : {list[0], list[2]}) {
    SCOPED_TRACE(pick.offset);
    const Md5Digest target = reference_md5(corrected(data, pick));
    Md5Checkpoints checkpoints;
    md5_checkpoint_pass(data, checkpoints);
    WorkCounter progress;
    EXPECT_EQ(confirm_candidates(data, std::vector(list), target, checkpoints,
                                 default_worker_pool(), GetParam(), &progress),
              reference(data, list, target));
    EXPECT_GT(progress.total.load(), 0u);
    EXPECT_EQ(progress.done.load(), progress.total.load()) << "every byte counted, once";
  }
}

struct PassCase {
  const char* why;
  size_t len;
  uint64_t spacing = MD5_CHECKPOINT_BYTES;
};

class Md5CheckpointPass : public ::testing::TestWithParam<PassCase> {};

TEST_P(Md5CheckpointPass, ChainingWordsAndDigestAgainstIndependentHashes) {
  const size_t len = GetParam().len;
  const uint64_t spacing = GetParam().spacing;
  const auto data = random_bytes(len, len);
  Md5Checkpoints checkpoints;
  checkpoints.spacing = spacing;
  md5_checkpoint_pass(data, checkpoints);
  ASSERT_EQ(checkpoints.chaining.size(), len / spacing + 1);
  EXPECT_EQ(checkpoints.ready, checkpoints.chaining.size());
  EXPECT_TRUE(checkpoints.done);
  EXPECT_EQ(wait_for_digest(checkpoints), reference_md5(data));
  for (size_t i = 0; i < checkpoints.chaining.size(); ++i) {
    Md5Context prefix;
    prefix.consume(std::span(data).first(i * spacing));
    EXPECT_EQ(wait_for_checkpoint(checkpoints, i), prefix.state) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Lengths, Md5CheckpointPass,
    ::testing::Values(PassCase{"shorter than one checkpoint", 2},
                      PassCase{"just short of the first checkpoint", MD5_CHECKPOINT_BYTES - 2},
                      PassCase{"exactly one checkpoint: the last one at the end",
                               MD5_CHECKPOINT_BYTES},
                      PassCase{"more than a group of published checkpoints, partial tail",
                               17 * MD5_CHECKPOINT_BYTES + 6},
                      PassCase{"a checkpoint every block, published in groups", 64 * 40 + 10, 64},
                      PassCase{"every fifth block, ending on a checkpoint", 320 * 20, 320}),
    [](const auto& c) { return std::to_string(c.param.len); });

TEST(ShareByCost, EveryItemOnceAndSharesNearlyEqual) {
  struct Case {
    std::vector<uint64_t> costs;
    unsigned parts;
    std::vector<std::vector<size_t>> expected;
  };
  const Case cases[] = {
      {{}, 3, {{}, {}, {}}},
      {{5}, 3, {{0}, {}, {}}},
      // Largest first, each to the lightest share, ties to the lowest.
      {{4, 7, 3, 3, 2}, 2, {{1, 3}, {0, 2, 4}}},
      {{1, 1, 1, 1}, 1, {{0, 1, 2, 3}}},
      {{9, 1, 1, 1}, 2, {{0}, {1, 2, 3}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(share_by_cost(c.costs, c.parts), c.expected) << c.costs.size() << " items";
  }
}

TEST(ShareByCost, AThousandRanksOnA64GiBFile) {
  // A 64 GiB file's candidates: one even offset in 65,536 on average
  // (random, as the scan finds them on random data), planned as the
  // program plans them, for 1,024 ranks of two workers each. No rank's
  // share may be more than 5% above the mean.
  const uint64_t len = uint64_t{64} << 30;
  std::mt19937_64 gen(64);
  std::vector<Candidate> candidates(len / 2 / 65536);
  for (auto& c : candidates) c = {2 * (gen() % (len / 2)), static_cast<uint16_t>(gen())};
  std::sort(candidates.begin(), candidates.end());
  const unsigned ranks = 1024;
  const auto batches =
      plan_batches(len, MD5_CHECKPOINT_BYTES, candidates, kernels().md5_lanes.lanes,
                   narrower_lanes_kernel(kernels().md5_lanes).lanes, 2 * ranks);
  std::vector<uint64_t> costs;
  size_t next = 0;
  for (const auto& b : batches) {
    ASSERT_EQ(b.first, next);
    next += b.count;
    costs.push_back(
        batch_cost(len, MD5_CHECKPOINT_BYTES, std::span(candidates).subspan(b.first, b.count)));
  }
  ASSERT_EQ(next, candidates.size());
  const auto shares = share_by_cost(costs, ranks);
  ASSERT_EQ(shares.size(), ranks);
  std::vector<bool> seen(costs.size(), false);
  long double total = 0;
  uint64_t largest = 0;
  for (const auto& share : shares) {
    uint64_t sum = 0;
    for (const size_t i : share) {
      ASSERT_FALSE(seen[i]) << i;
      seen[i] = true;
      sum += costs[i];
    }
    total += sum;
    largest = std::max(largest, sum);
  }
  EXPECT_EQ(std::count(seen.begin(), seen.end(), false), 0);
  const long double mean = total / ranks;
  EXPECT_LE(largest, mean * 1.05L) << "largest share " << largest / mean << " of the mean";
}

using ConfirmDeathTest = ::testing::Test;

TEST(ConfirmDeathTest, GuardsStopWithTheirTexts) {
  const auto data = random_bytes(6, 3);
  const Md5Digest target{};
  Md5Checkpoints checkpoints;
  md5_checkpoint_pass(data, checkpoints);
  EXPECT_EXIT(confirm_candidates(data, {{6, 0}}, target, checkpoints),
              ::testing::ExitedWithCode(101),
              "\nindex out of bounds: the len is 6 but the index is 6\n");
  EXPECT_EXIT(confirm_candidates(data, {{5, 0}}, target, checkpoints),
              ::testing::ExitedWithCode(101),
              "\nindex out of bounds: the len is 6 but the index is 6\n");
  EXPECT_EXIT(confirm_candidates(data, {{4, 0}, {2, 0}}, target, checkpoints),
              ::testing::ExitedWithCode(101), "\nslice index starts at 4 but ends at 2\n");
}

}  // namespace
}  // namespace pairmend
