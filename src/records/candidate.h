// What the scan hands the confirmation. The records that pass between
// stages sit in a folder below both, so that neither stage includes the
// other.
#pragma once

#include <cstdint>

namespace pairmend {

// A correction that gives the file its target CRC-32: XOR the pattern's low
// byte into the byte at offset and its high byte into the byte after it.
// The last byte of a file of odd length is a candidate of its own, at the
// even offset len - 1 with a pattern whose high byte is 0.
struct Candidate {
  uint64_t offset = 0;  // even
  uint16_t pattern = 0;

  friend bool operator==(const Candidate&, const Candidate&) = default;
  friend auto operator<=>(const Candidate&, const Candidate&) = default;
};

}  // namespace pairmend
