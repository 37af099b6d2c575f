#include "confirm/file_pass.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "arch/dispatch.h"
#include "crc/crc32.h"
#include "platform/fatal.h"
#include "platform/texts.h"

namespace pairmend {

bool read_exactly(const ChunkSource& source, uint8_t* into, uint64_t size) {
  for (uint64_t got = 0; got < size;) {
    const uint64_t read = source.read(into + got, size - got);
    if (read == 0) return false;
    got += read;
  }
  return true;
}

bool ends_unchanged(const ChunkSource& source) {
  uint8_t probe[64];
  return source.read(probe, sizeof probe) == 0 && source.unchanged();
}

FilePass::FilePass(ChunkSource source, uint64_t length, uint32_t crc, const PassLayout& layout,
                   WorkCounter* progress, const std::optional<SweepPoint>& start,
                   KnownPoints known)
    : source_(std::move(source)),
      length_(length),
      crc_(crc),
      layout_(layout),
      progress_(progress),
      known_(std::move(known)),
      md5_{MD5_INITIAL_STATE[0], MD5_INITIAL_STATE[1], MD5_INITIAL_STATE[2],
           MD5_INITIAL_STATE[3]} {
  check(layout.spacing > 0 && layout.spacing % 64 == 0 && layout.chunk_bytes > 0 &&
            layout.chunk_bytes % layout.spacing == 0,
        CHECKPOINT_SPACING_MESSAGE);
  if (start) {
    check(start->position % layout.chunk_bytes == 0 && start->position < length,
          PASS_START_MESSAGE);
    start_ = start->position;
    md5_ = start->file_md5;
    running_crc_ = start->file_crc;
    passed_.push_back(*start);
  }
  if (progress_) {
    progress_->set_total(length);
    progress_->set_done(start_);
  }
  const uint64_t chunks = (length - start_ + layout.chunk_bytes - 1) / layout.chunk_bytes;
  slots_.resize(static_cast<size_t>(std::clamp<uint64_t>(layout.ring_chunks, 1, chunks)));
  for (Slot& slot : slots_) {
    slot.buffer = allocate_block(layout.chunk_bytes);
    if (!slot.buffer) abort_out_of_memory(static_cast<size_t>(layout.chunk_bytes));
    slot.chunk.bytes = slot.buffer.get();
  }
  thread_ = std::thread([this] { run(); });
}

FilePass::~FilePass() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  advanced_.notify_all();
  thread_.join();
}

void FilePass::run() {
  const uint64_t first = start_ / layout_.chunk_bytes;
  const uint64_t chunks = (length_ + layout_.chunk_bytes - 1) / layout_.chunk_bytes - first;
  for (uint64_t k = 0; k < chunks; ++k) {
    Slot& slot = slots_[static_cast<size_t>(k % slots_.size())];
    {
      std::unique_lock lock(mutex_);
      advanced_.wait(lock, [&] { return stopping_ || k - released_ < slots_.size(); });
      if (stopping_) return;
    }
    const bool good = fill(slot, (first + k) * layout_.chunk_bytes);
    {
      std::lock_guard lock(mutex_);
      if (good) {
        slot.ready = true;
        // A point at each boundary costs 28 bytes a chunk: 7 KB for a
        // 1 GB file.
        if (!slot.chunk.last) {
          passed_.push_back({slot.chunk.start + slot.chunk.size, slot.chunk.md5_after,
                             slot.chunk.crc_after});
        }
      } else {
        changed_ = true;
      }
      ended_ = !good || slot.chunk.last;
    }
    advanced_.notify_all();
    if (!good) return;
  }
}

