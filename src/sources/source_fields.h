// The fields that every kind of checksum file writes the same way, read
// once for all of them: hashes in hexadecimal, names whose folders a
// Windows tool separated with backslashes, and the messages that name the
// file and the line of a fault.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace pairmend {

// The bytes as text, after a UTF-8 byte order mark where they start with
// one.
std::string_view without_byte_order_mark(std::span<const uint8_t> bytes);

// The value of a hexadecimal digit, either case, or -1.
int hex_digit_value(char c);

// A digest of N bytes from exactly 2N hexadecimal digits, either case.
template <size_t N>
std::optional<std::array<uint8_t, N>> parse_hex_digest(std::string_view hex) {
  if (hex.size() != 2 * N) return std::nullopt;
  std::array<uint8_t, N> digest{};
  for (size_t i = 0; i < N; ++i) {
    const int high = hex_digit_value(hex[2 * i]);
    const int low = hex_digit_value(hex[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    digest[i] = static_cast<uint8_t>(high << 4 | low);
  }
  return digest;
}

// A CRC-32 from 1 to `max_digits` (at most 8) hexadecimal digits, either
// case, as the number they write.
std::optional<uint32_t> parse_hex_crc(std::string_view hex, size_t max_digits);

// A name with each backslash turned into '/', for lists made on Windows.
std::string with_slashes(std::string_view name);

// A message's pieces, one after another. Appended in place: GCC 12 warns
// (-Wrestrict) of an overlap that is none in "text" + std::string(...).
std::string joined(std::initializer_list<std::string_view> pieces);

// "'MD5SUMS', line 3: what".
std::string line_message(std::string_view quoted_name, size_t line, std::string_view what);

}  // namespace pairmend
