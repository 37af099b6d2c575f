// The confirmation that wants one repair (SearchStart::first_repair):
// groups from the file's end, none after the one that confirms a
// candidate; the same repair as every candidate's confirmation gives; all
// of them where none is confirmed; none where the MD5 given is the damaged
// file's own; groups that grow where the file reads slowly; and a saved
// state of a group continued to the same output and the same states.
// Rates are given, not measured, so that the groups are the same on any
// machine.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine/run_input.h"
#include "engine/search.h"
#include "search/burst_scan.h"
#include "support/reference.h"
#include "support/run_program.h"

namespace pairmend::test {
namespace {

using enum DamageShape;

struct Damaged {
  std::vector<uint8_t> intact;
  std::vector<uint8_t> damaged;
  std::vector<OsString> operands;
};

OsString os(const std::string& text) { return OsString(text.begin(), text.end()); }

// A file damaged by `damage`, with the intact file's checksums, or
// another MD5 where `md5` is given.
Damaged write_damaged(const std::string& file, size_t len, uint64_t seed, Burst damage,
                      std::optional<std::string> md5 = {}) {
  Damaged d;
  d.intact = random_bytes(len, seed);
  d.damaged = corrected(d.intact, damage);
  const std::string path = write_temp_file(file, d.damaged);
  d.operands = {std::filesystem::path(std::u8string(path.begin(), path.end())).native(),
                os(crc_hex(zlib_crc32(d.intact))), os(md5.value_or(hex_of(reference_md5(d.intact))))};
  return d;
}

struct Setting {
  BurstQuery query{pair, {}};
  PassLayout layout{16384, 4096, 4};
  uint64_t window_candidates = WINDOW_CANDIDATES;
  TailRates rates{1e12, 1e9, 0, 1e-6};  // reads free: the groups as fine as the cells
  bool first = true;
};

struct Searched {
  uint64_t count = 0;
  std::optional<WorkBehind> resumed;
  ConfirmPlan plan;
  std::vector<Match> matches;
  std::vector<SweptGroup> groups;
  std::vector<SweepState> states;
  std::optional<Md5Digest> file_md5;
  uint64_t counted = 0;
  uint64_t counter_total = 0;
};

Searched run(const Damaged& d, const Setting& s, const SweepState* resume = nullptr) {
  Progress progress;
  RunInput input = open_operands(d.operands, progress, FileLengths::any);
  SearchStart start;
  start.devices = DeviceChoice{DeviceChoice::Use::cpu, 0};
  start.damage = s.query;
  start.resume = resume;
  start.window_candidates = s.window_candidates;
  start.first_repair = s.first;
  start.groups_from_seconds = 0;
  Search search(input, progress, start, s.layout);
  Searched r;
  r.count = search.count();
  r.resumed = search.resumed();
  if (search.needs_confirmation()) {
    search.hash_first();
    r.plan = search.plan_groups(s.rates);
  }
  WorkCounter counter;
  const SweepWatch watch{{}, [&](const SweepState& state) { r.states.push_back(state); }};
  r.matches = search.confirm(&counter, {}, watch);
  r.groups = search.groups_swept();
  r.file_md5 = search.file_md5();
  r.counted = counter.done.load();
  r.counter_total = counter.total.load();
  return r;
}

// The groups go from the end towards the start, each ending where the one
// before it began.
void expect_from_the_end(const std::vector<SweptGroup>& groups) {
  for (size_t g = 1; g < groups.size(); ++g) {
    EXPECT_EQ(groups[g].end, groups[g - 1].begin) << "group " << g;
    EXPECT_LT(groups[g].begin, groups[g].end);
  }
}

constexpr size_t LEN = size_t{2} << 20;  // about 16 candidates, 128 chunks

TEST(FirstRepair, StopsAfterTheGroupThatHoldsTheRepair) {
  uint64_t seed = 5;
  for (const double at : {0.05, 0.5, 0.95}) {
    const uint64_t offset = static_cast<uint64_t>(at * LEN) & ~uint64_t{1};
    SCOPED_TRACE(::testing::Message() << "damage at " << offset);
    const Damaged d = write_damaged("first.bin", LEN, seed++, {offset, 0x1234});
    Setting all;
    all.first = false;
    const Searched every = run(d, all);
    ASSERT_EQ(every.matches.size(), 1u);
    EXPECT_EQ(every.matches[0].offset, offset);
    EXPECT_TRUE(every.groups.empty());

    const Searched first = run(d, {});
    EXPECT_EQ(first.matches, every.matches);
    EXPECT_EQ(first.file_md5, reference_md5(d.damaged));
    EXPECT_TRUE(first.plan.hashed_first);
    ASSERT_FALSE(first.groups.empty());
    expect_from_the_end(first.groups);
    EXPECT_EQ(first.groups.front().end, LEN);
    // The last group swept holds the repair, and no group before it does.
    EXPECT_LE(first.groups.back().begin, offset);
    EXPECT_GT(first.groups.back().end, offset);
    uint64_t swept = 0;
    for (const SweptGroup& g : first.groups) swept += g.candidates;
    EXPECT_LE(swept, first.count);
    if (at > 0.9) {
      EXPECT_LT(swept * 4, first.count) << "the end costs little";
    }
    EXPECT_LE(first.counted, first.counter_total) << "an early end leaves work uncounted";
    EXPECT_GT(first.plan.most_seconds, first.plan.likely_seconds);
  }
}

TEST(FirstRepair, WithoutARepairEveryCandidateIsConfirmed) {
  const Damaged d = write_damaged("none.bin", LEN, 17, {LEN / 3 & ~size_t{1}, 0x00FF},
                                  std::string(32, 'a'));
  const Searched first = run(d, {});
  EXPECT_TRUE(first.matches.empty());
  ASSERT_GT(first.groups.size(), 4u);
  expect_from_the_end(first.groups);
  uint64_t swept = 0;
  for (const SweptGroup& g : first.groups) swept += g.candidates;
  EXPECT_EQ(swept, first.count);
  EXPECT_EQ(first.counted, first.counter_total);
}

TEST(FirstRepair, TheDamagedFilesOwnMd5SweepsNothing) {
  const Damaged probe = write_damaged("own.bin", LEN, 23, {4096, 0x0101});
  const std::string own = hex_of(reference_md5(probe.damaged));
  const Damaged d = write_damaged("own.bin", LEN, 23, {4096, 0x0101}, own);
  const Searched first = run(d, {});
  EXPECT_TRUE(first.matches.empty());
  EXPECT_TRUE(first.groups.empty());
  EXPECT_EQ(first.file_md5, reference_md5(d.damaged));
}

TEST(FirstRepair, ASlowReadMakesFewerLargerGroups) {
  const Damaged d = write_damaged("slow.bin", LEN, 29, {64, 0x4321});  // found last
  Setting fast;
  Setting slow;
  slow.rates.read = 2e7;  // the hashing's time for 50 lane-bytes a byte read
  const Searched quick = run(d, fast);
  const Searched disk = run(d, slow);
  EXPECT_EQ(quick.matches, disk.matches);
  ASSERT_EQ(quick.groups.size(), quick.plan.groups);
  ASSERT_EQ(disk.groups.size(), disk.plan.groups);
  EXPECT_LT(disk.groups.size() * 2, quick.groups.size());
  // Every candidate is swept in both, in fewer groups where reads cost.
  uint64_t swept = 0;
  for (const SweptGroup& g : disk.groups) swept += g.candidates;
  EXPECT_EQ(swept, disk.count);
  // The fine groups, on the slow disk, would spend longer on their reads
  // alone than the coarse ones take in all.
  double fine_reads = 0;
  for (const SweptGroup& g : quick.groups) fine_reads += double(g.read) / slow.rates.read;
  EXPECT_GT(fine_reads, disk.plan.most_seconds);
}

TEST(FirstRepair, ASavedGroupContinuesToTheSameEnd) {
  // The repair near the start, so that many groups are swept and saved.
  const Damaged d = write_damaged("saved.bin", LEN, 31, {LEN / 20 & ~size_t{1}, 0x7777});
  const Searched whole = run(d, {});
  ASSERT_EQ(whole.matches.size(), 1u);
  ASSERT_GT(whole.groups.size(), 4u);
  // A state at a group's start, and states with lanes in the middle of
  // groups, early, midway and last.
  std::vector<size_t> picks;
  for (size_t i = 0; i < whole.states.size(); ++i) {
    if (whole.states[i].lanes.empty() && whole.states[i].group_begin != whole.states[0].group_begin) {
      picks.push_back(i);
      break;
    }
  }
  std::vector<size_t> middles;
  for (size_t i = 0; i < whole.states.size(); ++i) {
    if (!whole.states[i].lanes.empty()) middles.push_back(i);
  }
  ASSERT_GE(middles.size(), 3u);
  picks.push_back(middles.front());
  picks.push_back(middles[middles.size() / 2]);
  picks.push_back(middles.back());
  for (const size_t i : picks) {
    const SweepState& from = whole.states[i];
    SCOPED_TRACE(::testing::Message() << "state " << i << ": group [" << from.group_begin << ", "
                                      << from.group_end << ") at " << from.points.front().position);
    ASSERT_NE(from.group_end, 0u);
    const Searched rest = run(d, {}, &from);
    ASSERT_TRUE(rest.resumed);
    EXPECT_EQ(rest.resumed->total, whole.resumed ? whole.resumed->total : rest.resumed->total);
    EXPECT_GT(rest.resumed->done, 0u);
    EXPECT_EQ(rest.matches, whole.matches);
    EXPECT_EQ(rest.file_md5, reference_md5(d.damaged));
    EXPECT_LE(rest.counted, rest.counter_total);
    EXPECT_GE(rest.counted, rest.resumed->done) << "counted from where it stood";
    ASSERT_FALSE(rest.groups.empty());
    EXPECT_EQ(rest.groups.front().begin, from.group_begin);
    EXPECT_EQ(rest.groups.front().end, from.group_end);
    // The states after it, as the unbroken search showed them.
    const std::vector<SweepState> after(whole.states.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                                        whole.states.end());
    EXPECT_TRUE(rest.states == after) << rest.states.size() << " states where " << after.size()
                                      << " were";
  }
  // An --all search takes no state of groups, and starts again.
  Setting all;
  all.first = false;
  const Searched other = run(d, all, &whole.states[middles.front()]);
  EXPECT_FALSE(other.resumed);
  EXPECT_EQ(other.matches, whole.matches);
}

TEST(FirstRepair, AWiderShapesWindowsFromTheEnd) {
  // Three bytes: a candidate about every 256 offsets, in windows of 40.
  const size_t len = 64 * 1024;
  for (const uint64_t offset : {uint64_t{1001}, uint64_t{40001}, uint64_t{64000}}) {
    SCOPED_TRACE(::testing::Message() << "damage at " << offset);
    const Damaged d = write_damaged("wide.bin", len, offset, {offset, 0xABCDEF});
    Setting s;
    s.query = {up_to_3, {}};
    s.layout = {1024, 256, 2};
    s.window_candidates = 40;
    Setting all = s;
    all.first = false;
    const Searched every = run(d, all);
    ASSERT_EQ(every.matches.size(), 1u);
    const Searched first = run(d, s);
    EXPECT_EQ(first.matches, every.matches);
    ASSERT_FALSE(first.groups.empty());
    for (size_t g = 1; g < first.groups.size(); ++g) {
      EXPECT_LE(first.groups[g].end, first.groups[g - 1].begin);
    }
    EXPECT_LE(first.groups.back().begin, offset);
    EXPECT_LE(first.counted, first.counter_total);
    // Continued from a state with lanes in its last group.
    const auto state = std::find_if(first.states.rbegin(), first.states.rend(),
                                    [](const SweepState& st) { return !st.lanes.empty(); });
    if (state != first.states.rend()) {
      const Searched rest = run(d, s, &*state);
      EXPECT_TRUE(rest.resumed);
      EXPECT_EQ(rest.matches, every.matches);
    }
  }
}

}  // namespace
}  // namespace pairmend::test
