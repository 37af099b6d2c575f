// Lookup tables for the reflected CRC-32 polynomial 0xEDB88320.
//
// CRC32_SLICE_TABLES[0] is the classic byte table. Table k gives the effect
// of a byte followed by k zero bytes, which lets the table kernel fold
// sixteen input bytes into the register with sixteen independent lookups.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace pairmend {

inline constexpr uint32_t CRC32_POLY_REFLECTED = 0xEDB88320u;

using Crc32Table = std::array<uint32_t, 256>;

namespace crc32_detail {

consteval std::array<Crc32Table, 16> make_slice_tables() {
  std::array<Crc32Table, 16> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t r = i;
    for (int bit = 0; bit < 8; ++bit) {
      r = (r & 1u) != 0 ? (r >> 1) ^ CRC32_POLY_REFLECTED : r >> 1;
    }
    t[0][i] = r;
  }
  for (size_t k = 1; k < t.size(); ++k) {
    for (size_t i = 0; i < 256; ++i) {
      const uint32_t prev = t[k - 1][i];
      t[k][i] = (prev >> 8) ^ t[0][prev & 0xFFu];
    }
  }
  return t;
}

}  // namespace crc32_detail

inline constexpr std::array<Crc32Table, 16> CRC32_SLICE_TABLES = crc32_detail::make_slice_tables();
inline constexpr const Crc32Table& CRC32_BYTE_TABLE = CRC32_SLICE_TABLES[0];

static_assert(CRC32_BYTE_TABLE[0] == 0x00000000u);
static_assert(CRC32_BYTE_TABLE[1] == 0x77073096u);
static_assert(CRC32_BYTE_TABLE[2] == 0xEE0E612Cu);
static_assert(CRC32_BYTE_TABLE[128] == 0xEDB88320u);

}  // namespace pairmend
