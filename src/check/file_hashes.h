// The hashes of a file that an entry gives (its CRC-32, MD5, SHA-1,
// SHA-256, and its length), taken in one read; and whether they are the
// entry's.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "md5/md5.h"
#include "parallel/worker_pool.h"
#include "sha/sha1.h"
#include "sha/sha256.h"
#include "sources/listed_file.h"

namespace pairmend {

// Hashes the pieces of a file fed in order: the CRC-32 and the length
// always, each other hash where the entry gives it, each on a worker of
// its own, so that a piece costs the slowest hash, not all of them.
class FileHashes {
 public:
  explicit FileHashes(const ListedFile& wanted, WorkerPool& pool = default_worker_pool());
  void consume(std::span<const uint8_t> piece);

  uint64_t length() const { return length_; }
  uint32_t crc() const { return crc_; }
  std::optional<Md5Digest> md5() const;
  // Whether every hash and the size that `wanted` gives are these.
  bool match(const ListedFile& wanted) const;

 private:
  WorkerPool& pool_;
  uint64_t length_ = 0;
  uint32_t crc_ = 0;
  bool md5_on_ = false;
  bool sha1_on_ = false;
  bool sha256_on_ = false;
  Md5Context md5_;
  Sha1 sha1_;
  Sha256 sha256_;
};

}  // namespace pairmend
