#include "crc/poly.h"

#include "platform/fatal.h"
#include "platform/texts.h"

namespace pairmend {

uint32_t mul_x8n(uint32_t v, uint64_t n) {
  for (size_t i = 0; n != 0; n >>= 1, ++i) {
    if (n & 1) v = mul_mod_p(v, x8_pow2_table[i]);
  }
  return v;
}

uint32_t div_x8n(uint32_t v, uint64_t n) {
  constexpr uint64_t PERIOD = 0xFFFFFFFFu;
  return mul_x8n(v, (PERIOD - n % PERIOD) % PERIOD);
}

std::array<uint32_t, 8> bit_effects(uint64_t len, uint64_t b) {
  // d = len - 1 - b, the number of bytes after position b.
  check(len >= 1, BIT_EFFECTS_EMPTY_MESSAGE);
  const uint64_t last = len - 1;
  if (b > last) fatal_stop(bit_effects_past_end_message(b, len));
  const uint64_t d = last - b;
  std::array<uint32_t, 8> effects{};
  effects[0] = mul_x8n(CRC32_POLY_REFLECTED, d);  // x^32 * x^(8d): the byte's top bit
  for (size_t k = 1; k < effects.size(); ++k) effects[k] = mul_x(effects[k - 1]);
  return effects;
}

}  // namespace pairmend
