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

// How long lanes_rate times a kernel. Processes that share a confirmation
// are weighted by what they measure, so alike processes must measure
// nearly alike. Timed on a 2-core machine shared with other work (the
// 96-lane kernel on 2 workers, 20 timings each), the spread (standard
// deviation over mean) was 27% at 5 ms, 12% at 10 ms, 4.7% at 30 ms and
// 5.7% at 100 ms, and the fastest of three 10 ms spells 8.6%: longer buys
// nothing, shorter a lot of noise. 30 ms is below 0.5% of the sweep of a
// 256 MiB file on those 2 cores (about 9 s), where sharing starts to pay.
inline constexpr double LANES_TIMING_SECONDS = 0.03;

// The lane-bytes per second that `kernel` hashes on all of `pool`'s
// workers at once (its lanes times the bytes each hashed), timed for about
// `seconds`, or until they have hashed `most` lane-bytes, whichever comes
// first: a small confirmation is not held up by timing longer than it
// lasts. Each worker hashes at least one round (a piece of 16 KiB).
// Timed rather than reckoned from the workers and the kernel's width: the
// same kernel on the same 2 cores ran at 20 GB/s idle and at 10 GB/s
// while other work ran, and hosts differ in clocks and in what they share.
double lanes_rate(const Md5LanesKernelEntry& kernel, WorkerPool& pool, double seconds,
                  uint64_t most);

}  // namespace pairmend
