/*
 * Computes SHA-256 over a message given in pieces of any size. Each full 64-byte block is expanded
 * to 64 schedule words and mixed into eight chaining words, while a partial block is held until
 * later bytes fill it. Asking for the digest pads and compresses on copies, so consuming can go on
 * afterwards.
 */
#include "sha/sha256.h"

#include "sha/sha_blocks.h"

namespace pairmend {
namespace {

using sha_blocks::rotr;

// The first 32 bits of the fractional parts of the cube roots of the first
// 64 primes (FIPS 180-4, 4.2.2).
constexpr std::array<uint32_t, 64> K = {
    0x428a2f98u, 0x71374491u, 0xb5c0fbcfu, 0xe9b5dba5u, 0x3956c25bu, 0x59f111f1u, 0x923f82a4u,
    0xab1c5ed5u, 0xd807aa98u, 0x12835b01u, 0x243185beu, 0x550c7dc3u, 0x72be5d74u, 0x80deb1feu,
    0x9bdc06a7u, 0xc19bf174u, 0xe49b69c1u, 0xefbe4786u, 0x0fc19dc6u, 0x240ca1ccu, 0x2de92c6fu,
    0x4a7484aau, 0x5cb0a9dcu, 0x76f988dau, 0x983e5152u, 0xa831c66du, 0xb00327c8u, 0xbf597fc7u,
    0xc6e00bf3u, 0xd5a79147u, 0x06ca6351u, 0x14292967u, 0x27b70a85u, 0x2e1b2138u, 0x4d2c6dfcu,
    0x53380d13u, 0x650a7354u, 0x766a0abbu, 0x81c2c92eu, 0x92722c85u, 0xa2bfe8a1u, 0xa81a664bu,
    0xc24b8b70u, 0xc76c51a3u, 0xd192e819u, 0xd6990624u, 0xf40e3585u, 0x106aa070u, 0x19a4c116u,
    0x1e376c08u, 0x2748774cu, 0x34b0bcb5u, 0x391c0cb3u, 0x4ed8aa4au, 0x5b9cca4fu, 0x682e6ff3u,
    0x748f82eeu, 0x78a5636fu, 0x84c87814u, 0x8cc70208u, 0x90befffau, 0xa4506cebu, 0xbef9a3f7u,
    0xc67178f2u};

// One 64-byte block into the eight chaining words (FIPS 180-4, 6.2.2).
void compress(std::array<uint32_t, 8>& state, const uint8_t* block) {
  std::array<uint32_t, 64> w;
  for (size_t t = 0; t < 16; ++t) w[t] = sha_blocks::load_be32(block + 4 * t);
  // Must run upwards, since later words build on earlier results: w[18] already needs w[16].
  for (size_t t = 16; t < 64; ++t) {
    const uint32_t s0 = rotr(w[t - 15], 7) ^ rotr(w[t - 15], 18) ^ (w[t - 15] >> 3);
    const uint32_t s1 = rotr(w[t - 2], 17) ^ rotr(w[t - 2], 19) ^ (w[t - 2] >> 10);
    w[t] = w[t - 16] + s0 + w[t - 7] + s1;
  }
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
  for (size_t t = 0; t < 64; ++t) {
    const uint32_t sum1 = rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25);
    const uint32_t choose = (e & f) ^ (~e & g);
    const uint32_t t1 = h + sum1 + choose + K[t] + w[t];
    const uint32_t sum0 = rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22);
    const uint32_t majority = (a & b) ^ (a & c) ^ (b & c);
    const uint32_t t2 = sum0 + majority;
    // The words shift down from h to a, so each assignment reads a value not yet overwritten; e
    // needs the old d, and so is set before d takes c.
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  // The block's input state is added back modulo 2^32, so the next block starts from the sum, not
  // from the bare round output.
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  state[4] += e;
  state[5] += f;
  state[6] += g;
  state[7] += h;
}

}  // namespace

void Sha256::consume(std::span<const uint8_t> bytes) {
  // The pointer passed to compress is either block_, once filled, or a place inside the caller's
  // bytes, so it need not be aligned; load_be32 reads it byte by byte.
  sha_blocks::consume(block_, bytes_, bytes, [this](const uint8_t* b) { compress(state_, b); });
}

Sha256Digest Sha256::digest() const {
  std::array<uint32_t, 8> state = state_;
  sha_blocks::finish(block_, bytes_, [&state](const uint8_t* b) { compress(state, b); });
  return sha_blocks::store_be32(state);
}

Sha256Digest sha256_of(std::span<const uint8_t> bytes) {
  Sha256 sha;
  // With empty input this changes nothing, and digest then compresses a single padding block: 0x80
  // followed by zeros, the length being 0.
  sha.consume(bytes);
  return sha.digest();
}

}  // namespace pairmend
