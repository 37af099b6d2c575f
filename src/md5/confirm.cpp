#include "md5/confirm.h"

#include <algorithm>
#include <functional>
#include <queue>
#include <string>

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

// Hashes one batch of consecutive candidates and keeps those that reach
// the target. A batch narrower than the kernel repeats its last candidate
// in the spare lanes, whose results are not read.
std::vector<Match> confirm_batch(std::span<const uint8_t> infile, std::span<const Candidate> batch,
                                 const Md5Tail& tail, Md5Checkpoints& checkpoints,
                                 const std::array<uint32_t, 4>& target,
                                 const Md5LanesKernelEntry& kernel, WorkCounter* progress) {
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

// A batch as wide as the run's kernel is the cheapest per candidate, but every lane
// hashes from the batch's first checkpoint to the end, so on a small file,
// with few candidates, the first batch alone can take longer than each
// worker's share of all the work (a 16 MiB file: about 125 candidates, so
// two batches of 64 on two workers, the first sweeping the whole file).
// Where a full batch would take more than a worker's share of what is
// left, the batch is as wide as the narrower kernel, whose lanes advance
// faster and which leaves more batches to share out.
std::vector<CandidateBatch> plan_batches(uint64_t len, uint64_t spacing,
                                         std::span<const Candidate> candidates, unsigned lanes,
                                         unsigned narrow_lanes, unsigned workers) {
  const auto from = [&](size_t i) { return len - candidates[i].offset / spacing * spacing; };
  // The work left from each candidate on, were each hashed on its own.
  std::vector<uint64_t> left(candidates.size() + 1, 0);
  for (size_t i = candidates.size(); i-- > 0;) left[i] = left[i + 1] + from(i);
  std::vector<CandidateBatch> batches;
  for (size_t i = 0; i < candidates.size();) {
    const bool narrow = uint64_t{lanes} * from(i) * std::max(workers, 1u) > left[i];
    const size_t count = std::min<size_t>(narrow ? narrow_lanes : lanes, candidates.size() - i);
    batches.push_back({i, count, narrow});
    i += count;
  }
  return batches;
}

void md5_checkpoint_pass(std::span<const uint8_t> infile, Md5Checkpoints& into,
                         std::stop_token stop, WorkCounter* progress) {
  // Readers are woken every PUBLISH checkpoints (256 KiB at the usual
  // spacing), not at each one.
  constexpr size_t PUBLISH = 16;
  const uint64_t spacing = into.spacing;
  check(spacing > 0 && spacing % 64 == 0, CHECKPOINT_SPACING_MESSAGE);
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
  checkpoints.advanced.wait(lock, [&] { return checkpoints.ready > index; });
  return checkpoints.chaining[index];
}

Md5Digest wait_for_digest(Md5Checkpoints& checkpoints) {
  std::unique_lock lock(checkpoints.mutex);
  checkpoints.advanced.wait(lock, [&] { return checkpoints.done; });
  return checkpoints.digest;
}

std::vector<Match> confirm_candidates(std::span<const uint8_t> infile,
                                      std::vector<Candidate>&& candidate_err,
                                      const Md5Digest& target, Md5Checkpoints& checkpoints,
                                      WorkerPool& pool, const Md5LanesKernelEntry& kernel,
                                      WorkCounter* progress, const ConfirmShare& share) {
  const std::vector<Candidate> candidates = std::move(candidate_err);
  check_candidates(infile.size(), candidates);
  if (candidates.empty()) return {};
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
    return confirm_batch(infile, batch_at(batches[i]), tail, checkpoints, target_words,
                         batches[i].narrow ? narrow_kernel : kernel, progress);
  });
}

uint64_t batch_cost(uint64_t len, uint64_t spacing, std::span<const Candidate> batch) {
  const uint64_t from = batch.front().offset / spacing * spacing;
  return (len - from) * batch.size();
}

std::vector<std::vector<size_t>> share_by_cost(std::span<const uint64_t> costs, unsigned parts) {
  std::vector<std::vector<size_t>> shares(std::max(parts, 1u));
  std::vector<size_t> order(costs.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return costs[a] > costs[b]; });
  // The share with the least so far on top; ties to the lowest share.
  using Load = std::pair<uint64_t, size_t>;
  std::priority_queue<Load, std::vector<Load>, std::greater<Load>> least;
  for (size_t s = 0; s < shares.size(); ++s) least.push({0, s});
  for (const size_t i : order) {
    auto [load, s] = least.top();
    least.pop();
    shares[s].push_back(i);
    least.push({load + costs[i], s});
  }
  for (auto& share : shares) std::sort(share.begin(), share.end());
  return shares;
}

}  // namespace pairmend
