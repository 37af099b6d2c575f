#include "engine/stop_hints.h"

#include <algorithm>
#include <cstdio>
#include <variant>

#include "engine/operands.h"
#include "engine/texts.h"
#include "platform/texts.h"

namespace pairmend {

namespace {

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool all_hex(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), is_hex);
}

bool starts_with_0x(std::string_view text) {
  return text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
}

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Characters of UTF-8 text: every byte but the continuation bytes.
uint64_t characters(std::string_view text) {
  return static_cast<uint64_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return !is_continuation(c); }));
}

// The position, counted in characters from 1, of the character at byte `index`.
uint64_t position_of(std::string_view text, size_t index) { return characters(text.substr(0, index)) + 1; }

// The digests that are written as this many hexadecimal digits, for a
// digest taken from the wrong line of a listing.
std::string_view digest_of_digits(size_t digits) {
  switch (digits) {
    case 8: return "CRC-32";
    case 40: return "SHA-1";
    case 64: return "SHA-256";
    case 128: return "SHA-512";
    default: return {};
  }
}

// The hint for digits alone (after any sign and 0x) that are too many.
std::string crc32_digits_hint(std::string_view digits, std::optional<std::string_view> md5) {
  if (digits.size() == 32) {
    const bool md5_is_a_crc = md5 && md5->size() == 8 && all_hex(*md5);
    return std::string(md5_is_a_crc ? HINT_OPERANDS_SWAPPED : HINT_CRC_LOOKS_LIKE_MD5);
  }
  // Nine or ten decimal digits may be a CRC-32 printed as a decimal number.
  if ((digits.size() == 9 || digits.size() == 10) &&
      std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    const uint64_t value = std::stoull(std::string(digits));
    if (value <= 0xFFFFFFFFu) {
      char hex[9];
      std::snprintf(hex, sizeof hex, "%08x", static_cast<unsigned>(value));
      return hint_crc_decimal(hex);
    }
  }
  return hint_crc_too_long(digits.size());
}

}  // namespace

std::string read_error_hint(ErrorKind kind, std::string_view quoted_path) {
  switch (kind) {
    case ErrorKind::not_found: return hint_not_found(quoted_path);
    case ErrorKind::permission_denied: return std::string(HINT_PERMISSION_DENIED);
    case ErrorKind::is_a_directory: return std::string(HINT_IS_A_DIRECTORY);
    default: return {};
  }
}

std::string file_length_hint(uint64_t length) {
  if (length == 0) return std::string(HINT_EMPTY_FILE);
  if (length % 2 != 0) return hint_odd_length(length);
  return {};
}

std::string crc32_hint(std::string_view crc32, std::optional<std::string_view> md5) {
  if (crc32.empty()) return std::string(HINT_CRC_EMPTY);
  // As the parser reads it: one optional plus sign, then digits.
  const size_t sign = crc32.front() == '+' ? 1 : 0;
  std::string_view digits = crc32.substr(sign);
  if (starts_with_0x(digits)) {
    const std::string_view rest = digits.substr(2);
    if (std::holds_alternative<uint32_t>(parse_crc32(rest))) return std::string(HINT_CRC_PREFIX);
    if (all_hex(rest)) return crc32_digits_hint(rest, md5);
  }
  if (all_hex(digits)) return crc32_digits_hint(digits, md5);
  // Digits, then something else. A run of digits too long already says
  // more than the character after it.
  const size_t bad = static_cast<size_t>(std::find_if_not(digits.begin(), digits.end(), is_hex) - digits.begin());
  if (std::get<Crc32ParseError>(parse_crc32(crc32)) == Crc32ParseError::PosOverflow) {
    return crc32_digits_hint(digits.substr(0, bad), md5);
  }
  if (bad == digits.size()) return {};  // a lone plus sign
  return hint_crc_no_digit(position_of(crc32, sign + bad));
}

std::string md5_hint(std::optional<std::string_view> md5) {
  if (!md5) return {};
  const std::string_view text = *md5;
  if (text.empty()) return std::string(HINT_MD5_EMPTY);
  if (starts_with_0x(text) && parse_md5(text.substr(2))) return std::string(HINT_MD5_PREFIX);
  const uint64_t length = characters(text);
  if (length != 32) {
    return all_hex(text) ? hint_md5_digits(length, digest_of_digits(text.size())) : hint_md5_characters(length);
  }
  // 32 characters, one of them wrong: the first, as parse_md5 reads the
  // pairs (a digit, or a plus sign, then a digit).
  uint64_t position = 1;
  for (size_t i = 0; i < text.size(); ++position) {
    size_t end = i + 1;
    while (end < text.size() && is_continuation(text[end])) ++end;
    const bool second_of_pair = position % 2 == 0;
    const bool fits = end - i == 1 && (is_hex(text[i]) || (!second_of_pair && text[i] == '+'));
    if (!fits) return hint_md5_no_digit(position);
    i = end;
  }
  return {};
}

}  // namespace pairmend
