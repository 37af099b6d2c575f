#include "md5/md5.h"
#include "arch/md5_constants.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstring>
#include <utility>

namespace pairmend {
namespace {

using Words = std::array<uint32_t, 16>;

constexpr std::array<uint8_t, 64> MD5_PADDING = {0x80};

// The round functions F, G, H, I. F is (b & c) | (~b & d) in a form one
// operation shorter. G is (b & d) | (c & ~d) with the OR as an addition,
// equal since the two sides share no bits; that lets c & ~d, which does not
// wait for b (the value the previous step has just produced), join the sum
// early and leave the critical path.
template <size_t I>
uint32_t round_function(uint32_t b, uint32_t c, uint32_t d) {
  if constexpr (I < 16) {
    return d ^ (b & (c ^ d));
  } else if constexpr (I < 32) {
    return (b & d) + (c & ~d);
  } else if constexpr (I < 48) {
    return b ^ c ^ d;
  } else {
    return c ^ (b | ~d);
  }
}

template <size_t I>
void step(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, const Words& x) {
  a = b + std::rotl(a + round_function<I>(b, c, d) + x[MD5_MESSAGE_ORDER[I]] + MD5_STEP_CONSTANT[I],
                    MD5_ROTATION[I / 16][I % 4]);
}

// Four consecutive steps; the register each one updates moves back by one.
template <size_t G>
void four_steps(uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d, const Words& x) {
  step<4 * G + 0>(a, b, c, d, x);
  step<4 * G + 1>(d, a, b, c, x);
  step<4 * G + 2>(c, d, a, b, x);
  step<4 * G + 3>(b, c, d, a, x);
}

// All 64 steps spelled out at compile time, so that every table lookup above
// is a constant and the compiler emits straight-line code.
template <size_t... G>
void all_steps(uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d, const Words& x,
               std::index_sequence<G...>) {
  (four_steps<G>(a, b, c, d, x), ...);
}

// The compression function: folds one 64-byte block into the chaining words.
void transform(std::array<uint32_t, 4>& state, const uint8_t* block) {
  Words x;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(x.data(), block, sizeof x);
  } else {
    for (size_t i = 0; i < x.size(); ++i) {
      x[i] = static_cast<uint32_t>(block[4 * i]) | static_cast<uint32_t>(block[4 * i + 1]) << 8 |
             static_cast<uint32_t>(block[4 * i + 2]) << 16 |
             static_cast<uint32_t>(block[4 * i + 3]) << 24;
    }
  }
  uint32_t a = state[0];
  uint32_t b = state[1];
  uint32_t c = state[2];
  uint32_t d = state[3];
  all_steps(a, b, c, d, x, std::make_index_sequence<16>{});
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}

}  // namespace

void Md5Context::consume(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return;
  size_t fill = static_cast<size_t>((count / 8) % 64);
  count += static_cast<uint64_t>(bytes.size()) * 8;  // wraps modulo 2^64, as MD5 wants

  // Whole blocks of the input are compressed where they lie instead of
  // passing through the buffer; the digest is the same either way.
  const uint8_t* in = bytes.data();
  size_t left = bytes.size();
  if (fill != 0) {
    const size_t take = std::min(left, buffer.size() - fill);
    std::memcpy(buffer.data() + fill, in, take);
    in += take;
    left -= take;
    if (fill + take < buffer.size()) return;
    transform(state, buffer.data());
  }
  for (; left >= 64; in += 64, left -= 64) transform(state, in);
  if (left != 0) std::memcpy(buffer.data(), in, left);
}

Md5Digest compute(Md5Context context) {
  const uint64_t message_bits = context.count;
  const size_t fill = static_cast<size_t>((message_bits / 8) % 64);
  // Pad to 56 bytes into a block, leaving room for the length; a block
  // already past 56 is padded out and a further one started.
  const size_t padding = fill < 56 ? 56 - fill : 120 - fill;
  context.consume(std::span(MD5_PADDING).first(padding));

  std::array<uint8_t, 64> last;
  std::memcpy(last.data(), context.buffer.data(), 56);
  for (size_t i = 0; i < 8; ++i) last[56 + i] = static_cast<uint8_t>(message_bits >> (8 * i));
  transform(context.state, last.data());

  Md5Digest digest;
  for (size_t i = 0; i < 16; ++i) {
    digest[i] = static_cast<uint8_t>(context.state[i / 4] >> (8 * (i % 4)));
  }
  return digest;
}

}  // namespace pairmend
