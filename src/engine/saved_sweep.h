// The saving of a long sweep by pairmend-apply and pairmend-mpi, so that a
// run that is interrupted (Ctrl-C, a closed session, a job's time running
// out) can be continued by the same command. pairmend itself never saves:
// it writes no file.
//
// The sweep hands over its state at each chunk boundary (keep); a thread
// of the saver's writes the latest one when it is due, and an interrupt
// writes it at once (save_now), so no save waits for the next boundary.
// A search that is over writes its complete state at once (finish), which
// stays until the run has used its result (forget). Each write replaces
// the file whole (platform.h: replace_file), so a crash during a save
// leaves the previous one.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "confirm/sweep_record.h"
#include "confirm/file_pass.h"
#include "confirm/sweep_state.h"
#include "engine/run_input.h"
#include "platform/platform.h"
#include "search/burst_scan.h"

namespace pairmend {

// The key of the saved search of `input` for `damage`, swept in chunks of
// `layout`, in the order `order` (SweepKey::ALL_CANDIDATES or
// FIRST_REPAIR).
SweepKey sweep_key(const RunInput& input, const PassLayout& layout = {},
                   const BurstQuery& damage = {}, uint64_t order = SweepKey::ALL_CANDIDATES);

#ifndef PAIRMEND_SAVE_SECONDS
#define PAIRMEND_SAVE_SECONDS 30
#endif
// How often a running sweep is saved, the first time once it has run as
// long: a save of a 25 GB image's state (about 6 MB) takes milliseconds.
// Test builds make it 0, a save at every chunk boundary, so that the
// programs' own tests see saves without waiting on the clock.
inline constexpr double SAVE_SECONDS = PAIRMEND_SAVE_SECONDS;

// States not written for this long belong to jobs never run again, and
// temporary files this old to saves that a crash or a kill cut short.
inline constexpr int64_t STATE_KEEP_SECONDS = int64_t{30} * 24 * 3600;
inline constexpr int64_t TEMPORARY_KEEP_SECONDS = 3600;

// Where pairmend-apply keeps states: the user's state folder.
inline constexpr std::string_view STATE_FOLDER_NAME = "pairmend";

// When the saver writes: the first state kept once `first` seconds have
// passed since it started, then the first kept once `every` seconds have
// passed since the last write; with 0, each state as it is kept (a write
// under way lets the states kept meanwhile go but for the latest).
struct SaveSchedule {
  double first = SAVE_SECONDS;
  double every = SAVE_SECONDS;
};

// Why a saver does not save, for a line on a terminal.
enum class SaveStanding { saving, locked, cannot_write };

class SweepSaver {
 public:
  // Saves the states of the job `key` to `path`, while it holds the lock
  // of `path` + ".lock", whose file goes with the saver (or with the
  // process, however it ends but killed); a run of the same job that holds
  // it already leaves this one not saving, as does a folder that cannot be
  // made or written. `failed` is told of the first write that fails, on the
  // saver's thread or the caller's.
  SweepSaver(OsString path, const SweepKey& key, SaveSchedule schedule = {},
             std::function<void(const OsError&)> failed = {});
  ~SweepSaver();
  SweepSaver(const SweepSaver&) = delete;
  SweepSaver& operator=(const SweepSaver&) = delete;

  SaveStanding standing() const { return standing_; }
  // The error behind cannot_write.
  const std::optional<OsError>& error() const { return error_; }

  // The sweep's latest state, kept in memory until a save writes it.
  void keep(const SweepState& state);
  // Writes the latest state kept now, where it has not been written yet:
  // an interrupt's last words. Whether a whole state of the job is on the
  // disk after it: this one, one written before, or one a run before left.
  bool save_now();
  // The search is over: `last` (a complete state) is written at once, and
  // nothing after it. It stays until forget(), so that a run that ends
  // before it uses the result (a copy that fails, an interrupt) leaves the
  // result to the next run of the command.
  void finish(const SweepState& last);
  // The run has its result: no more saves, and the state is removed.
  void forget();

 private:
  void run(SaveSchedule schedule);
  // No more writes: the one under way ends, and the thread with it.
  void stop();
  void write_locked(std::unique_lock<std::mutex>& lock);

  const OsString path_;
  const SweepKey key_;
  std::function<void(const OsError&)> failed_;
  FileLock lock_file_;
  SaveStanding standing_ = SaveStanding::saving;
  std::optional<OsError> error_;

  std::mutex mutex_;
  std::condition_variable wake_;
  std::optional<SweepState> latest_;
  bool written_ = true;   // the latest state is on the disk
  bool on_disk_ = false;  // a whole state of the job is
  bool writing_ = false;  // a write is under way, outside the lock
  bool said_ = false;     // a failed write was told
  bool stopping_ = false;
  std::thread thread_;
};

// The state saved at `path` for `key`, where there is a whole one; read
// by any run, saving or not (a run that may not save can still go on
// from a state).
std::optional<SweepState> load_sweep(const OsString& path, const SweepKey& key);

// Removes the state at `path`, where there is one, and its lock where no
// run holds it: a search given up. Whether a state was removed, or the
// error that kept it.
std::variant<bool, OsError> remove_sweep(const OsString& path);

// The path of the state of `key` in the user's state folder, or nothing
// where the system names no such folder.
std::optional<OsString> user_state_path(const SweepKey& key);

// Removes the states and locks in `folder` last written more than
// STATE_KEEP_SECONDS before `now` (seconds since 1970), but for locks that
// a running job holds, and temporary files older than
// TEMPORARY_KEEP_SECONDS. Other files stay.
void remove_stale_states(const OsString& folder, int64_t now);

}  // namespace pairmend
