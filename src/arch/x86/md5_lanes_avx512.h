// The AVX-512 vector type of the MD5 lane body, for the AVX-512 lane
// kernels: sixteen lanes per register, each round function one vpternlogd,
// each rotation one vprold. Included only by files built with -mavx512f;
// it is in an unnamed namespace, so each of them has its own copy.
#pragma once

#include <immintrin.h>

#include "arch/md5_lanes_body.h"

namespace pairmend {
namespace {

struct Avx512 {
  using Reg = __m512i;
  static constexpr unsigned WIDTH = 16;
  static Reg splat(uint32_t v) { return _mm512_set1_epi32(static_cast<int>(v)); }
  static Reg load(const uint32_t* p) { return _mm512_loadu_si512(p); }
  static void store(uint32_t* p, Reg v) { _mm512_storeu_si512(p, v); }
  static Reg add(Reg x, Reg y) { return _mm512_add_epi32(x, y); }
  // All lanes selected: a plain vprold. (GCC 12's unmasked form merges
  // into _mm512_undefined_epi32(), which its own -Wuninitialized reports.)
  template <int S>
  static Reg rotl(Reg x) {
    return _mm512_mask_rol_epi32(x, 0xFFFF, x, S);
  }
  // Truth tables over (b, c, d) = (0xF0, 0xCC, 0xAA):
  // F = b ? c : d -> 0xCA; G = d ? b : c -> 0xE4; H = b ^ c ^ d -> 0x96;
  // I = c ^ (b | ~d) -> 0x39.
  template <int K>
  static Reg round(Reg b, Reg c, Reg d) {
    constexpr int TABLE[4] = {0xCA, 0xE4, 0x96, 0x39};
    constexpr int IMMEDIATE = TABLE[K];  // a plain constant, as unoptimised builds need
    return _mm512_ternarylogic_epi32(b, c, d, IMMEDIATE);
  }
};

}  // namespace
}  // namespace pairmend
