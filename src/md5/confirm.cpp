#include "md5/confirm.h"

#include <string>

#include "platform/fatal.h"

namespace pairmend {

namespace {

std::string index_message(uint64_t len, uint64_t index) {
  return "index out of bounds: the len is " + std::to_string(len) + " but the index is " +
         std::to_string(index);
}

// The prefix pass: one running context follows the unchanged file; each
// candidate gets a copy of it with its own two corrected bytes appended.
std::vector<PendingCheck> prefix_pass(std::span<const uint8_t> infile,
                                      std::vector<Candidate>&& candidate_err) {
  const std::vector<Candidate> candidates = std::move(candidate_err);
  const uint64_t len = infile.size();
  std::vector<PendingCheck> pending;
  pending.reserve(candidates.size());
  Md5Context running;
  uint64_t previous = 0;
  for (const Candidate& c : candidates) {
    const uint64_t o = c.offset;
    if (o >= len) fatal_stop(index_message(len, o));
    if (o + 1 >= len) fatal_stop(index_message(len, o + 1));
    if (previous > o) {
      fatal_stop("slice index starts at " + std::to_string(previous) + " but ends at " +
                 std::to_string(o));
    }
    const std::array<uint8_t, 2> corrected{static_cast<uint8_t>(infile[o] ^ (c.pattern & 0xFF)),
                                           static_cast<uint8_t>(infile[o + 1] ^ (c.pattern >> 8))};
    running.consume(infile.subspan(previous, o - previous));
    PendingCheck check{o, corrected, running};
    check.snapshot.consume(corrected);
    pending.push_back(check);
    previous = o;
  }
  return pending;  // the candidate list is released here, before the completion
}

}  // namespace

std::optional<Match> complete_check(PendingCheck& check, std::span<const uint8_t> infile,
                                    const Md5Digest& target) {
  const uint64_t len = infile.size();
  const uint64_t rest = check.offset + 2;
  if (rest > len) {
    fatal_stop("range start index " + std::to_string(rest) + " out of range for slice of length " +
               std::to_string(len));
  }
  check.snapshot.consume(infile.subspan(rest));
  if (compute(check.snapshot) != target) return std::nullopt;
  return Match{check.offset, check.corrected};
}

std::vector<Match> confirm_candidates(std::span<const uint8_t> infile,
                                      std::vector<Candidate>&& candidate_err,
                                      const Md5Digest& target, WorkerPool& pool) {
  std::vector<PendingCheck> pending = prefix_pass(infile, std::move(candidate_err));
  return ordered_parallel_filter<Match>(pool, std::move(pending), [&](PendingCheck& check) {
    return complete_check(check, infile, target);
  });
}

}  // namespace pairmend
