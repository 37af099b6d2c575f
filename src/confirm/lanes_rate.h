// The timing of the processor's lane kernel on every worker at once, in
// lane-bytes per second: the rate by which processes that share a
// confirmation divide it, and which pairmend-apply --devices shows beside
// the devices' rates.
#pragma once

#include <cstddef>
#include <cstdint>

#include "arch/dispatch.h"
#include "parallel/worker_pool.h"

namespace pairmend {

// How lanes_rate times a kernel: LANES_TIMING_SECONDS of hashing without a
// pause, cut into LANES_TIMING_SLOTS slots, the rate of the median slot.
// Processes that share a confirmation are weighted by what they measure,
// so alike processes must measure alike, and one that shares its cores
// with other work must measure what it keeps of them. Two processes, each
// on a core of its own of a 2-core machine, timed at the same instants 40
// times: their rates were 2.5% apart at the median, 27% at the 90th
// percentile (one 30 ms timing: 8% and 41%); with a busy loop on the
// second core, it measured 1.87 times slower at the median. Short spells
// with pauses between them (the fastest of ten spells of 5 ms) saw
// nothing of that loop: a thread that wakes runs ahead of a busy one for
// a few milliseconds. 50 ms is below 0.5% of the sweep of a 256 MiB file
// on those 2 cores (about 10 s), where sharing starts to pay.
inline constexpr double LANES_TIMING_SECONDS = 0.05;
inline constexpr size_t LANES_TIMING_SLOTS = 10;
// Bytes a lane hashes in one round: a round of the widest kernel takes
// about 0.1 ms, far below a slot.
inline constexpr size_t LANES_TIMING_PIECE = 16384;

// The lane-bytes per second that `kernel` hashes on all of `pool`'s
// workers at once (its lanes times the bytes each hashed), timed as above
// for `seconds`, or until the workers have hashed `most` lane-bytes: a
// small confirmation is not held up by timing longer than it lasts. A
// timing cut that short, with fewer than 10 rounds a slot, gives the
// whole timing's rate. Each worker hashes at least one round. Timed
// rather than reckoned from the workers and the kernel's width: the same
// kernel on the same 2 cores ran at 20 GB/s idle and at 10 GB/s while
// other work ran, and hosts differ in clocks and in what they share.
double lanes_rate(const Md5LanesKernelEntry& kernel, WorkerPool& pool, double seconds,
                  uint64_t most);

}  // namespace pairmend