bool FilePass::fill(Slot& slot, uint64_t start) {
  PassChunk& chunk = slot.chunk;
  chunk.start = start;
  chunk.size = std::min(layout_.chunk_bytes, length_ - start);
  chunk.last = start + chunk.size == length_;
  uint8_t* bytes = slot.buffer.get();
  const auto began = std::chrono::steady_clock::now();
  if (!read_exactly(source_, bytes, chunk.size)) return false;  // shorter than it was

  const KernelTable& k = kernels();
  running_crc_ = crc32_update(running_crc_, std::span(bytes, static_cast<size_t>(chunk.size)));
  read_seconds_ += std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  const uint64_t end = start + chunk.size;
  const uint64_t whole_end = std::min(end, length_ / 64 * 64);
  chunk.checkpoints.clear();
  // Past the last lane's start the file's MD5 is known at the chunk's
  // end: no checkpoint is wanted there.
  if (known_.points && start >= known_.hash_until && !chunk.last) {
    const auto& points = *known_.points;
    const auto at = std::lower_bound(
        points.begin(), points.end(), end,
        [](const SweepPoint& p, uint64_t wanted) { return p.position < wanted; });
    if (at != points.end() && at->position == end) {
      md5_ = at->file_md5;
      chunk.md5_after = md5_;
      chunk.crc_after = running_crc_;
      count_work(progress_, chunk.size);
      return source_.unchanged();
    }
  }
  for (uint64_t at = start; at < end && at <= whole_end; at += layout_.spacing) {
    chunk.checkpoints.push_back(md5_);
    const uint64_t stop = std::min(at + layout_.spacing, whole_end);
    k.md5_blocks.run(md5_.data(), bytes + (at - start), static_cast<size_t>((stop - at) / 64));
  }
  chunk.md5_after = md5_;
  chunk.crc_after = running_crc_;
  count_work(progress_, chunk.size);

  if (chunk.last) {
    // Nothing may follow the length the first read found.
    if (!ends_unchanged(source_) || running_crc_ != crc_) return false;
    tail_ = md5_tail(std::span(bytes + (whole_end - start), static_cast<size_t>(end - whole_end)),
                     length_ * 8);
    std::array<uint32_t, 4> state = md5_;
    k.md5_blocks.run(state.data(), tail_.bytes.data(), tail_.blocks);
    digest_ = digest_of_words(state);
    return true;
  }
  return source_.unchanged();
}

std::optional<SweepPoint> FilePass::point_at(uint64_t position) {
  std::lock_guard lock(mutex_);
  const auto at = std::lower_bound(
      passed_.begin(), passed_.end(), position,
      [](const SweepPoint& p, uint64_t wanted) { return p.position < wanted; });
  if (at == passed_.end() || at->position != position) return std::nullopt;
  return *at;
}

const PassChunk* FilePass::next() {
  std::unique_lock lock(mutex_);
  Slot& slot = slots_[static_cast<size_t>(taken_ % slots_.size())];
  advanced_.wait(lock, [&] { return slot.ready || ended_; });
  if (changed_ || !slot.ready) return nullptr;
  ++taken_;
  return &slot.chunk;
}

void FilePass::release(const PassChunk* chunk) {
  {
    std::lock_guard lock(mutex_);
    Slot& slot = slots_[static_cast<size_t>(released_ % slots_.size())];
    check(&slot.chunk == chunk, CHUNK_ORDER_MESSAGE);
    slot.ready = false;
    ++released_;
  }
  advanced_.notify_all();
}

bool FilePass::changed() {
  std::lock_guard lock(mutex_);
  return changed_;
}

std::vector<SweepPoint> FilePass::points() {
  std::unique_lock lock(mutex_);
  advanced_.wait(lock, [&] { return ended_; });
  return passed_;
}

double FilePass::read_seconds() {
  std::unique_lock lock(mutex_);
  advanced_.wait(lock, [&] { return ended_; });
  return read_seconds_;
}

Md5Digest FilePass::digest() {
  std::unique_lock lock(mutex_);
  advanced_.wait(lock, [&] { return ended_; });
  return digest_;
}

void drain(FilePass& pass) {
  while (const PassChunk* chunk = pass.next()) pass.release(chunk);
}

}  // namespace pairmend
