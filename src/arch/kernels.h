// Every kernel of the program: the portable ones (arch/portable/), which run
// anywhere, and the processor-specific ones that stand in for them
// (arch/x86/). Only the kernel table (dispatch.cpp) assigns them; the
// algorithms above call them through it. One caller names a kernel
// itself, on purpose: the device self-test (device/lane_device.cpp) takes
// md5_blocks_portable as its reference, so that what a device is checked
// against is the same plain code on every processor, whichever kernel the
// table chose.
//
// Each x86 kernel sits in a file of its own under arch/x86/, compiled with
// the flags of its instruction set. Their signatures take raw pointers and
// counts. The bodies they share are instantiated with a type of the
// kernel's own unnamed namespace (md5_lanes_body.h) or sit in an unnamed
// namespace themselves (crc32_fold_body.h), so each kernel has its own
// copy, built for its own instruction set: an inline function with
// external linkage instantiated there could be the copy that the linker
// keeps for the whole program, and would then carry AVX instructions to
// processors without them (tests/isa_confinement.py).
#pragma once

#include <cstddef>
#include <cstdint>

namespace pairmend {

// ---- CRC-32 -------------------------------------------------------------

// Continues a finished CRC-32 over data of any length:
// update(crc32 of A, B) is the CRC-32 of A followed by B.
using Crc32Kernel = uint32_t (*)(uint32_t crc, const uint8_t* data, size_t size);
uint32_t crc32_portable(uint32_t crc, const uint8_t* data, size_t size);
uint32_t crc32_pclmul(uint32_t crc, const uint8_t* data, size_t size);
uint32_t crc32_vpclmul_avx2(uint32_t crc, const uint8_t* data, size_t size);
uint32_t crc32_vpclmul_avx512(uint32_t crc, const uint8_t* data, size_t size);

// ---- MD5, one stream -----------------------------------------------------

// Folds `blocks` whole 64-byte blocks at `data` into the chaining words
// state[0..3]: MD5's compression function, block after block.
using Md5BlocksKernel = void (*)(uint32_t* state, const uint8_t* data, size_t blocks);
void md5_blocks_portable(uint32_t* state, const uint8_t* data, size_t blocks);

// ---- MD5 lanes ----------------------------------------------------------

// One batch of MD5 messages that differ from one message M in one 32-bit
// word each, or in two words in a row, hashed side by side, one message
// per lane, in one or more runs over M's blocks. A run hashes
// `body_blocks` whole blocks of M at `body`, then `tail_blocks` (1 or 2)
// blocks at `tail` that end M, its padding and its length included; its
// blocks are numbered from `first_block` on, in the numbering of
// `change_block`. Every lane starts from the chaining words `start`, or,
// where `start_lanes` is set, lane i from word k at
// start_lanes[k * lanes + i] (the `out` of the run before; it may be `out`
// itself). `tail_blocks` may be 0, for a run that stops part way, before
// the next piece of M is at hand.
// Lane i changes word change_word[i] of block change_block[i] by XORing
// change_xor[i] into it; change_block is ascending over the lanes. Where
// `change_xor_next` is set, lane i also XORs change_xor_next[i] into the
// word after that one: word change_word[i] + 1 of the same block, or, for
// word 15, word 0 of block change_block[i] + 1 (a run that starts there
// applies it, though the lane's first word lay in the run before). Either
// xor may be 0. A burst of up to 4 bytes at any offset touches at most
// these two words; where `change_xor_next` is null (one word per lane,
// as for an aligned pair) the kernels skip the second word's bookkeeping.
// A lane whose block lies before the run was changed in an earlier run,
// and one whose block lies after it (UINT64_MAX, say) is left unchanged
// in this run, as is every lane after it. A second word past M's last
// block is left alone. A kernel hashes exactly its own number of lanes
// and writes lane i's final chaining word k to out[k * lanes + i].
struct Md5LaneBatch {
  const uint8_t* body;
  uint64_t body_blocks;
  const uint8_t* tail;
  uint64_t tail_blocks;
  uint64_t first_block;
  uint32_t start[4];
  const uint32_t* start_lanes;
  const uint64_t* change_block;
  const uint32_t* change_word;
  const uint32_t* change_xor;
  const uint32_t* change_xor_next;  // may be null
  uint32_t* out;
};

using Md5LanesKernel = void (*)(const Md5LaneBatch* batch);

inline constexpr unsigned MD5_LANES_PORTABLE = 4;
inline constexpr unsigned MD5_LANES_AVX2_NARROW = 16;
inline constexpr unsigned MD5_LANES_AVX2 = 32;
inline constexpr unsigned MD5_LANES_AVX512_NARROW = 32;
inline constexpr unsigned MD5_LANES_AVX512 = 64;
inline constexpr unsigned MD5_LANES_AVX512_WIDE = 96;

void md5_lanes_portable(const Md5LaneBatch* batch);
void md5_lanes_avx2_narrow(const Md5LaneBatch* batch);
void md5_lanes_avx2(const Md5LaneBatch* batch);
void md5_lanes_avx512_narrow(const Md5LaneBatch* batch);
void md5_lanes_avx512(const Md5LaneBatch* batch);
void md5_lanes_avx512_wide(const Md5LaneBatch* batch);

}  // namespace pairmend
