// Each slice of a PAR2 set's file checked against its own CRC-32 and MD5
// in one read: the file's pieces, fed in order, are gathered into runs of
// whole slices, whose slices are hashed side by side on the workers (one
// MD5 stream is about 0.7 GB/s; the slices of a run are independent).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "md5/md5.h"
#include "parallel/worker_pool.h"
#include "platform/platform.h"
#include "sources/par2_set.h"

namespace pairmend {

struct SliceVerdict {
  std::vector<size_t> damaged;    // the slices whose checksums differ, ascending
  std::vector<uint32_t> crcs;     // each damaged slice's CRC-32 as read (0 past the end)
  uint64_t length = 0;            // the bytes fed
  std::optional<Md5Digest> md5;   // the whole file's, where asked for
};

class SliceCheck {
 public:
  // `whole_md5` also takes the whole file's MD5, one stream beside the
  // slices': the check of a mended copy wants it, the search for damaged
  // slices does not (it would bound the read at that one stream's rate).
  SliceCheck(const Par2File& file, uint64_t slice_size, bool whole_md5,
             WorkerPool& pool = default_worker_pool());
  void consume(std::span<const uint8_t> piece);
  // The last slice, filled with zero bytes as the set checksummed it; a
  // file longer than the set's has its slices past the set's last damaged.
  SliceVerdict finish();

 private:
  void check_run(size_t bytes, bool last);

  const Par2File& file_;
  const uint64_t slice_size_;
  const bool whole_md5_;
  WorkerPool& pool_;
  MemoryBlock run_;
  size_t run_bytes_ = 0;  // its capacity: whole slices
  size_t filled_ = 0;
  size_t next_slice_ = 0;
  Md5Context md5_;
  SliceVerdict verdict_;
};

}  // namespace pairmend
