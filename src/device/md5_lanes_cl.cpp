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

// Plain `inline` is C99's: it emits no definition, so a call that the
// compiler does not inline is left to a function that exists nowhere
// (clang 15 at -O3 for NVPTX left one, and ptxas stopped on it).
// `static` gives each function a definition, and always_inline puts it
// where it is called: a call on a GPU passes its arguments through a
// stack frame.
#define ALWAYS_INLINE static inline __attribute__((always_inline))
)CL";

// Words are little-endian in the file, as on every device OpenCL drives;
// the self-test proves it for each. A block is read as one uint16 (the
// buffers start on 64 bytes or more, OpenCL's least alignment for its
// largest type) and stays one: its words are taken by constant
// components, never by an index known only at run time, which would put
// the block in private memory.
constexpr const char* KERNEL = R"CL(
ALWAYS_INLINE uint4 hash_blocks(uint4 st, __global const uint16* p, ulong blocks) {
  for (ulong n = 0; n < blocks; ++n) {
    const uint16 m = p[n];
    MD5_COMPRESS(st, m);
  }
  return st;
}

// XORs x into word `word`, y into the word after it and z into word 0:
// a lane's change in one block (x, y) and the second word that the block
// before carried in (z). Each word's xor is chosen by comparing its
// number, so that the block stays in registers.
ALWAYS_INLINE uint4 hash_changed(uint4 st, __global const uint16* p, uint word, uint x, uint y,
                                 uint z) {
  const uint16 k = (uint16)(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  uint16 m = *p ^ ((uint16)x & as_uint16(k == word)) ^ ((uint16)y & as_uint16(k == word + 1u));
  m.s0 ^= z;
  MD5_COMPRESS(st, m);
  return st;
}

__kernel void md5_lanes(__global const uint16* piece, ulong piece_block, uint from, uint to,
                        __global const uint16* tail, ulong tail_block, uint tail_blocks,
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
    st = hash_blocks(st, piece + (at - piece_block), stop - at);
    for (; stop < end && stop <= last; ++stop) {
      st = hash_changed(st, piece + (stop - piece_block), word, stop == change ? x : 0u,
                        stop == change ? y : 0u, stop == spill ? y : 0u);
    }
    st = hash_blocks(st, piece + (stop - piece_block), end - stop);
  }
  for (uint t = 0; t < tail_blocks; ++t) {
    const ulong n = tail_block + t;
    if (lane->begin_block > n) continue;
    st = hash_changed(st, tail + t, word, n == change ? x : 0u, n == change ? y : 0u,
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
  // A macro rather than a function: the block would be a uint16
  // argument, whose passing clang warns of (-Wpsabi) for x86-64 without
  // AVX-512, and PoCL prints a build's warnings on standard error.
  source += "\n#define MD5_COMPRESS(st, m) do { \\\n";
  source += "    uint a = (st).x, b = (st).y, c = (st).z, d = (st).w; \\\n";
  static constexpr const char* FUNCTIONS[4] = {"MD5_F", "MD5_G", "MD5_H", "MD5_I"};
  static constexpr const char* ORDER[4][4] = {
      {"a", "b", "c", "d"}, {"d", "a", "b", "c"}, {"c", "d", "a", "b"}, {"b", "c", "d", "a"}};
  for (unsigned i = 0; i < 64; ++i) {
    const char* const* r = ORDER[i % 4];
    char line[128];
    std::snprintf(line, sizeof line,
                  "    MD5_STEP(%s, %s, %s, %s, %s, (m).s%x + 0x%08xu, %d); \\\n",
                  FUNCTIONS[i / 16], r[0], r[1], r[2], r[3], unsigned{MD5_MESSAGE_ORDER[i]},
                  unsigned{MD5_STEP_CONSTANT[i]}, MD5_ROTATION[i / 16][i % 4]);
    source += line;
  }
  source += "    (st) += (uint4)(a, b, c, d); \\\n  } while (0)\n";
  source += KERNEL;
  return source;
}

}  // namespace pairmend
