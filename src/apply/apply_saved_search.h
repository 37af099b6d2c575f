// pairmend-apply's saved search: found by the file and the targets in the
// user's state folder, continued by the same command, forgotten on
// --forget; and what it says of it, on a terminal only.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "confirm/sweep_state.h"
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
SavedSearch open_saved_search(const RunInput& input, const BurstQuery& damage, uint64_t order);

// --forget: the saved searches of the file and targets go, of every shape
// of damage; the status to end with.
int forget_saved_search(const RunInput& input);

// What pairmend-apply says on a terminal, and only there: a script reads
// the same output whether a search was saved or not.
void say_on_terminal(std::string_view text);

}  // namespace pairmend
