#include "cluster/job_saving.h"

#include <algorithm>
#include <utility>

#include "cluster/job_state.h"

namespace pairmend {

void send_state(RankSaving& saving) {
  if (std::optional<SweepState> state = saving.own->newer_than(saving.seen)) {
    const std::vector<uint8_t> record = encode_sweep(*saving.key, *state);
    MPI_Send(record.data(), static_cast<int>(record.size()), MPI_BYTE, 0, STATE_TAG,
             MPI_COMM_WORLD);
  }
}

void receive_state(RankSaving& saving, const MPI_Status& status) {
  int bytes = 0;
  MPI_Get_count(&status, MPI_BYTE, &bytes);
  std::vector<uint8_t> record(static_cast<size_t>(std::max(bytes, 0)));
  MPI_Recv(record.data(), bytes, MPI_BYTE, status.MPI_SOURCE, STATE_TAG, MPI_COMM_WORLD,
           MPI_STATUS_IGNORE);
  if (std::optional<SweepState> state = decode_sweep(record, *saving.key)) {
    saving.job->parts[static_cast<size_t>(status.MPI_SOURCE)] = std::move(*state);
    saving.job->sent[static_cast<size_t>(status.MPI_SOURCE)] = true;
    saving.job->changed = true;
  }
}

void keep_job(JobSaving& job, std::span<const ProgressReport> reports) {
  if (!job.changed) return;
  for (size_t r = 0; r < job.parts.size(); ++r) {
    if (!job.sent[r] && reports[r].finished == 0) return;
  }
  job.changed = false;
  // A rank that finished without a state swept only the file's last
  // chunk, whose candidates every point of the others precedes; its part
  // is empty, which merges as nothing. Ranks in different windows leave
  // the saver the state it has.
  if (const std::optional<SweepState> merged = job_state(job.parts)) job.saver->keep(*merged);
}

}  // namespace pairmend
