// The state of a pairmend-mpi job that rank 0 saves, made from the latest
// sweep state of each rank: one state where the ranks' are of the same
// window and group, none where they are not. It needs nothing of MPI, so that its
// tests build without an MPI library.
#pragma once

#include <optional>
#include <span>

#include "confirm/sweep_state.h"

namespace pairmend {

// The ranks' latest states (by rank) merged into the job's. The ranks go
// through a wider shape's windows each at its own pace, so one may be in a
// later window while another is still in an earlier one; states of two
// windows say nothing of one window's every candidate, so they give none,
// and rank 0 keeps the state it saved before: a job continued from it goes
// on correctly from where that state stood, and only the progress since
// is lost. So too for the groups of a confirmation from the file's end,
// which the ranks leave each when its own share is swept. Each rank's state carries the matches of its own share of the
// windows before, which the merge joins. A part without points (a rank
// that finished before it had a state to send) merges as nothing; where
// every part is such, there is none.
std::optional<SweepState> job_state(std::span<const SweepState> parts);

}  // namespace pairmend
