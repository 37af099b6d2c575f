// The body of every CRC-32 folding kernel: Intel's folding method for
// reflected CRCs (Gopal et al., "Fast CRC Computation for Generic
// Polynomials Using PCLMULQDQ Instruction", 2009).
//
// The data is treated as one long polynomial. Multiplying a 128-bit block
// by x^k mod P moves it k bits further along without changing the
// remainder, so running blocks absorb the data with two multiplications
// each per step, and the remainder is only taken once at the end. Wider
// kernels fold several 128-bit blocks per register the same way, then
// hand four running blocks to fold_finish below.
//
// Included only by the folding kernels, each built with its own flags.
// Everything here is in an unnamed namespace, so each kernel gets its own
// copy, built for its own instruction set; none is shared between them.
// The constants are worked out by the compiler.
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

namespace pairmend {
namespace {

constexpr uint32_t POLY_REFLECTED = 0xEDB88320u;

// v * x mod P in 32-bit reflected form (bit 31 - i holds x^i).
consteval uint32_t mul_x(uint32_t v) { return (v >> 1) ^ ((v & 1) ? POLY_REFLECTED : 0u); }

// Polynomials of degree up to 32 are held in 33-bit reflected form: bit
// 32 - i holds the coefficient of x^i. For a remainder (degree < 32) that
// is its 32-bit reflected form shifted left one bit, which is what makes
// the carry-less products of reflected data line up.

// x^n mod P, by multiplying 1 by x n times in 32-bit reflected form.
consteval uint64_t x_pow_mod_p(int n) {
  uint32_t r = 0x80000000u;  // 1
  for (int i = 0; i < n; ++i) r = mul_x(r);
  return uint64_t{r} << 1;
}

// P itself: the 32 low coefficients shifted up one bit, with x^32 in bit 0.
consteval uint64_t poly_p() { return (uint64_t{POLY_REFLECTED} << 1) | 1u; }

// floor(x^64 / P) by long division, worked in normal (unreflected) bit
// order and reflected at the end.
consteval uint64_t barrett_mu() {
  uint64_t p_normal = 0;
  for (int i = 0; i <= 32; ++i) {
    if (((poly_p() >> (32 - i)) & 1u) != 0) p_normal |= uint64_t{1} << i;
  }
  uint64_t rem = 0;
  uint64_t quot = 0;
  for (int i = 64; i >= 0; --i) {
    rem = (rem << 1) | (i == 64 ? 1u : 0u);  // bit i of x^64
    if (((rem >> 32) & 1u) != 0) {
      rem ^= p_normal;
      quot |= uint64_t{1} << i;  // rem reaches degree 32 only once i <= 32
    }
  }
  uint64_t reflected = 0;
  for (int i = 0; i <= 32; ++i) {
    if (((quot >> i) & 1u) != 0) reflected |= uint64_t{1} << (32 - i);
  }
  return reflected;
}

// Folding across 64 bytes. Each half of a block has its own constant
// because the low half (earlier data, in reflected order) lies 64 bits
// further from where it is folded to than the high half.
constexpr uint64_t FOLD_K1 = x_pow_mod_p(544);
constexpr uint64_t FOLD_K2 = x_pow_mod_p(480);
// Folding across 16 bytes.
constexpr uint64_t FOLD_K3 = x_pow_mod_p(160);
constexpr uint64_t FOLD_K4 = x_pow_mod_p(96);
// Reducing 96 bits to 64.
constexpr uint64_t FOLD_K5 = x_pow_mod_p(64);
constexpr uint64_t BARRETT_P = poly_p();
constexpr uint64_t BARRETT_MU = barrett_mu();

static_assert(FOLD_K1 == 0x154442BD4u);
static_assert(FOLD_K2 == 0x1C6E41596u);
static_assert(FOLD_K3 == 0x1751997D0u);
static_assert(FOLD_K4 == 0x0CCAA009Eu);
static_assert(FOLD_K5 == 0x163CD6124u);
static_assert(BARRETT_P == 0x1DB710641u);
static_assert(BARRETT_MU == 0x1F7011641u);

// Two 64-bit constants in one register: lo in bits 0-63, hi in 64-127.
inline __m128i pair(uint64_t lo, uint64_t hi) {
  return _mm_set_epi64x(static_cast<long long>(hi), static_cast<long long>(lo));
}

// clmul(x.lo, k.lo) ^ clmul(x.hi, k.hi)
inline __m128i fold(__m128i x, __m128i k) {
  return _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11));
}

