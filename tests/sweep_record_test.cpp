// A saved sweep's record and the checks a state passes before a run goes
// on from it: whatever is wrong with a record (a byte changed, cut short,
// another version, another file or target), it reads as none, and a state
// that reads but does not fit the candidates is refused.
#include "confirm/sweep_record.h"

#include <gtest/gtest.h>

#include <set>

#include "confirm/batch_plan.h"
#include "confirm/sweep_state.h"

namespace pairmend {
namespace {

SweepKey sample_key() {
  SweepKey key;
  key.length = 6000;
  key.modified = 1765900000123456789;
  key.file_crc = 0x190e6c15;
  key.target_crc = 0xcbf43926;
  key.target_md5 = {0xc5, 0x06, 0x66, 0xc4, 0x0b, 0xc5, 0x2f, 0xd5,
                    0xab, 0x24, 0xec, 0x06, 0xd6, 0x95, 0x0f, 0xef};
  key.chunk_bytes = 512;
  key.spacing = 128;
  return key;
}

// Candidates every 100 bytes, and a state of two points: candidates before
// 1024 at the first, the two saved of those past it at the second.
const std::vector<Burst> CANDIDATES = [] {
  std::vector<Burst> list;
  for (uint64_t o = 0; o < 6000; o += 100) list.push_back({o, static_cast<uint16_t>(o + 1)});
  return list;
}();

SweepState sample_state() {
  SweepState state;
  state.points = {{1024, {1, 2, 3, 4}, 0x11111111}, {2048, {5, 6, 7, 8}, 0x22222222}};
  for (uint64_t i = 0; i < CANDIDATES.size(); ++i) {
    if (CANDIDATES[i].offset < 1024) {
      state.lanes.push_back({i, 0, {uint32_t(i), 9, 9, 9}, {uint8_t(i), 7, 5, uint8_t(i + 1)}});
    } else if (CANDIDATES[i].offset < 1400) {
      state.lanes.push_back({i, 1, {uint32_t(i), 8, 8, 8}, {uint8_t(i), 6}});
    }
  }
  return state;
}

// A wider shape's state: a window past the file's start, and matches of
// the windows before it.
SweepState windowed_state() {
  SweepState state = sample_state();
  state.window = 0x100000;
  state.found_before = {{0x7, {1, 2, 3, 0}, {4, 5, 6, 0}}, {0x9000, {9, 8, 7, 6}, {0, 0, 0, 1}}};
  return state;
}

// A group's state, of a confirmation from the file's end.
SweepState group_state() {
  SweepState state = windowed_state();
  state.found_before.clear();
  state.group_begin = 0x100040;
  state.group_end = 0x180002;
  return state;
}

// A search that is over: its matches, and its point at the file's start.
SweepState complete_state() {
  SweepState state;
  state.points = {{0, {1, 2, 3, 4}, 0}};
  state.found_before = windowed_state().found_before;
  state.complete = true;
  return state;
}

// Where a record of `state` holds whether the search is over: after the
// key, the points, the lanes, the window and the group.
size_t complete_at(const SweepState& state) {
  return 8 + 4 + 59 + 8 + 28 * state.points.size() + 8 + 32 * state.lanes.size() + 8 + 16;
}

TEST(SweepRecord, RoundTripAndSize) {
  for (const SweepState& state :
       {sample_state(), windowed_state(), group_state(), complete_state()}) {
    const std::vector<uint8_t> record = encode_sweep(sample_key(), state);
    EXPECT_EQ(record.size(), complete_at(state) + 1 + 8 + 16 * state.found_before.size() + 16);
    EXPECT_EQ(record[complete_at(state)], state.complete ? 1 : 0);
    EXPECT_EQ(decode_sweep(record, sample_key()), state);
  }
  // The order is in the key: a record of groups is none to a search of
  // every candidate.
  SweepKey first = sample_key();
  first.order = SweepKey::FIRST_REPAIR;
  EXPECT_FALSE(decode_sweep(encode_sweep(first, group_state()), sample_key()));
  EXPECT_NE(sweep_name(first), sweep_name(sample_key()));
  // A group that ends where it begins is no group.
  SweepState empty = group_state();
  empty.group_end = empty.group_begin;
  EXPECT_FALSE(decode_sweep(encode_sweep(sample_key(), empty), sample_key()));
}

TEST(SweepRecord, AnyChangedByteOrCutReadsAsNone) {
  const std::vector<uint8_t> record = encode_sweep(sample_key(), windowed_state());
  for (size_t i = 0; i < record.size(); ++i) {
    std::vector<uint8_t> damaged = record;
    damaged[i] ^= 0x20;
    EXPECT_EQ(decode_sweep(damaged, sample_key()), std::nullopt) << "byte " << i;
  }
  for (size_t size = 0; size < record.size(); ++size) {
    EXPECT_EQ(decode_sweep(std::span(record).first(size), sample_key()), std::nullopt) << size;
  }
  std::vector<uint8_t> longer = record;
  longer.push_back(0);
  EXPECT_EQ(decode_sweep(longer, sample_key()), std::nullopt);
}

// The record's body with its checksum made anew, as a record another
// version of the program wrote whole would be.
std::vector<uint8_t> resealed(std::vector<uint8_t> record, size_t at, uint8_t value) {
  record.resize(record.size() - 16);
  record[at] = value;
  Md5Context sum;
  sum.consume(record);
  const Md5Digest digest = compute(sum);
  record.insert(record.end(), digest.begin(), digest.end());
  return record;
}

TEST(SweepRecord, WholeRecordsOfAnotherVersionOrJobReadAsNone) {
  const std::vector<uint8_t> record = encode_sweep(sample_key(), sample_state());
  // The next version, and the one before, whose lanes held two found bytes.
  EXPECT_EQ(decode_sweep(resealed(record, 8, SWEEP_RECORD_VERSION + 1), sample_key()), std::nullopt)
      << "the next version";
  EXPECT_EQ(decode_sweep(resealed(record, 8, SWEEP_RECORD_VERSION - 1), sample_key()), std::nullopt)
      << "the version before";
  EXPECT_NE(decode_sweep(resealed(record, 8, SWEEP_RECORD_VERSION), sample_key()), std::nullopt)
      << "this version";
  // Whether the search is over: 0 or 1, nothing else.
  const size_t at = complete_at(sample_state());
  EXPECT_EQ(decode_sweep(resealed(record, at, 1), sample_key())->complete, true);
  for (const uint8_t flag : {2, 0x80, 0xFF}) {
    EXPECT_EQ(decode_sweep(resealed(record, at, flag), sample_key()), std::nullopt) << int{flag};
  }
  // Each field of the key on its own: another file, or other targets.
  struct Case {
    const char* why;
    void (*change)(SweepKey&);
  };
  const Case cases[] = {
      {"length", [](SweepKey& k) { k.length += 2; }},
      {"time of change", [](SweepKey& k) { k.modified += 1; }},
      {"file's CRC-32", [](SweepKey& k) { k.file_crc ^= 1; }},
      {"target CRC-32", [](SweepKey& k) { k.target_crc ^= 1; }},
      {"target MD5", [](SweepKey& k) { k.target_md5[15] ^= 1; }},
      {"chunk size", [](SweepKey& k) { k.chunk_bytes *= 2; }},
      {"checkpoint spacing", [](SweepKey& k) { k.spacing *= 2; }},
      {"shape of damage", [](SweepKey& k) { k.shape = 2; }},
      {"shape searched before", [](SweepKey& k) { k.searched = 0; }},
  };
  std::set<std::string> names = {sweep_name(sample_key())};
  for (const Case& c : cases) {
    SweepKey other = sample_key();
    c.change(other);
    EXPECT_EQ(decode_sweep(record, other), std::nullopt) << c.why;
    EXPECT_TRUE(names.insert(sweep_name(other)).second) << c.why << " gives a name of its own";
  }
  EXPECT_EQ(sweep_name(sample_key()).size(), 32u);
  EXPECT_EQ(sweep_name(sample_key()), sweep_name(sample_key()));
}

TEST(SweepState, FitsOnlyWhereEveryLaneCanGoOn) {
  const uint64_t len = 6000;
  EXPECT_TRUE(state_fits(sample_state(), CANDIDATES, len, 512, 128));
  struct Case {
    const char* why;
    void (*change)(SweepState&);
  };
  const Case cases[] = {
      {"no point", [](SweepState& s) { s.points.clear(); s.lanes.clear(); }},
      {"a point off a chunk boundary", [](SweepState& s) { s.points[1].position = 2000; }},
      {"a point at the end", [](SweepState& s) { s.points[1].position = 6144; }},
      {"points out of order", [](SweepState& s) { std::swap(s.points[0], s.points[1]); }},
      {"a candidate that does not exist", [](SweepState& s) { s.lanes.back().candidate = 60; }},
      {"a lane at a point that does not exist", [](SweepState& s) { s.lanes[0].point = 2; }},
      {"a lane whose change lies past its point", [](SweepState& s) { s.lanes.back().point = 0; }},
      {"lanes out of order", [](SweepState& s) { std::swap(s.lanes[0], s.lanes[1]); }},
      {"a candidate twice", [](SweepState& s) { s.lanes[1].candidate = 0; }},
      // Candidate 10 (offset 1000) would have to start before the pass.
      {"a candidate behind the first point without a lane",
       [](SweepState& s) { s.lanes.erase(s.lanes.begin() + 10); }},
  };
  for (const Case& c : cases) {
    SweepState state = sample_state();
    c.change(state);
    EXPECT_FALSE(state_fits(state, CANDIDATES, len, 512, 128)) << c.why;
  }
}

TEST(SweepState, MergedPartsAndTheWorkBehindThem) {
  // Two processes' states: one at 1024, one at 2048, each with its own
  // candidates; merged, the points are one list and the lanes ascend.
  SweepState a, b;
  a.points = {{1024, {1, 1, 1, 1}, 1}};
  b.points = {{2048, {2, 2, 2, 2}, 2}};
  for (uint64_t i = 0; i < 11; ++i) {
    (i % 2 == 0 ? a : b).lanes.push_back({i, 0, {uint32_t(i), 0, 0, 0}, {0, 0}});
  }
  const SweepState merged = merge_states(std::vector<SweepState>{b, a});
  ASSERT_EQ(merged.points.size(), 2u);
  EXPECT_EQ(merged.points[0], a.points[0]);
  EXPECT_EQ(merged.points[1], b.points[0]);
  ASSERT_EQ(merged.lanes.size(), 11u);
  for (uint64_t i = 0; i < 11; ++i) {
    EXPECT_EQ(merged.lanes[i].candidate, i);
    EXPECT_EQ(merged.lanes[i].point, i % 2 == 0 ? 0u : 1u);
  }
  EXPECT_TRUE(state_fits(merged, CANDIDATES, 6000, 512, 128));
  const std::vector<uint64_t> at = resumed_positions(CANDIDATES.size(), merged);
  EXPECT_EQ(at[0], 1024u);
  EXPECT_EQ(at[1], 2048u);
  EXPECT_EQ(at[11], 0u);

  // Candidate i at 100 i: its checkpoint (128 apart) up to its point is done.
  const WorkBehind behind = work_behind(merged, CANDIDATES, 6000, 128);
  uint64_t done = 0, total = 0;
  for (size_t i = 0; i < CANDIDATES.size(); ++i) {
    const uint64_t checkpoint = CANDIDATES[i].offset / 128 * 128;
    total += 6000 - checkpoint;
    if (at[i] != 0) done += at[i] - checkpoint;
  }
  EXPECT_EQ(behind.done, done);
  EXPECT_EQ(behind.total, total);
}

TEST(SweepState, BatchesNeverSpanTwoPlaces) {
  // The plan of a continued sweep: a batch starts at one place, and a
  // candidate saved elsewhere, or one fresh behind a saved batch's start,
  // begins a batch of its own.
  SweepState merged = sample_state();
  const std::vector<uint64_t> at = resumed_positions(CANDIDATES.size(), merged);
  for (const unsigned lanes : {4u, 16u, 64u}) {
    const auto batches = plan_batches(6000, 128, CANDIDATES, lanes, lanes / 2, 2, at);
    size_t next = 0;
    for (const CandidateBatch& b : batches) {
      EXPECT_EQ(b.first, next);
      next += b.count;
      const uint64_t start = batch_start(128, CANDIDATES[b.first], at[b.first]);
      for (size_t i = b.first; i < b.first + b.count; ++i) {
        if (at[i] != 0) {
          EXPECT_EQ(at[i], start) << lanes << " lanes, candidate " << i;
        } else {
          EXPECT_GE(CANDIDATES[i].offset / 128 * 128, start) << lanes << " lanes, candidate " << i;
        }
      }
    }
    EXPECT_EQ(next, CANDIDATES.size());
  }
}

}  // namespace
}  // namespace pairmend
