// The unchanged file's MD5 state at fixed points, from one pass over it.
// Every candidate's corrected file equals the unchanged one up to its
// changed word, so its hash can start from the last checkpoint before it.
#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <stop_token>
#include <vector>

#include "md5/md5.h"
#include "parallel/work_counter.h"

namespace pairmend {

// Far enough apart to keep the table small (1/1024 of the file), near
// enough that a batch rarely hashes much before its first candidate.
inline constexpr uint64_t MD5_CHECKPOINT_BYTES = 16384;
static_assert(MD5_CHECKPOINT_BYTES % 64 == 0, "checkpoints fall on block boundaries");

// The unchanged file's MD5: the chaining words before every multiple of
// `spacing` up to its length, and its digest. One thread fills it while
// others wait for the parts they need, each part published once and never
// changed after.
struct Md5Checkpoints {
  // A multiple of 64, so that checkpoints fall on block boundaries. Tests
  // and fuzzing make it small, so that a file of a few hundred bytes has
  // many checkpoints.
  uint64_t spacing = MD5_CHECKPOINT_BYTES;
  std::vector<std::array<uint32_t, 4>> chaining;
  Md5Digest digest{};
  size_t ready = 0;   // chaining[0, ready) are final
  bool done = false;  // and the digest
  std::mutex mutex;
  std::condition_variable advanced;
};

// The pass over the file that fills `into`. It does not depend on the CRC,
// so it runs beside the CRC pass, the scan and the first batches. A stop
// request ends it early, for a run that turns out not to need the rest.
// `progress`, where given, counts the bytes hashed.
void md5_checkpoint_pass(std::span<const uint8_t> infile, Md5Checkpoints& into,
                         std::stop_token stop = {}, WorkCounter* progress = nullptr);

// Wait for a part of the pass.
std::array<uint32_t, 4> wait_for_checkpoint(Md5Checkpoints& checkpoints, size_t index);
Md5Digest wait_for_digest(Md5Checkpoints& checkpoints);

}  // namespace pairmend
