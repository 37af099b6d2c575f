// The files of the locks this process holds (platform.h: FileLock), kept
// by their handles, so that a fatal stop or an interrupt, which end the
// process from any thread and run no destructor, still removes them:
// only a list of the whole process reaches them there. The two systems'
// try_lock_file and FileLock note and forget their locks here.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/platform.h"

namespace pairmend {

// A lock just taken on the file `path`.
void note_held_lock(intptr_t handle, const OsString& path);

// The lock is let go: its file's path, where it is still one to remove
// (not where remove_held_lock_files removed it already), and the lock is
// no longer noted.
std::optional<OsString> forget_held_lock(intptr_t handle);

}  // namespace pairmend
