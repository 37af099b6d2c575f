// The saving of a pairmend-mpi job with --state: each rank's latest sweep
// state, the sending of it to rank 0, and rank 0's merge of the ranks'
// states for its saver, with how often the states travel and how long the
// other ranks outlive an interrupt so that rank 0 can save.
#pragma once

#include <mpi.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "cluster/mpi_wire.h"
#include "confirm/sweep_record.h"
#include "confirm/sweep_state.h"
#include "engine/saved_sweep.h"

namespace pairmend {

// The latest sweep state of this rank, handed over by a sweep thread at
// each chunk boundary (under the sweep's lock, so only a copy here) and
// taken by the main thread to send or save.
class LatestState {
 public:
  void keep(const SweepState& state) {
    const std::lock_guard lock(mutex_);
    latest_ = state;  // into the vectors' room from the last one: no allocation
    ++count_;
  }
  // The latest state, where one came since the state numbered `seen`.
  std::optional<SweepState> newer_than(uint64_t& seen) {
    const std::lock_guard lock(mutex_);
    if (count_ == seen || !latest_) return std::nullopt;
    seen = count_;
    return latest_;
  }

 private:
  std::mutex mutex_;
  std::optional<SweepState> latest_;
  uint64_t count_ = 0;
};

// The saving of a job by rank 0, where it saves: the saver, and the last
// state each rank sent.
struct JobSaving {
  std::shared_ptr<SweepSaver> saver;  // shared with the interrupt's last words
  std::vector<SweepState> parts;  // by rank; a rank's last, or none yet
  std::vector<bool> sent;         // by rank: whether `parts` holds one
  bool changed = false;
};

// How often each rank hands rank 0 its latest state. Rank 0's saver writes
// the job every SAVE_SECONDS, the first time SAVE_SECONDS into the run, but
// an interrupt writes at once what rank 0 holds, which must then be no
// older than this: were the states sent only as often as they are
// written, a job stopped in its first half minute would save nothing. A
// 50 GB image's states come to about 12 MB in all, which rank 0's main
// thread decodes and merges in about 70 ms (400,000 lanes from 16 ranks,
// measured on one core), while its workers go on on the others.
constexpr double STATE_SEND_SECONDS = SAVE_SECONDS / 30;

// How long a rank other than 0 goes on after an interrupt, so that rank 0
// can write the job's state first. Writing a 50 GB image's 12 MB state
// takes milliseconds on a local disk; launchers end their ranks by force
// 1 s (Open MPI's mpirun) or 30 s (Slurm's default) after the interrupt.
constexpr double RANK_GRACE_SECONDS = 2;

// What a saving rank does in the reporting loop (cluster/rank_reports.h):
// rank 0 takes its own state and the states the others send; the others
// send theirs to rank 0 every STATE_SEND_SECONDS, and their last one as
// they finish, before their last report, so that rank 0 has it before it
// sees them finished. The ranks send unasked rather than answer rank 0: a
// rank that has finished its share leaves the loop for the collectives
// that follow, and a question sent to it then would wait for ever.
struct RankSaving {
  LatestState* own = nullptr;
  const SweepKey* key = nullptr;
  JobSaving* job = nullptr;  // rank 0's
  uint64_t seen = 0;
};

// Sends rank 0 this rank's latest state, where a newer one has come.
void send_state(RankSaving& saving);
// Takes, on rank 0, the state whose message `status` probed.
void receive_state(RankSaving& saving, const MPI_Status& status);

// Rank 0 hands its saver the job's state, where every rank still at work
// has sent a state (without one, the merged state could not tell where
// that rank's candidates stand, and would not fit them) and the states are
// of one window (cluster/job_state.h). The saver writes it on its
// schedule, or at once on an interrupt.
void keep_job(JobSaving& job, std::span<const ProgressReport> reports);

}  // namespace pairmend
