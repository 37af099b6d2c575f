#include "check/slice_check.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "crc/crc32.h"
#include "platform/fatal.h"

namespace pairmend {

namespace {

// A run of slices: enough for every worker to hash a few at once, and
// 64 MiB or so, a few hundred times the cost of starting the workers.
constexpr uint64_t RUN_BYTES = uint64_t{64} << 20;

}  // namespace

SliceCheck::SliceCheck(const Par2File& file, uint64_t slice_size, bool whole_md5, WorkerPool& pool)
    : file_(file), slice_size_(slice_size), whole_md5_(whole_md5), pool_(pool) {
  const uint64_t slices =
      std::max<uint64_t>({1, RUN_BYTES / slice_size, uint64_t{2} * pool.thread_count()});
  run_bytes_ = static_cast<size_t>(std::min(slices * slice_size,
                                            std::max(slice_size, uint64_t{256} << 20) ));
  run_bytes_ -= run_bytes_ % static_cast<size_t>(slice_size);
  run_ = allocate_block(run_bytes_);
  if (!run_) abort_out_of_memory(run_bytes_);
}

void SliceCheck::consume(std::span<const uint8_t> piece) {
  while (!piece.empty()) {
    const size_t n = std::min(piece.size(), run_bytes_ - filled_);
    std::memcpy(run_.get() + filled_, piece.data(), n);
    filled_ += n;
    piece = piece.subspan(n);
    if (filled_ == run_bytes_) check_run(filled_, false);
  }
}

void SliceCheck::check_run(size_t bytes, bool last) {
  verdict_.length += bytes;
  const size_t slice = static_cast<size_t>(slice_size_);
  const size_t count = (bytes + slice - 1) / slice;
  // The last slice's zeros, appended in the run's own room: a run holds
  // whole slices.
  if (last && bytes % slice != 0) std::memset(run_.get() + bytes, 0, count * slice - bytes);
  std::mutex mutex;
  std::vector<std::pair<size_t, uint32_t>> damaged;
  const size_t units = count + (whole_md5_ ? 1 : 0);
  pool_.run(units, [&](size_t i) {
    if (i == count) {
      md5_.consume(std::span<const uint8_t>(run_.get(), bytes));
      return;
    }
    const size_t index = next_slice_ + i;
    const std::span<const uint8_t> bytes_of(run_.get() + i * slice, slice);
    const uint32_t crc = crc32_of(bytes_of);
    bool good = index < file_.slices.size() && crc == file_.slices[index].crc;
    if (good) {
      Md5Context md5;
      md5.consume(bytes_of);
      good = compute(md5) == file_.slices[index].md5;
    }
    if (!good) {
      std::lock_guard lock(mutex);
      damaged.emplace_back(index, crc);
    }
  });
  std::sort(damaged.begin(), damaged.end());
  for (const auto& [index, crc] : damaged) {
    verdict_.damaged.push_back(index);
    verdict_.crcs.push_back(crc);
  }
  next_slice_ += count;
  filled_ = 0;
}

SliceVerdict SliceCheck::finish() {
  if (filled_ > 0) check_run(filled_, true);
  // Slices of the set that the file does not reach.
  for (size_t index = next_slice_; index < file_.slices.size(); ++index) {
    verdict_.damaged.push_back(index);
    verdict_.crcs.push_back(0);
  }
  if (whole_md5_) verdict_.md5 = compute(md5_);
  return verdict_;
}

}  // namespace pairmend
