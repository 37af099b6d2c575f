// The order of a confirmation that needs one repair, not all of them:
// groups of candidates from the file's end towards its start, each swept
// from its first checkpoint to the end, and none after the group in which
// a candidate is confirmed. A candidate at offset o costs its lane the
// file's last L - o bytes, so the last candidates cost almost nothing;
// for damage equally likely anywhere, going from the end does a third of
// the whole work on average. Each group also reads the file from its
// start to the end, so the groups are sized against the read: fine where
// the file reads fast (the page cache), coarse where it does not.
//
// Pure functions of their arguments: the search builds the cells from its
// candidates and the rates it measured, and sweeps the groups planned.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "records/burst.h"

namespace pairmend {

// The finest a group boundary can fall: the candidates whose checkpoints
// lie in one run of whole chunks. A group's pass starts at a chunk
// boundary, so nothing finer would read less.
struct TailCell {
  uint64_t start = 0;       // a chunk boundary: where a pass over it starts
  uint64_t candidates = 0;
  uint64_t work = 0;        // lane-bytes: each candidate's lane from its checkpoint to the end
};

// At most this many cells, so that planning costs tens of milliseconds
// (it is quadratic in them, and may be done a dozen times over): a 25 GB
// image's cells are then 3 chunks, within which a repair costs about
// 1/2000 of the whole work more.
inline constexpr size_t TAIL_CELLS_MOST = 2048;

// The cells of `candidates` (ascending) in a file of `len` bytes, each of
// whole chunks of `chunk_bytes` from the chunk that holds `begin`, the
// first offset of the candidates' range, to the end of the range's last
// candidate's chunk; at most `most_cells` of them.
std::vector<TailCell> tail_cells(std::span<const Burst> candidates, uint64_t begin, uint64_t len,
                                 uint64_t chunk_bytes, uint64_t spacing,
                                 size_t most_cells = TAIL_CELLS_MOST);

// What a group costs, as the search measured it.
struct TailRates {
  double read = 0;           // bytes per second that a group's pass reads the file at
  double hash = 0;           // lane-bytes per second that all the participants confirm
  double lane_floor = 0;     // seconds per byte of the file of one lane alone, the fastest's
                             // (a core hashes a batch's lanes as slowly as one)
  double group_seconds = 0;  // each group's own cost besides: a pass started, lanes set up
  // Where the processor's workers hash alone: how many, the lanes of a
  // batch, and the narrower kernel's lanes and lane alone (seconds per
  // byte). A batch is hashed by one worker at a time, chunk by chunk, at
  // most a chunk ahead of the others, so a group of a few batches more
  // than the workers keeps some of them idle; and a group of fewer
  // candidates than the workers' wide lanes is planned in narrow batches
  // (confirm/batch_plan.h), whose lanes are cheaper alone but dearer in
  // all (at 1 GiB on 5 Zen 3 cores, groups of 150 candidates ran at 0.77
  // of the wide lanes' rate). 0 where devices take part.
  unsigned workers = 0;
  unsigned batch_lanes = 0;
  unsigned narrow_lanes = 0;
  double narrow_floor = 0;
};

// The time of the group of cells [first, end): its pass reads from the
// first cell's start to the end of the file while the lanes hash, and
// the slower of the two sets the time, with the group's own cost. The
// hashing takes at least one lane alone from the group's start; on the
// workers, its work at the rate of the batches it is planned in, made
// longer by the rounds they leave part idle (two chunks' worth of
// batches to a round).
double tail_group_seconds(std::span<const TailCell> cells, size_t first, size_t end,
                          uint64_t len, const TailRates& rates);

// Every group together takes at most this much longer than one sweep of
// all the candidates, so that damage near the file's start, or none,
// costs little more than --all: at 1 GiB on 5 cores, damage at 5% took
// 1.15 times --all's time with the groups of the least expected time
// alone.
inline constexpr double TAIL_MOST_OVER_ONE = 1.04;

// The groups, the latest first: group k is the cells [starts[k],
// starts[k - 1]), the first ending at the last cell. Chosen for the least
// expected time, with the repair equally likely to be any candidate,
// among those whose time in all is at most TAIL_MOST_OVER_ONE times one
// group of every cell; and that time, the time of every group (no repair
// at all), and the expected lane-bytes hashed.
struct TailPlan {
  std::vector<size_t> starts;
  double most_seconds = 0;
  double likely_seconds = 0;
  double likely_work = 0;
};
TailPlan plan_tail_groups(std::span<const TailCell> cells, uint64_t len, const TailRates& rates);

}  // namespace pairmend
