// The reporting loop of pairmend-mpi's confirmation: each rank's share on
// a thread of its own, while the main thread reports its progress to rank
// 0 and, where the job saves, hands on the ranks' states.
#pragma once

#include <functional>
#include <optional>
#include <vector>

#include "cluster/job_saving.h"
#include "cluster/mpi_wire.h"
#include "parallel/work_counter.h"
#include "records/match.h"

namespace pairmend {

// Runs this rank's share of the confirmation on a thread of its own, while
// the main thread, the only one that calls MPI, tells rank 0 how far it
// has got about four times a second; rank 0 adds every rank's figures into
// the counter its progress line shows. Returns once this rank has
// finished and said so; on rank 0, once every rank has, so that no
// report is left unreceived. With `saving`, the ranks' states travel too,
// and rank 0 keeps the job's latest for its saver.
std::vector<Match> confirm_reporting(
    const Job& job, WorkCounter& shown,
    const std::function<std::vector<Match>(WorkCounter*)>& confirm,
    std::optional<RankSaving> saving);

}  // namespace pairmend
