/*
 * Runs a rank's confirmation on a worker thread while the calling thread polls its progress and
 * does the MPI work. The worker leaves its counts in a WorkCounter and its votes in GroupVotes;
 * each turn of the loop reads the counts, passes on reports and states, and moves a vote forward.
 * If no thread can be started, the confirmation runs to its end first and the loop then only
 * reports it.
 */
#include "cluster/rank_reports.h"

#include <mpi.h>

#include <atomic>
#include <chrono>
#include <system_error>
#include <thread>
#include <utility>

namespace pairmend {

bool GroupVotes::vote(bool found) {
  if (main_thread_) {
    int mine = found ? 1 : 0;
    int any = 0;
    MPI_Allreduce(&mine, &any, 1, MPI_INT, MPI_LOR, MPI_COMM_WORLD);
    return any != 0;
  }
  std::unique_lock lock(mutex_);
  cast_ = found;
  answered_.wait(lock, [&] { return answer_.has_value(); });
  const bool any = *answer_;
  // Cleared so that the next group's vote waits for its own answer instead of taking this one.
  answer_.reset();
  return any;
}

bool GroupVotes::serve() {
  std::lock_guard lock(mutex_);
  if (cast_ && !reducing_) {
    mine_ = *cast_ ? 1 : 0;
    // The buffers and the request are members because the reduction outlives this call: MPI may
    // use them until MPI_Test reports it complete.
    MPI_Iallreduce(&mine_, &any_, 1, MPI_INT, MPI_LOR, MPI_COMM_WORLD, &request_);
    reducing_ = true;
  }
  if (!reducing_) return false;
  int done = 0;
  MPI_Test(&request_, &done, MPI_STATUS_IGNORE);
  if (!done) return true;
  reducing_ = false;
  // Without this the next call would start a second reduction for the same vote, which the other
  // ranks would not match.
  cast_.reset();
  answer_ = any_ != 0;
  answered_.notify_all();
  return false;
}

std::vector<Match> confirm_reporting(
    const Job& job, WorkCounter& shown,
    const std::function<std::vector<Match>(WorkCounter*)>& confirm,
    std::optional<RankSaving> saving, GroupVotes* votes) {
  WorkCounter own;
  std::vector<Match> found;
  std::atomic<bool> finished{false};
  std::jthread worker;
  try {
    worker = std::jthread([&] {
      found = confirm(&own);
      finished = true;
    });
  } catch (const std::system_error&) {
    // Must come before confirm: a vote would otherwise wait for serve(), which this same thread
    // could never reach.
    if (votes) votes->on_main_thread();
    found = confirm(&own);
    finished = true;
  }
  std::vector<ProgressReport> reports(static_cast<size_t>(job.ranks));
  const auto start = std::chrono::steady_clock::now();
  const auto send_every = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(STATE_SEND_SECONDS));
  auto last_report = std::chrono::steady_clock::time_point{};
  auto next_send = start + send_every;
  while (true) {
    // Read before the counters: the flag is set after confirm returns, so a report marked finished
    // carries the final counts.
    const bool done = finished.load();
    const ProgressReport mine{own.done.load(), own.total.load(), done ? 1u : 0u};
    const auto now = std::chrono::steady_clock::now();
    const bool send_due = saving && (done || now >= next_send);
    if (job.rank != 0) {
      if (send_due) {
        send_state(*saving);
        next_send = now + send_every;
      }
      if (done || now - last_report >= std::chrono::milliseconds(250)) {
        MPI_Send(&mine, 3, MPI_UINT64_T, 0, PROGRESS_TAG, MPI_COMM_WORLD);
        last_report = now;
      }
      if (done) break;
    } else {
      reports[0] = mine;
      int waiting = 0;
      MPI_Status status;
      // Any tag, so that each rank's messages come in the order it sent
      // them: its last state before the report that it has finished.
      while (MPI_Iprobe(MPI_ANY_SOURCE, MPI_ANY_TAG, MPI_COMM_WORLD, &waiting, &status) ==
                 MPI_SUCCESS &&
             waiting) {
        if (status.MPI_TAG == STATE_TAG && saving) {
          receive_state(*saving, status);
        } else {
          // A report replaces the rank's last one, as its figures are running totals: 10 and then
          // 30 done count as 30. A rank not heard from yet stays unfinished and keeps the loop
          // going.
          MPI_Recv(&reports[static_cast<size_t>(status.MPI_SOURCE)], 3, MPI_UINT64_T,
                   status.MPI_SOURCE, PROGRESS_TAG, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
        }
      }
      ProgressReport sum;
      bool all_finished = true;
      for (const ProgressReport& r : reports) {
        sum.done += r.done;
        sum.total += r.total;
        all_finished &= r.finished != 0;
      }
      shown.set_total(sum.total);
      shown.set_done(sum.done);
      if (all_finished) break;
      if (saving && now >= next_send) {
        if (std::optional<SweepState> state = saving->own->newer_than(saving->seen)) {
          saving->job->parts[0] = std::move(*state);
          saving->job->sent[0] = true;
          saving->job->changed = true;
        }
        keep_job(*saving->job, reports);
        next_send = now + send_every;
      }
    }
    // A vote under way holds every rank's sweep: it is looked at again
    // soon.
    const bool voting = votes && votes->serve();
    std::this_thread::sleep_for(std::chrono::milliseconds(voting ? 1 : 20));
  }
  // The join also makes the worker's write to `found` visible here.
  if (worker.joinable()) worker.join();
  return found;
}

}  // namespace pairmend
