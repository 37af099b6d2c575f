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
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <span>
#include <stop_token>
#include <vector>

#include "arch/dispatch.h"
#include "md5/md5.h"
#include "parallel/work_counter.h"
#include "parallel/worker_pool.h"
#include "records/candidate.h"
#include "records/match.h"

namespace pairmend {

// Far enough apart to keep the table small (1/1024 of the file), near
// enough that a batch rarely hashes much before its first candidate.
inline constexpr uint64_t MD5_CHECKPOINT_BYTES = 16384;
static_assert(MD5_CHECKPOINT_BYTES % 64 == 0, "checkpoints fall on block boundaries");

// The unchanged file's MD5: the chaining words before every multiple of
// `spacing` up to its length, and its digest. One thread fills it while
// others wait for the parts they need, each part published once and never
// changed after.
struct Md5Checkpoints {
  // A multiple of 64, so that checkpoints fall on block boundaries. Tests
  // and fuzzing make it small, so that a file of a few hundred bytes has
  // many checkpoints.
  uint64_t spacing = MD5_CHECKPOINT_BYTES;
  std::vector<std::array<uint32_t, 4>> chaining;
  Md5Digest digest{};
  size_t ready = 0;   // chaining[0, ready) are final
  bool done = false;  // and the digest
  std::mutex mutex;
  std::condition_variable advanced;
};

// The pass over the file that fills `into`. It does not depend on the CRC,
// so it runs beside the CRC pass, the scan and the first batches. A stop
// request ends it early, for a run that turns out not to need the rest.
// `progress`, where given, counts the bytes hashed.
void md5_checkpoint_pass(std::span<const uint8_t> infile, Md5Checkpoints& into,
                         std::stop_token stop = {}, WorkCounter* progress = nullptr);

// Wait for a part of the pass.
std::array<uint32_t, 4> wait_for_checkpoint(Md5Checkpoints& checkpoints, size_t index);
Md5Digest wait_for_digest(Md5Checkpoints& checkpoints);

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
struct ConfirmShare {
  unsigned part = 0;
  unsigned parts = 1;
  unsigned workers = 0;
  unsigned lanes = 0;
  unsigned narrow_lanes = 0;
};

// Divides work items of the given costs among `parts` shares of nearly
// equal total cost: the items in descending order of cost, each to the
// share with the least so far (ties to the lowest share). Returns each
// share's item indices, ascending. A pure function of its arguments, so
// every process computes the same division.
std::vector<std::vector<size_t>> share_by_cost(std::span<const uint64_t> costs, unsigned parts);

// The candidates (ascending, taken over) whose corrected file has the
// target digest, in the same order. `kernel` is the lane kernel to use,
// with its narrower one for the batches that a small file needs short
// (confirm.cpp); the program always passes the kernel table's, tests
// each in turn.
// `progress`, where given, counts the bytes hashed, summed over the
// candidates, as each batch finishes. With a `share`, only that share's
// batches are hashed, and only their matches returned, in ascending order.
std::vector<Match> confirm_candidates(std::span<const uint8_t> infile,
                                      std::vector<Candidate>&& candidate_err,
                                      const Md5Digest& target, Md5Checkpoints& checkpoints,
                                      WorkerPool& pool = default_worker_pool(),
                                      const Md5LanesKernelEntry& kernel = kernels().md5_lanes,
                                      WorkCounter* progress = nullptr,
                                      const ConfirmShare& share = {});

}  // namespace pairmend
