// The crc32 and md5 operand parsers, as tables of texts and their outcomes.
#include <gtest/gtest.h>

#include <variant>

#include "engine/operands.h"

namespace pairmend {
namespace {

using Crc = std::variant<uint32_t, Crc32ParseError>;

// Feeds texts to parse_crc32 and parse_md5 and compares each outcome with a table. A CRC row
// expects either the value or the exact kind of error, while an MD5 row expects the 16 bytes or
// nothing, since that parser gives no reason for a refusal. A separate test pins the names of the
// CRC error kinds.
struct CrcCase {
  const char* text;
  Crc expected;
  const char* why;
};

// The text is read from left to right and the first failure decides the error. In "ffffffffg" the
// ninth character is checked as a digit before the value is multiplied, so it is InvalidDigit. In
// "ffffffff0g" the 0 is a digit, but 0xffffffff times 16 needs 36 bits, so the parse stops there
// with PosOverflow. Length alone never overflows: leading zeros keep the value at 0.
const CrcCase CRC_CASES[] = {
    {"1234ABCD", 0x1234ABCDu, "upper case"},
    {"1234abcd", 0x1234ABCDu, "lower case"},
    {"1234AbCd", 0x1234ABCDu, "mixed case"},
    {"+1234abcd", 0x1234ABCDu, "one leading plus sign is a sign"},
    {"00000000001234abcd", 0x1234ABCDu, "leading zeros beyond eight digits never overflow"},
    {"0", 0u, "a single digit"},
    {"ffffffff", 0xFFFFFFFFu, "the largest value"},
    {"0fffffff0", 0xFFFFFFF0u, "nine digits that still fit"},
    {"", Crc32ParseError::Empty, "empty"},
    {"+", Crc32ParseError::InvalidDigit, "a lone plus sign"},
    {"-", Crc32ParseError::InvalidDigit, "a lone minus sign"},
    {"-1", Crc32ParseError::InvalidDigit, "a minus is no sign"},
    {"0x1", Crc32ParseError::InvalidDigit, "no prefix: fails at the x"},
    {" 1234abcd", Crc32ParseError::InvalidDigit, "leading space is not skipped"},
    {"1234abcd ", Crc32ParseError::InvalidDigit, "trailing space is not skipped"},
    {"++1234abcd", Crc32ParseError::InvalidDigit, "only one plus sign is dropped"},
    {"+-1", Crc32ParseError::InvalidDigit, "plus then minus"},
    {"12g4", Crc32ParseError::InvalidDigit, "g is no hexadecimal digit"},
    {"100000000", Crc32ParseError::PosOverflow, "1 and eight zeros needs 33 bits"},
    {"ffffffff0", Crc32ParseError::PosOverflow, "a ninth digit after eight f"},
    {"ffffffffg", Crc32ParseError::InvalidDigit, "the g comes where overflow would have"},
    {"ffffffff0g", Crc32ParseError::PosOverflow, "the parse ends at the 0 and never reaches the g"},
    {"+ffffffff0", Crc32ParseError::PosOverflow, "overflow after a sign"},
    {"\xc3\xa9", Crc32ParseError::InvalidDigit, "non-ASCII text is no digit"},
};

TEST(ParseCrc32, Table) {
  for (const auto& c : CRC_CASES) {
    // Two variants are equal only if they hold the same alternative with the same value, so the
    // number 0 cannot pass for an error kind.
    EXPECT_EQ(parse_crc32(c.text), c.expected) << "'" << c.text << "': " << c.why;
  }
}

// The names are compared letter for letter, so renaming an error kind's text must be done here as
// well.
TEST(ParseCrc32, ErrorKindNames) {
  EXPECT_EQ(parse_error_name(Crc32ParseError::Empty), "Empty");
  EXPECT_EQ(parse_error_name(Crc32ParseError::InvalidDigit), "InvalidDigit");
  EXPECT_EQ(parse_error_name(Crc32ParseError::PosOverflow), "PosOverflow");
}

struct Md5Case {
  // Lengths count bytes, not characters: 31 digits and the two bytes of one accented letter make
  // 33, while 30 digits and that letter make the required 32 and must fail on the digits instead.
  std::string text;
  std::optional<std::array<uint8_t, 16>> expected;
  const char* why;
};

// The byte at index 5 is 0x00, which lets a row write that pair as "+0" and still expect this same
// array.
constexpr std::array<uint8_t, 16> SAMPLE = {0xd4, 0x1d, 0x8c, 0xd9, 0x8f, 0x00, 0xb2, 0x04,
                                            0xe9, 0x80, 0x09, 0x98, 0xec, 0xf8, 0x42, 0x7e};

// The text must be 32 bytes long and is read as 16 pairs. Within a pair a plus sign may take the
// first place, leaving one digit: "+f" is 15. In second place, as in "f+", it is no digit, and
// "++" has none at all.
TEST(ParseMd5, Table) {
  const Md5Case cases[] = {
      {"d41d8cd98f00b204e9800998ecf8427e", SAMPLE, "lower case"},
      {"D41D8CD98F00B204E9800998ECF8427E", SAMPLE, "upper case"},
      {"d41D8cD98f00B204e9800998EcF8427e", SAMPLE, "mixed case"},
      {"d41d8cd98f+0b204e9800998ecf8427e", SAMPLE, "+0 gives the byte 0x00"},
      {"+f+f+f+f+f+f+f+f+f+f+f+f+f+f+f+f",
       std::array<uint8_t, 16>{15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15},
       "a plus sign and digit d gives the byte d"},
      {"d41d8cd98f00b204e9800998ecf8427", std::nullopt, "31 characters"},
      {"d41d8cd98f00b204e9800998ecf8427e0", std::nullopt, "33 characters"},
      {"0xd41d8cd98f00b204e9800998ecf8427e", std::nullopt, "32 digits after 0x"},
      {"0xd41d8cd98f00b204e9800998ecf842", std::nullopt, "0x within 32 characters"},
      {"", std::nullopt, "empty"},
      {"d41d8cd98f00b204e9800998ecf8427\xc3\xa9", std::nullopt,
       "33 bytes: a non-ASCII character at the end"},
      {"d41d8cd98f00b204e9800998ecf842\xc3\xa9", std::nullopt,
       "32 bytes but a two-byte character"},
      {"d41d8cd98f00b204e9800998ecf8427-", std::nullopt, "a minus sign"},
      {"-141d8cd98f00b204e9800998ecf8427e", std::nullopt, "a leading minus sign"},
      {"d41d8cd98f00b204e9800998ecf842f+", std::nullopt, "a plus sign in second place"},
      {"d41d8cd98f00b204e9800998ecf8++7e", std::nullopt, "two plus signs"},
      {"g41d8cd98f00b204e9800998ecf8427e", std::nullopt, "g in the first pair"},
      {"d41d8cd98f00b204e9800998ecf8427g", std::nullopt, "g in the last pair"},
      {"d41d8cd98f00b204 9800998ecf8427e", std::nullopt, "a space"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_md5(c.text), c.expected) << "'" << c.text << "': " << c.why;
  }
}

}  // namespace
}  // namespace pairmend
