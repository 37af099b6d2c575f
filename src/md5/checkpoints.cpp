/*
 * One pass hashes the unchanged file and stores the MD5 state at the start of each piece, while
 * other threads block until the part they need is there. The table gets its full size before its
 * first entry is published, so it does not move under a reader. Entries are written without the
 * lock and count as readable once `ready` has passed them under it.
 */
#include "md5/checkpoints.h"

#include <algorithm>

#include "platform/fatal.h"
#include "platform/texts.h"

namespace pairmend {

void md5_checkpoint_pass(std::span<const uint8_t> infile, Md5Checkpoints& into,
                         std::stop_token stop, WorkCounter* progress) {
  // Readers are woken every PUBLISH checkpoints (256 KiB at the usual
  // spacing), not at each one.
  constexpr size_t PUBLISH = 16;
  const uint64_t spacing = into.spacing;
  check(spacing > 0 && spacing % 64 == 0, CHECKPOINT_SPACING_MESSAGE);
  // The file's start is a checkpoint, and so is an end that falls on a multiple: at a spacing of
  // 16384, 32768 bytes give 3, the last with nothing left to hash.
  const size_t count = static_cast<size_t>(infile.size() / spacing + 1);
  {
    std::lock_guard lock(into.mutex);
    into.chaining.resize(count);
  }
  if (progress) progress->set_total(infile.size());
  uint64_t counted = 0;  // bytes hashed and counted for the progress line
  const auto publish = [&, progress](size_t ready) {
    {
      std::lock_guard lock(into.mutex);
      into.ready = ready;
    }
    into.advanced.notify_all();
    const uint64_t hashed = std::min<uint64_t>(infile.size(), ready * spacing);
    count_work(progress, hashed - counted);
    counted = hashed;
  };
  Md5Context running;
  for (size_t i = 0; i < count; ++i) {
    into.chaining[i] = running.state;  // the buffer is empty at a checkpoint
    const uint64_t at = i * spacing;
    running.consume(infile.subspan(static_cast<size_t>(at),
                                   static_cast<size_t>(std::min(spacing, infile.size() - at))));
    if ((i + 1) % PUBLISH == 0) {
      publish(i + 1);
      // Looked at only right after a publish; `done` then stays false and the digest unset.
      if (stop.stop_requested()) return;
    }
  }
  const Md5Digest digest = compute(running);
  count_work(progress, infile.size() - counted);
  {
    std::lock_guard lock(into.mutex);
    into.ready = count;
    into.digest = digest;
    into.done = true;
  }
  into.advanced.notify_all();
}

std::array<uint32_t, 4> wait_for_checkpoint(Md5Checkpoints& checkpoints, size_t index) {
  std::unique_lock lock(checkpoints.mutex);
  // `ready` is a count, so entry 15 needs it to reach 16.
  checkpoints.advanced.wait(lock, [&] { return checkpoints.ready > index; });
  return checkpoints.chaining[index];
}

Md5Digest wait_for_digest(Md5Checkpoints& checkpoints) {
  std::unique_lock lock(checkpoints.mutex);
  checkpoints.advanced.wait(lock, [&] { return checkpoints.done; });
  return checkpoints.digest;
}

}  // namespace pairmend
