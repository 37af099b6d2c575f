// The crc32 and md5 operand parsers against their rules, restated here in
// another shape: the crc32 outcome is read off where the hexadecimal run
// ends and where its eighth significant digit falls, instead of being
// accumulated a character at a time.
#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

#include "engine/operands.h"
#include "reference.h"

namespace {

using pairmend::Crc32ParseError;

// A NUL byte gives -1 like any other non-digit, since the string_view leaves out the literal's
// terminator.
int digit_value(unsigned char c) {
  constexpr std::string_view lower = "0123456789abcdef";
  constexpr std::string_view upper = "0123456789ABCDEF";
  if (const size_t i = lower.find(static_cast<char>(c)); i != std::string_view::npos) return static_cast<int>(i);
  if (const size_t i = upper.find(static_cast<char>(c)); i != std::string_view::npos) return static_cast<int>(i);
  return -1;
}

bool is_digit(char c) { return digit_value(static_cast<unsigned char>(c)) >= 0; }

// Offsets alone decide the outcome: whichever comes first, a non-digit or a ninth significant
// digit, names the error.
std::variant<uint32_t, Crc32ParseError> expected_crc32(std::string_view text) {
  if (text.empty()) return Crc32ParseError::Empty;
  // Only one '+' is skipped, so in "++1" the second ends the digit run at once and the text is an
  // InvalidDigit.
  const size_t start = text.front() == '+' ? 1 : 0;
  if (start == text.size()) return Crc32ParseError::InvalidDigit;  // "+" alone
  size_t run_end = start;  // the first non-digit, or the end
  while (run_end < text.size() && is_digit(text[run_end])) ++run_end;
  // Leading zeros use up none of the eight digits: "00000000001" has ten, so full is 18, past its
  // 11 characters, and the value is 1.
  size_t zeros = 0;
  while (start + zeros < run_end && text[start + zeros] == '0') ++zeros;
  // After eight significant digits the value is above 0x0FFFFFFF; the
  // character at this index, if there is one, ends the parse.
  const size_t full = start + zeros + 8;
  if (full < text.size()) {
    // "123456789g" has full 8 and run_end 9, so the ninth digit overflows before the 'g' is
    // reached; "12345678g" has run_end 8, so the 'g' itself is the error.
    return full < run_end ? Crc32ParseError::PosOverflow : Crc32ParseError::InvalidDigit;
  }
  if (run_end < text.size()) return Crc32ParseError::InvalidDigit;
  uint32_t value = 0;
  const std::string_view digits = text.substr(start + zeros);
  // A text of zeros only, such as "+0", leaves nothing here and keeps the value 0; from_chars
  // would report an error on an empty range.
  if (!digits.empty()) {
    // At most eight digits are left by now, so the value fits 32 bits.
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
    fuzzref::expect(ec == std::errc{} && end == digits.data() + digits.size(),
                    "the restated crc32 rules picked an unparsable digit run");
  }
  return value;
}

// Each pair of characters makes one byte, and a '+' may stand in for a pair's first digit: "a5"
// gives 0xA5, "+5" gives 0x05, while "5+" is refused.
std::optional<std::array<uint8_t, 16>> expected_md5(std::string_view text) {
  if (text.size() != 32) return std::nullopt;
  std::array<uint8_t, 16> digest{};
  for (size_t i = 0; i < 16; ++i) {
    const int first = digit_value(static_cast<unsigned char>(text[2 * i]));
    const int second = digit_value(static_cast<unsigned char>(text[2 * i + 1]));
    if (second < 0) return std::nullopt;
    if (text[2 * i] == '+') {
      digest[i] = static_cast<uint8_t>(second);
    } else if (first >= 0) {
      digest[i] = static_cast<uint8_t>(first << 4 | second);
    } else {
      return std::nullopt;
    }
  }
  return digest;
}

const char* name_of(Crc32ParseError e) {
  switch (e) {
    case Crc32ParseError::Empty: return "Empty";
    case Crc32ParseError::InvalidDigit: return "InvalidDigit";
    case Crc32ParseError::PosOverflow: return "PosOverflow";
  }
  return "?";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const auto crc = pairmend::parse_crc32(text);
  const auto crc_expected = expected_crc32(text);
  if (const auto* error = std::get_if<Crc32ParseError>(&crc_expected)) {
    const auto* got = std::get_if<Crc32ParseError>(&crc);
    // The next line dereferences got, so this relies on expect not returning when its condition is
    // false.
    fuzzref::expect(got != nullptr, "parse_crc32 accepted a text the rules reject");
    fuzzref::expect(*got == *error, "parse_crc32 gave another kind of error");
    fuzzref::expect(pairmend::parse_error_name(*got) == name_of(*got), "parse_error_name misnames a kind");
  } else {
    const auto* got = std::get_if<uint32_t>(&crc);
    fuzzref::expect(got != nullptr, "parse_crc32 rejected a text the rules accept");
    fuzzref::expect(*got == std::get<uint32_t>(crc_expected), "parse_crc32 gave another value");
  }

  const auto md5 = pairmend::parse_md5(text);
  const auto md5_expected = expected_md5(text);
  // Must precede the digest comparison, which tests only md5 before dereferencing both.
  fuzzref::expect(md5.has_value() == md5_expected.has_value(),
                  md5 ? "parse_md5 accepted a text the rules reject"
                      : "parse_md5 rejected a text the rules accept");
  if (md5) fuzzref::expect(*md5 == *md5_expected, "parse_md5 gave another digest");
  return 0;
}
