/*
 * Feeds a message through the dispatched MD5 block kernel: consume() compresses whole blocks and
 * keeps the remainder in the context, and compute() pads that remainder with md5_tail(), folds it
 * in and writes the chaining words out as bytes.
 */
#include "md5/md5.h"

#include "arch/dispatch.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace pairmend {
namespace {

void fold_blocks(std::array<uint32_t, 4>& state, const uint8_t* data, size_t blocks) {
  kernels().md5_blocks.run(state.data(), data, blocks);
}

}  // namespace

void Md5Context::consume(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return;
  // Must be read before count grows, as it is the old fill position: 800 bits are 100 bytes, so 36
  // are buffered and the next 28 complete the block.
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
    fold_blocks(state, buffer.data(), 1);
  }
  const size_t whole = left / 64;
  if (whole != 0) fold_blocks(state, in, whole);
  in += whole * 64;
  left -= whole * 64;
  // The fill position is 0 by now, so the remainder goes to the buffer's front.
  if (left != 0) std::memcpy(buffer.data(), in, left);
}

Md5Digest compute(Md5Context context) {
  const size_t fill = static_cast<size_t>((context.count / 8) % 64);
  const Md5Tail tail = md5_tail(std::span(context.buffer).first(fill), context.count);
  fold_blocks(context.state, tail.bytes.data(), tail.blocks);
  return digest_of_words(context.state);
}

Md5Digest digest_of_words(const std::array<uint32_t, 4>& words) {
  Md5Digest digest;
  for (size_t i = 0; i < 16; ++i) digest[i] = static_cast<uint8_t>(words[i / 4] >> (8 * (i % 4)));
  return digest;
}

std::array<uint32_t, 4> digest_words(const Md5Digest& digest) {
  std::array<uint32_t, 4> words{};
  for (size_t i = 0; i < 16; ++i) words[i / 4] |= uint32_t{digest[i]} << (8 * (i % 4));
  return words;
}

Md5Tail md5_tail(std::span<const uint8_t> rest, uint64_t message_bits) {
  Md5Tail tail;
  std::copy(rest.begin(), rest.end(), tail.bytes.begin());
  tail.bytes[rest.size()] = 0x80;
  // The 0x80 byte and the length take 9 bytes: a rest of 55 fills one block exactly, while 56
  // needs a second.
  tail.blocks = rest.size() < 56 ? 1 : 2;
  for (size_t i = 0; i < 8; ++i) {
    tail.bytes[tail.blocks * 64 - 8 + i] = static_cast<uint8_t>(message_bits >> (8 * i));
  }
  return tail;
}

}  // namespace pairmend
