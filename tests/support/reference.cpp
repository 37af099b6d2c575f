/*
 * Gets CRC-32 and MD5 values from libraries and fills buffers from a seeded generator. Nothing is
 * kept between calls: a CRC is continued by passing the earlier result back in, while an MD5 takes
 * its whole input in one call. The build picks one of two MD5 bodies, and both throw when a
 * library call fails rather than return a partial digest.
 */
#include "support/reference.h"

#include <zlib.h>

#ifdef _WIN32
#include <windows.h>
#include <bcrypt.h>
#else
#include <openssl/evp.h>
#endif

#include <algorithm>
#include <random>
#include <stdexcept>

namespace pairmend::test {

// Zero is the CRC-32 of no bytes, so empty data gives 0.
uint32_t zlib_crc32(std::span<const uint8_t> data) { return zlib_crc32_update(0, data); }

uint32_t zlib_crc32_update(uint32_t before, std::span<const uint8_t> data) {
  // zlib takes lengths as uInt, so long buffers go in pieces.
  uLong crc = before;
  while (!data.empty()) {
    const size_t piece = std::min<size_t>(data.size(), 1u << 30);
    crc = crc32(crc, data.data(), static_cast<uInt>(piece));
    data = data.subspan(piece);
  }
  return static_cast<uint32_t>(crc);
}

#ifdef _WIN32
// Windows' own MD5, from CNG.
std::array<uint8_t, 16> reference_md5(std::span<const uint8_t> data) {
  std::array<uint8_t, 16> digest{};
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  bool ok = BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_MD5_ALGORITHM, nullptr, 0) == 0 &&
            BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0) == 0;
  // BCryptHashData takes a ULONG length: long buffers go in pieces.
  while (ok && !data.empty()) {
    const size_t piece = std::min<size_t>(data.size(), 1u << 30);
    ok = BCryptHashData(hash, const_cast<PUCHAR>(data.data()), static_cast<ULONG>(piece), 0) == 0;
    data = data.subspan(piece);
  }
  ok = ok && BCryptFinishHash(hash, digest.data(), static_cast<ULONG>(digest.size()), 0) == 0;
  // Both handles are released before the throw below, the hash ahead of its provider; either is
  // still null if its opening failed.
  if (hash != nullptr) BCryptDestroyHash(hash);
  if (algorithm != nullptr) BCryptCloseAlgorithmProvider(algorithm, 0);
  if (!ok) throw std::runtime_error("CNG MD5 failed");
  return digest;
}
#else
std::array<uint8_t, 16> reference_md5(std::span<const uint8_t> data) {
  std::array<uint8_t, 16> digest{};
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_md5(), nullptr) != 1 ||
      length != digest.size()) {
    throw std::runtime_error("OpenSSL MD5 failed");
  }
  return digest;
}
#endif

std::vector<uint8_t> random_bytes(size_t size, uint64_t seed) {
  std::mt19937_64 gen(seed);
  std::vector<uint8_t> out(size);
  size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    const uint64_t word = gen();
    // Shifting puts the low byte first whatever the machine's byte order.
    for (size_t k = 0; k < 8; ++k) out[i + k] = static_cast<uint8_t>(word >> (8 * k));
  }
  // For size 11 the loop above stops at i = 8, and the last three bytes are the low ones of a
  // second word.
  if (i < size) {
    const uint64_t word = gen();
    for (size_t k = 0; i < size; ++i, ++k) out[i] = static_cast<uint8_t>(word >> (8 * k));
  }
  return out;
}

}  // namespace pairmend::test
