// Confirms CRC candidates by MD5: one forward pass hashes the file's prefix
// once and leaves a snapshot per candidate with its two corrected bytes
// appended; each snapshot is then finished over the rest of the file on the
// worker pool and compared with the target digest.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "md5/md5.h"
#include "platform/worker_pool.h"
#include "search/candidate.h"

namespace pairmend {

// A confirmed repair: the two bytes that belong at offset and offset + 1.
struct Match {
  uint64_t offset = 0;
  std::array<uint8_t, 2> corrected{};

  friend bool operator==(const Match&, const Match&) = default;
};

// One candidate between the two passes.
struct PendingCheck {
  uint64_t offset = 0;
  std::array<uint8_t, 2> corrected{};
  Md5Context snapshot;  // the corrected file up to offset + 2
};

// Finishes one snapshot over the rest of the file and compares. This is the
// whole of the completion's per-record work.
std::optional<Match> complete_check(PendingCheck& check, std::span<const uint8_t> infile,
                                    const Md5Digest& target);

// The candidates (ascending, taken over) whose corrected file has the
// target digest, in the same order.
std::vector<Match> confirm_candidates(std::span<const uint8_t> infile,
                                      std::vector<Candidate>&& candidate_err,
                                      const Md5Digest& target,
                                      WorkerPool& pool = default_worker_pool());

}  // namespace pairmend
