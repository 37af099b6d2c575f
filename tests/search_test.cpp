// The pattern table and the offset scan, checked against zlib's CRC, a
// brute-force search and the plain one-chain walk.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string_view>
#include <utility>
#include <vector>

#include "crc/poly.h"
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

// The same for a file of any length: the aligned pairs that lie in it, and
// the last byte of an odd length changed alone, tried one by one.
std::vector<Candidate> brute_force_any_length(std::vector<uint8_t> data, uint32_t target) {
  std::vector<Candidate> found = brute_force(data, target);
  if (data.size() % 2 != 0) {
    uint8_t& last = data.back();
    for (uint32_t b = 0; b < 256; ++b) {
      last ^= static_cast<uint8_t>(b);
      if (zlib_crc32(data) == target) found.push_back({data.size() - 1, static_cast<uint16_t>(b)});
      last ^= static_cast<uint8_t>(b);
    }
  }
  return found;
}

TEST(Scan, AnyLengthEqualsBruteForce) {
  WorkerPool pool(2);
  std::mt19937_64 gen(29);
  for (const size_t len : {1, 2, 3, 5, 6, 9, 15, 17, 31, 33}) {
    const auto data = random_bytes(len, gen());
    // A random target, with likely no hit; then the last byte damaged, and
    // the last pair that lies in the file.
    std::vector<std::pair<const char*, uint32_t>> targets = {{"random", static_cast<uint32_t>(gen())}};
    auto intact = data;
    intact.back() ^= static_cast<uint8_t>(gen() | 1);
    targets.push_back({"last byte", zlib_crc32(intact)});
    if (len >= 2) {
      intact = data;
      const size_t pair = (len - 2) / 2 * 2;
      intact[pair] ^= static_cast<uint8_t>(gen() | 1);
      intact[pair + 1] ^= static_cast<uint8_t>(gen() | 1);
      targets.push_back({"last pair", zlib_crc32(intact)});
    }
    for (const auto& [why, target] : targets) {
      SCOPED_TRACE(::testing::Message() << len << " bytes, " << why);
      const auto expected = brute_force_any_length(data, target);
      EXPECT_EQ(scan_any_length(len, target ^ zlib_crc32(data), pool), expected);
      if (std::string_view(why) != "random") {
        EXPECT_FALSE(expected.empty());
      }
    }
  }
}

// One walk over every offset from 0, one zero-byte step and one find at a
// time: no tasks, no chains, no x^16 step and no filter.
std::vector<Candidate> sequential_walk(uint64_t len, uint32_t syndrome, const PatternTable& table) {
  std::vector<Candidate> found;
  uint32_t v = syndrome;  // the shifted syndrome of offset a
  for (uint64_t a = 0; a < len; ++a) {
    if (a % 2 == 0) {
      if (const auto k = table.find(v)) found.push_back({a, *k});
    }
    v = zero_byte_step(v);
  }
  return found;
}

