// The burst scan, checked against a brute force that tries every change of
// every window of bytes with zlib's CRC, against today's pattern scan for
// `pair`, and against itself: the shapes after a narrower one against the
// whole shapes, and any split of the offsets into ranges against one scan.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "crc/poly.h"
#include "search/burst_scan.h"
#include "search/pattern_table.h"
#include "search/scan.h"
#include "support/reference.h"

namespace pairmend {
namespace {

using enum DamageShape;
using test::random_bytes;
using test::zlib_crc32;

std::string name(DamageShape shape) {
  constexpr const char* names[] = {"pair", "adjacent", "up_to_3", "up_to_4"};
  return names[static_cast<int>(shape)];
}

std::string name(BurstQuery q) {
  return name(q.shape) + (q.searched ? " after " + name(*q.searched) : "");
}

// Every query the scan takes: each shape whole, and after each narrower one.
std::vector<BurstQuery> every_query() {
  std::vector<BurstQuery> queries;
  for (const DamageShape shape : {pair, adjacent, up_to_3, up_to_4}) {
    queries.push_back({shape, std::nullopt});
    for (int s = 0; s < static_cast<int>(shape); ++s) {
      queries.push_back({shape, static_cast<DamageShape>(s)});
    }
  }
  return queries;
}

void apply(std::vector<uint8_t>& data, Burst b) {
  for (uint64_t i = 0; i < 4; ++i) {
    const auto byte = static_cast<uint8_t>(b.error >> (8 * i));
    if (b.offset + i < data.size()) {
      data[b.offset + i] ^= byte;
    } else {
      ASSERT_EQ(byte, 0) << "a byte past the file's end at " << b.offset;
    }
  }
}

// A correction as the bytes it changes, whatever record stands for it: its
// first changed byte and the word from there.
Burst at_first_change(Burst b) {
  while (b.error != 0 && (b.error & 0xFF) == 0) {
    ++b.offset;
    b.error >>= 8;
  }
  return b;
}

std::set<Burst> corrections(const std::vector<Burst>& records) {
  std::set<Burst> set;
  for (const Burst& b : records) set.insert(at_first_change(b));
  return set;
}

// The CRC-32 of the file after the change: the target of a file damaged
// by it.
uint32_t target_of(std::vector<uint8_t> data, Burst change) {
  apply(data, change);
  return zlib_crc32(data);
}

// Every change of the bytes [o, o + width) that lie in the file, at every
// offset o, tried one by one: for each target, the (o, w) whose file has
// that CRC-32, w the non-zero XOR word, ascending. zlib gives the CRC-32 of
// the bytes before the window and, undoing its steps over the bytes after
// it, the CRC-32 that the bytes up to the window's end must have; each
// change then costs the steps over its window's bytes but the last. The
// last byte's step is one entry of zlib's table, and the entries' top
// bytes are all different, so the wanted CRC-32 names the one entry, and
// so the one value of the last byte, that can give it: all 256 values are
// tried at once. Each hit is confirmed by zlib over the whole changed
// file.
std::vector<std::vector<Burst>> brute_force(const std::vector<uint8_t>& data, unsigned width,
                                            const std::vector<uint32_t>& targets) {
  std::vector<std::vector<Burst>> found(targets.size());
  const std::span<const uint8_t> all(data);
  const auto table = test::zlib_crc32_table();
  std::array<int, 256> entry_of_top{};
  entry_of_top.fill(-1);
  for (int k = 0; k < 256; ++k) {
    EXPECT_EQ(entry_of_top[table[k] >> 24], -1) << "two entries share a top byte";
    entry_of_top[table[k] >> 24] = k;
  }
  for (uint64_t o = 0; o < data.size(); ++o) {
    const size_t n = std::min<size_t>(width, data.size() - o);
    const uint32_t before = zlib_crc32(all.first(o));
    std::vector<uint32_t> wanted;
    for (const uint32_t target : targets) {
      wanted.push_back(test::zlib_crc32_before(all.subspan(o + n), target));
      EXPECT_EQ(test::zlib_crc32_update(wanted.back(), all.subspan(o + n)), target);
    }
    // Byte i of the window takes each of its 256 values in turn.
    const auto walk = [&](auto& self, size_t i, uint32_t crc, uint32_t w) -> void {
      if (i + 1 < n) {
        for (uint32_t x = 0; x < 256; ++x) {
          const uint8_t byte = static_cast<uint8_t>(data[o + i] ^ x);
          self(self, i + 1, test::zlib_crc32_update(crc, {&byte, 1}), w | x << (8 * i));
        }
        return;
      }
      // The last byte's step: after = ~(table[(r ^ byte) & 0xFF] ^ (r >> 8)).
      const uint32_t r = ~crc;
      for (size_t t = 0; t < targets.size(); ++t) {
        const uint32_t entry = ~wanted[t] ^ (r >> 8);
        const int k = entry_of_top[entry >> 24];
        if (k < 0 || table[static_cast<size_t>(k)] != entry) continue;
        const uint32_t x = (static_cast<uint32_t>(k) ^ r ^ data[o + i]) & 0xFF;
        const uint32_t change = w | x << (8 * i);
        if (change == 0) continue;
        found[t].push_back({o, change});
        EXPECT_EQ(target_of(data, {o, change}), targets[t]) << o << " " << change;
      }
    };
    walk(walk, 0, before, 0);
  }
  for (auto& list : found) std::sort(list.begin(), list.end());
  return found;
}

// The records of a whole shape among the brute force's windows, in the
// records' form: a correction within an aligned pair at the pair's even
// offset, any other at its first changed byte.
std::vector<Burst> whole_shape(const std::vector<Burst>& windows, DamageShape shape) {
  std::vector<Burst> kept;
  for (const Burst& b : windows) {
    const bool fits = uint64_t{b.error} >> (8 * shape_width(shape)) == 0;
    const bool within_pair = b.offset % 2 == 0 && b.error < 0x10000u;
    const bool odd_byte_alone = b.offset % 2 != 0 && b.error < 0x100u;
    const bool form = within_pair || (shape != pair && (b.error & 0xFF) != 0 && !odd_byte_alone);
    if (fits && form) kept.push_back(b);
  }
  return kept;
}

// The query's records among the windows: the shape's, less those whose
// correction the narrower shape has too.
std::vector<Burst> expected(const std::vector<Burst>& windows, BurstQuery q) {
  std::vector<Burst> kept = whole_shape(windows, q.shape);
  if (q.searched) {
    const std::set<Burst> narrower = corrections(whole_shape(windows, *q.searched));
    std::erase_if(kept, [&](const Burst& b) { return narrower.count(at_first_change(b)) != 0; });
  }
  return kept;
}

std::vector<Burst> scan(const std::vector<uint8_t>& data, uint32_t target, BurstQuery q,
                        WorkerPool& pool) {
  return scan_bursts(data.size(), target ^ zlib_crc32(data), q, 0, data.size(), pool);
}

// A file, the width of the windows its brute force tries, and the changes
// whose CRC-32s are its targets besides a random one.
struct BruteCase {
  size_t len;
  unsigned width;
  std::vector<Burst> planted;
  const char* why;
};

void check_against_brute_force(const BruteCase& c, uint64_t seed, WorkerPool& pool) {
  SCOPED_TRACE(::testing::Message() << c.len << " bytes: " << c.why);
  const auto data = random_bytes(c.len, seed);
  std::vector<uint32_t> targets = {static_cast<uint32_t>(seed * 0x9E3779B97F4A7C15ull >> 32)};
  for (const Burst& b : c.planted) targets.push_back(target_of(data, b));
  const auto windows = brute_force(data, c.width, targets);
  for (size_t t = 0; t < targets.size(); ++t) {
    if (t > 0) {
      const Burst planted = c.planted[t - 1];
      ASSERT_NE(std::find(windows[t].begin(), windows[t].end(), planted), windows[t].end())
          << "the brute force misses the planted change at " << planted.offset;
    }
    for (const BurstQuery q : every_query()) {
      if (shape_width(q.shape) > c.width) continue;
      SCOPED_TRACE(::testing::Message() << "target " << t << ", " << name(q));
      EXPECT_EQ(scan(data, targets[t], q, pool), expected(windows[t], q));
    }
  }
}

TEST(BurstScan, TwoByteShapesEqualBruteForce) {
  WorkerPool pool(2);
  const BruteCase cases[] = {
      {300, 2, {{0, 0x00A5}, {7, 0x3C5A}, {150, 0xFF01}, {299, 0x0080}},
       "the first byte, an odd pair, an even pair, the last byte"},
      {301, 2, {{300, 0x00C3}, {299, 0x1111}, {298, 0xAB00}, {121, 0x7F00}},
       "odd length: the last byte alone, the last pair across the last even offset, an odd byte"},
      {257, 2, {{255, 0x0101}, {128, 0x8001}}, "a pair across an even split"},
  };
  uint64_t seed = 101;
  for (const auto& c : cases) check_against_brute_force(c, seed++, pool);
}

TEST(BurstScan, ThreeByteShapesEqualBruteForce) {
  WorkerPool pool(2);
  const BruteCase cases[] = {
      {20, 3, {{3, 0x5A00A5}, {10, 0x0000C3}, {17, 0x010101}, {18, 0x00F00F}},
       "a three-byte burst at an odd offset, a byte, the last three bytes, the last two"},
      {19, 3, {{8, 0x00FF77}, {16, 0x800001}, {18, 0x000042}},
       "odd length: an even pair, the last three bytes, the last byte"},
  };
  uint64_t seed = 201;
  for (const auto& c : cases) check_against_brute_force(c, seed++, pool);
}

TEST(BurstScan, FilesOfOneToEightBytesEqualBruteForce) {
  WorkerPool pool(2);
  uint64_t seed = 301;
  for (size_t len = 1; len <= 8; ++len) {
    // A change at the first byte and one at the last, with as many bytes
    // as lie in the file.
    const uint32_t wide = len >= 3 ? 0x030201u : len == 2 ? 0x0201u : 0x01u;
    const BruteCase c = {len, 3, {{0, wide}, {len - 1, 0x99}}, "tiny file"};
    check_against_brute_force(c, seed++, pool);
  }
}

// Four-byte bursts are too many to try (2^32 at each offset), so their
// scan is checked by what it finds: each candidate applied gives the
// target, those narrower than four bytes are the three-byte scan's, the
// planted ones are found, and there is about one per offset.
TEST(BurstScan, FourByteCandidatesEachGiveTheTarget) {
  WorkerPool pool(2);
  for (const size_t len : {size_t{1}, size_t{2}, size_t{3}, size_t{4}, size_t{5}, size_t{64},
                           size_t{1001}, size_t{1002}, size_t{1003}, size_t{4096}}) {
    const auto data = random_bytes(len, len + 7);
    std::vector<Burst> planted = {{len - 1, 0x5A}};
    if (len >= 4) {
      planted.push_back({0, 0x11223344});
      planted.push_back({len - 4, 0x80000001});
    }
    if (len >= 8) planted.push_back({len / 2 | 1, 0xC0FFEE01});
    if (len >= 3) planted.push_back({len - 3, 0x00A0B0C0});
    for (const Burst& p : planted) {
      SCOPED_TRACE(::testing::Message() << len << " bytes, planted at " << p.offset);
      const uint32_t target = target_of(data, p);
      const auto found = scan(data, target, {up_to_4, std::nullopt}, pool);
      // An odd byte alone is found as its pair's.
      const Burst record = p.offset % 2 != 0 && p.error < 0x100u ? Burst{p.offset - 1, p.error << 8} : p;
      EXPECT_NE(std::find(found.begin(), found.end(), record), found.end());
      uint64_t last_offset = 0;
      for (size_t k = 0; k < found.size(); ++k) {
        const Burst& b = found[k];
        // An odd byte alone stands at its pair's even offset.
        const bool within_pair = b.offset % 2 == 0 && b.error < 0x10000u;
        ASSERT_TRUE((b.error & 0xFF) != 0 || within_pair) << b.offset;
        ASSERT_FALSE(b.offset % 2 != 0 && b.error < 0x100u) << b.offset;
        ASSERT_LT(b.offset, len);
        // One word explains the syndrome at each offset.
        if (k > 0) {
          ASSERT_LT(last_offset, b.offset);
        }
        last_offset = b.offset;
        ASSERT_EQ(target_of(data, b), target) << b.offset << " " << b.error;
      }
      std::vector<Burst> narrow;
      std::copy_if(found.begin(), found.end(), std::back_inserter(narrow),
                   [](const Burst& b) { return b.error < 0x1000000u; });
      EXPECT_EQ(narrow, scan(data, target, {up_to_3, std::nullopt}, pool));
      // Nearly every offset whose word lies in the file: all but those
      // whose word has a zero low byte, one in 256.
      if (len >= 1000) {
        EXPECT_LE(found.size(), len);
        EXPECT_GE(found.size(), len - 3 - len / 64);
      }
    }
  }
}

TEST(BurstScan, PairEqualsThePatternScan) {
  WorkerPool pool(3);
  std::mt19937_64 gen(401);
  const uint64_t lens[] = {2, 3, 4, 7, 64, 65, 1000, 1001, 3 * BURST_CHUNK + 6,
                           2 * BURST_CHUNK + 1};
  for (const uint64_t len : lens) {
    const auto data = random_bytes(len, gen());
    std::vector<std::pair<const char*, uint32_t>> targets = {
        {"random", static_cast<uint32_t>(gen())}, {"random", static_cast<uint32_t>(gen())}};
    const uint64_t even = 2 * (gen() % (len / 2 + 1));
    if (even + 1 < len) targets.push_back({"a pair", target_of(data, {even, 0x5AA5})});
    targets.push_back({"the last byte", target_of(data, {len - 1, 0x81})});
    for (const uint64_t boundary : {BURST_CHUNK - 2, BURST_CHUNK}) {
      if (boundary + 1 < len) targets.push_back({"a pair at a task's end", target_of(data, {boundary, 0x0101})});
    }
    for (const auto& [why, target] : targets) {
      SCOPED_TRACE(::testing::Message() << len << " bytes, " << why);
      const uint32_t syndrome = target ^ zlib_crc32(data);
      ASSERT_NE(syndrome, 0u);
      const auto today = len % 2 == 0 ? scan_offsets(len, syndrome, build_pattern_table(len), pool)
                                      : scan_any_length(len, syndrome, pool);
      std::vector<Candidate> bursts;
      for (const Burst& b : scan(data, target, {pair, std::nullopt}, pool)) {
        ASSERT_LT(b.error, 0x10000u);
        bursts.push_back({b.offset, static_cast<uint16_t>(b.error)});
      }
      EXPECT_EQ(bursts, today);
    }
  }
}

TEST(BurstScan, ZeroSyndromeHasNoCandidate) {
  WorkerPool pool(2);
  for (const uint64_t len : {uint64_t{1}, uint64_t{6}, BURST_CHUNK + 3}) {
    for (const BurstQuery q : every_query()) {
      EXPECT_TRUE(scan_bursts(len, 0, q, 0, len, pool).empty()) << len << " " << name(q);
    }
  }
}

// The narrower shape's corrections and those after it are the wider
// shape's, each once.
void check_after_sets(uint64_t len, uint32_t syndrome, WorkerPool& pool) {
  for (const BurstQuery q : every_query()) {
    if (!q.searched) continue;
    SCOPED_TRACE(::testing::Message() << len << " bytes, " << name(q));
    const auto narrower = corrections(scan_bursts(len, syndrome, {*q.searched, std::nullopt}, 0, len, pool));
    const auto after = corrections(scan_bursts(len, syndrome, q, 0, len, pool));
    const auto whole = corrections(scan_bursts(len, syndrome, {q.shape, std::nullopt}, 0, len, pool));
    std::vector<Burst> both;
    std::set_intersection(narrower.begin(), narrower.end(), after.begin(), after.end(),
                          std::back_inserter(both));
    EXPECT_TRUE(both.empty()) << both.size() << " in both, the first at " << both[0].offset;
    std::set<Burst> joined = narrower;
    joined.insert(after.begin(), after.end());
    EXPECT_EQ(joined, whole);
    // Three- and four-byte bursts are one in 256 offsets or more, so a
    // long file has some: an empty set here would pass the checks above.
    if (len > BURST_CHUNK && shape_width(q.shape) > 2) {
      EXPECT_FALSE(after.empty());
    }
  }
}

TEST(BurstScan, AfterANarrowerShapeIsTheRestOfTheWiderOne) {
  WorkerPool pool(2);
  std::mt19937_64 gen(501);
  for (const uint64_t len : {uint64_t{1}, uint64_t{2}, uint64_t{5}, uint64_t{40}, uint64_t{777},
                             BURST_CHUNK + 11}) {
    // A syndrome of a damaged odd pair, so that `adjacent` has what
    // `pair` lacks, and random ones.
    const auto data = random_bytes(len, gen());
    std::vector<uint32_t> syndromes = {static_cast<uint32_t>(gen()) | 1, static_cast<uint32_t>(gen())};
    if (len >= 3) syndromes.push_back(zlib_crc32(data) ^ target_of(data, {1, 0x4321}));
    for (const uint32_t syndrome : syndromes) check_after_sets(len, syndrome, pool);
  }
}

// Offsets where a range split could lose or repeat a candidate: around
// each task's end, each chain's end within a task, and the file's last
// offsets.
std::vector<uint64_t> split_points(uint64_t len) {
  std::vector<uint64_t> points = {0, 1, len};
  for (uint64_t back = 1; back <= 5 && back <= len; ++back) points.push_back(len - back);
  for (uint64_t task = 0; task < len; task += BURST_CHUNK) {
    const uint64_t per = (std::min(len, task + BURST_CHUNK) - task) / 2 / BURST_CHAINS;
    for (uint64_t c = 0; c <= BURST_CHAINS; ++c) {
      for (const int64_t d : {-2, -1, 0, 1, 2}) {
        const int64_t p = static_cast<int64_t>(task + 2 * per * c) + d;
        if (p >= 0 && static_cast<uint64_t>(p) <= len) points.push_back(static_cast<uint64_t>(p));
      }
    }
  }
  std::sort(points.begin(), points.end());
  points.erase(std::unique(points.begin(), points.end()), points.end());
  return points;
}

TEST(BurstScan, RangesJoinedEqualTheWholeFile) {
  WorkerPool one(1), many(4);
  std::mt19937_64 gen(601);
  for (const uint64_t len : {uint64_t{1}, uint64_t{7}, uint64_t{37}, 2 * BURST_CHUNK + 37}) {
    const bool small = len < 100;
    const uint32_t syndrome = static_cast<uint32_t>(gen()) | 0x100;
    std::vector<uint64_t> points;
    if (small) {
      for (uint64_t p = 0; p <= len; ++p) points.push_back(p);
    } else {
      points = split_points(len);
    }
    for (const BurstQuery q : every_query()) {
      SCOPED_TRACE(::testing::Message() << len << " bytes, " << name(q));
      const auto whole = scan_bursts(len, syndrome, q, 0, len, many);
      ASSERT_EQ(scan_bursts(len, syndrome, q, 0, len, one), whole);
      for (const uint64_t p : points) {
        auto joined = scan_bursts(len, syndrome, q, 0, p, many);
        const auto rest = scan_bursts(len, syndrome, q, p, len, many);
        joined.insert(joined.end(), rest.begin(), rest.end());
        ASSERT_EQ(joined, whole) << "split at " << p;
      }
      for (int trial = 0; trial < 20; ++trial) {
        uint64_t a = gen() % (len + 1), b = gen() % (len + 1);
        if (a > b) std::swap(a, b);
        std::vector<Burst> joined;
        for (const auto& [from, to] : {std::pair{uint64_t{0}, a}, std::pair{a, b}, std::pair{b, len}}) {
          std::vector<Burst> part(to - from);
          part.resize(scan_burst_range(from, to, len, syndrome, q, part.data()));
          joined.insert(joined.end(), part.begin(), part.end());
        }
        ASSERT_EQ(joined, whole) << "split at " << a << " and " << b;
      }
    }
  }
}

// The plain walk: E(o) from its definition at each offset, one zero-byte
// step to the next, every rule written out. No chains, no tasks, no pairs.
std::vector<Burst> plain_walk(uint64_t len, uint32_t syndrome, BurstQuery q) {
  std::vector<Burst> found;
  uint32_t e = div_x8n(syndrome, len);
  for (uint64_t o = 0; o < len; ++o, e = zero_byte_step(e)) {
    const uint64_t in_file = std::min<uint64_t>(4, len - o);
    const auto span = [](uint32_t w) {
      unsigned bytes = 0;
      while (w != 0) {
        ++bytes;
        w >>= 8;
      }
      return bytes;
    };
    const unsigned bytes = span(e);
    if (bytes == 0 || bytes > in_file || bytes > shape_width(q.shape)) continue;
    if (q.shape == pair || (!q.searched && o % 2 == 0 && bytes <= 2)) {
      if (o % 2 == 0) found.push_back({o, e});
      continue;
    }
    if ((e & 0xFF) == 0 || (!q.searched && bytes == 1)) continue;
    if (q.searched == pair && (bytes == 1 || (bytes == 2 && o % 2 == 0))) continue;
    if (q.searched && *q.searched != pair && bytes <= shape_width(*q.searched)) continue;
    found.push_back({o, e});
  }
  return found;
}

TEST(BurstScan, ChainsEqualThePlainWalk) {
  // Lengths that leave the chains no pair over, pairs over, an odd
  // offset first, and a task of one offset; and those whose chains end
  // just before the last three offsets, where a word no longer lies whole
  // in the file. Each checked for every query.
  constexpr uint64_t N = BURST_CHAINS;
  const uint64_t lens[] = {2 * N + 3, 2 * N + 4, 4 * N + 5, 64 * N + 9, BURST_CHUNK + 1,
                           BURST_CHUNK + 3 + 2 * N, 3 * BURST_CHUNK + 4, 2 * N + 2, 16 * N + 2,
                           BURST_CHUNK + 6 * N + 2};
  WorkerPool pool(3);
  std::mt19937_64 gen(701);
  for (const uint64_t len : lens) {
    const uint32_t syndrome = static_cast<uint32_t>(gen()) | 1;
    for (const BurstQuery q : every_query()) {
      EXPECT_EQ(scan_bursts(len, syndrome, q, 0, len, pool), plain_walk(len, syndrome, q))
          << len << " " << name(q);
    }
  }
}

TEST(BurstScan, RoundsIntoAListThatHeldOthersEqualThePlainWalk) {
  // Long enough for several rounds of tasks (a round is at least sixteen
  // tasks), on one worker and on five (a round of twenty); into lists that
  // held nothing, a few records, and more than the range's offsets.
  const uint64_t len = 16 * BURST_CHUNK * 2 + 12345;
  const uint32_t syndrome = 0x5EED5EEDu;
  WorkerPool one(1), five(5);
  const std::pair<uint64_t, uint64_t> ranges[] = {
      {0, len}, {7, len - 5}, {16 * BURST_CHUNK - 1, len}, {3, 16 * BURST_CHUNK + 1}};
  for (const BurstQuery q : {BurstQuery{up_to_4, std::nullopt}, BurstQuery{up_to_3, adjacent},
                             BurstQuery{adjacent, pair}}) {
    const auto all = plain_walk(len, syndrome, q);
    for (const auto& [begin, end] : ranges) {
      std::vector<Burst> expect;
      std::copy_if(all.begin(), all.end(), std::back_inserter(expect),
                   [&](const Burst& b) { return b.offset >= begin && b.offset < end; });
      for (const size_t held : {size_t{0}, size_t{5}, size_t{len + 9}}) {
        for (WorkerPool* pool : {&one, &five}) {
          SCOPED_TRACE(::testing::Message() << name(q) << " [" << begin << ", " << end << "), "
                                            << held << " held, " << pool->thread_count()
                                            << " workers");
          std::vector<Burst> found(held, Burst{1, 0xDEADBEEF});
          scan_bursts(len, syndrome, q, begin, end, found, *pool);
          ASSERT_EQ(found, expect);
        }
      }
    }
  }
}

TEST(BurstScan, CandidatesOfALongFileGiveTheTarget) {
  // A sample of a long file's dense candidates, each applied and the file's
  // CRC-32 recomputed, and two planted bursts found across a task's end.
  const uint64_t len = 2 * BURST_CHUNK + 5;
  const auto data = random_bytes(len, 801);
  WorkerPool pool(2);
  for (const Burst p : {Burst{BURST_CHUNK - 2, 0x01020304}, Burst{BURST_CHUNK - 1, 0x00ABCDEF}}) {
    const uint32_t target = target_of(data, p);
    const auto found = scan(data, target, {up_to_4, std::nullopt}, pool);
    EXPECT_NE(std::find(found.begin(), found.end(), p), found.end()) << p.offset;
    for (size_t k = 0; k < found.size(); k += found.size() / 97) {
      ASSERT_EQ(target_of(data, found[k]), target) << found[k].offset;
    }
    ASSERT_EQ(target_of(data, found.back()), target);
  }
}

TEST(BurstScan, ProgressCountsTheRangesOffsets) {
  WorkerPool pool(2);
  WorkCounter progress;
  const uint64_t len = 3 * BURST_CHUNK;
  scan_bursts(len, 0x1234u, {adjacent, std::nullopt}, 5, len - 9, pool, &progress);
  EXPECT_EQ(progress.total.load(), len - 14);
  EXPECT_EQ(progress.done.load(), len - 14);
}

using BurstScanDeathTest = ::testing::Test;

TEST(BurstScanDeathTest, QueriesAndRangesThatMeanNothingStop) {
  EXPECT_EXIT(scan_bursts(10, 1, {adjacent, up_to_3}, 0, 10), ::testing::ExitedWithCode(101),
              "not narrower");
  EXPECT_EXIT(scan_bursts(10, 1, {pair, pair}, 0, 10), ::testing::ExitedWithCode(101),
              "not narrower");
  EXPECT_EXIT(scan_bursts(10, 1, {pair, std::nullopt}, 4, 11), ::testing::ExitedWithCode(101),
              "outside the file");
  Burst out[10];
  EXPECT_EXIT(scan_burst_range(6, 5, 10, 1, {pair, std::nullopt}, out),
              ::testing::ExitedWithCode(101), "outside the file");
}

}  // namespace
}  // namespace pairmend
