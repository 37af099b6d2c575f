// The OpenCL C source of the device lane kernel, built at run time for
// each device, and the lane as both the kernel and the host lay it out.
#pragma once

#include <cstdint>
#include <string>

namespace pairmend {

// One lane of a device run, as the kernel reads and writes it: the MD5
// chaining words it starts from (and ends with), its change, and the
// block it starts at. The layout is the same on both sides.
struct DeviceLane {
  uint32_t state[4];
  uint32_t change_word;
  uint32_t change_xor;
  // XORed into the word after change_word: word change_word + 1 of
  // change_block, or word 0 of change_block + 1 where change_word is 15.
  uint32_t change_xor_next;
  uint32_t unused;        // keeps begin_block on 8 bytes, as OpenCL lays out a ulong
  uint64_t begin_block;   // the first block it hashes, in the file's numbering
  uint64_t change_block;  // the block whose word change_word it changes; UINT64_MAX: none
};
static_assert(sizeof(DeviceLane) == 48, "the kernel's Lane has no padding");

// OpenCL C 1.2, as every vendor's compiler takes it. The kernel
// `md5_lanes` hashes one lane per work-item; its arguments:
//   0 piece (uint16, a block each), 1 piece_block (ulong, the piece's
//   first block), 2 from, 3 to (uint, blocks of the piece to hash:
//   [from, to)), 4 tail (uint16), 5 tail_block (ulong), 6 tail_blocks
//   (uint, 0 to 2), 7 lanes (DeviceLane), 8 count (uint).
// Each lane hashes the blocks of [from, to) at or after its begin_block,
// then the tail's blocks, XORing change_xor into word change_word of its
// change_block and change_xor_next into the word after it wherever those
// blocks come by, in whichever launch or run they do. The 64 steps are written out
// from the same constants as the processor's kernels.
std::string md5_lanes_cl_source();

}  // namespace pairmend
