// What the harnesses hold the library to: a bit-at-a-time CRC-32, a plain
// MD5 written straight from RFC 1321, and the stop for a disagreement.
// Nothing here comes from the library, so a fault shared by the library's
// own paths still shows.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

namespace fuzzref {

// The references carry no coverage feedback: their branches say nothing
// about the library, and their comparisons would only slow every run.
#define FUZZREF_PLAIN __attribute__((noinline, no_sanitize("coverage")))

// A disagreement is a crash to libFuzzer, which then saves the input.
[[noreturn]] inline void disagree(const char* what) {
  std::fprintf(stderr, "DISAGREEMENT: %s\n", what);
  std::fflush(stderr);
  std::abort();
}

inline void expect(bool ok, const char* what) {
  if (!ok) disagree(what);
}

// CRC-32 register step for one byte, one bit at a time (reflected
// polynomial 0xEDB88320), without the initial and final inversion.
inline uint32_t crc32_raw_byte(uint32_t reg, uint8_t byte) {
  reg ^= byte;
  for (int bit = 0; bit < 8; ++bit) reg = (reg & 1) ? (reg >> 1) ^ 0xEDB88320u : reg >> 1;
  return reg;
}

// Continues a finished CRC-32 (zip, gzip, PNG) over bytes.
FUZZREF_PLAIN inline uint32_t crc32_bitwise(uint32_t crc, std::span<const uint8_t> bytes) {
  uint32_t reg = ~crc;
  for (const uint8_t b : bytes) reg = crc32_raw_byte(reg, b);
  return ~reg;
}

// MD5 of a whole message, one block at a time, from the RFC's tables.
FUZZREF_PLAIN inline std::array<uint8_t, 16> md5(std::span<const uint8_t> message) {
  static constexpr uint32_t K[64] = {
      0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613,
      0xfd469501, 0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193,
      0xa679438e, 0x49b40821, 0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d,
      0x02441453, 0xd8a1e681, 0xe7d3fbc8, 0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed,
      0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a, 0xfffa3942, 0x8771f681, 0x6d9d6122,
      0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70, 0x289b7ec6, 0xeaa127fa,
      0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665, 0xf4292244,
      0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
      0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb,
      0xeb86d391};
  static constexpr int R[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

  std::vector<uint8_t> padded(message.begin(), message.end());
  padded.push_back(0x80);
  while (padded.size() % 64 != 56) padded.push_back(0);
  const uint64_t bits = uint64_t{message.size()} * 8;
  for (int i = 0; i < 8; ++i) padded.push_back(static_cast<uint8_t>(bits >> (8 * i)));

  uint32_t h[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
  for (size_t at = 0; at < padded.size(); at += 64) {
    uint32_t m[16];
    for (int i = 0; i < 16; ++i) {
      const uint8_t* p = &padded[at + 4 * static_cast<size_t>(i)];
      m[i] = uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
    }
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3];
    for (int i = 0; i < 64; ++i) {
      uint32_t f = 0;
      int g = 0;
      switch (i / 16) {
        case 0: f = (b & c) | (~b & d); g = i; break;
        case 1: f = (d & b) | (~d & c); g = (5 * i + 1) % 16; break;
        case 2: f = b ^ c ^ d; g = (3 * i + 5) % 16; break;
        default: f = c ^ (b | ~d); g = (7 * i) % 16; break;
      }
      const uint32_t sum = a + f + K[i] + m[g];
      const int r = R[i / 16][i % 4];
      a = d;
      d = c;
      c = b;
      b = b + ((sum << r) | (sum >> (32 - r)));
    }
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
  }
  std::array<uint8_t, 16> digest{};
  for (int i = 0; i < 16; ++i) digest[static_cast<size_t>(i)] = static_cast<uint8_t>(h[i / 4] >> (8 * (i % 4)));
  return digest;
}

#undef FUZZREF_PLAIN

}  // namespace fuzzref
