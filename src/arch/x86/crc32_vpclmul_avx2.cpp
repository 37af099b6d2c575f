// CRC-32 by carry-less multiplication, eight 128-bit blocks at a time (128
// bytes a step): four 256-bit registers, each folding two blocks with one
// VPCLMULQDQ per half. For processors with VPCLMULQDQ but no AVX-512.
//
// This file alone is compiled for AVX2 and VPCLMULQDQ; it is entered only
// after the processor has said it has them and the OS saves their
// registers. What it does not fold goes to the portable kernel by a plain
// call.
#include "arch/crc32_fold_body.h"
#include "arch/kernels.h"

namespace pairmend {
namespace {

// Each 128-bit lane of the register's constant: the pair for `bytes`.
__m256i lanes_of(uint64_t low, uint64_t high) { return _mm256_broadcastsi128_si256(pair(low, high)); }

__m256i load256(const uint8_t* p) {
  return _mm256_loadu_si256(static_cast<const __m256i*>(static_cast<const void*>(p)));
}

// fold(x, k) ^ y in both 128-bit lanes.
__m256i fold_into(__m256i x, __m256i k, __m256i y) {
  return _mm256_xor_si256(_mm256_xor_si256(_mm256_clmulepi64_epi128(x, k, 0x00),
                                           _mm256_clmulepi64_epi128(x, k, 0x11)),
                          y);
}

}  // namespace

uint32_t crc32_vpclmul_avx2(uint32_t crc, const uint8_t* data, size_t size) {
  if (size < 128) return crc32_portable(crc, data, size);
  const size_t bulk = size & ~size_t{15};
  const uint8_t* p = data;
  size_t n = bulk;
  // The running CRC enters as the first 32 bits of data, inverted.
  __m256i y0 = _mm256_xor_si256(load256(p), _mm256_zextsi128_si256(_mm_cvtsi32_si128(static_cast<int>(~crc))));
  __m256i y1 = load256(p + 32);
  __m256i y2 = load256(p + 64);
  __m256i y3 = load256(p + 96);
  p += 128;
  n -= 128;
  const __m256i k128 = lanes_of(fold_low(128), fold_high(128));
  while (n >= 128) {
    _mm_prefetch(ahead(p), _MM_HINT_T0);
    y0 = fold_into(y0, k128, load256(p));
    y1 = fold_into(y1, k128, load256(p + 32));
    y2 = fold_into(y2, k128, load256(p + 64));
    y3 = fold_into(y3, k128, load256(p + 96));
    p += 128;
    n -= 128;
  }
  // The first two registers onto the last two: four running blocks.
  const __m256i k64 = lanes_of(fold_low(64), fold_high(64));
  y2 = fold_into(y0, k64, y2);
  y3 = fold_into(y1, k64, y3);
  const uint32_t folded = fold_finish(_mm256_castsi256_si128(y2), _mm256_extracti128_si256(y2, 1),
                                      _mm256_castsi256_si128(y3), _mm256_extracti128_si256(y3, 1), p, n);
  return crc32_portable(folded, data + bulk, size - bulk);
}

}  // namespace pairmend
