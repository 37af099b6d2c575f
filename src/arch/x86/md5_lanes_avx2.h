// The AVX2 vector type of the MD5 lane body, for the AVX2 lane kernels:
// eight lanes per register. AVX2 has neither rotations nor three-input
// logic, so each rotation is two shifts and an OR. Included only by files
// built with -mavx2; it is in an unnamed namespace, so each of them has its
// own copy.
#pragma once

#include <immintrin.h>

#include "arch/md5_lanes_body.h"

namespace pairmend {
namespace {

struct Avx2 {
  using Reg = __m256i;
  static constexpr unsigned WIDTH = 8;
  static Reg splat(uint32_t v) { return _mm256_set1_epi32(static_cast<int>(v)); }
  static Reg load(const uint32_t* p) {
    return _mm256_loadu_si256(static_cast<const __m256i*>(static_cast<const void*>(p)));
  }
  static void store(uint32_t* p, Reg v) {
    _mm256_storeu_si256(static_cast<__m256i*>(static_cast<void*>(p)), v);
  }
  static Reg add(Reg x, Reg y) { return _mm256_add_epi32(x, y); }
  template <int S>
  static Reg rotl(Reg x) {
    return _mm256_or_si256(_mm256_slli_epi32(x, S), _mm256_srli_epi32(x, 32 - S));
  }
  // F, G, H, I; G as (b & d) + (c & ~d), whose second term does not wait for b.
  template <int K>
  static Reg round(Reg b, Reg c, Reg d) {
    if constexpr (K == 0) return _mm256_xor_si256(d, _mm256_and_si256(b, _mm256_xor_si256(c, d)));
    if constexpr (K == 1) return _mm256_add_epi32(_mm256_and_si256(b, d), _mm256_andnot_si256(d, c));
    if constexpr (K == 2) return _mm256_xor_si256(_mm256_xor_si256(b, c), d);
    if constexpr (K == 3) {
      const Reg not_d = _mm256_xor_si256(d, _mm256_set1_epi32(-1));
      return _mm256_xor_si256(c, _mm256_or_si256(b, not_d));
    }
  }
};

}  // namespace
}  // namespace pairmend
