// The search of the shapes wider than an aligned pair, window by window, on
// files of a few KiB cut into windows of a few candidates and chunks of a
// few blocks: its matches against the whole MD5 of each candidate's
// corrected file, the same whatever the windows; a saved state of a later
// window continued, and states that do not fit set aside; and the stop for
// a file that changes while the windows' passes read it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/run_input.h"
#include "engine/search.h"
#include "search/burst_scan.h"
#include "support/reference.h"
#include "support/run_program.h"
#include "support/stop_patterns.h"

namespace pairmend::test {
namespace {

using enum DamageShape;

std::string name(BurstQuery q) {
  constexpr const char* names[] = {"pair", "adjacent", "up_to_3", "up_to_4"};
  std::string text = names[static_cast<int>(q.shape)];
  if (q.searched) text += std::string(" after ") + names[static_cast<int>(*q.searched)];
  return text;
}

std::filesystem::path path_of(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

// A file damaged by one burst, written to a file of its own: `damage` is
// XORed into the intact bytes, and the operands are the intact file's.
struct DamagedBurst {
  std::vector<uint8_t> intact;
  std::vector<uint8_t> damaged;
  std::string path;
  std::vector<OsString> operands;
  uint32_t syndrome = 0;  // the intact file's CRC-32 XOR the damaged one's
};

DamagedBurst write_burst(const std::string& file, size_t len, uint64_t seed, Burst damage) {
  DamagedBurst d;
  d.intact = random_bytes(len, seed);
  d.damaged = corrected(d.intact, damage);
  d.path = write_temp_file(file, d.damaged);
  const std::string crc = crc_hex(zlib_crc32(d.intact));
  const std::string md5 = hex_of(reference_md5(d.intact));
  d.operands = {path_of(d.path).native(), OsString(crc.begin(), crc.end()),
                OsString(md5.begin(), md5.end())};
  d.syndrome = zlib_crc32(d.intact) ^ zlib_crc32(d.damaged);
  return d;
}

RunInput first_read(const DamagedBurst& d) {
  Progress progress;
  return open_operands(d.operands, progress, FileLengths::any);
}

// How the search is cut into windows and chunks.
struct Cut {
  uint64_t window_candidates = WINDOW_CANDIDATES;
  uint64_t window_scan_offsets = WINDOW_SCAN_OFFSETS;
  PassLayout layout;
};

// What one search of one process gave, with every state it showed.
struct Searched {
  uint64_t count = 0;
  uint64_t work = 0;
  std::optional<WorkBehind> resumed;
  std::vector<Match> matches;
  std::optional<Md5Digest> file_md5;
  uint64_t counted = 0;  // the progress's bytes done, and its total
  uint64_t counter_total = 0;
  std::vector<SweepState> states;
};

// Every stage of the search, as pairmend-apply runs them, on the
// processor's lanes.
Searched search(const DamagedBurst& d, BurstQuery query, const Cut& cut,
                const SweepState* resume = nullptr) {
  RunInput input = first_read(d);
  Progress progress;
  SearchStart start;
  start.devices = DeviceChoice{DeviceChoice::Use::cpu, 0};
  start.damage = query;
  start.resume = resume;
  start.window_candidates = cut.window_candidates;
  start.window_scan_offsets = cut.window_scan_offsets;
  Search s(input, progress, start, cut.layout);
  Searched got;
  got.count = s.count();
  got.work = s.work();
  got.resumed = s.resumed();
  WorkCounter counter;
  const SweepWatch watch{{}, [&](const SweepState& state) { got.states.push_back(state); }};
  got.matches = s.confirm(&counter, {}, watch);
  got.file_md5 = s.file_md5();
  got.counted = counter.done.load();
  got.counter_total = counter.total.load();
  return got;
}

// The windows a search went through, as its states name them: their first
// offsets, in the order shown.
std::vector<uint64_t> windows_shown(const std::vector<SweepState>& states) {
  std::vector<uint64_t> windows;
  for (const SweepState& s : states) {
    if (windows.empty() || windows.back() != s.window) windows.push_back(s.window);
  }
  return windows;
}

// The query's candidates, scanned whole, and the lane-bytes of confirming
// each from its checkpoint.
std::vector<Burst> all_candidates(const DamagedBurst& d, BurstQuery query) {
  return scan_bursts(d.damaged.size(), d.syndrome, query, 0, d.damaged.size());
}

uint64_t work_of(const std::vector<Burst>& candidates, uint64_t len, uint64_t spacing) {
  uint64_t work = 0;
  for (const Burst& c : candidates) work += len - c.offset / spacing * spacing;
  return work;
}

struct WindowCase {
  const char* why;
  size_t len;
  BurstQuery query;
  Burst damage;  // XORed into the intact file
  // Where the repair is reported: the record's offset; none where the
  // damage is a narrower shape's, which the query leaves out.
  std::optional<uint64_t> reported_at;
  uint64_t window_candidates;
  uint64_t window_scan_offsets;
  size_t least_windows;  // that the states show, so that the cut is tested
  bool begins_window = false;  // whether a window begins at the repair
};

const WindowCase WINDOW_CASES[] = {
    {"4 bytes from an odd offset, across a chunk's and a block's end", 700, {up_to_4, {}},
     {639, 0x11223344}, 639, 14, 3, 30},
    {"one odd byte, found at its pair's even offset, though it shows at four", 800,
     {up_to_4, {}}, {501, 0x5A}, 500, 18, 4, 30},
    // Windows of one candidate each, so that the repair begins one.
    {"a correction at a window's first offset, its other offsets in the window before", 403,
     {up_to_4, {}}, {200, 0x00C0FFEE}, 200, 1, 8, 30, true},
    {"3 bytes at an odd offset", 3000, {up_to_3, {}}, {1023, 0xC0FFEE}, 1023, 2, 64, 3},
    {"3 bytes from an even offset, after adjacent", 3000, {up_to_3, adjacent}, {2046, 0x0A0B0C},
     2046, 2, 32, 3},
    {"3 bytes are up_to_3's, so not up_to_4's after it", 600, {up_to_4, up_to_3},
     {301, 0x808001}, std::nullopt, 20, 12, 20},
    {"4 bytes ending the file, of odd length, after pair", 601, {up_to_4, pair},
     {597, 0x80000001}, 597, 12, 5, 20},
    {"an odd pair, the last two bytes of a file of odd length", 20001, {adjacent, {}},
     {19999, 0xFF01}, 19999, 1, 1000, 1},
    {"an odd pair at the start, after pair", 20000, {adjacent, pair}, {1, 0x8001}, 1, 1, 4096,
     1},
};

// Layouts whose windows start at many chunk boundaries, and one whose
// chunk is a block.
const PassLayout WINDOW_LAYOUTS[] = {{128, 64, 2}, {64, 64, 1}};

TEST(WindowedSearch, FindsWhatWholeMd5sOfTheCandidatesConfirm) {
  uint64_t seed = 11;
  for (const WindowCase& c : WINDOW_CASES) {
    SCOPED_TRACE(::testing::Message() << c.why << " (" << name(c.query) << ")");
    const DamagedBurst d = write_burst("window.bin", c.len, seed++, c.damage);
    const std::vector<Burst> candidates = all_candidates(d, c.query);
    const std::vector<Match> expected =
        reference_matches(d.damaged, candidates, reference_md5(d.intact));
    if (c.reported_at) {
      // The planted correction alone gives the intact file, reported once.
      ASSERT_EQ(expected.size(), 1u);
      EXPECT_EQ(expected[0].offset, *c.reported_at);
      EXPECT_EQ(corrected(d.damaged, {expected[0].offset, error_of(expected[0])}), d.intact);
    } else {
      EXPECT_TRUE(expected.empty());
    }
    // One window for the whole shape, then windows of a few candidates.
    const Searched one = search(d, c.query, {WINDOW_CANDIDATES, WINDOW_SCAN_OFFSETS, {128, 64, 2}});
    EXPECT_EQ(one.matches, expected);
    EXPECT_EQ(windows_shown(one.states).size(), 1u);
    for (const PassLayout& layout : WINDOW_LAYOUTS) {
      SCOPED_TRACE(::testing::Message() << "chunks of " << layout.chunk_bytes);
      const Searched got =
          search(d, c.query, {c.window_candidates, c.window_scan_offsets, layout});
      EXPECT_EQ(got.count, candidates.size());
      EXPECT_EQ(got.work, work_of(candidates, c.len, layout.spacing));
      EXPECT_EQ(got.matches, expected);
      EXPECT_EQ(got.file_md5, reference_md5(d.damaged));
      EXPECT_FALSE(got.resumed);
      // The batches hash each lane from the batch's start, at or before
      // its own checkpoint, and the count ends at its total.
      EXPECT_GE(got.counted, got.work);
      EXPECT_EQ(got.counted, got.counter_total) << "each window's work counted once";
      // The windows begin at the file's start or at their first
      // candidate, ascending, and the states of each carry the matches of
      // the windows before.
      const std::vector<uint64_t> windows = windows_shown(got.states);
      EXPECT_GE(windows.size(), c.least_windows);
      EXPECT_TRUE(std::is_sorted(windows.begin(), windows.end()));
      EXPECT_EQ(std::set<uint64_t>(windows.begin(), windows.end()).size(), windows.size());
      if (c.begins_window) {
        EXPECT_NE(std::find(windows.begin(), windows.end(), *c.reported_at), windows.end());
      }
      for (const SweepState& s : got.states) {
        ASSERT_TRUE(s.window == 0 ||
                    std::find_if(candidates.begin(), candidates.end(), [&](const Burst& b) {
                      return b.offset == s.window;
                    }) != candidates.end())
            << s.window;
        std::vector<Match> before;
        for (const Match& m : expected) {
          if (m.offset < s.window) before.push_back(m);
        }
        ASSERT_EQ(s.found_before, before) << "window " << s.window;
      }
    }
  }
}

// The file and cut of the continuation tests: 4-byte bursts, a candidate
// at nearly every offset in windows of about twenty, the repair in the
// first window, so that every later window's states carry it.
struct ResumeCase {
  DamagedBurst d = write_burst("resume.bin", 1000, 77, {13, 0x0A0B0C0D});
  BurstQuery query{up_to_4, {}};
  Cut cut{20, 2, {128, 64, 2}};
};

TEST(WindowedSearch, ContinuesFromStatesOfLaterWindows) {
  const ResumeCase r;
  const Searched whole = search(r.d, r.query, r.cut);
  ASSERT_EQ(whole.matches.size(), 1u);
  EXPECT_EQ(corrected(r.d.damaged, {whole.matches[0].offset, error_of(whole.matches[0])}),
            r.d.intact);
  const std::vector<uint64_t> windows = windows_shown(whole.states);
  ASSERT_GE(windows.size(), 30u);
  // States of later windows that carry the match: a window's first, and
  // its last, past which the next window's pass starts far behind the
  // saved point; a sample of them, and the very last state.
  std::vector<size_t> ends;
  for (size_t i = 1; i < whole.states.size(); ++i) {
    const SweepState& s = whole.states[i];
    if (s.window == windows[0] || s.found_before.empty()) continue;
    const bool first = whole.states[i - 1].window != s.window;
    const bool last = i + 1 == whole.states.size() || whole.states[i + 1].window != s.window;
    if (first || last) ends.push_back(i);
  }
  ASSERT_GE(ends.size(), 30u);
  std::vector<size_t> picks;
  for (size_t k = 0; k < 6; ++k) picks.push_back(ends[k * (ends.size() - 1) / 5]);
  picks.push_back(whole.states.size() - 1);
  for (const size_t i : picks) {
    const SweepState& from = whole.states[i];
    SCOPED_TRACE(::testing::Message() << "state " << i << ": window " << from.window << " at "
                                      << from.points.front().position);
    ASSERT_EQ(from.found_before, whole.matches);
    const Searched rest = search(r.d, r.query, r.cut, &from);
    EXPECT_EQ(rest.count, whole.count);
    ASSERT_TRUE(rest.resumed);
    EXPECT_EQ(rest.resumed->total, whole.work);
    EXPECT_GT(rest.resumed->done, 0u);
    EXPECT_EQ(rest.matches, whole.matches);
    EXPECT_EQ(rest.file_md5, reference_md5(r.d.damaged));
    EXPECT_EQ(rest.counted, rest.counter_total) << "the work left, and the work behind";
    // The states after it, window by window, as the unbroken search
    // showed them; but where the saved point lies past the next window's
    // start, that window's pass reads from the file's start, and shows
    // boundaries before its first one too.
    const std::vector<SweepState> after(whole.states.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                                        whole.states.end());
    std::vector<SweepState> shown;
    for (const SweepState& s : rest.states) {
      const auto first = std::find_if(after.begin(), after.end(), [&](const SweepState& a) {
        return a.window == s.window;
      });
      if (first != after.end() && s.points.front().position < first->points.front().position) {
        EXPECT_TRUE(s.lanes.empty());
        continue;
      }
      shown.push_back(s);
    }
    EXPECT_TRUE(shown == after) << shown.size() << " states where " << after.size() << " were";
  }
}

TEST(WindowedSearch, StatesThatDoNotFitAreSetAside) {
  const ResumeCase r;
  const Searched whole = search(r.d, r.query, r.cut);
  ASSERT_EQ(whole.matches.size(), 1u);
  // A state of a later window with lanes behind its point.
  const auto with_lanes = std::find_if(whole.states.begin(), whole.states.end(),
                                       [&](const SweepState& s) {
                                         return !s.found_before.empty() && s.lanes.size() >= 2;
                                       });
  ASSERT_NE(with_lanes, whole.states.end());
  const SweepState good = *with_lanes;
  const Searched taken = search(r.d, r.query, r.cut, &good);
  ASSERT_TRUE(taken.resumed) << "the state as it was shown is taken";
  EXPECT_EQ(taken.matches, whole.matches);

  struct Case {
    const char* why;
    SweepState state;
  };
  std::vector<Case> cases;
  cases.push_back({"its window's offset is no window's", good});
  cases.back().state.window += 1;
  cases.push_back({"its window's offset is past the last window", good});
  cases.back().state.window = r.d.damaged.size() + 2;
  cases.push_back({"a lane names a candidate past its window's", good});
  cases.back().state.lanes.back().candidate = 1000;
  cases.push_back({"a lane's point is past the points", good});
  cases.back().state.lanes.front().point = 7;
  cases.push_back({"another window's offset, its lanes ahead of that window's pass", good});
  cases.back().state.window = whole.states.back().window;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const Searched got = search(r.d, r.query, r.cut, &c.state);
    EXPECT_FALSE(got.resumed);
    EXPECT_EQ(got.count, whole.count);
    EXPECT_EQ(got.matches, whole.matches);
    EXPECT_EQ(got.file_md5, reference_md5(r.d.damaged));
    EXPECT_EQ(got.counted, whole.counted) << "the whole search, from the start";
    EXPECT_EQ(got.counter_total, whole.counted);
  }
}

TEST(WindowedSearch, ForgedMatchesOfEarlierWindowsAreConfirmedAgain) {
  // A state whose record checksum holds may still hold matches that no
  // window found: those do not come back, the true one does.
  const ResumeCase r;
  const Searched whole = search(r.d, r.query, r.cut);
  ASSERT_EQ(whole.matches.size(), 1u);
  const Match real = whole.matches[0];
  const SweepState& last = whole.states.back();
  SweepState forged = last;
  Match wrong = real;
  wrong.corrected[0] ^= 1;
  const uint8_t b2 = r.d.damaged[2], b3 = r.d.damaged[3];
  const Match elsewhere{2, {static_cast<uint8_t>(b2 ^ 0x40), b3}, {b2, b3}};
  forged.found_before = {elsewhere, real, wrong};
  const Searched got = search(r.d, r.query, r.cut, &forged);
  ASSERT_TRUE(got.resumed);
  EXPECT_EQ(got.matches, whole.matches);
  // With the true one left out too, nothing comes back.
  forged.found_before = {elsewhere};
  EXPECT_TRUE(search(r.d, r.query, r.cut, &forged).matches.empty());
}

TEST(WindowedSearch, APairSearchTakesNoStateWithMatchesBefore) {
  // Aligned pairs have one window, and their states no matches before it.
  const DamagedBurst d = write_burst("pairs.bin", 3000, 5, {1500, 0x5A01});
  const Cut cut{6, 2, {128, 64, 2}};
  const Searched whole = search(d, {pair, {}}, cut);
  ASSERT_EQ(whole.matches.size(), 1u);
  EXPECT_EQ(whole.matches[0].offset, 1500u);
  ASSERT_GE(whole.states.size(), 5u);
  const SweepState& mid = whole.states[whole.states.size() / 2];
  EXPECT_EQ(mid.window, 0u);
  EXPECT_TRUE(mid.found_before.empty());
  EXPECT_TRUE(search(d, {pair, {}}, cut, &mid).resumed) << "the state as it was shown is taken";
  SweepState with_before = mid;
  with_before.found_before = whole.matches;
  const Searched got = search(d, {pair, {}}, cut, &with_before);
  EXPECT_FALSE(got.resumed);
  EXPECT_EQ(got.matches, whole.matches);
  SweepState in_a_window = mid;
  in_a_window.window = 128;
  EXPECT_FALSE(search(d, {pair, {}}, cut, &in_a_window).resumed);
}

// The search of `d`'s 3-byte bursts in windows of two candidates, the
// byte at 2990 changed (and the time of change with it) at the first
// boundary that the window numbered `window` shows.
void search_changing_the_file(const DamagedBurst& d, size_t window) {
  RunInput input = first_read(d);
  Progress progress;
  SearchStart start;
  start.devices = DeviceChoice{DeviceChoice::Use::cpu, 0};
  start.damage = {up_to_3, {}};
  start.window_candidates = 2;
  start.window_scan_offsets = 64;
  Search s(input, progress, start, {128, 64, 2});
  s.count();
  std::vector<uint64_t> seen;
  bool done = false;
  const SweepWatch watch{{}, [&](const SweepState& state) {
                           if (seen.empty() || seen.back() != state.window) {
                             seen.push_back(state.window);
                           }
                           if (done || seen.size() != window + 1) return;
                           std::fstream out(path_of(d.path),
                                            std::ios::binary | std::ios::in | std::ios::out);
                           out.seekp(2990);
                           out.put('\x7f');
                           done = true;
                         }};
  s.confirm(nullptr, {}, watch);
  s.file_md5();
}

using WindowedSearchDeathTest = ::testing::Test;

TEST(WindowedSearchDeathTest, FileChangedWhileTheWindowsPassesReadItStops) {
  // Each window reads the file again from a point the pass before went
  // by. A byte near the end changed while the first window's pass reads
  // the file, or while the second's does, after the first's read the
  // whole file unchanged.
  const DamagedBurst d = write_burst("changed.bin", 3000, 9, {1023, 0xC0FFEE});
  const auto path = path_of(d.path);
  for (const size_t window : {size_t{0}, size_t{1}}) {
    SCOPED_TRACE(::testing::Message() << "in window " << window);
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(d.damaged.data()),
               static_cast<std::streamsize>(d.damaged.size()));
    // Set back, so that the change shows in the time too, however coarse.
    std::filesystem::last_write_time(
        path, std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
    EXPECT_EXIT(search_changing_the_file(d, window), ::testing::ExitedWithCode(101),
                changed_stop());
  }
}

}  // namespace
}  // namespace pairmend::test