TEST(Scan, X16StepEqualsTwoZeroByteSteps) {
  // Checked against two zero-byte steps and against the bit-by-bit product
  // by x^16 (reflected 0x00008000), which share no table with the step.
  struct Case {
    uint32_t v;
    const char* why;
  };
  const Case cases[] = {
      {0x00000000u, "zero stays zero"},
      {0xFFFFFFFFu, "every byte of both rows at index 0xFF"},
      {0x000000FFu, "low byte only: row 0 alone"},
      {0x0000FF00u, "second byte only: row 1 alone"},
      {0xFFFF0000u, "high half only: no lookup, just the shift"},
      {0x80000000u, "1 times x^16 is x^16"},
      {0x00008000u, "x^16 times x^16 wraps to x^32 mod P"},
      {0x00000001u, "x^31: the top term, reduced twice"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(x16_step(c.v), zero_byte_step(zero_byte_step(c.v))) << c.why;
    EXPECT_EQ(x16_step(c.v), mul_mod_p(c.v, 0x00008000u)) << c.why;
  }
  // Every single bit, then a random sweep.
  for (unsigned bit = 0; bit < 32; ++bit) {
    const uint32_t v = uint32_t{1} << bit;
    ASSERT_EQ(x16_step(v), mul_mod_p(v, 0x00008000u)) << bit;
  }
  std::mt19937 gen(41);
  for (int i = 0; i < 200000; ++i) {
    const uint32_t v = gen();
    ASSERT_EQ(x16_step(v), zero_byte_step(zero_byte_step(v))) << v;
  }
}

TEST(Scan, FilterNeverRejectsAKeyItHolds) {
  // may_contain may send an absent key on to find, but a false for a key
  // the map holds would drop a candidate from the scan.
  std::mt19937 gen(43);
  const auto check_map = [&](const HashMap32& map, const std::vector<uint32_t>& keys,
                             const char* why) {
    const auto filter = map.filter();
    for (const uint32_t key : keys) ASSERT_TRUE(filter.may_contain(key)) << why << " " << key;
    // And it filters: random keys, nearly all absent, are nearly all
    // settled without find. A filter that always says true would pass the
    // scan's tests only by being slow.
    int passed = 0;
    for (int i = 0; i < 10000; ++i) {
      const uint32_t key = gen();
      if (filter.may_contain(key)) {
        ++passed;
      } else {
        ASSERT_EQ(map.find(key), std::nullopt) << why << " " << key;
      }
    }
    EXPECT_LT(passed, 500) << why;
  };
  {
    // The scan's own map: 65,536 keys at a quarter load, a few dozen
    // buckets full and some keys moved on to the bucket after their own.
    const auto p0 = bit_effects(1 << 20, 0);
    const auto p1 = bit_effects(1 << 20, 1);
    std::vector<uint32_t> keys;
    for (uint32_t k = 0; k < PATTERN_COUNT; ++k) {
      keys.push_back(pattern_delta(p0, p1, static_cast<uint16_t>(k)));
    }
    check_map(build_pattern_table(1 << 20), keys, "pattern table");
  }
  {
    // A map that grew from two buckets, with the extreme keys.
    HashMap32 map(4);
    std::vector<uint32_t> keys = {0xFFFFFFFFu, 0};
    for (int i = 0; i < 3000; ++i) keys.push_back(gen());
    for (const uint32_t key : keys) map.insert_or_assign(key, 1);
    check_map(map, keys, "grown map");
  }
}

// The first even offset of each chain of each task from `from` on, and
// the one before it (the previous chain's last), with the file's last even
// offset: where a split off by one pair would lose or repeat a candidate.
std::vector<uint64_t> chain_edges(uint64_t len, uint64_t from) {
  std::vector<uint64_t> edges = {len - 2};
  for (uint64_t start = from; start < len; start += SCAN_CHUNK) {
    const uint64_t pairs = (std::min(len, start + SCAN_CHUNK) - start) / 2;
    const uint64_t per = pairs / SCAN_CHAINS;
    for (uint64_t c = 0; c < (per == 0 ? 1 : SCAN_CHAINS); ++c) {
      const uint64_t a = start + 2 * per * c;
      edges.push_back(a);
      if (a > 0) edges.push_back(a - 2);
    }
  }
  std::sort(edges.begin(), edges.end());
  edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
  return edges;
}

TEST(Scan, ChainsEqualTheOneChainWalk) {
  constexpr uint64_t N = SCAN_CHAINS;
  struct Case {
    uint64_t len;
    uint64_t edges_from;  // the first task whose chain splits get planted hits
    const char* why;
  };
  const Case cases[] = {
      {2, 0, "one pair: fewer pairs than chains"},
      {2 * (N - 1), 0, "one pair short of a pair per chain"},
      {2 * N, 0, "a pair per chain, none left over"},
      {2 * (N + 1), 0, "one pair left over, for the last chain"},
      {2 * (2 * N - 1), 0, "the most pairs left over"},
      {2 * (64 * N + 3), 0, "longer chains with pairs left over"},
      {SCAN_CHUNK + 2 * (N + 1), 0,
       "a full task split evenly, then a second task with a pair left over"},
      {SCAN_CHUNK + 2, SCAN_CHUNK, "a second task of one pair, on one chain"},
  };
  WorkerPool one(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const auto table = build_pattern_table(c.len);
    const auto p0 = bit_effects(c.len, 0);
    const auto p1 = bit_effects(c.len, 1);
    // Syndrome zero hits every even offset with pattern 0, so each chain's
    // whole range and its place in the order are checked (on the long
    // files, SyndromeZeroGivesEveryEvenOffsetWithPatternZero does that).
    // A random one hits about one even offset in 65,536: none on the short
    // files, where a stray hit would show, and scattered over every chain
    // on the long ones. The others each hit one known offset next to a
    // chain split: the CRC change of a pattern there.
    std::vector<std::pair<uint32_t, std::optional<Candidate>>> syndromes = {
        {0x1badb002u, std::nullopt}};
    if (c.len < SCAN_CHUNK) syndromes.push_back({0, std::nullopt});
    uint16_t pattern = 0x3C5A;
    for (const uint64_t a : chain_edges(c.len, c.edges_from)) {
      pattern = static_cast<uint16_t>(pattern * 5 + 1);
      const uint32_t change =
          pattern_delta(bit_effects(c.len, a), bit_effects(c.len, a + 1), pattern);
      // Shifted to offset 0, it is the pattern's key.
      ASSERT_EQ(mul_x8n(change, a), pattern_delta(p0, p1, pattern)) << a;
      syndromes.push_back({change, Candidate{a, pattern}});
    }
    for (const auto& [syndrome, planted] : syndromes) {
      const auto found = scan_offsets(c.len, syndrome, table, one);
      ASSERT_EQ(found, sequential_walk(c.len, syndrome, table)) << c.len << " " << syndrome;
      if (planted) {
        EXPECT_NE(std::find(found.begin(), found.end(), *planted), found.end())
            << c.len << " " << planted->offset;
      }
    }
  }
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
