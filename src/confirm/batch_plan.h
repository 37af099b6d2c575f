// How the candidates are cut into batches for the lane kernels, what each
// batch costs, and which batches are one process's share: the same plan
// on every process that shares a confirmation, so that each can hash its
// own part of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "records/burst.h"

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
                                         std::span<const Burst> candidates, unsigned lanes,
                                         unsigned narrow_lanes, unsigned workers,
                                         std::span<const uint64_t> resumed = {});

// Where the lanes of a batch whose first candidate is `first` start: its
// saved place `resumed_at`, or its checkpoint where that is 0.
uint64_t batch_start(uint64_t spacing, const Burst& first, uint64_t resumed_at = 0);

// The work of a batch: the bytes from where it starts to the end, once
// for each of its candidates.
uint64_t batch_cost(uint64_t len, uint64_t spacing, std::span<const Burst> batch,
                    uint64_t resumed_at = 0);

// One process's part of a confirmation shared among several (the ranks of
// an MPI job): every process plans the same batches from the same
// candidates and hashes only its own share of them. So that the plans are
// the same, `workers` is the sum of all the processes' workers, and
// `lanes` and `narrow_lanes` the smallest of their kernels' lanes, which
// every process's kernels can take; 0 takes this process's own.
// `weights`, where given, holds every part's rate (lane-bytes per second,
// as lanes_rate (confirm/lanes_rate.h) and the devices
// measure them), and each part's share of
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
                                       std::span<const Burst> candidates,
                                       const ConfirmShare& share, unsigned lanes,
                                       unsigned narrow_lanes, unsigned workers,
                                       std::span<const uint64_t> resumed = {});

}  // namespace pairmend
