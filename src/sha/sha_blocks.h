// What SHA-1 and SHA-256 share (FIPS 180-4, 5.1.1 and 5.2.1): the message
// cut into 64-byte blocks as it comes, in pieces of any size, and padded
// at the end with 0x80, zeros and its length in bits, most significant
// byte first; and the big-endian words both read and write.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace pairmend::sha_blocks {

inline uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }
inline uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

inline uint32_t load_be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// The state words, each most significant byte first: both digests.
template <size_t Words>
std::array<uint8_t, 4 * Words> store_be32(const std::array<uint32_t, Words>& words) {
  std::array<uint8_t, 4 * Words> out{};
  for (size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<uint8_t>(words[i / 4] >> (24 - 8 * (i % 4)));
  }
  return out;
}

// Appends `in` to a message of `bytes` bytes whose unfinished block is the
// first bytes % 64 of `block`, compressing each block that fills. Whole
// blocks of `in` are compressed where they lie, without a copy.
template <typename Compress>
void consume(std::array<uint8_t, 64>& block, uint64_t& bytes, std::span<const uint8_t> in,
             Compress compress) {
  if (in.empty()) return;  // an empty span's data() may be null, which memcpy may not take
  const auto fill = static_cast<size_t>(bytes % 64);
  bytes += in.size();
  if (fill != 0) {
    const size_t take = std::min(in.size(), block.size() - fill);
    std::memcpy(block.data() + fill, in.data(), take);
    in = in.subspan(take);
    if (fill + take < block.size()) return;
    compress(block.data());
  }
  for (; in.size() >= 64; in = in.subspan(64)) compress(in.data());
  if (!in.empty()) std::memcpy(block.data(), in.data(), in.size());
}

// Compresses the padding of a message of `bytes` bytes whose unfinished
// block is `block`: one block, or two where fewer than 8 bytes are left
// after the 0x80 for the length. The length in bits is taken modulo 2^64,
// as both standards write it.
template <typename Compress>
void finish(std::array<uint8_t, 64> block, uint64_t bytes, Compress compress) {
  const auto fill = static_cast<size_t>(bytes % 64);
  block[fill] = 0x80;
  std::fill(block.begin() + static_cast<ptrdiff_t>(fill) + 1, block.end(), uint8_t{0});
  if (fill >= 56) {
    compress(block.data());
    block.fill(0);
  }
  const uint64_t bits = bytes << 3;
  for (size_t i = 0; i < 8; ++i) block[56 + i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
  compress(block.data());
}

}  // namespace pairmend::sha_blocks
