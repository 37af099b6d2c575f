// Arithmetic on CRC-32 residues: polynomials over GF(2) modulo
//   P = x^32 + x^26 + x^23 + x^22 + x^16 + x^12 + x^11 + x^10 + x^8 + x^7 + x^5 + x^4 + x^2 + x + 1,
// in reflected form (bit 31 - i holds the coefficient of x^i, so 0x80000000
// is 1 and 0xEDB88320 is x^32 mod P). The search works on CRC differences
// with these operations and never computes a CRC over a corrected file.
#pragma once

#include <array>
#include <cstdint>

#include "arch/crc32_tables.h"

namespace pairmend {

// a * b mod P, bit by bit: a shift-and-XOR product, then a reduction of the
// high half. Constexpr so that the power table below is built at compile time.
constexpr uint32_t mul_mod_p(uint32_t a, uint32_t b) {
  uint64_t product = 0;
  for (unsigned j = 0; j < 32; ++j) {
    if ((a >> j) & 1) product ^= uint64_t{b} << (j + 1);
  }
  for (unsigned k = 0; k < 32; ++k) {
    if ((product >> k) & 1) product ^= uint64_t{CRC32_POLY_REFLECTED} << (k + 1);
  }
  return static_cast<uint32_t>(product >> 32);
}

// v * x mod P.
constexpr uint32_t mul_x(uint32_t v) { return (v >> 1) ^ ((v & 1) ? CRC32_POLY_REFLECTED : 0u); }

// v * x^8 mod P: what the CRC register does with a zero byte. One lookup,
// one shift, one XOR.
constexpr uint32_t zero_byte_step(uint32_t v) { return (v >> 8) ^ CRC32_BYTE_TABLE[v & 0xFF]; }

// The products by x^16 of the values holding only their low byte (row 0) or
// only their second byte (row 1). Since the product is linear, v * x^16 is
// (v >> 16), which needs no reduction, XOR one entry of each row: two
// independent lookups where two zero-byte steps would chain one on the other.
// One array, so that a loop addresses both rows from one base register.
inline constexpr std::array<std::array<uint32_t, 256>, 2> X16_STEP_TABLE = [] {
  std::array<std::array<uint32_t, 256>, 2> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    table[0][i] = zero_byte_step(zero_byte_step(i));
    table[1][i] = zero_byte_step(zero_byte_step(i << 8));
  }
  return table;
}();

// v * x^16 mod P: the scan's step from one even offset to the next.
constexpr uint32_t x16_step(uint32_t v) {
  return (v >> 16) ^ X16_STEP_TABLE[0][v & 0xFF] ^ X16_STEP_TABLE[1][(v >> 8) & 0xFF];
}

// A byte in the second position is one step from the low byte, so row 1 is
// the byte table itself, and row 0 is the byte table stepped once more.
static_assert(X16_STEP_TABLE[1] == CRC32_BYTE_TABLE && X16_STEP_TABLE[0] == CRC32_SLICE_TABLES[1]);
static_assert(x16_step(0x80000000u) == 0x00008000u, "1 * x^16 = x^16");
static_assert(x16_step(0x00010000u) == 0x00000001u && x16_step(0x00008000u) == 0xEDB88320u,
              "x^15 * x^16 = x^31, and x^16 * x^16 = x^32 mod P");
static_assert(x16_step(0x12345678u) == zero_byte_step(zero_byte_step(0x12345678u)) &&
              x16_step(0xFFFFFFFFu) == zero_byte_step(zero_byte_step(0xFFFFFFFFu)));

// Entry i is x^(8 * 2^i) mod P: each entry is the square of the one before.
inline constexpr std::array<uint32_t, 64> x8_pow2_table = [] {
  std::array<uint32_t, 64> table{};
  table[0] = 0x00800000u;  // x^8
  for (size_t i = 1; i < table.size(); ++i) table[i] = mul_mod_p(table[i - 1], table[i - 1]);
  return table;
}();

static_assert(x8_pow2_table[0] == 0x00800000u && x8_pow2_table[1] == 0x00008000u &&
              x8_pow2_table[2] == 0xEDB88320u && x8_pow2_table[3] == 0xB1E6B092u &&
              x8_pow2_table[4] == 0xA06A2517u && x8_pow2_table[5] == 0xED627DAEu &&
              x8_pow2_table[6] == 0x88D14467u && x8_pow2_table[7] == 0xD7BBFE6Au);
// x^(8 * 2^61) = x, then x^2 and x^4: the powers of x cycle.
static_assert(x8_pow2_table[61] == 0x40000000u && x8_pow2_table[62] == 0x20000000u &&
              x8_pow2_table[63] == 0x08000000u);
static_assert(mul_mod_p(0x80000000u, 0x12345678u) == 0x12345678u, "1 is the unit");
static_assert(mul_x(0x00000001u) == 0xEDB88320u, "x^31 * x = x^32 mod P");

// x^(8 * 2^29) = x^(2^32) = x, so x^(2^32 - 1) = 1: the powers of x repeat
// with a period that divides 2^32 - 1, and x^(-8n) is a power x^(8m).
static_assert(x8_pow2_table[29] == 0x40000000u);

// v * x^(8n) mod P, one product per set bit of n: at most 64.
uint32_t mul_x8n(uint32_t v, uint64_t n);

// v * x^(-8n) mod P: v * x^(8m) for m = -n mod (2^32 - 1), below 2^32, so
// at most 32 products.
uint32_t div_x8n(uint32_t v, uint64_t n);

// The CRC-32 changes of inverting each bit of byte b in a file of length
// len: entry k belongs to the byte value 0x80 >> k. Independent of content.
std::array<uint32_t, 8> bit_effects(uint64_t len, uint64_t b);

}  // namespace pairmend
