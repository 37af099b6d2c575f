// What the confirmation hands the output: a repair that gives the file
// both checksums.
#pragma once

#include <array>
#include <cstdint>

namespace pairmend {

// A confirmed repair: the two bytes that belong at offset and offset + 1.
struct Match {
  uint64_t offset = 0;
  std::array<uint8_t, 2> corrected{};

  friend bool operator==(const Match&, const Match&) = default;
};

}  // namespace pairmend
