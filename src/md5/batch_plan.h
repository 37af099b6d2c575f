// How the candidates are cut into batches for the lane kernels, and what
// each batch costs: the same plan on every process that shares a
// confirmation, so that each can hash its own part of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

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

}  // namespace pairmend
