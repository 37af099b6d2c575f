/*
 * Works out expected checksums and matches with zlib and, chosen at compile time, CNG or OpenSSL.
 * The CRC functions take and return finished CRC-32 values, so a result of the forward step can be
 * handed to the backward one. The match search patches a copy of the file for each candidate,
 * digests the whole copy and records the bytes of those that hit the target. Nothing is kept
 * between calls, and a digest that fails is reported by an exception.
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
#include <string>

namespace pairmend::test {

// 0 is the CRC-32 of no bytes, so the update starts from there.
uint32_t zlib_crc32(std::span<const uint8_t> data) { return zlib_crc32_update(0, data); }

uint32_t zlib_crc32_update(uint32_t before, std::span<const uint8_t> data) {
  // zlib takes lengths as uInt, so long buffers go in pieces.
  uLong crc = before;
  // Empty data gives `before` back. Calling zlib here would not: for the null pointer an empty
  // span may hold, it returns 0.
  while (!data.empty()) {
    const size_t piece = std::min<size_t>(data.size(), 1u << 30);
    crc = crc32(crc, data.data(), static_cast<uInt>(piece));
    data = data.subspan(piece);
  }
  return static_cast<uint32_t>(crc);
}

std::span<const uint32_t, 256> zlib_crc32_table() {
  static_assert(sizeof(z_crc_t) == sizeof(uint32_t));
  return std::span<const uint32_t, 256>(reinterpret_cast<const uint32_t*>(get_crc_table()), 256);
}

uint32_t zlib_crc32_before(std::span<const uint8_t> data, uint32_t after) {
  const auto table = zlib_crc32_table();
  // The entry of each top byte: a byte step shifts the register right, so
  // the top byte after it is the entry's alone, which names the entry.
  std::array<int, 256> entry_of_top;
  // -1 marks a free slot. 256 entries without a repeat fill all 256 slots, so the lookups below
  // never meet a -1.
  entry_of_top.fill(-1);
  for (int i = 0; i < 256; ++i) {
    int& slot = entry_of_top[table[i] >> 24];
    if (slot >= 0) throw std::logic_error("zlib's CRC table repeats a top byte");
    slot = i;
  }
  // zlib's register is the CRC inverted; each step is
  // r' = table[(r ^ byte) & 0xFF] ^ (r >> 8).
  uint32_t r = ~after;
  for (size_t k = data.size(); k-- > 0;) {
    const auto i = static_cast<uint32_t>(entry_of_top[r >> 24]);
    // r >> 8 has a zero top byte, so r's top byte names entry i. XORing the entry out and shifting
    // left restores the upper 24 bits, and i ^ byte the lowest 8. For the single byte 00 with CRC
    // d202ef8d: r = 2dfd1072, i = ff, the entry is 2d02ef8d, r becomes ffffffff, and the result is
    // 0, the CRC of nothing.
    r = ((r ^ table[i]) << 8) | (i ^ data[k]);
  }
  return ~r;
}

#ifdef _WIN32
namespace {

// A digest by Windows' own CNG, of the algorithm named (BCRYPT_MD5_ALGORITHM, ...).
template <size_t Size>
std::array<uint8_t, Size> cng_digest(LPCWSTR name, std::span<const uint8_t> data, const char* what) {
  std::array<uint8_t, Size> digest{};
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  bool ok = BCryptOpenAlgorithmProvider(&algorithm, name, nullptr, 0) == 0 &&
            BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0) == 0;
  // BCryptHashData takes a ULONG length: long buffers go in pieces.
  while (ok && !data.empty()) {
    const size_t piece = std::min<size_t>(data.size(), 1u << 30);
    ok = BCryptHashData(hash, const_cast<PUCHAR>(data.data()), static_cast<ULONG>(piece), 0) == 0;
    data = data.subspan(piece);
  }
  ok = ok && BCryptFinishHash(hash, digest.data(), static_cast<ULONG>(digest.size()), 0) == 0;
  // Reached on failure too, so the handles are released before the throw; the hash goes before the
  // provider it came from.
  if (hash != nullptr) BCryptDestroyHash(hash);
  if (algorithm != nullptr) BCryptCloseAlgorithmProvider(algorithm, 0);
  if (!ok) throw std::runtime_error(std::string("CNG ") + what + " failed");
  return digest;
}

}  // namespace

std::array<uint8_t, 16> reference_md5(std::span<const uint8_t> data) {
  return cng_digest<16>(BCRYPT_MD5_ALGORITHM, data, "MD5");
}
std::array<uint8_t, 20> reference_sha1(std::span<const uint8_t> data) {
  return cng_digest<20>(BCRYPT_SHA1_ALGORITHM, data, "SHA-1");
}
std::array<uint8_t, 32> reference_sha256(std::span<const uint8_t> data) {
  return cng_digest<32>(BCRYPT_SHA256_ALGORITHM, data, "SHA-256");
}
#else
namespace {

// A digest by OpenSSL, of the algorithm given (EVP_md5(), ...).
template <size_t Size>
std::array<uint8_t, Size> evp_digest(const EVP_MD* type, std::span<const uint8_t> data,
                                     const char* what) {
  std::array<uint8_t, Size> digest{};
  unsigned int length = 0;
  // EVP_Digest is not told the buffer's size, so Size must be the digest length of `type`.
  if (EVP_Digest(data.data(), data.size(), digest.data(), &length, type, nullptr) != 1 ||
      length != digest.size()) {
    throw std::runtime_error(std::string("OpenSSL ") + what + " failed");
  }
  return digest;
}

}  // namespace

std::array<uint8_t, 16> reference_md5(std::span<const uint8_t> data) {
  return evp_digest<16>(EVP_md5(), data, "MD5");
}
std::array<uint8_t, 20> reference_sha1(std::span<const uint8_t> data) {
  return evp_digest<20>(EVP_sha1(), data, "SHA-1");
}
std::array<uint8_t, 32> reference_sha256(std::span<const uint8_t> data) {
  return evp_digest<32>(EVP_sha256(), data, "SHA-256");
}
#endif

std::vector<uint8_t> corrected(std::vector<uint8_t> data, const Burst& c) {
  for (size_t i = 0; i < 4; ++i) {
    const auto byte = static_cast<uint8_t>(c.error >> (8 * i));
    // Error bytes go lowest first: 0x0301 at offset 10 changes byte 10 by 01 and byte 11 by 03.
    // Zero bytes are skipped, so a burst may reach past the end with those; a nonzero one there
    // makes at() throw.
    if (byte != 0) data.at(static_cast<size_t>(c.offset + i)) ^= byte;
  }
  return data;
}

std::vector<Match> reference_matches(const std::vector<uint8_t>& data,
                                     std::span<const Burst> candidates,
                                     const std::array<uint8_t, 16>& target) {
  std::vector<Match> out;
  for (const Burst& c : candidates) {
    const std::vector<uint8_t> fixed = corrected(data, c);
    if (reference_md5(fixed) != target) continue;
    Match m{c.offset, {}, {}};
    for (size_t i = 0; i < match_width(c.error) && c.offset + i < data.size(); ++i) {
      m.corrected[i] = fixed[static_cast<size_t>(c.offset + i)];
      m.found[i] = data[static_cast<size_t>(c.offset + i)];
    }
    out.push_back(m);
  }
  return out;
}

std::vector<uint8_t> random_bytes(size_t size, uint64_t seed) {
  // The standard fixes this generator's sequence, and taking bytes by shifts keeps byte order out
  // of it.
  std::mt19937_64 gen(seed);
  std::vector<uint8_t> out(size);
  size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    const uint64_t word = gen();
    for (size_t k = 0; k < 8; ++k) out[i + k] = static_cast<uint8_t>(word >> (8 * k));
  }
  // For size 11, the loop fills bytes 0 to 7 and the low three bytes of one more word fill 8 to
  // 10.
  if (i < size) {
    const uint64_t word = gen();
    for (size_t k = 0; i < size; ++i, ++k) out[i] = static_cast<uint8_t>(word >> (8 * k));
  }
  return out;
}

}  // namespace pairmend::test
