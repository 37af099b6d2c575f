#include "confirm/lanes_rate.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <vector>

#include "arch/md5_constants.h"

namespace pairmend {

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

}  // namespace pairmend
