/*
 * Ties each search to a state file whose path comes from a key of the input, the shape of damage
 * and the order of confirmation. A search opens its state before it starts and gets back what was
 * loaded and a saver; when it is over, its matches are wrapped as a complete state, and the end of
 * the run keeps or drops the files. The run and the interrupt share RunSaves, so its members are
 * used under its mutex.
 */
#include "apply/apply_saved_search.h"

#include <chrono>
#include <utility>
#include <string>
#include <vector>

#include "apply/apply_status.h"
#include "apply/apply_texts.h"
#include "arch/md5_constants.h"
#include "confirm/file_pass.h"
#include "confirm/sweep.h"
#include "engine/infile.h"
#include "engine/quote.h"
#include "platform/console.h"

namespace pairmend {

// Only the error stream is tested, so redirecting standard output alone does not silence these
// lines.
void say_on_terminal(std::string_view text) {
  if (terminal_columns(Stream::err)) print(Stream::err, text);
}

// With no second read or no state folder, state and saver both come back empty, and the search
// runs unsaved. Otherwise the saver is set, and the state only where one was loaded, so callers
// test each before use.
SavedSearch open_saved_search(const RunInput& input, const BurstQuery& damage, uint64_t order,
                              std::string_view program) {
  SavedSearch saved;
  // A pipe has no identity to find its state by, nor a second read to
  // continue.
  if (!input.infile.facts.rereadable) return saved;
  const SweepKey key = sweep_key(input, {}, damage, order);
  saved.path = user_state_path(key);
  if (!saved.path) {
    say_on_terminal(apply_said(program, APPLY_NO_STATE_FOLDER));
    return saved;
  }
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  if (const std::optional<OsString> folder = user_state_folder(STATE_FOLDER_NAME)) {
    remove_stale_states(*folder, now);
  }
  saved.state = load_sweep(*saved.path, key);
  const std::string quoted = quote_path(*saved.path);
  // The callback can run after this function has returned, so it holds its own copy of the quoted
  // path. `program` is only a view, whose text must outlive the saver.
  saved.saver = std::make_shared<SweepSaver>(*saved.path, key, SaveSchedule{},
                                             [quoted, program](const OsError& error) {
                                               say_on_terminal(apply_cannot_save(program, quoted, os_error_text(error)));
                                             });
  // Neither a locked nor an unwritable state stops the search: the terminal is told, and the saver
  // is returned all the same.
  switch (saved.saver->standing()) {
    case SaveStanding::saving:
      break;
    case SaveStanding::locked:
      say_on_terminal(apply_said(program, APPLY_SAVE_LOCKED));
      break;
    case SaveStanding::cannot_write:
      say_on_terminal(apply_cannot_save(program, quoted, os_error_text(*saved.saver->error())));
      break;
  }
  return saved;
}

void save_and_say_interrupted(RunSaves* saves, std::string_view program) {
  bool saved = false;
  if (saves) {
    std::lock_guard lock(saves->mutex);
    saved = saves->current && saves->current->save_now();
    // Those over are on the disk already, where they could be written.
    for (const std::shared_ptr<SweepSaver>& saver : saves->over) saved = saver->save_now() || saved;
  }
  // A script reads the status the interrupt ends the run with.
  if (terminal_columns(Stream::err)) {
    write_last_words(apply_said(program, saved ? APPLY_INTERRUPTED_SAVED : APPLY_INTERRUPTED_NOT_SAVED));
  }
}

SweepState complete_state(std::vector<Match> matches) {
  SweepState state;
  state.points = {{0, {MD5_INITIAL_STATE[0], MD5_INITIAL_STATE[1], MD5_INITIAL_STATE[2],
                       MD5_INITIAL_STATE[3]}, 0}};
  // search_shape looks here for the matches when it loads a complete state. An empty list is a
  // result too: the search was over and found nothing, so it is not confirmed again.
  state.found_before = std::move(matches);
  state.complete = true;
  return state;
}

void settle_saved_searches(RunSaves& saves, bool keep) {
  std::vector<std::shared_ptr<SweepSaver>> over;
  {
    std::lock_guard lock(saves.mutex);
    // Emptied under the lock, so an interrupt during the loop below finds no saver here and does
    // not save a search that is being forgotten. With `keep`, the savers are let go without
    // forget().
    over.swap(saves.over);
  }
  if (keep) return;
  for (const std::shared_ptr<SweepSaver>& saver : over) saver->forget();
}

std::vector<Match> saved_matches_again(RunInput& input, Progress& progress,
                                       std::span<const Match> matches) {
  progress.enter(Stage::hashing);
  FilePass pass(read_again(input.infile), input.infile.length, input.infile.crc, PassLayout{},
                &progress.md5_pass);
  std::vector<Match> again =
      confirm_matches_again(pass, matches, input.target_md5, default_worker_pool(), SweepKernels{});
  // Asked only after the matches are confirmed, since the file can also change while the pass is
  // reading it.
  if (pass.changed()) stop_file_changed(input.infile);
  return again;
}

int forget_saved_search(const RunInput& input) {
  // Every search the same command could have saved: each shape whole, as
  // --damage asks, and each after a narrower one, as widening goes; with
  // --all and without.
  std::vector<BurstQuery> queries;
  // Relies on the shapes being numbered from 0 without gaps, narrow to wide, with up_to_4 last.
  // The shape numbered 2 gives three queries: whole, after 0 and after 1. Keys must be built as
  // open_saved_search builds them, or a state would be missed.
  for (int shape = 0; shape <= static_cast<int>(DamageShape::up_to_4); ++shape) {
    queries.push_back({static_cast<DamageShape>(shape), std::nullopt});
    for (int searched = 0; searched < shape; ++searched) {
      queries.push_back({static_cast<DamageShape>(shape), static_cast<DamageShape>(searched)});
    }
  }
  bool removed = false;
  for (const uint64_t order : {SweepKey::ALL_CANDIDATES, SweepKey::FIRST_REPAIR}) {
    for (const BurstQuery& query : queries) {
      const std::optional<OsString> path = user_state_path(sweep_key(input, {}, query, order));
      if (!path) continue;
      const std::string quoted = quote_path(*path);
      const auto gone = remove_sweep(*path);
      if (const OsError* error = std::get_if<OsError>(&gone)) {
        print(Stream::err, apply_cannot_write(quoted, os_error_text(*error)));
        // The first failure ends the work: states removed before it stay removed, and the queries
        // after it are not tried.
        return NOT_WRITTEN;
      }
      if (!std::get<bool>(gone)) continue;
      print(Stream::out, apply_forgotten(quoted));
      removed = true;
    }
  }
  if (!removed) print(Stream::out, APPLY_NOTHING_TO_FORGET);
  // Nothing to forget counts as success too, so the command can be repeated with the same status.
  return WRITTEN;
}

}  // namespace pairmend
