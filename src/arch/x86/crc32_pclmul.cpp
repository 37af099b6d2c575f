// CRC-32 by carry-less multiplication: Intel's folding method for
// reflected CRCs (Gopal et al., "Fast CRC Computation for Generic
// Polynomials Using PCLMULQDQ Instruction", 2009).
//
// The data is treated as one long polynomial. Multiplying a 128-bit block
// by x^k mod P moves it k bits further along without changing the
// remainder, so four running blocks absorb 64 bytes per step with two
// multiplications each, and the remainder is only taken once at the end.
//
// This file alone is compiled for PCLMULQDQ and SSE4.1; it is entered only
// after the processor has said it has both. It uses nothing of other
// headers at run time: the constants below are worked out by the compiler,
// and what it does not fold goes to the portable kernel by a plain call.
#include "arch/kernels.h"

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
__m128i pair(uint64_t lo, uint64_t hi) {
  return _mm_set_epi64x(static_cast<long long>(hi), static_cast<long long>(lo));
}

// clmul(x.lo, k.lo) ^ clmul(x.hi, k.hi)
__m128i fold(__m128i x, __m128i k) {
  return _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11));
}

__m128i load(const uint8_t* p) {
  // loadu needs no alignment but takes an __m128i pointer; casting through
  // void* keeps -Wcast-align from objecting to a cast the load never relies on.
  return _mm_loadu_si128(static_cast<const __m128i*>(static_cast<const void*>(p)));
}

// An address 1 KiB further on, for the prefetch hint: the hardware
// prefetcher alone leaves the loop waiting on memory once the buffer is
// larger than the caches (256 MiB: 5.8 GB/s without the hint, 8.8 with it).
// Formed as an integer, since it may lie past the end of the data; a
// prefetch never faults.
const char* ahead(const uint8_t* p) {
  return reinterpret_cast<const char*>(reinterpret_cast<uintptr_t>(p) + 1024);
}

// Folds at least 64 bytes, a multiple of 16.
uint32_t fold_bulk(uint32_t crc, const uint8_t* data, size_t size) {
  const uint8_t* p = data;
  size_t n = size;

  __m128i a0 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(static_cast<int>(~crc)));
  __m128i a1 = load(p + 16);
  __m128i a2 = load(p + 32);
  __m128i a3 = load(p + 48);
  p += 64;
  n -= 64;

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

}  // namespace

uint32_t crc32_pclmul(uint32_t crc, const uint8_t* data, size_t size) {
  // Below two 64-byte blocks the setup and final reduction cost more than
  // the tables would.
  if (size < 128) return crc32_portable(crc, data, size);
  const size_t bulk = size & ~size_t{15};
  return crc32_portable(fold_bulk(crc, data, bulk), data + bulk, size - bulk);
}

}  // namespace pairmend
