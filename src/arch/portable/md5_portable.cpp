// The portable MD5 lane kernel: four lanes of plain 32-bit words, hashed
// side by side so that the four independent chains of steps overlap. It
// runs on any processor, and the other lane kernels are tested against it.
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

void md5_lanes_portable(const Md5LaneBatch* batch) {
  static_assert(md5_lanes_body::Lanes<Scalar, MD5_LANES_PORTABLE>::LANES == MD5_LANES_PORTABLE);
  md5_lanes_body::Lanes<Scalar, MD5_LANES_PORTABLE>::run(batch);
}

}  // namespace pairmend
