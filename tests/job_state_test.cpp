// The state that pairmend-mpi's rank 0 saves from its ranks' latest
// states (cluster/job_state.h): states of one window merge, states of two
// give none; and a job stopped at any moment, continued from the last
// state rank 0 had, finds at any number of ranks what one uninterrupted
// process finds. The ranks are the parts of a share (as pairmend-mpi's
// ranks run the search), on a small file cut into small windows and
// chunks, so that the ranks' states cross many windows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "cluster/job_state.h"
#include "confirm/file_pass.h"
#include "engine/run_input.h"
#include "engine/search.h"
#include "support/reference.h"
#include "support/run_program.h"

namespace pairmend {
namespace {

SweepPoint point_at(uint64_t position) {
  return {position, {static_cast<uint32_t>(position), 1, 2, 3}, static_cast<uint32_t>(position) ^ 7};
}

// A rank's state in the window at `window`: a point, a lane at it, and
// the matches of the windows before.
SweepState rank_state(uint64_t window, uint64_t position, uint64_t candidate,
                      std::vector<Match> found_before) {
  SweepState state;
  state.points = {point_at(position)};
  state.lanes = {{candidate, 0, {9, 8, 7, 6}, {1, 2, 0, 0}}};
  state.window = window;
  state.found_before = std::move(found_before);
  return state;
}

TEST(JobState, StatesOfOneWindowMergeAndOfTwoGiveNone) {
  const Match early{0x10, {1, 2, 3, 0}, {1, 2, 4, 0}};
  const Match later{0x2000, {5, 0, 0, 0}, {6, 0, 0, 0}};
  const SweepState a = rank_state(0x4000, 0x8000, 3, {early});
  const SweepState b = rank_state(0x4000, 0xc000, 5, {later});
  const SweepState other_window = rank_state(0x6000, 0x8000, 1, {early});
  const SweepState none;  // a rank that finished with no state to send
  // a and b merged: both points, both lanes, both ranks' matches.
  SweepState both;
  both.points = {point_at(0x8000), point_at(0xc000)};
  both.lanes = {{3, 0, {9, 8, 7, 6}, {1, 2, 0, 0}}, {5, 1, {9, 8, 7, 6}, {1, 2, 0, 0}}};
  both.window = 0x4000;
  both.found_before = {early, later};
  // Groups of a confirmation from the end: ranks in one group merge with
  // it, ranks in two give none.
  const auto in_group = [](SweepState s, uint64_t begin, uint64_t end) {
    s.found_before.clear();
    s.group_begin = begin;
    s.group_end = end;
    return s;
  };
  const SweepState ga = in_group(a, 0x4000, 0x9000);
  const SweepState gb = in_group(b, 0x4000, 0x9000);
  SweepState gboth = in_group(both, 0x4000, 0x9000);
  const SweepState next_group = in_group(b, 0x2000, 0x4000);
  const struct {
    const char* why;
    std::vector<SweepState> parts;
    std::optional<SweepState> expected;
  } cases[] = {
      {"one rank", {a}, a},
      {"two ranks in one window", {a, b}, both},
      {"the same, in the other order of ranks", {b, a}, both},
      {"a rank in a later window", {a, other_window}, std::nullopt},
      {"a rank in an earlier window", {other_window, a}, std::nullopt},
      {"two in one window, the third in another", {a, b, other_window}, std::nullopt},
      {"a finished rank without a state merges as nothing", {a, none, b}, both},
      {"the same, the rank first: its window 0 is no window", {none, a, b}, both},
      {"no rank with a state", {none, none}, std::nullopt},
      {"no ranks", {}, std::nullopt},
      {"two ranks in one group", {ga, gb}, gboth},
      {"a rank in the next group from the end", {ga, next_group}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(job_state(c.parts), c.expected);
  }
}

// A file of 64 KiB whose 3-byte burst lies in its middle window, and
// its operands.
struct BurstFile {
  std::vector<OsString> operands;
  uint64_t offset = 0;
};

BurstFile burst_file() {
  std::vector<uint8_t> intact = test::random_bytes(size_t{64} << 10, 77);
  char crc[9];
  std::snprintf(crc, sizeof crc, "%08x", test::zlib_crc32(intact));
  std::string md5;
  for (const uint8_t byte : test::reference_md5(intact)) {
    char pair[3];
    std::snprintf(pair, sizeof pair, "%02x", byte);
    md5 += pair;
  }
  BurstFile file;
  file.offset = (32 << 10) + 3;
  std::vector<uint8_t> damaged = intact;
  damaged[file.offset] ^= 0x21;
  damaged[file.offset + 1] ^= 0x80;
  damaged[file.offset + 2] ^= 0x07;
  const std::string path = test::write_temp_file("job-state.bin", damaged);
  file.operands = {std::filesystem::path(std::u8string(path.begin(), path.end())).native(),
                   OsString(crc, crc + 8), OsString(md5.begin(), md5.end())};
  return file;
}

// A layout of chunks of 4 KiB, and windows of 32 candidates taken in steps
// of 2048 offsets: about 8 windows of 2 chunks each, the first window's
// pass 16 chunks long.
const PassLayout LAYOUT{4096, 1024, SWEEP_RING_CHUNKS};

SearchStart start_of(const SweepState* resume) {
  SearchStart start;
  start.damage = {DamageShape::up_to_3, std::nullopt};
  start.window_candidates = 32;
  start.window_scan_offsets = 2048;
  start.resume = resume;
  return start;
}

struct Part {
  std::vector<Match> matches;
  std::vector<SweepState> states;  // as the sweep showed them, in order
  bool resumed = false;            // the state given fit the candidates
};

// Part `part` of `parts` of the search, as rank `part` of a job of `parts`
// ranks runs it.
Part run_part(const BurstFile& file, unsigned part, unsigned parts, const SweepState* resume) {
  Progress progress;
  RunInput input = open_operands(file.operands, progress, FileLengths::any);
  Search search(input, progress, start_of(resume), LAYOUT);
  Part got;
  search.count();
  got.resumed = search.resumed().has_value();
  SweepWatch watch;
  watch.show = [&got](const SweepState& state) { got.states.push_back(state); };
  WorkCounter counter;
  got.matches = search.confirm(&counter, ConfirmShare{part, parts, 2, 1, 1, {}}, watch);
  search.file_md5();
  return got;
}

// The matches of a job of `parts` ranks, gathered as rank 0 gathers them.
std::vector<Match> run_job(const BurstFile& file, unsigned parts, const SweepState* resume,
                           bool* every_part_resumed = nullptr) {
  std::vector<Match> all;
  bool resumed = true;
  for (unsigned part = 0; part < parts; ++part) {
    const Part got = run_part(file, part, parts, resume);
    all.insert(all.end(), got.matches.begin(), got.matches.end());
    resumed &= got.resumed;
  }
  if (every_part_resumed) *every_part_resumed = resumed;
  std::sort(all.begin(), all.end(), [](const Match& a, const Match& b) {
    return a.offset < b.offset || (a.offset == b.offset && a.corrected < b.corrected);
  });
  return all;
}

TEST(JobState, AJobStoppedAnywhereContinuesToTheMatchesOfOneProcess) {
  const BurstFile file = burst_file();
  const std::vector<Match> expected = run_job(file, 1, nullptr);
  ASSERT_EQ(expected.size(), 1u);
  EXPECT_EQ(expected[0].offset, file.offset);

  // Two ranks, each going through every window's pass, so each shows the
  // same points, with its own lanes and its own matches.
  const Part rank0 = run_part(file, 0, 2, nullptr);
  const Part rank1 = run_part(file, 1, 2, nullptr);
  ASSERT_EQ(rank0.states.size(), rank1.states.size());
  std::vector<uint64_t> windows;
  for (const SweepState& s : rank0.states) {
    if (windows.empty() || windows.back() != s.window) windows.push_back(s.window);
  }
  ASSERT_GE(windows.size(), 6u) << "the ranks' states cross many windows";
  ASSERT_TRUE(windows[1] <= file.offset && file.offset < windows.back())
      << "the burst lies in a window after the first, before the last";

  // The order in which rank 0 takes the ranks' states: drawn at random,
  // and the two extremes, one rank through all its windows before the
  // other begins. After each state taken, rank 0 keeps the job's state
  // where it has one; a stop at that moment leaves the last it kept.
  std::mt19937_64 gen(31);
  const size_t n = rank0.states.size();
  const auto half = static_cast<std::ptrdiff_t>(n);
  std::vector<std::vector<size_t>> orders;
  for (int k = 0; k < 3; ++k) {
    std::vector<size_t> order(2 * n, 0);
    std::fill(order.begin() + half, order.end(), 1);
    std::shuffle(order.begin(), order.end(), gen);
    orders.push_back(order);
  }
  for (const size_t first : {0, 1}) {
    std::vector<size_t> order(2 * n, 1 - first);
    std::fill(order.begin(), order.begin() + half, first);
    orders.push_back(order);
  }
  size_t continued = 0, apart = 0, with_match_before = 0;
  for (size_t o = 0; o < orders.size(); ++o) {
    std::vector<SweepState> parts(2);
    std::vector<size_t> taken(2, 0);
    std::optional<SweepState> kept;
    std::vector<size_t> stops;
    // One stop in each sixth of the states, so that some come after the
    // window with the match.
    for (size_t s = 0; s < 6; ++s) stops.push_back(s * 2 * n / 6 + gen() % (2 * n / 6));
    for (size_t step = 0; step < 2 * n; ++step) {
      const size_t r = orders[o][step];
      parts[r] = (r == 0 ? rank0 : rank1).states[taken[r]++];
      // Not before every rank has sent a state (job_saving.h: keep_job).
      if (taken[0] == 0 || taken[1] == 0) continue;
      const std::optional<SweepState> now = job_state(parts);
      EXPECT_EQ(now.has_value(), parts[0].window == parts[1].window);
      if (now) kept = now;
      if (!kept || std::find(stops.begin(), stops.end(), step) == stops.end()) continue;
      SCOPED_TRACE(::testing::Message()
                   << "order " << o << ", stopped after state " << step << " of " << 2 * n
                   << ", kept in the window at " << kept->window << " from "
                   << kept->points.front().position << ", " << kept->found_before.size()
                   << " matches before");
      for (const unsigned ranks : {1u, 2u, 3u}) {
        bool resumed = false;
        EXPECT_EQ(run_job(file, ranks, &*kept, &resumed), expected) << ranks << " rank(s)";
        EXPECT_TRUE(resumed) << ranks << " rank(s): the state fits the candidates";
      }
      ++continued;
      apart += now ? 0 : 1;
      with_match_before += kept->found_before.empty() ? 0 : 1;
    }
  }
  EXPECT_GE(continued, 12u);
  EXPECT_GT(apart, 0u) << "stops while the ranks were in different windows";
  EXPECT_GT(with_match_before, 0u) << "stops after the window with the match";
}

}  // namespace
}  // namespace pairmend
