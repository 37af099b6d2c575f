#include "engine/saved_sweep.h"

#include <chrono>
#include <utility>

#include "platform/test_hold.h"

namespace pairmend {

SweepKey sweep_key(const RunInput& input, const PassLayout& layout, const BurstQuery& damage,
                   uint64_t order) {
  SweepKey key{input.infile.length, input.infile.facts.modified, input.infile.crc, input.target_crc,
               input.target_md5,    layout.chunk_bytes,          layout.spacing};
  key.shape = static_cast<uint32_t>(damage.shape);
  if (damage.searched) key.searched = static_cast<uint32_t>(*damage.searched);
  key.order = order;
  return key;
}

namespace {

OsString os_ascii(std::string_view ascii) { return OsString(ascii.begin(), ascii.end()); }

OsString lock_path(const OsString& path) { return path + os_ascii(".lock"); }

}  // namespace

SweepSaver::SweepSaver(OsString path, const SweepKey& key, SaveSchedule schedule,
                       std::function<void(const OsError&)> failed)
    : path_(std::move(path)), key_(key), failed_(std::move(failed)) {
  if (const std::optional<OsString> folder = path_folder(path_)) {
    if (std::optional<OsError> error = create_folders(*folder)) {
      standing_ = SaveStanding::cannot_write;
      error_ = std::move(error);
      return;
    }
  }
  auto locked = try_lock_file(lock_path(path_));
  if (auto* error = std::get_if<OsError>(&locked)) {
    standing_ = SaveStanding::cannot_write;
    error_ = std::move(*error);
    return;
  }
  lock_file_ = std::move(std::get<FileLock>(locked));
  if (!lock_file_.held()) {
    standing_ = SaveStanding::locked;
    return;
  }
  on_disk_ = load_sweep(path_, key_).has_value();
  thread_ = std::thread([this, schedule] { run(schedule); });
}

SweepSaver::~SweepSaver() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  // The state stays for the next run; its lock, empty, need not.
  lock_file_.remove();
}

void SweepSaver::keep(const SweepState& state) {
  if (standing_ != SaveStanding::saving) return;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    latest_ = state;
    written_ = false;
  }
  wake_.notify_all();
}

void SweepSaver::write_locked(std::unique_lock<std::mutex>& lock) {
  // One write at a time: the interrupt's and the schedule's.
  wake_.wait(lock, [&] { return !writing_; });
  if (written_ || !latest_ || stopping_) return;
  const std::vector<uint8_t> record = encode_sweep(key_, *latest_);
  written_ = true;
  writing_ = true;
  lock.unlock();
  const std::optional<OsError> error = replace_file(path_, record);
  lock.lock();
  writing_ = false;
  wake_.notify_all();
  if (!error) {
    on_disk_ = true;
    return;
  }
  // Said once; later writes may find room again.
  written_ = false;
  if (!said_ && failed_) {
    said_ = true;
    lock.unlock();
    failed_(*error);
    lock.lock();
  }
}

bool SweepSaver::save_now() {
  if (standing_ != SaveStanding::saving) return false;
  std::unique_lock lock(mutex_);
  write_locked(lock);
  return on_disk_;
}

void SweepSaver::stop() {
  {
    std::unique_lock lock(mutex_);
    wake_.wait(lock, [&] { return !writing_; });
    stopping_ = true;
  }
  wake_.notify_all();
  // Joined here rather than when the saver goes: an interrupt's last words
  // hold it for the rest of the process.
  if (thread_.joinable()) thread_.join();
}

void SweepSaver::finish(const SweepState& last) {
  if (standing_ != SaveStanding::saving) return;
  {
    std::unique_lock lock(mutex_);
    if (stopping_) return;
    latest_ = last;
    written_ = false;
    write_locked(lock);
  }
  stop();
}

void SweepSaver::forget() {
  stop();
  if (standing_ != SaveStanding::saving) return;
  {
    std::lock_guard lock(mutex_);
    on_disk_ = false;
  }
  (void)remove_file(path_);
  // The lock goes too: a run that opened it meanwhile tries again once it
  // takes it (try_lock_file), and saves beside none.
  lock_file_.remove();
}

void SweepSaver::run(SaveSchedule schedule) {
  using Clock = std::chrono::steady_clock;
  const auto seconds = [](double s) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
  };
  auto due = Clock::now() + seconds(schedule.first);
  uint64_t writes = 0;
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (wake_.wait_until(lock, due, [&] { return stopping_; })) break;
    // Due: the next state kept is written as it comes, where none is
    // waiting yet.
    wake_.wait(lock, [&] { return stopping_ || (!written_ && latest_); });
    if (stopping_) break;
    lock.unlock();
    hold_at(HoldPoint::save, ++writes);
    lock.lock();
    write_locked(lock);
    due = Clock::now() + seconds(schedule.every);
  }
}

std::optional<SweepState> load_sweep(const OsString& path, const SweepKey& key) {
  auto read = read_small_file(path, SWEEP_RECORD_MOST);
  const auto* record = std::get_if<std::vector<uint8_t>>(&read);
  if (!record) return std::nullopt;
  return decode_sweep(*record, key);
}

std::variant<bool, OsError> remove_sweep(const OsString& path) {
  bool removed = false;
  if (path_exists(path)) {
    if (std::optional<OsError> error = remove_file(path)) return std::move(*error);
    removed = true;
  }
  // A lock left without its state (a run killed before its first save)
  // goes too, where no run holds it.
  if (path_exists(lock_path(path))) {
    auto lock = try_lock_file(lock_path(path));
    if (FileLock* held = std::get_if<FileLock>(&lock)) held->remove();
  }
  return removed;
}

std::optional<OsString> user_state_path(const SweepKey& key) {
  const std::optional<OsString> folder = user_state_folder(STATE_FOLDER_NAME);
  if (!folder) return std::nullopt;
  return path_join(*folder, sweep_name(key) + ".sweep");
}

void remove_stale_states(const OsString& folder, int64_t now) {
  const auto ends_with = [](const OsString& name, std::string_view ascii) {
    const OsString tail = os_ascii(ascii);
    return name.size() >= tail.size() && name.compare(name.size() - tail.size(), tail.size(), tail) == 0;
  };
  for (const FolderFile& file : folder_files(folder)) {
    // A temporary file that old is the remains of a save that never
    // finished: a save takes milliseconds.
    const bool temporary = ends_with(file.name, ".tmp");
    if (now - file.modified <= (temporary ? TEMPORARY_KEEP_SECONDS : STATE_KEEP_SECONDS)) continue;
    const bool lock = ends_with(file.name, ".sweep.lock");
    if (!lock && !temporary && !ends_with(file.name, ".sweep")) continue;
    const OsString path = path_in_folder(folder, file.name, "");
    if (lock) {
      // A lock that a running job holds stays.
      auto taken = try_lock_file(path);
      if (FileLock* held = std::get_if<FileLock>(&taken)) held->remove();
      continue;
    }
    (void)remove_file(path);
  }
}

}  // namespace pairmend
