// What the confirmation hands the output: a repair that gives the file
// both checksums.
#pragma once

#include <array>
#include <cstdint>

namespace pairmend {

// A confirmed repair: the two bytes that belong at offset and offset + 1,
// and the two found there, which the match line shows beside them (the
// file is not in memory when it is printed).
struct Match {
  uint64_t offset = 0;
  std::array<uint8_t, 2> corrected{};
  std::array<uint8_t, 2> found{};

  friend bool operator==(const Match&, const Match&) = default;
};

}  // namespace pairmend
