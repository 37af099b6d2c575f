/*
 * Times one lane kernel by having each pool task call it on the same read-only piece until a
 * common deadline, with its own batch, output and call count, then divides the lane-bytes hashed
 * by the time elapsed.
 */
#include "md5/lanes_rate.h"

#include <chrono>
#include <vector>

#include "arch/md5_constants.h"

namespace pairmend {

namespace {

// 256 KiB: in the caches, as a chunk the sweep hashes from is for most of
// its batches, and a few ms per call on one core.
constexpr uint64_t PIECE_BLOCKS = 4096;

}  // namespace

double measure_lanes_rate(const Md5LanesKernelEntry& kernel, WorkerPool& pool, double seconds) {
  using Clock = std::chrono::steady_clock;
  const std::vector<uint8_t> piece(PIECE_BLOCKS * 64, 0x5A);
  const unsigned workers = pool.thread_count();
  std::vector<uint64_t> calls(workers, 0);
  const Clock::time_point start = Clock::now();
  const auto until = start + std::chrono::duration_cast<Clock::duration>(
                                 std::chrono::duration<double>(seconds));
  pool.run(workers, [&](size_t w) {
    // The piece's blocks are numbered 0 to 4095, so no lane reaches its change block, and the zero
    // XOR would alter nothing anyway.
    const std::vector<uint64_t> change_block(kernel.lanes, UINT64_MAX);
    const std::vector<uint32_t> zeros(kernel.lanes, 0);
    std::vector<uint32_t> out(4 * size_t{kernel.lanes});
    Md5LaneBatch batch{};
    batch.body = piece.data();
    batch.body_blocks = PIECE_BLOCKS;
    std::copy(std::begin(MD5_INITIAL_STATE), std::end(MD5_INITIAL_STATE), batch.start);
    batch.change_block = change_block.data();
    batch.change_word = zeros.data();
    batch.change_xor = zeros.data();
    batch.out = out.data();
    // The clock is tested after the call, so even a `seconds` of 0 gives one call per task and not
    // a rate of 0.
    do {
      kernel.run(&batch);
      ++calls[w];
    } while (Clock::now() < until);
  });
  // Measured anew after the run, since the last calls end past the deadline.
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  uint64_t total = 0;
  for (const uint64_t c : calls) total += c;
  return double(total) * double(kernel.lanes) * double(PIECE_BLOCKS * 64) / elapsed;
}

}  // namespace pairmend
