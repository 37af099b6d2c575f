// The sweep's batches as it runs them and the lanes they hash in, and the
// hashing of one batch over one chunk on the processor's lanes, or of a
// group of batches on a device: the work that runs without the sweep's
// lock, each batch writing only its own lanes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "arch/dispatch.h"
#include "confirm/file_pass.h"
#include "device/lane_device.h"
#include "parallel/work_counter.h"
#include "records/burst.h"
#include "records/match.h"

namespace pairmend {

// A batch as the sweep runs it.
struct SweepBatch {
  std::span<const Burst> candidates;
  size_t first = 0;  // its first candidate's index
  const Md5LanesKernelEntry* kernel = nullptr;
  // Where its lanes begin: the checkpoint before its first candidate, or
  // the point where a saved state left them.
  uint64_t start = 0;
  bool resumed = false;     // its lanes start from their saved words
  size_t words = 0;         // where its lanes' words sit in SweepLanes::words
  uint64_t next_chunk = 0;  // the next chunk it hashes
};

// The lanes of every batch, 4 words a lane in the layout the kernels write
// (word k of lane i at k * lanes + i), batch after batch; and the bytes of
// the file that each candidate's Match holds (match_width of them from its
// offset), each once the sweep is past it.
struct SweepLanes {
  std::vector<uint32_t> words;
  std::vector<std::array<uint8_t, 4>> found;
};

// Hashes one batch over the part of `chunk` that is its to hash, from the
// checkpoint where it begins or from its lanes' words; in the last chunk
// also the tail, and then returns the lanes that reach the target.
std::vector<Match> hash_chunk(const SweepBatch& batch, const PassChunk& chunk, const FilePass& pass,
                              const std::array<uint32_t, 4>& target, SweepLanes& state,
                              WorkCounter* progress);

// Hashes a group of batches over `chunk` on `device`, as hash_chunk does
// each on the processor; the matches per batch of the group. `same_chunk`
// says the device still holds the chunk's bytes from its last run;
// `resident` that the group's first so many batches were the first of its
// last run, in the same order, and that nothing has changed their lanes
// since. Nothing of the state changes where the device faults: then none.
std::optional<std::vector<std::vector<Match>>> hash_on_device(
    LaneDevice& device, std::span<SweepBatch* const> group, const PassChunk& chunk,
    bool same_chunk, size_t resident, const FilePass& pass, const std::array<uint32_t, 4>& target,
    SweepLanes& state, WorkCounter* progress);

}  // namespace pairmend
