// The division of one chunk's lanes among the sweep's participants (each
// device, and the processor's workers as one) so that they finish the
// chunk together, from a model of what each costs; and the model's
// correction from the time each took. Pure functions of their arguments,
// for the sweep to call at each chunk boundary.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace pairmend {

// What a participant costs for the lanes of one chunk. A chunk of B
// blocks costs at least B * block_floor, however few lanes: a graphics
// processor's lane runs at about 150 MB/s (each MD5 step is four
// dependent operations), so a 4 MiB chunk costs it about 27 ms at any
// width, until some 35,000 lanes fill it; past that its cost grows with
// the lanes at `throughput`.
struct LaneCost {
  double block_floor = 0;    // seconds per 64-byte block, a lane alone
  double throughput = 0;     // lane-bytes per second, with lanes enough to fill it
  double chunk_seconds = 0;  // per chunk it takes lanes of: a launch, a hand-over
  // It takes lanes in whole batches of this many (the processor's kernels
  // hash 32 or 64 side by side, and a batch short of lanes costs as much);
  // 1 for a device.
  uint64_t batch_lanes = 1;
  bool out = false;  // faulted: takes no more lanes
};

// `lanes` lanes of a chunk of `blocks` blocks on `cost`'s participant:
// chunk_seconds + max(blocks * block_floor, lanes * blocks * 64 /
// throughput), the lanes rounded up to whole batches; 0 for no lanes.
double chunk_cost(const LaneCost& cost, uint64_t lanes, uint64_t blocks);

// A chunk's lanes, per participant, and the chunk's predicted time: the
// slowest participant's cost.
struct ChunkSplit {
  std::vector<uint64_t> lanes;
  double seconds = 0;
};

// Divides `lanes` lanes of a chunk of `blocks` blocks among
// `participants` so that the chunk's time is the least it can be: the
// smallest T at which the lanes each can do within T sum to `lanes`. A
// participant whose floor alone exceeds T, or that is out, takes none.
// Each takes whole batches of its own width, but one of them may take the
// last lanes, fewer than a batch. With no participant left, none takes
// any and the time is infinite. Deterministic: equal costs go to the
// lowest participant.
ChunkSplit split_chunk(std::span<const LaneCost> participants, uint64_t lanes, uint64_t blocks);

// The weight of one chunk's time in a corrected model: the model's error
// in time halves at each chunk (one that predicts half the time predicts
// 3/4 of it after one chunk, 15/16 after three), so a device that turns
// slow gives back most of its excess lanes within a few chunks while one
// chunk's jitter moves its share by only half of it.
inline constexpr double CHUNK_TIME_WEIGHT = 0.5;

// `model` after its participant took `seconds` for `lanes` lanes of a
// chunk of `blocks` blocks: its cost moves toward the time seen, by
// CHUNK_TIME_WEIGHT: the throughput alone where the lanes filled it, the
// floor and the throughput together where they were too few to (a higher
// floor and a lower throughput look alike there). A chunk it took no
// lanes of tells nothing, and the model stays as it was.
LaneCost corrected(const LaneCost& model, uint64_t lanes, uint64_t blocks, double seconds);

}  // namespace pairmend
