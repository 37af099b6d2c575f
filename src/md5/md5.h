// MD5 (RFC 1321), fed incrementally; its digest and the chaining words it
// is written from; and a message's padded last blocks, for the sweep's
// lanes, which hash the blocks themselves.
//
// The context is a plain value with no pointers and no heap, so a copy taken
// part way through a stream is a complete snapshot: it can be continued with
// other bytes while the original carries on with its own.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <type_traits>

#include "arch/md5_constants.h"

namespace pairmend {

struct Md5Context {
  // The block being filled. Only the bytes before the fill position,
  // (count / 8) % 64, belong to it; the rest is left over from earlier blocks.
  std::array<uint8_t, 64> buffer{};
  // The chaining words A, B, C, D.
  std::array<uint32_t, 4> state{MD5_INITIAL_STATE[0], MD5_INITIAL_STATE[1], MD5_INITIAL_STATE[2],
                                MD5_INITIAL_STATE[3]};
  // Message bits consumed so far, modulo 2^64.
  uint64_t count = 0;

  // Appends `bytes` to the message. Every block that fills up is
  // compressed at once, so the fill position stays below 64 between calls.
  void consume(std::span<const uint8_t> bytes);
};

static_assert(std::is_trivially_copyable_v<Md5Context>,
              "snapshots of a stream are taken by plain copy");

using Md5Digest = std::array<uint8_t, 16>;

// Pads the message and returns its digest. The context is taken by value:
// to keep hashing the same stream, hand over a copy.
Md5Digest compute(Md5Context context);

// The digest as the four chaining words it is written from, least
// significant byte first, and back.
std::array<uint32_t, 4> digest_words(const Md5Digest& digest);
Md5Digest digest_of_words(const std::array<uint32_t, 4>& words);

// A message's last blocks as MD5 hashes them: `rest`, the bytes after its
// last whole block (fewer than 64), then the 0x80 byte, zeros, and the
// message's length in bits, least significant byte first. One block, or
// two when fewer than 8 bytes are left for the length.
struct Md5Tail {
  std::array<uint8_t, 128> bytes{};
  size_t blocks = 0;
};
Md5Tail md5_tail(std::span<const uint8_t> rest, uint64_t message_bits);

}  // namespace pairmend
