// Parsing of the crc32 and md5 operands.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

namespace pairmend {

enum class Crc32ParseError { Empty, InvalidDigit, PosOverflow };

std::string_view parse_error_name(Crc32ParseError error);

// Hexadecimal, at most 32 bits, one optional leading plus sign, no prefix.
// The error names the first character at which the parse failed.
std::variant<uint32_t, Crc32ParseError> parse_crc32(std::string_view text);

// Exactly 32 ASCII characters in 16 pairs; byte i comes from pair i. A pair
// is two hexadecimal digits, or a plus sign and one digit (giving 0 to 15).
std::optional<std::array<uint8_t, 16>> parse_md5(std::string_view text);

}  // namespace pairmend
