// The reporting loop of pairmend-mpi's confirmation: each rank's share on
// a thread of its own, while the main thread reports its progress to rank
// 0, where the job saves hands on the ranks' states, and with --first
// takes the ranks' votes at the end of each group.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include <mpi.h>

#include "cluster/job_saving.h"
#include "cluster/mpi_wire.h"
#include "parallel/work_counter.h"
#include "records/match.h"

namespace pairmend {

// The ranks' votes at the end of each group of a confirmation from the
// file's end (pairmend-mpi --first): whether any rank confirmed a
// candidate there, and so whether the job ends. The confirming thread
// casts this rank's vote and waits; the main thread, the only one that
// calls MPI, takes part in the ranks' reduction of it without blocking,
// since rank 0 must go on receiving the others' reports and states
// meanwhile, and hands back the result.
class GroupVotes {
 public:
  // On the confirming thread: whether any rank found a repair in the
  // group that all have just swept.
  bool vote(bool found);
  // On the main thread: starts the reduction of a vote cast, and ends it
  // once every rank's is in. Whether a vote is under way.
  bool serve();
  // Where the confirmation runs on the main thread itself (no thread
  // could be started): each vote is the reduction, at once.
  void on_main_thread() { main_thread_ = true; }

 private:
  bool main_thread_ = false;
  std::mutex mutex_;
  std::condition_variable answered_;
  std::optional<bool> cast_;
  std::optional<bool> answer_;
  bool reducing_ = false;
  int mine_ = 0;
  int any_ = 0;
  MPI_Request request_ = MPI_REQUEST_NULL;
};

// Runs this rank's share of the confirmation on a thread of its own, while
// the main thread, the only one that calls MPI, tells rank 0 how far it
// has got about four times a second; rank 0 adds every rank's figures into
// the counter its progress line shows. Returns once this rank has
// finished and said so; on rank 0, once every rank has, so that no
// report is left unreceived. With `saving`, the ranks' states travel too,
// and rank 0 keeps the job's latest for its saver; with `votes`, each
// group's vote is served.
std::vector<Match> confirm_reporting(
    const Job& job, WorkCounter& shown,
    const std::function<std::vector<Match>(WorkCounter*)>& confirm,
    std::optional<RankSaving> saving, GroupVotes* votes = nullptr);

}  // namespace pairmend
