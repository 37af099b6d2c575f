// pairmend-apply's saved search: found by the file and the targets in the
// user's state folder, continued by the same command, kept with its
// matches until the copy is written and checked, forgotten on --forget;
// and what it says of it, on a terminal only.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "confirm/sweep_state.h"
#include "engine/progress.h"
#include "engine/run_input.h"
#include "engine/saved_sweep.h"
#include "platform/platform.h"

namespace pairmend {

// The saved search of `input` for `damage`: where it lives, and the saver of this run
// (none where it does not save). Stale states of other jobs go first.
struct SavedSearch {
  std::optional<OsString> path;
  std::optional<SweepState> state;
  std::shared_ptr<SweepSaver> saver;
};

// `order` is the confirmation's (SweepKey::ALL_CANDIDATES or FIRST_REPAIR):
// the two keep states of their own.
// `program` starts what it says on a terminal.
SavedSearch open_saved_search(const RunInput& input, const BurstQuery& damage, uint64_t order,
                              std::string_view program);

// The saved searches of a run, shared with the interrupt's last words: the
// saver of the shape being searched, and those of the shapes whose search
// is over, each holding its complete state until the run settles them.
struct RunSaves {
  std::mutex mutex;
  std::shared_ptr<SweepSaver> current;
  std::vector<std::shared_ptr<SweepSaver>> over;
};

// An interrupt's last words: the state of the shape being searched
// written now (none with --no-save, where `saves` is null), then, on a
// terminal only, whether the search is saved. Said as the process's last
// words (platform/console.h): no progress line is drawn after them.
void save_and_say_interrupted(RunSaves* saves, std::string_view program);

// The state of a search that is over, with all its matches: a record needs
// a point, and the file's start is one that any sweep can start from.
SweepState complete_state(std::vector<Match> matches);

// At the run's end: the states of the shapes searched go where the run
// used its result, or found none; where a later run of the command can use
// them at once (a copy that failed, several repairs to choose from), they
// stay.
void settle_saved_searches(RunSaves& saves, bool keep);

// The matches of a search that was over when saved, hashed again from the
// file as a resumed sweep's are (confirm/sweep.h: confirm_matches_again):
// those the file's own bytes give.
std::vector<Match> saved_matches_again(RunInput& input, Progress& progress,
                                       std::span<const Match> matches);

// --forget: the saved searches of the file and targets go, of every shape
// of damage; the status to end with.
int forget_saved_search(const RunInput& input);

// What pairmend-apply says on a terminal, and only there: a script reads
// the same output whether a search was saved or not.
void say_on_terminal(std::string_view text);

}  // namespace pairmend
