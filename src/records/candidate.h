// What the scan hands the confirmation. The records that pass between
// stages sit in a folder below both, so that neither stage includes the
// other.
#pragma once

#include <cstdint>

namespace pairmend {

// A correction that gives the file its target CRC-32: XOR the pattern's low
// byte into the byte at offset and its high byte into the byte after it.
struct Candidate {
  uint64_t offset = 0;  // even
  uint16_t pattern = 0;

  friend bool operator==(const Candidate&, const Candidate&) = default;
  friend auto operator<=>(const Candidate&, const Candidate&) = default;
};

}  // namespace pairmend
