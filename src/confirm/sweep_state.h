// The state of a sweep at chunk boundaries, in a form that does not depend
// on how it was run: not on the batches, the kernels, the number of
// workers or processes, nor on devices. Any later run, however it is
// shaped, can go on from it (confirm/sweep.h). Beside it: where each
// candidate's lane resumes, whether a state fits a sweep before it is used
// (a saved record's own checks are confirm/sweep_record.h's), the merge
// of several processes' states, and the share of the work behind one.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "records/burst.h"
#include "records/match.h"

namespace pairmend {

// A chunk boundary that a sweep reached: where a pass over the rest of the
// file can start.
struct SweepPoint {
  uint64_t position = 0;               // bytes of the file behind it
  std::array<uint32_t, 4> file_md5{};  // the file's own MD5 chaining words there
  uint32_t file_crc = 0;               // the CRC-32 of the bytes before it

  friend bool operator==(const SweepPoint&, const SweepPoint&) = default;
};

// One candidate whose change lies behind its point: its lane's MD5
// chaining words there, and the bytes of the file at its offset that its
// Match holds (confirm/sweep_lanes.h) that lie behind the point; those of
// a burst that reaches past it are 0, read when the sweep goes on. Every other candidate starts afresh from its own
// checkpoint, which lies at or past the first point.
struct SavedLane {
  uint64_t candidate = 0;  // its index among the run's candidates
  uint32_t point = 0;      // the point its words are at
  std::array<uint32_t, 4> words{};
  std::array<uint8_t, 4> found{};

  friend bool operator==(const SavedLane&, const SavedLane&) = default;
};

// Several points where processes (or batches not yet begun) stand at
// different places: the ranks of an MPI job each sweep the file for their
// own share.
//
// A wider shape's sweep goes through its candidates window by window
// (engine/search.h): its state is that of the window that begins at the
// offset `window`, whose candidates the lanes count from 0, with the
// matches of the windows before it.
//
// A confirmation that goes from the file's end in groups
// (confirm/tail_groups.h) saves the group under way: the window's
// candidates at offsets [group_begin, group_end), which its lanes count
// from 0; those past it, and the windows past its window, are done.
// group_end is 0 where there are no groups.
//
// A search that is over keeps its state, `complete`, until its result is
// used (pairmend-apply's copy written and checked): `found_before` then
// holds all its matches, and the points and lanes nothing to go on from.
struct SweepState {
  std::vector<SweepPoint> points;  // ascending positions, no two alike; never empty once saved
  std::vector<SavedLane> lanes;    // ascending candidates, each once
  uint64_t window = 0;
  std::vector<Match> found_before;  // ascending offsets
  uint64_t group_begin = 0;
  uint64_t group_end = 0;
  bool complete = false;            // the search is over and found_before holds all its matches

  friend bool operator==(const SweepState&, const SweepState&) = default;
};

// Where each of `candidates`' lanes starts in a sweep that goes on from
// `state`: the position of its saved point, or 0 for one that starts from
// its checkpoint.
std::vector<uint64_t> resumed_positions(size_t candidates, const SweepState& state);

// Whether a sweep of `candidates` (ascending) in a file of `len` bytes can
// go on from `state`, chunks of `chunk_bytes` and checkpoints `spacing`
// apart: its points lie on chunk boundaries inside the file, its lanes
// name candidates that exist, each behind its point, and every candidate
// without a lane starts at or after the first point, where the pass
// begins. A state that fails is not used.
bool state_fits(const SweepState& state, std::span<const Burst> candidates, uint64_t len,
                uint64_t chunk_bytes, uint64_t spacing);

// The states of processes that shared a confirmation, each for its own
// candidates, as one: all in the same window and group, each with the
// matches of its own share of the windows before.
SweepState merge_states(std::span<const SweepState> parts);

// The share of the work behind a state: the lane-bytes its saved lanes
// and the pass's start leave undone, against a sweep from the start (each
// lane from its checkpoint to the end), as done and total.
struct WorkBehind {
  uint64_t done = 0;
  uint64_t total = 0;

  // The whole percent done, without overflow: a 200 GB file's total is
  // about 10^17 lane-bytes.
  uint64_t percent() const {
    if (total == 0) return 0;
    return total <= UINT64_MAX / 100 ? done * 100 / total : done / (total / 100);
  }
};
WorkBehind work_behind(const SweepState& state, std::span<const Burst> candidates,
                       uint64_t len, uint64_t spacing);

}  // namespace pairmend
