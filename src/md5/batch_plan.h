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
std::vector<CandidateBatch> plan_batches(uint64_t len, uint64_t spacing,
                                         std::span<const Candidate> candidates, unsigned lanes,
                                         unsigned narrow_lanes, unsigned workers);

// The work of a batch: the bytes from its first checkpoint to the end,
// once for each of its candidates.
uint64_t batch_cost(uint64_t len, uint64_t spacing, std::span<const Candidate> batch);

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
                                       unsigned narrow_lanes, unsigned workers);

// How lanes_rate times a kernel: the fastest of LANES_TIMING_SPELLS spells
// that share LANES_TIMING_SECONDS. Processes that share a confirmation are
// weighted by what they measure, so alike processes must measure alike.
// Two processes, each on a core of its own of a 2-core machine shared
// with others' builds, timed at the same instants 60 times: the ratio of
// their rates was off by 22% at the median and 93% at the 90th percentile
// for one spell of 30 ms, and by 14% and 36% for the fastest of ten
// spells of 5 ms (of 3 x 10 ms: 25%, 61%; of 5 x 20 ms: 21%, 62%). Work
// that runs beside the lanes only now and then slows some spells, not
// all. 50 ms is below 0.5% of the sweep of a 256 MiB file on those 2
// cores (about 10 s), where sharing starts to pay.
inline constexpr double LANES_TIMING_SECONDS = 0.05;
inline constexpr unsigned LANES_TIMING_SPELLS = 10;
// Bytes a lane hashes in one round of a spell: a round of the widest
// kernel takes about 0.1 ms, far below a spell.
inline constexpr size_t LANES_TIMING_PIECE = 16384;

// The lane-bytes per second that `kernel` hashes on all of `pool`'s
// workers at once (its lanes times the bytes each hashed), timed as above
// within `seconds`, each spell ending early once the workers have hashed
// its part of `most` lane-bytes: a small confirmation is not held up by
// timing longer than it lasts. Each worker hashes at least one round a
// spell. Timed rather than reckoned from the workers and the kernel's
// width: the same kernel on the same 2 cores ran at 20 GB/s idle and at
// 10 GB/s while other work ran, and hosts differ in clocks and in what
// they share.
double lanes_rate(const Md5LanesKernelEntry& kernel, WorkerPool& pool, double seconds,
                  uint64_t most);

// Rates within a third below the fastest of their group count as alike:
// the timings of alike processes above were never further apart (1.48
// times at most), and a GPU or twice the cores is further.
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
