// What the confirmation hands the output: a repair that gives the file
// both checksums.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>

#include "records/burst.h"

namespace pairmend {

// A confirmed repair: the bytes that belong at offset, offset + 1, ... and
// those found there, which the match line shows beside them (the file is
// not in memory when it is printed). A burst of up to four bytes fills as
// many; the bytes past its width, or past the file's end, are 0 in both.
struct Match {
  uint64_t offset = 0;
  std::array<uint8_t, 4> corrected{};
  std::array<uint8_t, 4> found{};

  friend bool operator==(const Match&, const Match&) = default;
};

// How many bytes from its offset the Match of a burst with this error
// holds: through its last changed byte, and at least the two of an aligned
// pair, whose line shows both.
constexpr unsigned match_width(uint32_t error) { return std::max(2u, error_span(error)); }

// What was XORed into the bytes found: byte i of the error at offset + i.
constexpr uint32_t error_of(const Match& m) {
  uint32_t error = 0;
  for (unsigned i = 0; i < 4; ++i) error |= uint32_t{uint8_t(m.found[i] ^ m.corrected[i])} << (8 * i);
  return error;
}

}  // namespace pairmend
