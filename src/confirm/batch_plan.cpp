#include "confirm/batch_plan.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>

#include "arch/md5_constants.h"
#include "parallel/share_by_cost.h"

namespace pairmend {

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
                                         unsigned narrow_lanes, unsigned workers,
                                         std::span<const uint64_t> resumed) {
  const auto saved_at = [&](size_t i) { return resumed.empty() ? 0 : resumed[i]; };
  const auto from = [&](size_t i) {
    return len - batch_start(spacing, candidates[i], saved_at(i));
  };
  // Whether candidate j can be hashed in a batch that starts with i.
  const auto joins = [&](size_t i, size_t j) {
    if (saved_at(j) != 0) return saved_at(j) == saved_at(i);
    return candidates[j].offset / spacing * spacing >= saved_at(i);
  };
  // The work left from each candidate on, were each hashed on its own.
  std::vector<uint64_t> left(candidates.size() + 1, 0);
  for (size_t i = candidates.size(); i-- > 0;) left[i] = left[i + 1] + from(i);
  std::vector<CandidateBatch> batches;
  for (size_t i = 0; i < candidates.size();) {
    const bool narrow = uint64_t{lanes} * from(i) * std::max(workers, 1u) > left[i];
    const size_t most = std::min<size_t>(narrow ? narrow_lanes : lanes, candidates.size() - i);
    size_t count = 1;
    while (count < most && joins(i, i + count)) ++count;
    batches.push_back({i, count, narrow});
    i += count;
  }
  return batches;
}

uint64_t batch_start(uint64_t spacing, const Candidate& first, uint64_t resumed_at) {
  return resumed_at != 0 ? resumed_at : first.offset / spacing * spacing;
}

uint64_t batch_cost(uint64_t len, uint64_t spacing, std::span<const Candidate> batch,
                    uint64_t resumed_at) {
  return (len - batch_start(spacing, batch.front(), resumed_at)) * batch.size();
}

std::vector<CandidateBatch> plan_share(uint64_t len, uint64_t spacing,
                                       std::span<const Candidate> candidates,
                                       const ConfirmShare& share, unsigned lanes,
                                       unsigned narrow_lanes, unsigned workers,
                                       std::span<const uint64_t> resumed) {
  std::vector<CandidateBatch> batches = plan_batches(
      len, spacing, candidates, share.lanes != 0 ? share.lanes : lanes,
      share.narrow_lanes != 0 ? share.narrow_lanes : narrow_lanes,
      share.workers != 0 ? share.workers : workers, resumed);
  if (share.parts <= 1) return batches;
  std::vector<uint64_t> costs;
  for (const CandidateBatch& b : batches) {
    costs.push_back(batch_cost(len, spacing, candidates.subspan(b.first, b.count),
                               resumed.empty() ? 0 : resumed[b.first]));
  }
  const std::vector<std::vector<size_t>> shares = share.weights.empty()
                                                     ? share_by_cost(costs, share.parts)
                                                     : share_by_cost(costs, share.weights);
  std::vector<CandidateBatch> mine;
  for (const size_t i : shares.at(share.part)) mine.push_back(batches[i]);
  return mine;
}

double lanes_rate(const Md5LanesKernelEntry& kernel, WorkerPool& pool, double seconds,
                  uint64_t most) {
  std::vector<uint8_t> piece(LANES_TIMING_PIECE);
  for (size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<uint8_t>(i * 167 + 13);
  const uint64_t blocks = piece.size() / 64;
  const uint64_t round = piece.size() * kernel.lanes;
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  const auto deadline = start + std::chrono::duration_cast<Clock::duration>(
                                    std::chrono::duration<double>(seconds));
  std::atomic<uint64_t> hashed{0};
  // When each worker's rounds ended, in seconds from the start.
  std::vector<std::vector<double>> ends(pool.thread_count());
  pool.run(ends.size(), [&](size_t unit) {
    // Every lane changed in a block of its own, as the sweep's lanes are,
    // so that the kernel does all its work.
    std::vector<uint64_t> change_block(kernel.lanes);
    std::vector<uint32_t> change_word(kernel.lanes);
    std::vector<uint32_t> change_xor(kernel.lanes);
    for (unsigned lane = 0; lane < kernel.lanes; ++lane) {
      change_block[lane] = lane % blocks;
      change_word[lane] = lane % 16;
      change_xor[lane] = 0x01010101u * (lane + 1);
    }
    std::vector<uint32_t> out(4 * size_t{kernel.lanes});
    Md5LaneBatch run{};
    run.body = piece.data();
    run.body_blocks = blocks;
    std::copy(std::begin(MD5_INITIAL_STATE), std::end(MD5_INITIAL_STATE), run.start);
    run.change_block = change_block.data();
    run.change_word = change_word.data();
    run.change_xor = change_xor.data();
    run.out = out.data();
    Clock::time_point now;
    do {
      kernel.run(&run);
      now = Clock::now();
      ends[unit].push_back(std::chrono::duration<double>(now - start).count());
    } while (hashed.fetch_add(round, std::memory_order_relaxed) + round < most && now < deadline);
  });
  const double elapsed =
      std::max(std::chrono::duration<double>(Clock::now() - start).count(), 1e-6);
  // The rounds ended in each slot of the timing; the median slot's rate.
  std::vector<uint64_t> slots(LANES_TIMING_SLOTS, 0);
  uint64_t rounds = 0;
  for (const std::vector<double>& worker : ends) {
    for (const double at : worker) {
      const auto slot = static_cast<size_t>(at / elapsed * LANES_TIMING_SLOTS);
      ++slots[std::min(slot, slots.size() - 1)];
      ++rounds;
    }
  }
  // A timing cut short by `most` has too few rounds to fill the slots.
  if (rounds < LANES_TIMING_SLOTS * LANES_TIMING_SLOTS) return double(rounds * round) / elapsed;
  std::nth_element(slots.begin(), slots.begin() + LANES_TIMING_SLOTS / 2, slots.end());
  // On cores shared with many busy threads the workers run in bursts of a
  // few milliseconds, and most slots can be empty (seen under
  // ThreadSanitizer with three busy loops a core: 29 timings of 1,200
  // had an empty median slot): then the whole timing's rate, which is
  // never 0, since every worker hashes a round.
  if (slots[LANES_TIMING_SLOTS / 2] == 0) return double(rounds * round) / elapsed;
  return double(slots[LANES_TIMING_SLOTS / 2] * round) * LANES_TIMING_SLOTS / elapsed;
}

std::vector<uint64_t> alike_rates(std::span<const uint64_t> rates) {
  std::vector<size_t> order(rates.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return rates[a] > rates[b]; });
  std::vector<uint64_t> alike(rates.begin(), rates.end());
  for (size_t first = 0; first < order.size();) {
    const uint64_t fastest = rates[order[first]];
    size_t end = first + 1;
    const uint64_t slowest_alike = fastest - fastest / RATES_ALIKE_WITHIN;
    while (end < order.size() && rates[order[end]] >= slowest_alike) ++end;
    const uint64_t median = rates[order[first + (end - first) / 2]];
    for (size_t k = first; k < end; ++k) alike[order[k]] = median;
    first = end;
  }
  return alike;
}

}  // namespace pairmend
