// The pattern table and the offset scan, checked against zlib's CRC and a
// brute-force search.
#include <gtest/gtest.h>

#include <random>

#include "search/pattern_table.h"
#include "search/scan.h"
#include "support/reference.h"

namespace pairmend {
namespace {

using test::random_bytes;
using test::zlib_crc32;

void apply(std::vector<uint8_t>& data, uint64_t offset, uint16_t pattern) {
  data[offset] ^= static_cast<uint8_t>(pattern & 0xFF);
  data[offset + 1] ^= static_cast<uint8_t>(pattern >> 8);
}

TEST(PatternTable, KnownKeysForLengthTwo) {
  const auto p0 = bit_effects(2, 0);
  const auto p1 = bit_effects(2, 1);
  EXPECT_EQ(pattern_delta(p0, p1, 0x8000), 0xEDB88320u);
  EXPECT_EQ(pattern_delta(p0, p1, 0x0100), 0x77073096u);
  EXPECT_EQ(pattern_delta(p0, p1, 0x0001), p0[7]);
  EXPECT_EQ(pattern_delta(p0, p1, 0x0080), p0[0]);
  EXPECT_EQ(pattern_delta(p0, p1, 0x0100), p1[7]);
  EXPECT_EQ(pattern_delta(p0, p1, 0x8000), p1[0]);
  EXPECT_EQ(pattern_delta(p0, p1, 0), 0u);
}

TEST(PatternTable, EveryKeyIsThatPatternsCrcChange) {
  // Lengths: the smallest; one more pair; one past a 64-byte step of the
  // table-driven CRC; and one large length checked on a sample of patterns.
  for (const uint64_t len : {uint64_t{2}, uint64_t{4}, uint64_t{130}, (uint64_t{1} << 33) + 6}) {
    SCOPED_TRACE(len);
    const PatternTable table = build_pattern_table(len);
    ASSERT_EQ(table.size(), PATTERN_COUNT);
    const auto p0 = bit_effects(len, 0);
    const auto p1 = bit_effects(len, 1);
    const bool small = len < 1000;
    std::vector<uint8_t> data = small ? random_bytes(len, len) : std::vector<uint8_t>{};
    const uint32_t base = small ? zlib_crc32(data) : 0;
    for (uint32_t k = 0; k < PATTERN_COUNT; ++k) {
      const auto pattern = static_cast<uint16_t>(k);
      const uint32_t key = pattern_delta(p0, p1, pattern);
      ASSERT_EQ(table.find(key), pattern) << k;
      if (small) {
        apply(data, 0, pattern);
        ASSERT_EQ(zlib_crc32(data) ^ base, key) << k;
        apply(data, 0, pattern);
      }
    }
  }
}

TEST(Scan, ShiftedSyndromeMatchesTheDamagingPattern) {
  // The rule the search rests on: damage k at even offset a makes a
  // syndrome S with S * x^(8a) equal to k's offset-0 change.
  std::mt19937_64 gen(17);
  for (int trial = 0; trial < 200; ++trial) {
    const size_t len = 2 * (1 + gen() % 2000);
    auto data = random_bytes(len, gen());
    const uint32_t intact = zlib_crc32(data);
    const uint64_t a = 2 * (gen() % (len / 2));
    const auto k = static_cast<uint16_t>(gen());
    apply(data, a, k);
    const uint32_t syndrome = intact ^ zlib_crc32(data);
    EXPECT_EQ(mul_x8n(syndrome, a), pattern_delta(bit_effects(len, 0), bit_effects(len, 1), k))
        << len << " " << a << " " << k;
  }
}

// Every (offset, pattern) that gives the file the target CRC, tried one by one.
std::vector<Candidate> brute_force(std::vector<uint8_t> data, uint32_t target) {
  std::vector<Candidate> found;
  for (uint64_t a = 0; a + 1 < data.size(); a += 2) {
    for (uint32_t k = 0; k < PATTERN_COUNT; ++k) {
      apply(data, a, static_cast<uint16_t>(k));
      if (zlib_crc32(data) == target) found.push_back({a, static_cast<uint16_t>(k)});
      apply(data, a, static_cast<uint16_t>(k));
    }
  }
  return found;
}

TEST(Scan, EqualsBruteForceOnTinyFiles) {
  WorkerPool pool(2);
  std::mt19937_64 gen(23);
  for (const size_t len : {2, 4, 6, 8}) {
    for (int trial = 0; trial < 3; ++trial) {
      auto data = random_bytes(len, gen());
      // Trial 0: a random target, with likely no hit. Later trials: the
      // target of a damaged copy, so there is at least one.
      uint32_t target = static_cast<uint32_t>(gen());
      if (trial > 0) {
        auto intact = data;
        apply(intact, 2 * (gen() % (len / 2)), static_cast<uint16_t>(gen()));
        target = zlib_crc32(intact);
      }
      const uint32_t syndrome = target ^ zlib_crc32(data);
      const auto table = build_pattern_table(len);
      EXPECT_EQ(scan_offsets(len, syndrome, table, pool), brute_force(data, target))
          << len << " " << trial;
    }
  }
}

// One walk over every offset from 0, with no tasks.
std::vector<Candidate> sequential_walk(uint64_t len, uint32_t syndrome, const PatternTable& table) {
  std::vector<Candidate> found;
  uint32_t v = syndrome;
  for (uint64_t a = 0; a < len; ++a) {
    if (const auto k = probe_offset(a, v, table)) found.push_back({a, *k});
  }
  return found;
}

TEST(Scan, TaskBoundariesOnOneThreadAndMany) {
  // Two damaged pairs at once would give no single-pair candidate, so each
  // case damages one offset: the last even offset of a task, the first of
  // the next, and the last of the file.
  const uint64_t len = 2 * SCAN_CHUNK + 2;
  const auto intact = random_bytes(len, 99);
  const uint32_t intact_crc = zlib_crc32(intact);
  const auto table = build_pattern_table(len);
  WorkerPool one(1), many(4);
  for (const uint64_t a : {SCAN_CHUNK - 2, SCAN_CHUNK, len - 2}) {
    auto damaged = intact;
    apply(damaged, a, 0xA55A);
    const uint32_t syndrome = intact_crc ^ zlib_crc32(damaged);
    const auto on_one = scan_offsets(len, syndrome, table, one);
    EXPECT_EQ(on_one, scan_offsets(len, syndrome, table, many)) << a;
    EXPECT_EQ(on_one, sequential_walk(len, syndrome, table)) << a;
    EXPECT_NE(std::find(on_one.begin(), on_one.end(), Candidate{a, 0xA55A}), on_one.end()) << a;
  }
}

TEST(Scan, TwoTaskFileFindsDamageOnBothSides) {
  // L = SCAN_CHUNK + 2: the second task holds just two offsets.
  const uint64_t len = SCAN_CHUNK + 2;
  const auto intact = random_bytes(len, 5);
  const uint32_t intact_crc = zlib_crc32(intact);
  const auto table = build_pattern_table(len);
  for (const uint64_t a : {SCAN_CHUNK - 2, SCAN_CHUNK}) {
    auto damaged = intact;
    apply(damaged, a, 0x0101);
    const auto found = scan_offsets(len, intact_crc ^ zlib_crc32(damaged), table);
    EXPECT_NE(std::find(found.begin(), found.end(), Candidate{a, 0x0101}), found.end()) << a;
  }
}

TEST(Scan, SyndromeZeroGivesEveryEvenOffsetWithPatternZero) {
  for (const uint64_t len : {uint64_t{2}, uint64_t{10}, SCAN_CHUNK + 4}) {
    const auto found = scan_offsets(len, 0, build_pattern_table(len));
    ASSERT_EQ(found.size(), len / 2);
    for (uint64_t i = 0; i < found.size(); ++i) {
      ASSERT_EQ(found[i], (Candidate{2 * i, 0})) << len;
    }
  }
}

}  // namespace
}  // namespace pairmend
