/*
 * Computes SHA-1 by folding each full 64-byte block into five chaining words. Input may come in
 * pieces: the unfinished tail waits in block_ and bytes_ counts the message so far, which also
 * fixes where the next piece lands. The digest comes from padding a copy of this state.
 */
#include "sha/sha1.h"

#include "sha/sha_blocks.h"

namespace pairmend {
namespace {

using sha_blocks::rotl;

// One 64-byte block into the five chaining words (FIPS 180-4, 6.1.2). The
// schedule is kept as a ring of 16 words, each rewritten as it is used.
void compress(std::array<uint32_t, 5>& state, const uint8_t* block) {
  std::array<uint32_t, 16> w;
  for (size_t t = 0; t < 16; ++t) w[t] = sha_blocks::load_be32(block + 4 * t);
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
  for (size_t t = 0; t < 80; ++t) {
    if (t >= 16) {
      // Slots t + 13, t + 8 and t + 2 (mod 16) hold words t - 3, t - 8 and t - 14; slot t % 16
      // still holds word t - 16, whose last use this is. At t = 16 slots 13, 8, 2 and 0 make the
      // new slot 0.
      w[t % 16] = rotl(w[(t + 13) % 16] ^ w[(t + 8) % 16] ^ w[(t + 2) % 16] ^ w[t % 16], 1);
    }
    uint32_t f;
    uint32_t k;
    if (t < 20) {
      f = (b & c) | (~b & d);
      k = 0x5a827999u;
    } else if (t < 40) {
      f = b ^ c ^ d;
      k = 0x6ed9eba1u;
    } else if (t < 60) {
      f = (b & c) | (b & d) | (c & d);
      k = 0x8f1bbcdcu;
    } else {
      f = b ^ c ^ d;
      k = 0xca62c1d6u;
    }
    const uint32_t temp = rotl(a, 5) + f + e + k + w[t % 16];
    e = d;
    d = c;
    c = rotl(b, 30);
    b = a;
    a = temp;
  }
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  state[4] += e;
}

}  // namespace

void Sha1::consume(std::span<const uint8_t> bytes) {
  sha_blocks::consume(block_, bytes_, bytes, [this](const uint8_t* b) { compress(state_, b); });
}

Sha1Digest Sha1::digest() const {
  std::array<uint32_t, 5> state = state_;
  sha_blocks::finish(block_, bytes_, [&state](const uint8_t* b) { compress(state, b); });
  return sha_blocks::store_be32(state);
}

Sha1Digest sha1_of(std::span<const uint8_t> bytes) {
  Sha1 sha;
  sha.consume(bytes);
  return sha.digest();
}

}  // namespace pairmend
