// How the candidates are cut into batches for the lane kernels, and what
// each batch costs: the same plan on every process that shares a
// confirmation, so that each can hash its own part of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "arch/dispatch.h"
#include "parallel/worker_pool.h"
#include "records/candidate.h"

namespace pairmend {

// Consecutive candidates hashed together, by one lane kernel: the run's
// kernel, or its narrower one.
struct CandidateBatch {
  size_t first;  // index of its first candidate
  size_t count;
  bool narrow;
};

// The batches of a confirmation, in ascending order of their candidates:
// the first ones hash the most, and the pool hands them out first. Of
// `lanes` candidates, or of `narrow_lanes` where a batch would otherwise
// take more than one of `workers`' share of the work left.
//
// In a sweep that goes on from a saved state, `resumed` holds where each
// candidate's saved lane stands, 0 for one that starts from its checkpoint
// (confirm/sweep_state.h: resumed_positions). A batch's lanes all start at one
// place: a saved candidate joins only candidates saved at the same place
// and fresh ones whose checkpoints lie at or past it, so a batch never
// spans two places.
std::vector<CandidateBatch> plan_batches(uint64_t len, uint64_t spacing,
                                         std::span<const Candidate> candidates, unsigned lanes,
                                         unsigned narrow_lanes, unsigned workers,
                                         std::span<const uint64_t> resumed = {});

// Where the lanes of a batch whose first candidate is `first` start: its
// saved place `resumed_at`, or its checkpoint where that is 0.
uint64_t batch_start(uint64_t spacing, const Candidate& first, uint64_t resumed_at = 0);

// The work of a batch: the bytes from where it starts to the end, once
// for each of its candidates.
uint64_t batch_cost(uint64_t len, uint64_t spacing, std::span<const Candidate> batch,
                    uint64_t resumed_at = 0);

// One process's part of a confirmation shared among several (the ranks of
// an MPI job): every process plans the same batches from the same
// candidates and hashes only its own share of them. So that the plans are
// the same, `workers` is the sum of all the processes' workers, and
// `lanes` and `narrow_lanes` the smallest of their kernels' lanes, which
// every process's kernels can take; 0 takes this process's own.
// `weights`, where given, holds every part's rate (lane-bytes per second,
// as lanes_rate and the devices measure them), and each part's share of
// the cost follows it; where not, the parts take equal shares. Integers,
// so that every process divides by exactly the same numbers.
struct ConfirmShare {
  unsigned part = 0;
  unsigned parts = 1;
  unsigned workers = 0;
  unsigned lanes = 0;
  unsigned narrow_lanes = 0;
  std::vector<uint64_t> weights{};  // empty, or one for each part
};

// The batches of `share`, planned with this process's `lanes`,
// `narrow_lanes` and `workers` where the share leaves them 0: the whole
// plan for a share of one part, else the part's batches by cost and the
// parts' weights (parallel/share_by_cost.h), in ascending order.
std::vector<CandidateBatch> plan_share(uint64_t len, uint64_t spacing,
                                       std::span<const Candidate> candidates,
                                       const ConfirmShare& share, unsigned lanes,
                                       unsigned narrow_lanes, unsigned workers,
                                       std::span<const uint64_t> resumed = {});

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

// Rates within a third below the fastest of their group count as alike:
// the timings of alike processes above were rarely further apart, and a
// GPU, twice the cores, or cores shared with as much other work are.
inline constexpr uint64_t RATES_ALIKE_WITHIN = 3;

// The rates that processes measured, with those that are alike made
// equal, so that alike processes take equal shares, as they did before
// shares followed rates, rather than shares skewed by their timings'
// noise. Groups are taken from the fastest down: a group is every rate
// within a third below its fastest, and each of its rates becomes the
// group's median (the slower middle one of an even count). Depends only
// on the rates, not on their order, in integers: every process computes
// the same.
std::vector<uint64_t> alike_rates(std::span<const uint64_t> rates);

}  // namespace pairmend
