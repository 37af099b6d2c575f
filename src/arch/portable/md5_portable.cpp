// The portable MD5 kernels, on plain 32-bit words: the single stream that
// Md5Context feeds, and four lanes hashed side by side so that their four
// independent chains of steps overlap. Both are the lane body over one
// word type, so MD5's step is written once for every kernel. They run on
// any processor, and the other lane kernels are tested against them.
#include <bit>

#include "arch/md5_lanes_body.h"

namespace pairmend {
namespace {

struct Scalar {
  using Reg = uint32_t;
  static constexpr unsigned WIDTH = 1;
  static Reg splat(uint32_t v) { return v; }
  static Reg load(const uint32_t* p) { return *p; }
  static void store(uint32_t* p, Reg v) { *p = v; }
  static Reg add(Reg x, Reg y) { return x + y; }
  template <int S>
  static Reg rotl(Reg x) {
    return (x << S) | (x >> (32 - S));
  }
  // F, G, H, I. G's OR is an addition (its two sides share no bits), so
  // c & ~d, which does not wait for b, joins the sum early.
  template <int K>
  static Reg round(Reg b, Reg c, Reg d) {
    if constexpr (K == 0) return d ^ (b & (c ^ d));
    if constexpr (K == 1) return (b & d) + (c & ~d);
    if constexpr (K == 2) return b ^ c ^ d;
    if constexpr (K == 3) return c ^ (b | ~d);
  }
};

}  // namespace

void md5_blocks_portable(uint32_t* state, const uint8_t* data, size_t blocks) {
  using One = md5_lanes_body::Lanes<Scalar, 1>;
  One::State s{{state[0]}, {state[1]}, {state[2]}, {state[3]}};
  for (; blocks > 0; --blocks, data += 64) {
    uint32_t w[16];
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(w, data, sizeof w);
    } else {
      for (size_t i = 0; i < 16; ++i) {
        w[i] = uint32_t{data[4 * i]} | uint32_t{data[4 * i + 1]} << 8 |
               uint32_t{data[4 * i + 2]} << 16 | uint32_t{data[4 * i + 3]} << 24;
      }
    }
    One::compress(s, One::SharedTerms{w});
  }
  state[0] = s.a[0];
  state[1] = s.b[0];
  state[2] = s.c[0];
  state[3] = s.d[0];
}

void md5_lanes_portable(const Md5LaneBatch* batch) {
  static_assert(md5_lanes_body::Lanes<Scalar, MD5_LANES_PORTABLE>::LANES == MD5_LANES_PORTABLE);
  md5_lanes_body::Lanes<Scalar, MD5_LANES_PORTABLE>::run(batch);
}

}  // namespace pairmend
