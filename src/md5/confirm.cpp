#include "md5/confirm.h"

#include <algorithm>
#include <functional>
#include <mutex>
#include <string>

#include "parallel/share_by_cost.h"
#include "platform/fatal.h"
#include "platform/texts.h"

namespace pairmend {

namespace {

// The candidates' guards, in order, before any hashing: each offset and
// the byte after it lie in the file, and the offsets do not go back.
void check_candidates(uint64_t len, const std::vector<Candidate>& candidates) {
  uint64_t previous = 0;
  for (const Candidate& c : candidates) {
    const uint64_t o = c.offset;
    if (o >= len) fatal_stop(index_out_of_bounds_message(len, o));
    if (o + 1 >= len) fatal_stop(index_out_of_bounds_message(len, o + 1));
    if (previous > o) fatal_stop(slice_order_message(previous, o));
    previous = o;
  }
}

std::array<uint8_t, 2> corrected_bytes(std::span<const uint8_t> infile, const Candidate& c) {
  return {static_cast<uint8_t>(infile[c.offset] ^ (c.pattern & 0xFF)),
          static_cast<uint8_t>(infile[c.offset + 1] ^ (c.pattern >> 8))};
}

// A batch is hashed in runs of this much of the file, so that the
// progress line moves within a batch: on a 1 GiB file one batch is 64 GiB
// of hashing, seconds of work. A run of 4 MiB takes milliseconds, and
// carrying the lanes' state from one run to the next costs nothing next
// to it.
constexpr uint64_t RUN_BLOCKS = (uint64_t{4} << 20) / 64;

// Whether the pass has found that the unchanged file itself has the target
// digest. Then no candidate that changes a byte can reach it: two messages
// of one length that differ in a single 32-bit word would be an MD5
// collision, which nobody has found for so small a difference.
bool target_is_unchanged_files(Md5Checkpoints& checkpoints, const Md5Digest& target) {
  std::lock_guard lock(checkpoints.mutex);
  return checkpoints.done && checkpoints.digest == target;
}

// Hashes one batch of consecutive candidates and keeps those that reach
// the target; none, and no more hashing, once `hopeless` says that none
// can. A batch narrower than the kernel repeats its last candidate
// in the spare lanes, whose results are not read.
std::vector<Match> confirm_batch(std::span<const uint8_t> infile, std::span<const Candidate> batch,
                                 const Md5Tail& tail, Md5Checkpoints& checkpoints,
                                 const std::array<uint32_t, 4>& target,
                                 const Md5LanesKernelEntry& kernel, WorkCounter* progress,
                                 const std::function<bool()>& hopeless) {
  const uint64_t len = infile.size();
  for (const Candidate& c : batch) {
    const uint64_t rest = c.offset + 2;
    if (rest > len) fatal_stop(range_start_message(rest, len));
  }
  const uint64_t checkpoint = batch.front().offset / checkpoints.spacing;
  const uint64_t first_block = checkpoint * (checkpoints.spacing / 64);
  const unsigned lanes = kernel.lanes;
  std::vector<uint64_t> change_block(lanes);
  std::vector<uint32_t> change_word(lanes);
  std::vector<uint32_t> change_xor(lanes);
  std::vector<uint32_t> out(4 * size_t{lanes});
  for (unsigned lane = 0; lane < lanes; ++lane) {
    const Candidate& c = batch[std::min<size_t>(lane, batch.size() - 1)];
    change_block[lane] = c.offset / 64 - first_block;
    change_word[lane] = static_cast<uint32_t>(c.offset % 64 / 4);
    change_xor[lane] = uint32_t{c.pattern} << (8 * (c.offset % 4));
  }
  const uint64_t body_blocks = len / 64 - first_block;
  const std::array<uint32_t, 4> start = wait_for_checkpoint(checkpoints, checkpoint);

  // The first run goes past the last lane's changed block; the runs after
  // it change nothing and start from the lanes' own states. A changed
  // block in the tail makes the first run the whole batch.
  const uint64_t past_changes = change_block[lanes - 1] + 1;
  const std::vector<uint64_t> no_change(lanes, UINT64_MAX);
  const uint64_t work = batch_cost(len, checkpoints.spacing, batch);
  uint64_t counted = 0;
  uint64_t done = 0;
  while (true) {
    const uint64_t end =
        done == 0 ? std::max(past_changes, std::min(RUN_BLOCKS, body_blocks)) : done + RUN_BLOCKS;
    const bool last = end >= body_blocks;
    Md5LaneBatch job{};
    job.body = infile.data() + (first_block + done) * 64;
    job.body_blocks = std::min(end, body_blocks) - done;
    job.tail = tail.bytes.data();
    job.tail_blocks = last ? tail.blocks : 0;
    std::copy(start.begin(), start.end(), job.start);
    job.start_lanes = done == 0 ? nullptr : out.data();
    job.change_block = done == 0 ? change_block.data() : no_change.data();
    job.change_word = change_word.data();
    job.change_xor = change_xor.data();
    job.out = out.data();
    kernel.run(&job);
    const uint64_t now_counted = last ? work : job.body_blocks * 64 * batch.size() + counted;
    count_work(progress, now_counted - counted);
    counted = now_counted;
    if (last) break;
    if (hopeless()) return {};
    done += job.body_blocks;
  }

  std::vector<Match> matches;
  for (size_t lane = 0; lane < batch.size(); ++lane) {
    bool same = true;
    for (size_t k = 0; k < 4; ++k) same &= out[k * lanes + lane] == target[k];
    if (same) matches.push_back({batch[lane].offset, corrected_bytes(infile, batch[lane])});
  }
  return matches;
}

}  // namespace

std::vector<Match> confirm_candidates(std::span<const uint8_t> infile,
                                      std::vector<Candidate>&& candidate_err,
                                      const Md5Digest& target, Md5Checkpoints& checkpoints,
                                      WorkerPool& pool, const Md5LanesKernelEntry& kernel,
                                      WorkCounter* progress, const ConfirmShare& share) {
  const std::vector<Candidate> candidates = std::move(candidate_err);
  check_candidates(infile.size(), candidates);
  if (candidates.empty()) return {};
  // A target that is the unchanged file's own digest (a user who gave the
  // damaged file's MD5) ends the confirmation as soon as the pass tells,
  // seconds into a run that could take hours: every candidate changes the
  // file, unless one has the zero pattern.
  const bool all_change_the_file = std::none_of(
      candidates.begin(), candidates.end(), [](const Candidate& c) { return c.pattern == 0; });
  const std::function<bool()> hopeless = [&] {
    return all_change_the_file && target_is_unchanged_files(checkpoints, target);
  };
  // Every corrected file has the file's length, so the same tail, which
  // holds the candidates' words where they fall in it.
  const uint64_t len = infile.size();
  const Md5Tail tail = md5_tail(infile.last(static_cast<size_t>(len % 64)), len * 8);
  const std::array<uint32_t, 4> target_words = digest_words(target);
  const Md5LanesKernelEntry& narrow_kernel = narrower_lanes_kernel(kernel);
  std::vector<CandidateBatch> batches = plan_batches(
      len, checkpoints.spacing, candidates, share.lanes != 0 ? share.lanes : kernel.lanes,
      share.narrow_lanes != 0 ? share.narrow_lanes : narrow_kernel.lanes,
      share.workers != 0 ? share.workers : pool.thread_count());
  const auto batch_at = [&](const CandidateBatch& b) {
    return std::span(candidates).subspan(b.first, b.count);
  };
  if (share.parts > 1) {
    std::vector<uint64_t> costs;
    for (const CandidateBatch& b : batches)
      costs.push_back(batch_cost(len, checkpoints.spacing, batch_at(b)));
    std::vector<CandidateBatch> mine;
    const auto shares = share_by_cost(costs, share.parts);
    for (const size_t i : shares.at(share.part)) mine.push_back(batches[i]);
    batches = std::move(mine);
  }
  if (progress) {
    uint64_t total = 0;
    for (const CandidateBatch& b : batches)
      total += batch_cost(len, checkpoints.spacing, batch_at(b));
    progress->set_total(total);
  }
  return ordered_parallel_loop<Match>(pool, batches.size(), [&](size_t i) {
    if (hopeless()) return std::vector<Match>{};
    return confirm_batch(infile, batch_at(batches[i]), tail, checkpoints, target_words,
                         batches[i].narrow ? narrow_kernel : kernel, progress, hopeless);
  });
}

}  // namespace pairmend
