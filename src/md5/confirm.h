// Confirms CRC candidates by MD5.
//
// Every candidate's corrected file is the unchanged file with one 32-bit
// message word changed (offsets are even, so both corrected bytes fall in
// the same little-endian word), and all of them have the file's length, so
// the same padding. One pass over the unchanged file records its chaining
// words every MD5_CHECKPOINT_BYTES; consecutive candidates then form
// batches that a lane kernel hashes side by side from the checkpoint
// before their first candidate, each lane following the unchanged file
// until its own block, where its changed word is XORed in.
//
// The parts: the checkpoint pass (checkpoints.h), the batch plan
// (batch_plan.h), the division among processes (parallel/share_by_cost.h)
// and, here, the driver of the lanes.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "arch/dispatch.h"
#include "md5/batch_plan.h"
#include "md5/checkpoints.h"
#include "md5/md5.h"
#include "parallel/work_counter.h"
#include "parallel/worker_pool.h"
#include "records/candidate.h"
#include "records/match.h"

namespace pairmend {

// One process's part of a confirmation shared among several (the ranks of
// an MPI job): every process plans the same batches from the same
// candidates and hashes only its own share of them. So that the plans are
// the same, `workers` is the sum of all the processes' workers, and
// `lanes` and `narrow_lanes` the smallest of their kernels' lanes, which
// every process's kernels can take; 0 takes this process's own.
struct ConfirmShare {
  unsigned part = 0;
  unsigned parts = 1;
  unsigned workers = 0;
  unsigned lanes = 0;
  unsigned narrow_lanes = 0;
};

// The candidates (ascending, taken over) whose corrected file has the
// target digest, in the same order. `kernel` is the lane kernel to use,
// with its narrower one for the batches that a small file needs short
// (batch_plan.cpp); the program always passes the kernel table's, tests
// each in turn.
// `progress`, where given, counts the bytes hashed, summed over the
// candidates, as each batch finishes. With a `share`, only that share's
// batches are hashed, and only their matches returned, in ascending order.
// Once the pass shows that the target is the unchanged file's own digest,
// no candidate that changes the file can reach it: if none has the zero
// pattern, the confirmation ends there with no match.
std::vector<Match> confirm_candidates(std::span<const uint8_t> infile,
                                      std::vector<Candidate>&& candidate_err,
                                      const Md5Digest& target, Md5Checkpoints& checkpoints,
                                      WorkerPool& pool = default_worker_pool(),
                                      const Md5LanesKernelEntry& kernel = kernels().md5_lanes,
                                      WorkCounter* progress = nullptr,
                                      const ConfirmShare& share = {});

}  // namespace pairmend
