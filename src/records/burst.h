// What the confirmation takes, from the burst scan or as the aligned
// scan's pairs: a correction of up to four adjacent bytes; and the shapes
// of damage it is searched in.
#pragma once

#include <bit>
#include <cstdint>

namespace pairmend {

// The shapes of damage, each holding the ones before it:
//   pair      an aligned pair, the bytes o and o + 1 for an even o (a single
//             byte lies in one; so does the last byte of a file of odd
//             length, alone);
//   adjacent  any two adjacent bytes, at any offset;
//   up_to_3   any burst of at most three adjacent bytes;
//   up_to_4   any burst of at most four.
enum class DamageShape : uint8_t { pair, adjacent, up_to_3, up_to_4 };

// How many bytes a correction of this shape spans at most.
constexpr unsigned shape_width(DamageShape shape) {
  return shape == DamageShape::pair ? 2 : static_cast<unsigned>(shape) + 1;
}

// A correction that gives the file its target CRC-32: XOR byte i of
// `error` (bits 8i to 8i + 7, so the low byte first) into the file's byte
// at offset + i. Its bytes past the file's end are zero.
//
// One correction has one record. One that lies within an aligned pair
// stands, in every shape, at the pair's even offset, as in Candidate, with
// at most its two low bytes non-zero (a changed odd byte alone has a zero
// low byte); so it prints as pairmend prints it. Any other starts at its
// first changed byte: its low byte is non-zero.
struct Burst {
  uint64_t offset = 0;
  uint32_t error = 0;

  friend bool operator==(const Burst&, const Burst&) = default;
  friend auto operator<=>(const Burst&, const Burst&) = default;
};

// How many bytes from its offset an error changes: through its last
// non-zero byte (1 for no change at all, which still names its byte).
constexpr unsigned error_span(uint32_t error) {
  return error == 0 ? 1 : static_cast<unsigned>((std::bit_width(error) + 7) / 8);
}

// Whether `b` is the last byte of a file of `len` bytes, an odd number,
// changed alone as an aligned pair's: the one pair whose second byte does
// not lie in the file.
constexpr bool is_last_byte_alone(const Burst& b, uint64_t len) {
  return len % 2 != 0 && b.offset + 1 == len && (b.error >> 8) == 0;
}

// Whether the record is an aligned pair's: at an even offset, changing
// nothing past the pair. A record that changes nothing names the pair at
// its offset, as an intact file's lines do.
constexpr bool is_pair_record(const Burst& b) {
  return (b.offset % 2 == 0 && (b.error >> 16) == 0) || b.error == 0;
}

}  // namespace pairmend
