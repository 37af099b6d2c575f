#include "engine/operands.h"

#include <iterator>

#include "engine/texts.h"
#include "platform/texts.h"

namespace pairmend {

namespace {

std::optional<uint8_t> hex_digit(char c) {
  if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<uint8_t>(c - 'A' + 10);
  return std::nullopt;
}

}  // namespace

static_assert(std::size(CRC_PARSE_ERROR_NAMES) == static_cast<size_t>(Crc32ParseError::PosOverflow) + 1,
              "a name for every kind");

std::string_view parse_error_name(Crc32ParseError error) {
  return CRC_PARSE_ERROR_NAMES[static_cast<size_t>(error)];
}

std::variant<uint32_t, Crc32ParseError> parse_crc32(std::string_view text) {
  if (text.empty()) return Crc32ParseError::Empty;
  if (text == "+" || text == "-") return Crc32ParseError::InvalidDigit;
  // One plus sign is a sign; a second one, or a minus, is just a non-digit.
  if (text.front() == '+') text.remove_prefix(1);
  uint32_t value = 0;
  for (const char c : text) {
    const auto digit = hex_digit(c);
    // Once the value is above 0x0FFFFFFF another digit cannot fit; the kind
    // still describes the character that ended the parse.
    if (value > 0x0FFFFFFFu) return digit ? Crc32ParseError::PosOverflow : Crc32ParseError::InvalidDigit;
    if (!digit) return Crc32ParseError::InvalidDigit;
    value = value * 16 + *digit;
  }
  return value;
}

std::optional<std::array<uint8_t, 16>> parse_md5(std::string_view text) {
  if (text.size() != 32) return std::nullopt;
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
  }
  std::array<uint8_t, 16> digest{};
  for (size_t i = 0; i < 16; ++i) {
    const char first = text[2 * i];
    const auto second = hex_digit(text[2 * i + 1]);
    if (!second) return std::nullopt;
    if (first == '+') {
      digest[i] = *second;
    } else {
      const auto high = hex_digit(first);
      if (!high) return std::nullopt;
      digest[i] = static_cast<uint8_t>(*high * 16 + *second);
    }
  }
  return digest;
}

}  // namespace pairmend
