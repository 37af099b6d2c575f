// CRC-32 by carry-less multiplication, sixteen 128-bit blocks at a time
// (256 bytes a step): four 512-bit registers, each folding four blocks
// with one VPCLMULQDQ per half.
//
// This file alone is compiled for AVX-512F and VPCLMULQDQ; it is entered
// only after the processor has said it has them and the OS saves their
// registers. What it does not fold goes to the portable kernel by a plain
// call.
#include "arch/crc32_fold_body.h"
#include "arch/kernels.h"

namespace pairmend {
namespace {

// The masked forms with every lane selected are the plain instructions;
// GCC 12's unmasked ones merge into an undefined register, which its own
// -Wmaybe-uninitialized reports.

// The pair of constants in each 128-bit lane.
__m512i lanes_of(uint64_t low, uint64_t high) {
  return _mm512_maskz_broadcast_i32x4(0xFFFF, pair(low, high));
}

template <int LANE>
__m128i lane(__m512i z) {
  return _mm512_maskz_extracti32x4_epi32(0xF, z, LANE);
}

__m512i load512(const uint8_t* p) { return _mm512_loadu_si512(p); }

// fold(x, k) ^ y in every 128-bit lane: two products and one three-way XOR.
__m512i fold_into(__m512i x, __m512i k, __m512i y) {
  return _mm512_ternarylogic_epi32(_mm512_clmulepi64_epi128(x, k, 0x00),
                                   _mm512_clmulepi64_epi128(x, k, 0x11), y, 0x96);
}

}  // namespace

uint32_t crc32_vpclmul_avx512(uint32_t crc, const uint8_t* data, size_t size) {
  if (size < 128) return crc32_portable(crc, data, size);
  // Every 64-byte load on a line of its own: 1 MiB from 16 bytes past a
  // line boundary, 72 GiB/s with straddling loads, 95 without.
  if (const size_t head = bytes_to_boundary(data, 64); head != 0 && size >= 512) {
    crc = crc32_portable(crc, data, head);
    data += head;
    size -= head;
  }
  const size_t bulk = size & ~size_t{15};
  // Below one step of the wide loop, the 128-bit fold alone.
  if (bulk < 256) return crc32_portable(fold_128(crc, data, bulk), data + bulk, size - bulk);
  const uint8_t* p = data;
  size_t n = bulk;
  // The running CRC enters as the first 32 bits of data, inverted.
  const __m512i first = _mm512_mask_set1_epi32(_mm512_setzero_si512(), 1, static_cast<int>(~crc));
  __m512i z0 = _mm512_xor_si512(load512(p), first);
  __m512i z1 = load512(p + 64);
  __m512i z2 = load512(p + 128);
  __m512i z3 = load512(p + 192);
  p += 256;
  n -= 256;
  const __m512i k256 = lanes_of(fold_low(256), fold_high(256));
  while (n >= 256) {
    _mm_prefetch(ahead(p), _MM_HINT_T0);
    z0 = fold_into(z0, k256, load512(p));
    z1 = fold_into(z1, k256, load512(p + 64));
    z2 = fold_into(z2, k256, load512(p + 128));
    z3 = fold_into(z3, k256, load512(p + 192));
    p += 256;
    n -= 256;
  }
  // The first two registers onto the last two, then those into one.
  z2 = fold_into(z0, lanes_of(fold_low(128), fold_high(128)), z2);
  z3 = fold_into(z1, lanes_of(fold_low(128), fold_high(128)), z3);
  z3 = fold_into(z2, lanes_of(fold_low(64), fold_high(64)), z3);
  return crc32_portable(fold_finish(lane<0>(z3), lane<1>(z3), lane<2>(z3), lane<3>(z3), p, n),
                        data + bulk, size - bulk);
}

}  // namespace pairmend
