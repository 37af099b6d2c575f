// The file pass and the sweep that confirms candidates on it, against
// OpenSSL's MD5 and zlib's CRC-32 of each file, run with every MD5 lane
// kernel that this processor has, and with chunks and checkpoints small
// enough that a file of a few hundred bytes spans many of each.
#include "confirm/sweep.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <optional>
#include <random>
#include <string>

#include "confirm/lanes_rate.h"
#include "parallel/share_by_cost.h"
#include "support/devices.h"
#include "support/reference.h"

namespace pairmend {
namespace {

using test::corrected;
using test::random_bytes;
using test::reference_matches;
using test::reference_md5;
using test::zlib_crc32;

// The file's bytes as a pass reads them, from byte `from`: at most
// `piece` bytes a read, and unchanged throughout.
ChunkSource memory_source(const std::vector<uint8_t>& data, uint64_t piece = UINT64_MAX,
                          uint64_t from = 0) {
  auto at = std::make_shared<size_t>(static_cast<size_t>(from));
  return {[&data, at, piece](uint8_t* into, uint64_t want) {
            const size_t n = static_cast<size_t>(std::min({want, piece, uint64_t{data.size() - *at}}));
            std::memcpy(into, data.data() + *at, n);
            *at += n;
            return uint64_t{n};
          },
          [] { return true; }};
}

// Layouts from the program's own to a chunk of one or a few blocks.
const PassLayout LAYOUTS[] = {
    {},
    {64, 64, 1},
    {128, 64, 2},
    {320, 64, 3},
    {640, 320, 1},
};

std::string layout_text(const PassLayout& layout) {
  return "chunks of " + std::to_string(layout.chunk_bytes) + ", checkpoints every " +
         std::to_string(layout.spacing) + ", " + std::to_string(layout.ring_chunks) + " in the ring";
}

// A lane kernel of the processor's, or the first OpenCL device that passed
// its self-test, hashing every batch (the processor's lanes off).
struct SweepCase {
  const Md5LanesKernelEntry* kernel;
  bool device;
};

std::vector<SweepCase> sweep_cases() {
  std::vector<SweepCase> cases;
  for (const Md5LanesKernelEntry& k : md5_lanes_kernels()) cases.push_back({&k, false});
  cases.push_back({&md5_lanes_kernels().back(), true});
  return cases;
}

class Confirm : public ::testing::TestWithParam<SweepCase> {
 protected:
  void SetUp() override {
    if (!cpu_runs(GetParam().kernel->needs)) {
      GTEST_SKIP() << "processor lacks " << GetParam().kernel->name;
    }
    if (GetParam().device && !test::first_lane_device()) GTEST_SKIP() << "no OpenCL device";
  }
  SweepKernels sweep_kernels() const {
    SweepKernels k{GetParam().kernel, &narrower_lanes_kernel(*GetParam().kernel), {}, true};
    if (GetParam().device) {
      k.devices = {test::first_lane_device()};
      k.cpu_lanes = false;
    }
    return k;
  }
  // The whole confirmation of one process, as the search (engine/search.cpp) runs it.
  std::vector<Match> confirm(const std::vector<uint8_t>& data, const std::vector<Burst>& list,
                             const Md5Digest& target, const PassLayout& layout = {},
                             WorkerPool& pool = default_worker_pool(),
                             const ConfirmShare& share = {}, WorkCounter* progress = nullptr) {
    FilePass pass(memory_source(data), data.size(), zlib_crc32(data), layout);
    const SweepKernels k = sweep_kernels();
    const auto batches = plan_share(data.size(), layout.spacing, list, share, k.wide->lanes,
                                    k.narrow->lanes, pool.thread_count());
    auto matches = sweep_candidates(pass, list, batches, target, pool, k, progress);
    EXPECT_FALSE(pass.changed());
    EXPECT_EQ(pass.digest(), reference_md5(data));
    return matches;
  }
};

INSTANTIATE_TEST_SUITE_P(Kernels, Confirm, ::testing::ValuesIn(sweep_cases()),
                         [](const auto& c) {
                           return c.param.device ? std::string("opencl_device")
                                                 : std::string(c.param.kernel->name);
                         });

TEST_P(Confirm, EdgeCandidatesAgainstWholeFileDigests) {
  // Lengths around MD5's 64-byte block and its 56-byte padding limit.
  for (const size_t len : {2, 4, 56, 58, 64, 66, 130, 1000}) {
    const auto data = random_bytes(len, len);
    std::vector<std::vector<Burst>> cases = {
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
        SCOPED_TRACE(::testing::Message() << len << " " << pick.offset << " " << pick.error);
        const Md5Digest target = reference_md5(corrected(data, pick));
        for (const PassLayout& layout : LAYOUTS) {
          const auto got = confirm(data, list, target, layout);
          EXPECT_EQ(got, reference_matches(data, list, target)) << layout_text(layout);
          EXPECT_FALSE(got.empty());
        }
      }
    }
  }
}

TEST_P(Confirm, ManyCandidatesSameResultOnOneThreadAndMany) {
  // Past two checkpoints, so that batches start from different ones.
  const size_t len = 2 * MD5_CHECKPOINT_BYTES + 3000;
  const auto data = random_bytes(len, 1);
  std::mt19937_64 gen(2);
  std::vector<Burst> list;
  for (uint64_t o = 0; o < len; o += 2 * (1 + gen() % 40))
    list.push_back({o, static_cast<uint16_t>(gen())});
  // Pattern 0 at three offsets: all three give the unchanged file.
  for (auto& c : list) {
    if (c.offset % 7 == 0) c.error = 0;
  }
  const Md5Digest target = reference_md5(data);
  const auto expected = reference_matches(data, list, target);
  ASSERT_GE(expected.size(), 3u);
  for (const unsigned threads : {1u, 5u}) {
    WorkerPool pool(threads);
    EXPECT_EQ(confirm(data, list, target, {}, pool), expected) << threads;
    EXPECT_EQ(confirm(data, list, target, {4096, 1024, 2}, pool), expected) << threads;
  }
}

TEST_P(Confirm, SmallChunksAndCheckpointsAgainstWholeFileDigests) {
  // Checkpoints every block or few: batches start from many of them, at,
  // just before and far before their first candidate, and a batch's lanes
  // change words in blocks on both sides of later checkpoints and chunk
  // boundaries, with the tail in a chunk of its own or sharing one.
  std::mt19937_64 gen(9);
  for (const PassLayout& layout : LAYOUTS) {
    for (const size_t len : {250, 1000, 1280, 4098}) {
      const auto data = random_bytes(len, len + layout.chunk_bytes);
      std::vector<Burst> list;
      for (uint64_t o = 0; o + 1 < len; o += 2 * (1 + gen() % 9)) {
        list.push_back({o, static_cast<uint16_t>(gen() % 4 == 0 ? 0 : gen())});
      }
      const Md5Digest target = reference_md5(data);
      const auto expected = reference_matches(data, list, target);
      for (const unsigned threads : {1u, 3u}) {
        WorkerPool pool(threads);
        EXPECT_EQ(confirm(data, list, target, layout, pool), expected)
            << layout_text(layout) << ", length " << len << ", " << threads << " threads";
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
  std::vector<Burst> list;
  for (uint64_t o = 0; o + 1 < len; o += 2 * (1 + gen() % 5)) {
    list.push_back({o, static_cast<uint16_t>(gen() % 3 == 0 ? 0 : gen())});
  }
  const Md5Digest target = reference_md5(data);
  const auto expected = reference_matches(data, list, target);
  ASSERT_GE(expected.size(), 10u);
  WorkerPool pool(2);
  for (const unsigned parts : {2u, 3u, 7u}) {
    std::vector<Match> all;
    for (unsigned part = 0; part < parts; ++part) {
      const auto mine = confirm(data, list, target, {256, 128, 2}, pool, {part, parts, 2 * parts});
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
  std::vector<Burst> list;
  for (uint64_t o = 0; o < data.size(); o += 2) list.push_back({o, 0});
  const auto all = confirm(data, list, reference_md5(data));
  ASSERT_EQ(all.size(), list.size());
  for (size_t i = 0; i < all.size(); ++i) {
    const std::array<uint8_t, 4> bytes = {data[2 * i], data[2 * i + 1]};
    EXPECT_EQ(all[i], (Match{2 * i, bytes, bytes}));
  }
  Md5Digest wrong = reference_md5(data);
  wrong[15] ^= 1;
  EXPECT_TRUE(confirm(data, list, wrong).empty());
}

TEST_P(Confirm, ChunksPiecedFromShortReads) {
  // A source that gives a few bytes a read, as a slow pipe or disk may:
  // each chunk is pieced together before it is hashed.
  const size_t len = 3000;
  const auto data = random_bytes(len, 11);
  std::vector<Burst> list;
  for (uint64_t o = 0; o < len; o += 46) list.push_back({o, 0x0101});
  list.push_back({len - 2, 0});
  const Md5Digest target = reference_md5(data);
  FilePass pass(memory_source(data, 7), len, zlib_crc32(data), {256, 64, 2});
  const SweepKernels k = sweep_kernels();
  const auto batches = plan_share(len, 64, list, {}, k.wide->lanes, k.narrow->lanes, 2);
  EXPECT_EQ(sweep_candidates(pass, list, batches, target, default_worker_pool(), k),
            reference_matches(data, list, target));
}

TEST_P(Confirm, TargetThatIsTheUnchangedFilesOwnDigest) {
  // The damaged file's own MD5 given as the target: no candidate that
  // changes the file has it. With the zero pattern among the candidates
  // the file itself is one of the corrected files, and it is found.
  const size_t len = 5000 + 10;
  const auto data = random_bytes(len, 12);
  std::vector<Burst> list;
  for (uint64_t o = 0; o < len; o += len / 200 & ~uint64_t{1}) list.push_back({o, 0x8001});
  const Md5Digest own = reference_md5(data);
  EXPECT_TRUE(confirm(data, list, own, {512, 128, 2}).empty());
  list.push_back({len - 2, 0});
  const std::vector<Match> found = confirm(data, list, own, {512, 128, 2});
  EXPECT_EQ(found, reference_matches(data, list, own));
  EXPECT_EQ(found.size(), 1u);
}

TEST_P(Confirm, ProgressCountsEveryBatchsWorkOnce) {
  // 9 MiB + 6 in the program's chunks, all candidates in the first 4 MiB:
  // their batch runs over three chunks, each carrying the lanes' states to
  // the next, the last with the tail.
  const size_t len = (size_t{9} << 20) + 6;
  const auto data = random_bytes(len, 77);
  const std::vector<Burst> list = {
      {0, 0x0001}, {1000, 0x0102}, {(size_t{3} << 20) + 8, 0x3300}};
  for (const Burst& pick : {list[0], list[2]}) {
    SCOPED_TRACE(pick.offset);
    const Md5Digest target = reference_md5(corrected(data, pick));
    WorkCounter progress;
    EXPECT_EQ(confirm(data, list, target, {}, default_worker_pool(), {}, &progress),
              reference_matches(data, list, target));
    EXPECT_GT(progress.total.load(), 0u);
    EXPECT_EQ(progress.done.load(), progress.total.load()) << "every byte counted, once";
  }
}

TEST_P(Confirm, StateAtEachChunkBoundary) {
  // After every chunk but the last, the state says how far the sweep is,
  // the file's own MD5 and CRC-32 there, and each candidate behind it with
  // its lane's words (its corrected file's MD5 so far) and the bytes found
  // at its offset; the candidates ahead start afresh on a continuation.
  const size_t len = 1000;
  const auto data = random_bytes(len, 31);
  const std::vector<Burst> list = {{2, 0x0100}, {130, 0x00FF}, {500, 0}, {998, 0x1111}};
  const Md5Digest target = reference_md5(data);
  const PassLayout layout{192, 64, 1};
  FilePass pass(memory_source(data), len, zlib_crc32(data), layout);
  const SweepKernels k = sweep_kernels();
  const auto batches = plan_share(len, 64, list, {}, k.wide->lanes, k.narrow->lanes, 2);
  uint64_t boundaries = 0;
  SweepWatch watch;
  watch.show = [&](const SweepState& state) {
    ++boundaries;
    ASSERT_EQ(state.points.size(), 1u);
    const SweepPoint& point = state.points[0];
    EXPECT_EQ(point.position, boundaries * layout.chunk_bytes);
    const auto before = std::span(data).first(static_cast<size_t>(point.position));
    EXPECT_EQ(point.file_crc, zlib_crc32(before)) << point.position;
    Md5Context prefix;
    prefix.consume(before);
    EXPECT_EQ(point.file_md5, prefix.state) << point.position;
    size_t behind = 0;
    for (size_t i = 0; i < list.size(); ++i) {
      if (list[i].offset >= point.position) continue;
      ASSERT_LT(behind, state.lanes.size());
      const SavedLane& lane = state.lanes[behind++];
      EXPECT_EQ(lane.candidate, i);
      EXPECT_EQ(lane.point, 0u);
      const std::vector<uint8_t> fixed_file = corrected(data, list[i]);
      Md5Context fixed;
      fixed.consume(std::span(fixed_file).first(before.size()));
      EXPECT_EQ(lane.words, fixed.state) << i << " at " << point.position;
      EXPECT_EQ(lane.found, (std::array<uint8_t, 4>{data[list[i].offset], data[list[i].offset + 1]}));
    }
    EXPECT_EQ(state.lanes.size(), behind) << "only the candidates behind the boundary";
  };
  const auto matches = sweep_candidates(pass, list, batches, target, default_worker_pool(), k,
                                        nullptr, watch);
  EXPECT_EQ(boundaries, len / layout.chunk_bytes) << "the end is the result, not a state";
  EXPECT_EQ(matches, reference_matches(data, list, target));
}

// Every state that one sweep showed, with how the sweep that showed it
// was shaped, for the continuations below.
struct ShownStates {
  std::vector<SweepState> states;
  std::vector<Match> matches;
};

// A burst of `width` bytes at `offset`, as a wider shape's record has
// it: its first and last bytes changed, those between at random.
Burst random_burst(uint64_t offset, unsigned width, std::mt19937_64& gen) {
  uint32_t error = 0;
  for (unsigned i = 0; i < width; ++i) {
    uint32_t byte = static_cast<uint32_t>(gen() % 256);
    if ((i == 0 || i + 1 == width) && byte == 0) byte = 1 + static_cast<uint32_t>(gen() % 255);
    error |= byte << (8 * i);
  }
  return {offset, error};
}

// Bursts of 1 to 4 bytes in a file of `len` bytes: at every offset from 4
// before each multiple of 64 (blocks, and the small layouts' chunks and
// checkpoints) to 3 after it, so at every residue of 4 and across each
// boundary, and in the last bytes (the tail, and the file's end); with an
// aligned pair's record beside every fourth, so that one-word and
// two-word lanes share batches.
std::vector<Burst> bursts_in(uint64_t len, std::mt19937_64& gen) {
  std::vector<uint64_t> offsets;
  for (uint64_t m = 0; m < len + 64; m += 64) {
    for (uint64_t o = m < 4 ? 0 : m - 4; o < m + 4 && o < len; ++o) offsets.push_back(o);
  }
  for (uint64_t o = len - 4; o < len; ++o) offsets.push_back(o);
  std::sort(offsets.begin(), offsets.end());
  offsets.erase(std::unique(offsets.begin(), offsets.end()), offsets.end());
  std::vector<Burst> list;
  for (const uint64_t o : offsets) {
    if (o % 4 == 0 && o + 2 <= len) list.push_back({o, static_cast<uint32_t>(gen() % 0xFF00) + 0x100});
    for (unsigned width = 1; width <= 4 && o + width <= len; ++width) {
      list.push_back(random_burst(o, width, gen));
    }
  }
  std::sort(list.begin(), list.end());
  return list;
}

TEST_P(Confirm, BurstsOfOneToFourBytesAtEveryOffsetResidue) {
  // Each burst in turn is planted (the target is its corrected file's
  // MD5) and confirmed among all the others, with its own bytes found and
  // corrected; a wrong target confirms none.
  std::mt19937_64 gen(71);
  // Lengths whose tail has 8 bytes, 63 (two padding blocks) and none.
  for (const uint64_t len : {200, 255, 256}) {
    const auto data = random_bytes(len, len + 5);
    const std::vector<Burst> list = bursts_in(len, gen);
    for (const PassLayout& layout : {LAYOUTS[0], LAYOUTS[1], LAYOUTS[3]}) {
      for (const Burst& planted : list) {
        SCOPED_TRACE(::testing::Message() << len << " bytes, " << layout_text(layout)
                                          << ", planted at " << planted.offset << " error "
                                          << std::hex << planted.error);
        const std::vector<uint8_t> fixed = corrected(data, planted);
        const std::vector<Match> got = confirm(data, list, reference_md5(fixed), layout);
        ASSERT_EQ(got, reference_matches(data, list, reference_md5(fixed)));
        const auto it = std::find_if(got.begin(), got.end(), [&](const Match& m) {
          return m.offset == planted.offset && error_of(m) == planted.error;
        });
        ASSERT_NE(it, got.end());
        for (size_t i = 0; i < 4; ++i) {
          const uint64_t at = planted.offset + i;
          const bool held = i < std::max<size_t>(2, error_span(planted.error)) && at < len;
          EXPECT_EQ(it->found[i], held ? data[at] : 0) << i;
          EXPECT_EQ(it->corrected[i], held ? fixed[at] : 0) << i;
        }
      }
      Md5Digest wrong = reference_md5(corrected(data, list.front()));
      wrong[0] ^= 0x80;
      EXPECT_TRUE(confirm(data, list, wrong, layout).empty()) << len;
    }
  }
}

// The file for the continuation tests: many chunks, candidates in most of
// them, and several matches (pattern 0 gives the unchanged file).
struct ResumeFile {
  std::vector<uint8_t> data = random_bytes(6000, 41);
  std::vector<Burst> list;
  Md5Digest target = reference_md5(data);
  PassLayout layout{512, 128, 2};
  ResumeFile() {
    std::mt19937_64 gen(43);
    for (uint64_t o = 0; o + 1 < data.size(); o += 2 * (1 + gen() % 23)) {
      list.push_back({o, static_cast<uint16_t>(gen() % 5 == 0 ? 0 : gen())});
    }
  }
};

// A sweep of `file`'s candidates, or of share `share` of them, from the
// start or from `resume`, keeping every state it shows.
ShownStates sweep_keeping_states(const ResumeFile& file, const SweepKernels& k, WorkerPool& pool,
                                 const ConfirmShare& share = {},
                                 const SweepState* resume = nullptr) {
  const std::vector<uint8_t>& data = file.data;
  const std::optional<SweepPoint> start =
      resume ? std::optional(resume->points.front()) : std::nullopt;
  FilePass pass(memory_source(data, UINT64_MAX, start ? start->position : 0), data.size(),
                zlib_crc32(data), file.layout, nullptr, start);
  const std::vector<uint64_t> resumed =
      resume ? resumed_positions(file.list.size(), *resume) : std::vector<uint64_t>{};
  const auto batches = plan_share(data.size(), file.layout.spacing, file.list, share,
                                  k.wide->lanes, k.narrow->lanes, pool.thread_count(), resumed);
  ShownStates shown;
  const SweepWatch watch{{}, [&](const SweepState& state) { shown.states.push_back(state); }};
  shown.matches = sweep_candidates(pass, file.list, batches, file.target, pool, k, nullptr, watch,
                                   resume);
  EXPECT_FALSE(pass.changed());
  EXPECT_EQ(pass.digest(), reference_md5(data));
  return shown;
}

// A sweep that goes on from each state `whole` showed, in another shape
// (the portable kernel, on each of `threads` workers), finds `expected` and
// shows the states that `whole` showed after it.
void expect_every_boundary_continues(const ResumeFile& file, const ShownStates& whole,
                                     const std::vector<Match>& expected,
                                     std::initializer_list<unsigned> threads) {
  const Md5LanesKernelEntry& portable = md5_lanes_kernels().back();
  const SweepKernels other{&portable, &narrower_lanes_kernel(portable), {}, true};
  for (size_t at = 0; at < whole.states.size(); ++at) {
    SCOPED_TRACE(::testing::Message() << "from boundary " << at + 1);
    for (const unsigned count : threads) {
      WorkerPool pool(count);
      const ShownStates rest = sweep_keeping_states(file, other, pool, {}, &whole.states[at]);
      EXPECT_EQ(rest.matches, expected) << count << " threads";
      ASSERT_EQ(rest.states.size(), whole.states.size() - at - 1);
      for (size_t i = 0; i < rest.states.size(); ++i) {
        EXPECT_EQ(rest.states[i], whole.states[at + 1 + i]) << "boundary " << at + 2 + i;
      }
    }
  }
}

TEST_P(Confirm, ContinuesFromEveryBoundaryWithAnyShape) {
  // A run stopped at any boundary and continued, by a sweep of another
  // shape (the narrower kernel, one worker or three), finds what an
  // unbroken sweep finds, and shows the same states on the way: the state
  // at a boundary depends on the file and the candidates alone.
  const ResumeFile file;
  const auto expected = reference_matches(file.data, file.list, file.target);
  ASSERT_GE(expected.size(), 3u);
  WorkerPool two(2);
  const ShownStates whole = sweep_keeping_states(file, sweep_kernels(), two);
  EXPECT_EQ(whole.matches, expected);
  ASSERT_EQ(whole.states.size(), file.data.size() / file.layout.chunk_bytes);
  expect_every_boundary_continues(file, whole, expected, {1u, 3u});
}

TEST_P(Confirm, BurstsAcrossChunkBoundariesContinueFromEveryBoundary) {
  // Bursts that reach from one chunk into the next: the bytes found past
  // a boundary are read by the sweep that goes on from it, and the state
  // there is the same whichever way it was run.
  ResumeFile file;
  std::mt19937_64 gen(47);
  file.list.clear();
  for (uint64_t chunk = 512; chunk < file.data.size(); chunk += 512) {
    for (uint64_t o = chunk - 3; o < chunk + 1; ++o) {
      for (unsigned width = 1; width <= 4; ++width) file.list.push_back(random_burst(o, width, gen));
    }
  }
  std::sort(file.list.begin(), file.list.end());
  const Burst planted = random_burst(1022, 4, gen);  // into chunk 2 and block 16
  file.list.push_back(planted);
  std::sort(file.list.begin(), file.list.end());
  file.target = reference_md5(corrected(file.data, planted));
  const auto expected = reference_matches(file.data, file.list, file.target);
  ASSERT_EQ(expected.size(), 1u);
  EXPECT_EQ(expected[0].found, (std::array<uint8_t, 4>{file.data[1022], file.data[1023],
                                                       file.data[1024], file.data[1025]}));
  WorkerPool two(2);
  const ShownStates whole = sweep_keeping_states(file, sweep_kernels(), two);
  EXPECT_EQ(whole.matches, expected);
  ASSERT_EQ(whole.states.size(), file.data.size() / file.layout.chunk_bytes);
  expect_every_boundary_continues(file, whole, expected, {3u});
}

TEST_P(Confirm, SharesSavedAtDifferentPlacesContinueInAnotherDivision) {
  // The ranks of a job each stand at their own boundary when the job
  // stops. Their states, merged, continue with fewer or more processes,
  // and again from a state of that continuation, where batches not begun
  // yet still wait at their saved points.
  const ResumeFile file;
  const auto expected = reference_matches(file.data, file.list, file.target);
  WorkerPool pool(2);
  const SweepKernels k = sweep_kernels();
  std::vector<SweepState> parts;
  const size_t stops[] = {1, 8, 4};  // a boundary for each of 3 parts
  for (unsigned part = 0; part < 3; ++part) {
    const ShownStates shown = sweep_keeping_states(file, k, pool, {part, 3, 6});
    ASSERT_GT(shown.states.size(), stops[part]);
    parts.push_back(shown.states[stops[part]]);
  }
  const SweepState job = merge_states(parts);
  EXPECT_EQ(job.points.size(), 3u);
  ASSERT_TRUE(state_fits(job, file.list, file.data.size(), file.layout.chunk_bytes,
                         file.layout.spacing));
  for (const unsigned parts_now : {1u, 2u, 4u}) {
    SCOPED_TRACE(::testing::Message() << parts_now << " parts");
    std::vector<Match> all;
    std::vector<SweepState> later;
    for (unsigned part = 0; part < parts_now; ++part) {
      const ShownStates shown = sweep_keeping_states(file, k, pool, {part, parts_now, 2 * parts_now}, &job);
      all.insert(all.end(), shown.matches.begin(), shown.matches.end());
      if (!shown.states.empty()) later.push_back(shown.states[shown.states.size() / 3]);
    }
    std::sort(all.begin(), all.end(), [](const Match& a, const Match& b) { return a.offset < b.offset; });
    EXPECT_EQ(all, expected);
    // A continuation of the continuation, in one process.
    const SweepState again = merge_states(later);
    ASSERT_TRUE(state_fits(again, file.list, file.data.size(), file.layout.chunk_bytes,
                           file.layout.spacing));
    EXPECT_EQ(sweep_keeping_states(file, k, pool, {}, &again).matches, expected);
  }
}

TEST_P(Confirm, MatchesOfAForgedStateAreConfirmedAgain) {
  // A state whose checksum holds may still lie: here a lane of a candidate
  // that gives no match carries the words of one that does (the file
  // itself, pattern 0), and its bytes found are wrong. The sweep that goes
  // on from it reports that candidate; confirmed again from the start,
  // only the true matches are left, with the file's own bytes.
  const ResumeFile file;
  const auto expected = reference_matches(file.data, file.list, file.target);
  WorkerPool pool(2);
  const ShownStates whole = sweep_keeping_states(file, sweep_kernels(), pool);
  SweepState forged = whole.states[whole.states.size() / 2];
  const auto zero = std::find_if(forged.lanes.begin(), forged.lanes.end(),
                                 [&](const SavedLane& l) { return file.list[l.candidate].error == 0; });
  const auto other = std::find_if(forged.lanes.begin(), forged.lanes.end(),
                                  [&](const SavedLane& l) { return file.list[l.candidate].error != 0; });
  ASSERT_NE(zero, forged.lanes.end());
  ASSERT_NE(other, forged.lanes.end());
  other->words = zero->words;
  zero->found[0] ^= 0x40;
  const ShownStates rest = sweep_keeping_states(file, sweep_kernels(), pool, {}, &forged);
  EXPECT_NE(rest.matches, expected) << "the forged lanes mislead the sweep";
  FilePass again(memory_source(file.data), file.data.size(), zlib_crc32(file.data), file.layout);
  const auto confirmed =
      confirm_matches_again(again, rest.matches, file.target, pool, sweep_kernels());
  std::vector<Match> wanted;
  for (const Match& m : expected) {
    if (std::any_of(rest.matches.begin(), rest.matches.end(),
                    [&](const Match& r) { return r.offset == m.offset; })) {
      wanted.push_back(m);
    }
  }
  EXPECT_EQ(confirmed, wanted);
}

// The devices found anew into `own`, for a test that changes one (makes
// it fault, sets its model): the first that passed its self-test, or null.
LaneDevice* own_device(std::vector<FoundDevice>& own) {
  own = find_lane_devices({}, false);
  for (const FoundDevice& f : own) {
    if (f.device) return f.device.get();
  }
  return nullptr;
}

// A device that faults part way (an error, a lost device, a launch that
// never ends: all look the same to the sweep) gives its batches back as
// they were; the processor's lanes finish them and the result is the same.
// Launches are counted from 1; a fault at the first launch is a device
// that fails from the start, one at a large number never comes.
TEST(DeviceFaults, UnfinishedBatchesGoBackToTheProcessor) {
  std::vector<FoundDevice> own;
  LaneDevice* device = own_device(own);
  if (!device) GTEST_SKIP() << "no OpenCL device";

  // Candidates over 12 chunks of 256 bytes, batches of 4 lanes: many
  // groups, and the state of every batch moves between device and
  // processor. With the processor's lanes off the device hashes every
  // chunk in a launch of its own or more until it faults, so each fault
  // below but the last comes, however fast the device.
  const size_t len = 3000;
  const auto data = random_bytes(len, 31);
  std::vector<Burst> list;
  for (uint64_t o = 0; o + 2 <= len; o += 94) list.push_back({o, static_cast<uint16_t>(o * 7 + 1)});
  const Burst& pick = list[list.size() / 2];
  const Md5Digest target = reference_md5(corrected(data, pick));
  const std::vector<Match> expected = reference_matches(data, list, target);
  ASSERT_EQ(expected.size(), 1u);
  const PassLayout layout{256, 128, 2};
  const Md5LanesKernelEntry& portable = md5_lanes_kernels().back();

  for (const uint64_t fault_at : {1, 2, 3, 5, 8, 1000}) {
    SCOPED_TRACE(fault_at);
    const uint64_t before = device->launches();
    device->fail_at_launch(before + fault_at);
    SweepKernels k{&portable, &portable, {device}, false};
    FilePass pass(memory_source(data), len, zlib_crc32(data), layout);
    const auto batches = plan_batches(len, layout.spacing, list, portable.lanes, portable.lanes, 2);
    SweepState last;
    const SweepWatch watch{{}, [&](const SweepState& state) { last = state; }};
    EXPECT_EQ(sweep_candidates(pass, list, batches, target, default_worker_pool(), k, nullptr,
                               watch),
              expected);
    // The state before the last chunk holds every candidate behind it,
    // whichever hashed it, with the right bytes.
    ASSERT_EQ(last.points.size(), 1u);
    EXPECT_EQ(last.points[0].position, len / layout.chunk_bytes * layout.chunk_bytes);
    size_t behind = 0;
    for (size_t i = 0; i < list.size(); ++i) {
      if (list[i].offset >= last.points[0].position) continue;
      ASSERT_LT(behind, last.lanes.size());
      EXPECT_EQ(last.lanes[behind].candidate, i);
      EXPECT_EQ(last.lanes[behind++].found[0], data[list[i].offset]) << i;
    }
    EXPECT_EQ(behind, last.lanes.size());
    // A device that faulted is of no further use: find it anew.
    if (fault_at < 1000) {
      EXPECT_EQ(device->launches() - before, fault_at) << "the fault came, and no launch after it";
      device = own_device(own);
      ASSERT_NE(device, nullptr);
    }
  }
}

// A device beside the processor's workers, its model set to the rate the
// workers measure here, so that both take lanes of each chunk: the same
// matches and saved state as the processor alone. With the workers off,
// the device keeps the lanes it has from chunk to chunk and is sent each
// lane about once, not once a chunk.
TEST(DeviceShares, BesideTheWorkersAndKeptAcrossChunks) {
  std::vector<FoundDevice> own;
  LaneDevice* device = own_device(own);
  if (!device) GTEST_SKIP() << "no OpenCL device";

  const size_t len = 6000;
  const auto data = random_bytes(len, 47);
  std::vector<Burst> list;
  for (uint64_t o = 0; o + 2 <= len; o += 94) list.push_back({o, static_cast<uint16_t>(o * 5 + 3)});
  const Md5Digest target = reference_md5(corrected(data, list[list.size() / 3]));
  const std::vector<Match> expected = reference_matches(data, list, target);
  ASSERT_EQ(expected.size(), 1u);
  const PassLayout layout{256, 128, 2};
  const Md5LanesKernelEntry& portable = md5_lanes_kernels().back();
  const auto batches = plan_batches(len, layout.spacing, list, portable.lanes, portable.lanes, 2);
  const double core_rate =
      lanes_rate(portable, default_worker_pool(), 0.01, UINT64_MAX) / default_worker_pool().thread_count();

  for (const bool cpu_lanes : {true, false}) {
    SCOPED_TRACE(cpu_lanes ? "beside the workers" : "the device alone");
    device->set_model(0, cpu_lanes ? core_rate : 1e12, 0);
    const uint64_t sent_before = device->lanes_sent();
    const uint64_t launches_before = device->launches();
    SweepKernels k{&portable, &portable, {device}, cpu_lanes};
    FilePass pass(memory_source(data), len, zlib_crc32(data), layout);
    SweepState last;
    const SweepWatch watch{{}, [&](const SweepState& state) { last = state; }};
    EXPECT_EQ(sweep_candidates(pass, list, batches, target, default_worker_pool(), k, nullptr,
                               watch),
              expected);
    EXPECT_GT(device->launches(), launches_before);
    size_t behind = 0;
    for (size_t i = 0; i < list.size(); ++i) {
      if (list[i].offset >= last.points[0].position) continue;
      ASSERT_LT(behind, last.lanes.size());
      EXPECT_EQ(last.lanes[behind++].found[0], data[list[i].offset]) << i;
    }
    EXPECT_EQ(behind, last.lanes.size());
    if (!cpu_lanes) {
      // Sent once a chunk, each lane would go at least once for every
      // chunk after its own: the sum below.
      uint64_t once_a_chunk = 0;
      for (uint64_t chunk = 0; chunk * layout.chunk_bytes < len; ++chunk) {
        for (const Burst& c : list) once_a_chunk += c.offset < chunk * layout.chunk_bytes;
      }
      EXPECT_LT(device->lanes_sent() - sent_before, once_a_chunk / 2);
    }
  }
}

struct PassCase {
  const char* why;
  size_t len;
  PassLayout layout = {};
};

class FilePassTest : public ::testing::TestWithParam<PassCase> {};

TEST_P(FilePassTest, ChunksCheckpointsAndDigestAgainstIndependentHashes) {
  const size_t len = GetParam().len;
  const PassLayout layout = GetParam().layout;
  const auto data = random_bytes(len, len);
  FilePass pass(memory_source(data, 1000), len, zlib_crc32(data), layout);
  uint64_t expected_start = 0;
  while (const PassChunk* chunk = pass.next()) {
    EXPECT_EQ(chunk->start, expected_start);
    ASSERT_LE(chunk->start + chunk->size, len);
    EXPECT_EQ(std::memcmp(chunk->bytes, data.data() + chunk->start, chunk->size), 0);
    EXPECT_EQ(chunk->last, chunk->start + chunk->size == len);
    for (size_t i = 0; i < chunk->checkpoints.size(); ++i) {
      const uint64_t at = chunk->start + i * layout.spacing;
      ASSERT_LE(at, len / 64 * 64);
      Md5Context prefix;
      prefix.consume(std::span(data).first(static_cast<size_t>(at)));
      EXPECT_EQ(chunk->checkpoints[i], prefix.state) << at;
    }
    const uint64_t end = chunk->start + chunk->size;
    const uint64_t last_checkpoint = std::min(end - 1, len / 64 * 64);
    EXPECT_EQ(chunk->checkpoints.size(), (last_checkpoint - chunk->start) / layout.spacing + 1);
    EXPECT_EQ(chunk->crc_after, zlib_crc32(std::span(data).first(static_cast<size_t>(end))));
    expected_start = end;
    pass.release(chunk);
  }
  EXPECT_EQ(expected_start, len);
  EXPECT_FALSE(pass.changed());
  EXPECT_EQ(pass.digest(), reference_md5(data));
}

TEST_P(FilePassTest, PastItsLanesAPassTakesTheMd5FromAnEarlierRead) {
  // A pass given the points of an earlier one hashes no checkpoint past
  // `hash_until`, yet gives every chunk's MD5 and CRC-32 words at its end,
  // and the file's digest, as a pass that hashed it all; a point that is
  // missing is hashed for.
  const size_t len = GetParam().len;
  const PassLayout layout = GetParam().layout;
  const auto data = random_bytes(len, len + 9);
  const uint32_t crc = zlib_crc32(data);
  FilePass first(memory_source(data, 1000), len, crc, layout);
  drain(first);
  auto points = std::make_shared<std::vector<SweepPoint>>(first.points());
  for (const bool gap : {false, true}) {
    if (gap && points->size() > 2) points->erase(points->begin() + 1);
    const uint64_t until = layout.chunk_bytes;
    FilePass pass(memory_source(data, 1000), len, crc, layout, nullptr, {},
                  KnownPoints{points, until});
    while (const PassChunk* chunk = pass.next()) {
      const uint64_t end = chunk->start + chunk->size;
      Md5Context prefix;
      prefix.consume(std::span(data).first(static_cast<size_t>(end / 64 * 64)));
      if (!chunk->last) {
        EXPECT_EQ(chunk->md5_after, prefix.state) << end;
      }
      EXPECT_EQ(chunk->crc_after, zlib_crc32(std::span(data).first(static_cast<size_t>(end))));
      const bool known = std::any_of(points->begin(), points->end(),
                                     [&](const SweepPoint& p) { return p.position == end; });
      if (chunk->start >= until && !chunk->last && known) {
        EXPECT_TRUE(chunk->checkpoints.empty()) << chunk->start;
      } else {
        EXPECT_FALSE(chunk->checkpoints.empty()) << chunk->start;
      }
      pass.release(chunk);
    }
    EXPECT_FALSE(pass.changed());
    EXPECT_EQ(pass.digest(), reference_md5(data));
    EXPECT_GE(pass.read_seconds(), 0.0);
  }
}

TEST_P(FilePassTest, PointsAtTheBoundariesItStartedAtOrWentBy) {
  // A pass from the start, and one from each of its points, give a point
  // at each chunk boundary inside the file from where they started: the
  // file's MD5 words and CRC-32 there, by independent hashes. None at the
  // file's start or end, off the boundaries, before a pass's start, or at
  // a boundary it has not read up to yet.
  const size_t len = GetParam().len;
  const PassLayout layout = GetParam().layout;
  const uint64_t chunk = layout.chunk_bytes;
  const auto data = random_bytes(len, len + 3);
  const uint32_t crc = zlib_crc32(data);
  std::vector<uint64_t> boundaries;
  for (uint64_t b = chunk; b < len; b += chunk) boundaries.push_back(b);
  const auto expect_points = [&](FilePass& pass, uint64_t from) {
    for (const uint64_t b : boundaries) {
      const std::optional<SweepPoint> point = pass.point_at(b);
      if (b < from) {
        EXPECT_FALSE(point) << b << ", before the pass's start " << from;
        continue;
      }
      ASSERT_TRUE(point) << b;
      EXPECT_EQ(point->position, b);
      const auto before = std::span(data).first(static_cast<size_t>(b));
      Md5Context prefix;
      prefix.consume(before);
      EXPECT_EQ(point->file_md5, prefix.state) << b;
      EXPECT_EQ(point->file_crc, zlib_crc32(before)) << b;
      EXPECT_FALSE(pass.point_at(b - 1)) << b - 1;
      EXPECT_FALSE(pass.point_at(b + 1)) << b + 1;
    }
    const uint64_t rounded_up = (len + chunk - 1) / chunk * chunk;
    for (const uint64_t none : {uint64_t{0}, uint64_t{len}, rounded_up, rounded_up + chunk}) {
      EXPECT_FALSE(pass.point_at(none)) << none;
    }
  };

  FilePass pass(memory_source(data, 1000), len, crc, layout);
  // Before any chunk is taken the pass reads at most a ring ahead.
  const uint64_t unread = (uint64_t{layout.ring_chunks} + 1) * chunk;
  if (unread < len) {
    EXPECT_FALSE(pass.point_at(unread)) << "not read up to yet";
  }
  drain(pass);
  expect_points(pass, 0);
  for (const uint64_t b : boundaries) {
    SCOPED_TRACE(::testing::Message() << "a pass from " << b);
    const std::optional<SweepPoint> start = pass.point_at(b);
    ASSERT_TRUE(start);
    FilePass from(memory_source(data, 1000, b), len, crc, layout, nullptr, start);
    EXPECT_EQ(from.point_at(b), start) << "its own start";
    drain(from);
    EXPECT_FALSE(from.changed());
    EXPECT_EQ(from.digest(), reference_md5(data));
    expect_points(from, b);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Lengths, FilePassTest,
    ::testing::Values(PassCase{"shorter than one checkpoint", 2},
                      PassCase{"just short of the first checkpoint", MD5_CHECKPOINT_BYTES - 2},
                      PassCase{"exactly one checkpoint", MD5_CHECKPOINT_BYTES},
                      PassCase{"several chunks, partial tail", 2 * SWEEP_CHUNK_BYTES + 6},
                      PassCase{"a checkpoint every block, a chunk of three", 64 * 40 + 10,
                               {192, 64, 2}},
                      PassCase{"chunks of one block, ending on a chunk", 64 * 20, {64, 64, 1}},
                      PassCase{"the tail's partial block alone in the last chunk", 320 * 4 + 40,
                               {320, 64, 3}}),
    [](const auto& c) { return std::to_string(c.index); });

// A file that is not what the first read found ends the pass early.
TEST(FilePassChanged, ShorterLongerOtherBytesOrTold) {
  const auto data = random_bytes(1000, 5);
  const uint32_t crc = zlib_crc32(data);
  const auto shorter = std::vector<uint8_t>(data.begin(), data.end() - 2);
  auto longer = data;
  longer.push_back(0);
  longer.push_back(0);
  auto other = data;
  other[600] ^= 1;
  struct Case {
    const char* why;
    const std::vector<uint8_t>& bytes;
    bool told_changed;
  };
  const Case cases[] = {
      {"2 bytes shorter", shorter, false},
      {"2 bytes longer", longer, false},
      {"one byte other", other, false},
      {"the same bytes, but its time of change moved", data, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const auto source = [&] {
      ChunkSource given = memory_source(c.bytes);
      if (c.told_changed) given.unchanged = [] { return false; };
      return given;
    };
    FilePass pass(source(), data.size(), crc, {128, 64, 1});
    while (const PassChunk* chunk = pass.next()) pass.release(chunk);
    EXPECT_TRUE(pass.changed());

    // A sweep on such a pass ends with it, whatever it has found.
    FilePass swept(source(), data.size(), crc, {128, 64, 1});
    const std::vector<Burst> list = {{0, 0}, {600, 1}};
    const std::vector<CandidateBatch> batches = {{0, 2, false}};
    sweep_candidates(swept, list, batches, reference_md5(data));
    EXPECT_TRUE(swept.changed());
  }
}

TEST(ConfirmDeathTest, GuardsStopWithTheirTexts) {
  const auto data = random_bytes(6, 3);
  const Md5Digest target{};
  const auto sweep = [&](std::vector<Burst> list) {
    FilePass pass(memory_source(data), data.size(), zlib_crc32(data));
    const std::vector<CandidateBatch> batches = {{0, list.size(), false}};
    sweep_candidates(pass, list, batches, target);
  };
  EXPECT_EXIT(sweep({{6, 0}}), ::testing::ExitedWithCode(101),
              "\nindex out of bounds: the len is 6 but the index is 6\n");
  EXPECT_EXIT(sweep({{5, 0}}), ::testing::ExitedWithCode(101),
              "\nindex out of bounds: the len is 6 but the index is 6\n");
  EXPECT_EXIT(sweep({{4, 0}, {2, 0}}), ::testing::ExitedWithCode(101),
              "\nslice index starts at 4 but ends at 2\n");
}

}  // namespace
}  // namespace pairmend
