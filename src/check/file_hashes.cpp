/*
 * Runs the CRC-32 and whichever of MD5, SHA-1 and SHA-256 the entry gives over each piece of a
 * file, side by side on a pool, then compares the results with an entry.
 */
#include "check/file_hashes.h"

#include <functional>
#include <vector>

#include "crc/crc32.h"

namespace pairmend {

FileHashes::FileHashes(const ListedFile& wanted, WorkerPool& pool)
    : pool_(pool),
      md5_on_(wanted.md5.has_value()),
      sha1_on_(wanted.sha1.has_value()),
      sha256_on_(wanted.sha256.has_value()) {}

void FileHashes::consume(std::span<const uint8_t> piece) {
  length_ += piece.size();
  std::vector<std::function<void()>> hashes;
  // Each task changes only its own hash, so they need no lock. They hold `piece` by reference and
  // must finish before consume returns.
  hashes.emplace_back([&] { crc_ = crc32_update(crc_, piece); });
  if (md5_on_) hashes.emplace_back([&] { md5_.consume(piece); });
  if (sha1_on_) hashes.emplace_back([&] { sha1_.consume(piece); });
  if (sha256_on_) hashes.emplace_back([&] { sha256_.consume(piece); });
  if (hashes.size() == 1) {
    hashes[0]();
    return;
  }
  pool_.run(hashes.size(), [&](size_t i) { hashes[i](); });
}

std::optional<Md5Digest> FileHashes::md5() const {
  if (!md5_on_) return std::nullopt;
  return compute(md5_);
}

// `wanted` must give no hash that the constructor's entry lacked: that one was never fed.
bool FileHashes::match(const ListedFile& wanted) const {
  return (!wanted.size || *wanted.size == length_) && (!wanted.crc || *wanted.crc == crc_) &&
         (!wanted.md5 || *wanted.md5 == compute(md5_)) &&
         (!wanted.sha1 || *wanted.sha1 == sha1_.digest()) &&
         (!wanted.sha256 || *wanted.sha256 == sha256_.digest());
}

}  // namespace pairmend