inline __m128i load(const uint8_t* p) {
  // loadu needs no alignment but takes an __m128i pointer; casting through
  // void* keeps -Wcast-align from objecting to a cast the load never relies on.
  return _mm_loadu_si128(static_cast<const __m128i*>(static_cast<const void*>(p)));
}

// An address 1 KiB further on, for the prefetch hint: the hardware
// prefetcher alone leaves the loop waiting on memory once the buffer is
// larger than the caches (256 MiB: 5.8 GB/s without the hint, 8.8 with it).
// Formed as an integer, since it may lie past the end of the data; a
// prefetch never faults.
inline const char* ahead(const uint8_t* p) {
  return reinterpret_cast<const char*>(reinterpret_cast<uintptr_t>(p) + 1024);
}

// How many bytes lie before the next multiple of `alignment` from data. A
// wide load that straddles two cache lines costs two loads, so the wide
// kernel gives these bytes to the tables and folds from the boundary on.
inline size_t bytes_to_boundary(const uint8_t* data, size_t alignment) {
  return (alignment - reinterpret_cast<uintptr_t>(data) % alignment) % alignment;
}

// The constants that move a 128-bit block `bytes` further along: the low
// half (earlier data, in reflected order) 64 bits further than the high.
consteval uint64_t fold_low(int bytes) { return x_pow_mod_p(8 * bytes + 32); }
consteval uint64_t fold_high(int bytes) { return x_pow_mod_p(8 * bytes - 32); }
static_assert(fold_low(64) == FOLD_K1 && fold_high(64) == FOLD_K2);
static_assert(fold_low(16) == FOLD_K3 && fold_high(16) == FOLD_K4);

// The end of every folding kernel: four running blocks a0..a3 hold the
// data before p folded in; n more bytes (a multiple of 16) follow at p.
// Folds 64 bytes at a time while it can, then the four into one, then 16
// bytes at a time, and reduces to the finished CRC-32.
inline uint32_t fold_finish(__m128i a0, __m128i a1, __m128i a2, __m128i a3, const uint8_t* p,
                            size_t n) {
  const __m128i k1k2 = pair(FOLD_K1, FOLD_K2);
  while (n >= 64) {
    _mm_prefetch(ahead(p), _MM_HINT_T0);
    a0 = _mm_xor_si128(fold(a0, k1k2), load(p));
    a1 = _mm_xor_si128(fold(a1, k1k2), load(p + 16));
    a2 = _mm_xor_si128(fold(a2, k1k2), load(p + 32));
    a3 = _mm_xor_si128(fold(a3, k1k2), load(p + 48));
    p += 64;
    n -= 64;
  }

  const __m128i k3k4 = pair(FOLD_K3, FOLD_K4);
  __m128i x = _mm_xor_si128(fold(a0, k3k4), a1);
  x = _mm_xor_si128(fold(x, k3k4), a2);
  x = _mm_xor_si128(fold(x, k3k4), a3);
  while (n >= 16) {
    x = _mm_xor_si128(fold(x, k3k4), load(p));
    p += 16;
    n -= 16;
  }

  // 128 bits down to 96 (the low half moved on by x^96), then to 64.
  const __m128i low32 = _mm_set_epi32(0, 0, 0, -1);
  const __m128i k4k5 = pair(FOLD_K4, FOLD_K5);
  x = _mm_xor_si128(_mm_clmulepi64_si128(x, k4k5, 0x00), _mm_srli_si128(x, 8));
  x = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x, low32), k4k5, 0x10),
                    _mm_srli_si128(x, 4));

  // Barrett reduction of the last 64 bits to the 32-bit remainder.
  const __m128i p_mu = pair(BARRETT_P, BARRETT_MU);
  __m128i t = _mm_clmulepi64_si128(_mm_and_si128(x, low32), p_mu, 0x10);
  t = _mm_clmulepi64_si128(_mm_and_si128(t, low32), p_mu, 0x00);
  return ~static_cast<uint32_t>(_mm_extract_epi32(_mm_xor_si128(x, t), 1));
}

// The whole 128-bit fold of `bulk` bytes (at least 64, a multiple of 16):
// the first four blocks, the running CRC entering as their first 32 bits,
// inverted, then fold_finish.
inline uint32_t fold_128(uint32_t crc, const uint8_t* data, size_t bulk) {
  const __m128i a0 = _mm_xor_si128(load(data), _mm_cvtsi32_si128(static_cast<int>(~crc)));
  return fold_finish(a0, load(data + 16), load(data + 32), load(data + 48), data + 64, bulk - 64);
}

}  // namespace
}  // namespace pairmend
