#include "platform/held_locks.h"

#include <map>
#include <mutex>
#include <utility>

namespace pairmend {

namespace {

struct HeldLocks {
  std::mutex mutex;
  std::map<intptr_t, OsString> paths;
};

// Never destroyed: a fatal stop may come while the process exits.
HeldLocks& held_locks() {
  static HeldLocks* const locks = new HeldLocks;
  return *locks;
}

}  // namespace

void note_held_lock(intptr_t handle, const OsString& path) {
  HeldLocks& locks = held_locks();
  std::lock_guard lock(locks.mutex);
  locks.paths[handle] = path;
}

std::optional<OsString> forget_held_lock(intptr_t handle) {
  HeldLocks& locks = held_locks();
  std::lock_guard lock(locks.mutex);
  const auto at = locks.paths.find(handle);
  if (at == locks.paths.end()) return std::nullopt;
  OsString path = std::move(at->second);
  locks.paths.erase(at);
  return path;
}

void remove_held_lock_files() {
  HeldLocks& locks = held_locks();
  std::lock_guard lock(locks.mutex);
  // The locks stay held until the process is gone: a run that opened a
  // file before its removal finds it removed once it takes the lock
  // (try_lock_file), and tries the path again.
  for (const auto& [handle, path] : locks.paths) (void)remove_file(path);
  locks.paths.clear();
}

}  // namespace pairmend
