#include "md5/md5.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstring>
#include <utility>

namespace pairmend {
namespace {

using Words = std::array<uint32_t, 16>;

// The additive constant of each step: floor(abs(sin(i + 1)) * 2^32).
constexpr std::array<uint32_t, 64> STEP_CONSTANT = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee,
    0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be,
    0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa,
    0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed,
    0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c,
    0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05,
    0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039,
    0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1,
    0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

// The message word each step adds.
constexpr std::array<uint8_t, 64> MESSAGE_ORDER = {
    0, 1, 2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15,
    1, 6, 11, 0,  5,  10, 15, 4,  9,  14, 3,  8,  13, 2,  7,  12,
    5, 8, 11, 14, 1,  4,  7,  10, 13, 0,  3,  6,  9,  12, 15, 2,
    0, 7, 14, 5,  12, 3,  10, 1,  8,  15, 6,  13, 4,  11, 2,  9,
};

// Left-rotation amounts; each round cycles through its four.
constexpr std::array<std::array<int, 4>, 4> ROTATION = {{
    {7, 12, 17, 22},
    {5, 9, 14, 20},
    {4, 11, 16, 23},
    {6, 10, 15, 21},
}};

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
  a = b + std::rotl(a + round_function<I>(b, c, d) + x[MESSAGE_ORDER[I]] + STEP_CONSTANT[I],
                    ROTATION[I / 16][I % 4]);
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
