// Confirms CRC candidates by MD5, in one sweep over the file.
//
// Every candidate's corrected file is the unchanged file with one 32-bit
// message word changed (offsets are even, so both corrected bytes fall in
// the same little-endian word), and all of them have the file's length, so
// the same padding. Consecutive candidates form batches that a lane kernel
// hashes side by side from the file's own MD5 at the checkpoint before
// their first candidate, each lane following the unchanged file until its
// own block, where its changed word is XORed in.
//
// All batches under way advance together, a chunk of the file at a time
// (file_pass.h): each chunk is read once and hashed by every batch while
// it is in memory, so the file is never held whole. Between two chunks
// the sweep's whole state is a SweepState.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "arch/dispatch.h"
#include "device/lane_device.h"
#include "md5/batch_plan.h"
#include "md5/file_pass.h"
#include "md5/md5.h"
#include "parallel/work_counter.h"
#include "parallel/worker_pool.h"
#include "records/candidate.h"
#include "records/match.h"

namespace pairmend {

// The sweep at a chunk boundary: all that a run needs to go on from here
// over the rest of the file. Besides the candidates and their batches,
// which the scan and the plan give from the file's length and CRC-32
// alone, it is 18 bytes per candidate (its lanes' words and the bytes
// found) and a few for the file.
struct SweepState {
  uint64_t position = 0;               // the boundary: bytes of the file behind it
  std::array<uint32_t, 4> file_md5{};  // the file's own MD5 chaining words there
  uint32_t file_crc = 0;               // the CRC-32 of the bytes before it
  // Every batch's lanes, 4 words a lane, in the layout the kernels write
  // (word k of lane i at k * lanes + i), batch after batch in the plan's
  // order. A batch that starts past `position` holds nothing yet.
  std::vector<uint32_t> lanes;
  // Per batch, 1 where its lanes are a chunk past `position`: a batch may
  // run one chunk ahead of the slowest, so that no worker waits for it.
  std::vector<uint8_t> ahead;
  // The two bytes of the file at each candidate's offset, once the sweep
  // is past them: the match lines show them.
  std::vector<std::array<uint8_t, 2>> found;
  std::vector<Match> matches;  // ascending; known once the sweep reaches the end
};

// Shown the sweep's state at the chunk boundaries that `wanted` says yes
// to (every one, where it is empty), with the work paused meanwhile.
struct SweepWatch {
  std::function<bool()> wanted;
  std::function<void(const SweepState&)> show;
};

// Which lane kernels the sweep runs: the program's are the kernel table's;
// tests take each in turn. Devices, where given, take part beside the
// processor's workers: each takes as many batches of one chunk at once as
// it hashes in about DEVICE_GROUP_SECONDS, and a worker takes a batch
// only where the devices would not be through the batches waiting before
// the worker is through its one, so that a fast device never waits at a
// chunk's end for a slow core; a device too slow to hash one batch in
// DEVICE_BATCH_SECONDS takes none while the workers hash. A device that
// faults gives its batches back, as they were, and takes no more.
struct SweepKernels {
  const Md5LanesKernelEntry* wide = &kernels().md5_lanes;
  const Md5LanesKernelEntry* narrow = &narrower_lanes_kernel(kernels().md5_lanes);
  std::vector<LaneDevice*> devices;
  // Whether the processor's workers hash too while a device works; where
  // not, they take over only from devices that all faulted.
  bool cpu_lanes = true;
};

inline constexpr double DEVICE_GROUP_SECONDS = 0.25;
inline constexpr double DEVICE_BATCH_SECONDS = 1.0;

// Hashes `batches` (a plan of `candidates`, ascending, or one process's
// share of it) over every chunk that `pass` gives, and returns the
// candidates whose corrected file has the target digest, in ascending
// order. `progress`, where given, counts the bytes hashed, summed over the
// candidates; `watch`, where given, is shown the state at boundaries. A
// pass that ends early (the file changed) ends the sweep with what it
// has; the caller asks the pass.
std::vector<Match> sweep_candidates(FilePass& pass, std::span<const Candidate> candidates,
                                    std::span<const CandidateBatch> batches,
                                    const Md5Digest& target, WorkerPool& pool = default_worker_pool(),
                                    const SweepKernels& kernels = {}, WorkCounter* progress = nullptr,
                                    const SweepWatch& watch = {});

// The candidates' guards, in order, before any hashing: each offset and
// the byte after it lie in a file of `len` bytes, and the offsets do not
// go back.
void check_candidates(uint64_t len, std::span<const Candidate> candidates);

}  // namespace pairmend
