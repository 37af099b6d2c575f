#include "device/md5_lanes_cl.h"

#include <cstdio>

#include "arch/md5_constants.h"

namespace pairmend {

namespace {

constexpr const char* PRELUDE = R"CL(
typedef struct {
  uint state[4];
  uint change_word;
  uint change_xor;
  uint change_xor_next;
  uint unused;
  ulong begin_block;
  ulong change_block;
} Lane;

#define MD5_F(b, c, d) bitselect((d), (c), (b))
#define MD5_G(b, c, d) bitselect((c), (b), (d))
#define MD5_H(b, c, d) ((b) ^ (c) ^ (d))
#define MD5_I(b, c, d) ((c) ^ ((b) | ~(d)))
#define MD5_STEP(f, a, b, c, d, term, s) a = (b) + rotate((a) + f((b), (c), (d)) + (term), (uint)(s))
)CL";

// Words are little-endian in the file, as on every device OpenCL drives;
// the self-test proves it for each.
constexpr const char* KERNEL = R"CL(
inline uint4 hash_blocks(uint4 st, __global const uint* p, ulong blocks) {
  for (ulong n = 0; n < blocks; ++n, p += 16) {
    uint m[16];
#pragma unroll
    for (int k = 0; k < 16; ++k) m[k] = p[k];
    st = md5_compress(st, m);
  }
  return st;
}

// XORs x into word `word`, y into the word after it and z into word 0:
// a lane's change in one block (x, y) and the second word that the block
// before carried in (z).
inline uint4 hash_changed(uint4 st, __global const uint* p, uint word, uint x, uint y, uint z) {
  uint m[16];
#pragma unroll
  for (int k = 0; k < 16; ++k) {
    m[k] = p[k] ^ (k == (int)word ? x : 0u) ^ (k == (int)word + 1 ? y : 0u) ^ (k == 0 ? z : 0u);
  }
  return md5_compress(st, m);
}

__kernel void md5_lanes(__global const uint* piece, ulong piece_block, uint from, uint to,
                        __global const uint* tail, ulong tail_block, uint tail_blocks,
                        __global Lane* lanes, uint count) {
  const uint i = (uint)get_global_id(0);
  if (i >= count) return;
  __global Lane* lane = lanes + i;
  uint4 st = (uint4)(lane->state[0], lane->state[1], lane->state[2], lane->state[3]);
  const ulong change = lane->change_block;
  const uint word = lane->change_word;
  const uint x = lane->change_xor;
  const uint y = lane->change_xor_next;
  // The block whose word 0 takes y, where the change is a block's last
  // word; else none (ULONG_MAX, which no block reaches).
  const ulong spill = word == 15u && y != 0u && change != ULONG_MAX ? change + 1 : ULONG_MAX;
  const ulong last = spill != ULONG_MAX ? spill : change;  // the lane's last changed block

  // The body: the blocks before the changed ones, they, and those after,
  // so that a lane pays only for the one or two blocks it changes. Its
  // first changed block may lie before this launch, its second in it.
  const ulong end = piece_block + to;
  ulong at = max(lane->begin_block, piece_block + from);
  if (at < end) {
    ulong stop = end;
    if (change >= at && change < end) {
      stop = change;
    } else if (spill >= at && spill < end) {
      stop = spill;
    }
    st = hash_blocks(st, piece + (at - piece_block) * 16, stop - at);
    for (; stop < end && stop <= last; ++stop) {
      st = hash_changed(st, piece + (stop - piece_block) * 16, word, stop == change ? x : 0u,
                        stop == change ? y : 0u, stop == spill ? y : 0u);
    }
    st = hash_blocks(st, piece + (stop - piece_block) * 16, end - stop);
  }
  for (uint t = 0; t < tail_blocks; ++t) {
    const ulong n = tail_block + t;
    if (lane->begin_block > n) continue;
    st = hash_changed(st, tail + t * 16, word, n == change ? x : 0u, n == change ? y : 0u,
                      n == spill ? y : 0u);
  }
  lane->state[0] = st.x;
  lane->state[1] = st.y;
  lane->state[2] = st.z;
  lane->state[3] = st.w;
}
)CL";

}  // namespace

std::string md5_lanes_cl_source() {
  std::string source = PRELUDE;
  source += "\ninline uint4 md5_compress(uint4 st, const uint m[16]) {\n";
  source += "  uint a = st.x, b = st.y, c = st.z, d = st.w;\n";
  static constexpr const char* FUNCTIONS[4] = {"MD5_F", "MD5_G", "MD5_H", "MD5_I"};
  static constexpr const char* ORDER[4][4] = {
      {"a", "b", "c", "d"}, {"d", "a", "b", "c"}, {"c", "d", "a", "b"}, {"b", "c", "d", "a"}};
  for (unsigned i = 0; i < 64; ++i) {
    const char* const* r = ORDER[i % 4];
    char line[128];
    std::snprintf(line, sizeof line, "  MD5_STEP(%s, %s, %s, %s, %s, m[%u] + 0x%08xu, %d);\n",
                  FUNCTIONS[i / 16], r[0], r[1], r[2], r[3], unsigned{MD5_MESSAGE_ORDER[i]},
                  unsigned{MD5_STEP_CONSTANT[i]}, MD5_ROTATION[i / 16][i % 4]);
    source += line;
  }
  source += "  return st + (uint4)(a, b, c, d);\n}\n";
  source += KERNEL;
  return source;
}

}  // namespace pairmend
