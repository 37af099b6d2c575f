/*
 * Builds the table from the effects of the sixteen single bits at offsets 0 and 1. CRC-32 changes
 * are linear under XOR, so the change of a pattern is the XOR of its bits' effects, and no pattern
 * needs a CRC run of its own.
 */
#include "search/pattern_table.h"

#include "crc/poly.h"
#include "platform/fatal.h"

namespace pairmend {

uint32_t pattern_delta(const std::array<uint32_t, 8>& position0,
                       const std::array<uint32_t, 8>& position1, uint16_t k) {
  uint32_t delta = 0;
  for (unsigned j = 0; j < 8; ++j) {
    // The effects run from a byte's high bit down: k = 0x0180 gives position0[0] ^ position1[7].
    if ((k >> j) & 1) delta ^= position0[7 - j];
    if ((k >> (8 + j)) & 1) delta ^= position1[7 - j];
  }
  return delta;
}

PatternTable build_pattern_table(uint64_t len) {
  const auto position0 = bit_effects(len, 0);
  const auto position1 = bit_effects(len, 1);
  PatternTable table(PATTERN_COUNT);
  // The counter is wider than a pattern: 16 bits would wrap to 0 before reaching 0x10000, and the
  // loop would not end.
  for (uint32_t k = 0; k < PATTERN_COUNT; ++k) {
    const auto pattern = static_cast<uint16_t>(k);
    table.insert_or_assign(pattern_delta(position0, position1, pattern), pattern);
  }
  // Distinct patterns have distinct effects, so no insert may have replaced another.
  check_eq(table.size(), PATTERN_COUNT);
  return table;
}

}  // namespace pairmend
