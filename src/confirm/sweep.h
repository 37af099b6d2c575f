// Confirms CRC candidates by MD5, in one sweep over the file.
//
// Every candidate is a Burst (records/burst.h), and its corrected file is
// the unchanged file with one 32-bit message word changed (an aligned
// pair's two bytes fall in the same little-endian word), or two adjacent
// words where a burst reaches past its first word's end; all of them have
// the file's length, so the same padding. Consecutive candidates form
// batches that a lane kernel hashes side by side from the file's own MD5
// at the checkpoint before their first candidate, each lane following the
// unchanged file until its own block, where its changed words are XORed
// in.
//
// The batches under way move through the file a chunk at a time
// (file_pass.h), none more than one chunk ahead of the slowest: each
// chunk is read once and hashed by every batch while it is in memory, so
// the file is never held whole (confirm/sweep_schedule.h). At a chunk
// boundary the sweep's whole state is a SweepState, which a later run can
// go on from (confirm/sweep_resume.h).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "arch/dispatch.h"
#include "device/lane_device.h"
#include "confirm/batch_plan.h"
#include "confirm/file_pass.h"
#include "md5/md5.h"
#include "confirm/sweep_state.h"
#include "parallel/work_counter.h"
#include "parallel/worker_pool.h"
#include "records/burst.h"
#include "records/match.h"

namespace pairmend {

// Shown the sweep's state (confirm/sweep_state.h) at each chunk boundary but
// the last, where `wanted` says yes (every one, where it is empty): each
// batch's lanes as they were at the boundary, though a batch may already
// be a chunk past it. Called with the sweep's lock held while the work
// goes on, so `show` must be quick: a copy.
struct SweepWatch {
  std::function<bool()> wanted;
  std::function<void(const SweepState&)> show;
};

// Which lane kernels the sweep runs: the program's are the kernel table's;
// tests take each in turn. Devices, where given, take part beside the
// processor's workers: each chunk's batches are shared among them by what
// each costs (confirm/lane_shares.h), so that a device slower than the
// cores takes few or none. A device that faults gives its batches back,
// as they were, and takes no more.
struct SweepKernels {
  const Md5LanesKernelEntry* wide = &kernels().md5_lanes;
  const Md5LanesKernelEntry* narrow = &narrower_lanes_kernel(kernels().md5_lanes);
  std::vector<LaneDevice*> devices;
  // Whether the processor's workers hash too while a device works; where
  // not, they take over only from devices that all faulted.
  bool cpu_lanes = true;
};

// Hashes `batches` (a plan of `candidates`, ascending, or one process's
// share of it) over every chunk that `pass` gives, and returns the
// candidates whose corrected file has the target digest, in ascending
// order. `progress`, where given, counts the bytes hashed, summed over the
// candidates, and gets their total where it has none yet; `watch`, where given, is shown the state at boundaries. A
// pass that ends early (the file changed) ends the sweep with what it
// has; the caller asks the pass.
//
// A sweep that goes on from a saved state is given it as `resume`, with
// batches planned from its resumed_positions, and a pass that starts at
// its first point: each batch with saved lanes starts from them where
// they stand, the others from their checkpoints.
std::vector<Match> sweep_candidates(FilePass& pass, std::span<const Burst> candidates,
                                    std::span<const CandidateBatch> batches,
                                    const Md5Digest& target, WorkerPool& pool = default_worker_pool(),
                                    const SweepKernels& kernels = {}, WorkCounter* progress = nullptr,
                                    const SweepWatch& watch = {},
                                    const SweepState* resume = nullptr);

// The matches of a sweep that went on from a saved state, confirmed anew
// over `pass`, a pass from the file's start: each is hashed again from its
// checkpoint, and only those that the file's own bytes give come back,
// with the bytes read now. A saved state is checked for damage, but a
// record whose checksum holds may still have been written by anything;
// this costs one more read of the file, and only where there are matches.
std::vector<Match> confirm_matches_again(FilePass& pass, std::span<const Match> matches,
                                         const Md5Digest& target, WorkerPool& pool,
                                         const SweepKernels& kernels);

// The candidates' guards, in order, before any hashing: each offset and
// the burst's last changed byte (an aligned pair's second byte, but for
// the last byte of an odd length, changed alone) lie in a file of `len`
// bytes, and the offsets do not go back.
void check_candidates(uint64_t len, std::span<const Burst> candidates);

}  // namespace pairmend
