// The CRC-32 change of every two-byte error pattern placed at offset 0, for
// one file length, mapped back to the pattern. It turns the search for the
// error at an offset into a single lookup.
#pragma once

#include <array>
#include <cstdint>

#include "search/hash_map.h"

namespace pairmend {

using PatternTable = HashMap32;

inline constexpr size_t PATTERN_COUNT = 0x10000;

// The CRC change of pattern k at offset 0: bit j of the low byte selects
// entry 7 - j of the position-0 effects, bit 8 + j entry 7 - j of position 1's.
uint32_t pattern_delta(const std::array<uint32_t, 8>& position0,
                       const std::array<uint32_t, 8>& position1, uint16_t k);

// All 65,536 patterns for a file of length len (even, at least 2).
PatternTable build_pattern_table(uint64_t len);

}  // namespace pairmend
