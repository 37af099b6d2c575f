// The hints after check_operands' stops: which one each operand, error or
// length gets, as tables; and that every hint fits a terminal's 80
// columns with the largest numbers it can hold. What a terminal shows is
// terminal_test's.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "engine/stop_hints.h"
#include "engine/texts.h"
#include "platform/texts.h"

namespace pairmend {
namespace {

// Both are valid operands of full length: 32 hexadecimal digits and 8. The tables below cut,
// prefix or extend them, and the positions and counts they expect rest on those lengths, so "0x" +
// MD5.substr(2) is again 32 characters.
const std::string MD5 = "d41d8cd98f00b204e9800998ecf8427e";
const std::string CRC = "1234abcd";

// The digits repeat in order: 40 gives two full rounds and then 01234567. Such text stands in for
// a digest because the hints go by its length, not its value.
std::string hex_digits(size_t n) {
  std::string text;
  for (size_t i = 0; i < n; ++i) text += "0123456789abcdef"[i % 16];
  return text;
}

// The expected texts come from the same functions and constants as the hints themselves, so the
// table checks which hint a kind gets, not its wording.
TEST(ReadErrorHint, NamesTheCauseOfTheKindsAPersonCanMend) {
  struct Case {
    ErrorKind kind;
    // Empty means that no hint is expected for the kind.
    std::string hint;
  };
  const Case cases[] = {
      {ErrorKind::not_found, hint_not_found("'dir/x.bin'")},
      {ErrorKind::permission_denied, std::string(HINT_PERMISSION_DENIED)},
      {ErrorKind::is_a_directory, std::string(HINT_IS_A_DIRECTORY)},
      {ErrorKind::out_of_memory, ""},
      {ErrorKind::interrupted, ""},
      {ErrorKind::invalid_input, ""},
      {ErrorKind::other, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read_error_hint(c.kind, "'dir/x.bin'"), c.hint) << error_kind_name(c.kind);
  }
  EXPECT_NE(hint_not_found("'dir/x.bin'").find("\n      'dir/x.bin'\n"), std::string::npos)
      << "the path on a line of its own, quoted as the diagnostic quotes it";
}

// Zero is even, yet it has a hint of its own, so it must be told apart from the other even
// lengths. 1048576 and 1048577 differ by one and show that parity alone decides for large files.
TEST(FileLengthHint, EmptyOrOddLengthsOnly) {
  EXPECT_EQ(file_length_hint(0), HINT_EMPTY_FILE);
  EXPECT_EQ(file_length_hint(1), hint_odd_length(1));
  EXPECT_EQ(file_length_hint(1048577), hint_odd_length(1048577));
  EXPECT_EQ(file_length_hint(2), "");
  EXPECT_EQ(file_length_hint(1048576), "");
  // The space before the number keeps the search from matching the tail of a longer one.
  EXPECT_NE(hint_odd_length(1048577).find(" 1048577 bytes"), std::string::npos);
}

// The rows fix which complaint wins when several would fit. hint_crc_no_digit takes a position
// counted in characters from 1, sign included: the g is 3 in "12g4" and 4 in "+12g4".
// hint_crc_too_long takes the digits before the first non-digit, so "ffffffff0g" gives 9, not 10.
TEST(Crc32Hint, Table) {
  struct Case {
    std::string crc;
    // It matters only where the CRC-32 operand looks like an MD5: an eight-digit CRC-32 here turns
    // that hint into the one for swapped operands.
    std::optional<std::string> md5;  // nothing: not Unicode
    std::string hint;
    const char* why;
  };
  // The decimal hint is for nine or ten digits whose value fits 32 bits, since up to eight decimal
  // digits already read as a hexadecimal CRC-32. 4294967295 becomes ffffffff, while 4294967296 is
  // one too many and is reported as ten digits.
  const Case cases[] = {
      {"", MD5, std::string(HINT_CRC_EMPTY), "empty"},
      {"0x1234abcd", MD5, std::string(HINT_CRC_PREFIX), "0x before a good CRC-32"},
      {"0X1234ABCD", MD5, std::string(HINT_CRC_PREFIX), "0X, upper case"},
      {"+0x1234abcd", MD5, std::string(HINT_CRC_PREFIX), "a sign, then 0x"},
      {"0x1", MD5, std::string(HINT_CRC_PREFIX), "0x before one digit"},
      {"0x", MD5, hint_crc_no_digit(2), "0x and nothing after it: the x is what is wrong"},
      {"0x12g4", MD5, hint_crc_no_digit(2), "0x before a bad CRC-32: the x comes first"},
      {MD5, MD5, std::string(HINT_CRC_LOOKS_LIKE_MD5), "an MD5 in both places"},
      {MD5, std::nullopt, std::string(HINT_CRC_LOOKS_LIKE_MD5), "an MD5, and an md5 that is no text"},
      {"+" + MD5, MD5, std::string(HINT_CRC_LOOKS_LIKE_MD5), "an MD5 after a sign"},
      {"0x" + MD5, MD5, std::string(HINT_CRC_LOOKS_LIKE_MD5), "an MD5 after 0x"},
      {MD5, CRC, std::string(HINT_OPERANDS_SWAPPED), "an MD5, then a CRC-32: swapped"},
      {MD5, "0x1234abcd", std::string(HINT_CRC_LOOKS_LIKE_MD5), "only eight digits alone make a CRC-32"},
      {MD5, "1234abcg", std::string(HINT_CRC_LOOKS_LIKE_MD5), "eight characters, not all digits"},
      {"123456789abc", MD5, hint_crc_too_long(12), "twelve digits"},
      {hex_digits(40), MD5, hint_crc_too_long(40), "a SHA-1"},
      {"ffffffff0g", MD5, hint_crc_too_long(9), "nine digits, then a non-digit: the overflow comes first"},
      {"3735928559", MD5, hint_crc_decimal("deadbeef"), "ten decimal digits that fit 32 bits"},
      {"123456789", MD5, hint_crc_decimal("075bcd15"), "nine decimal digits: the hexadecimal keeps its zero"},
      {"4294967295", MD5, hint_crc_decimal("ffffffff"), "the largest decimal CRC-32"},
      {"4294967296", MD5, hint_crc_too_long(10), "ten decimal digits past 32 bits: no CRC-32"},
      {"12345678901", MD5, hint_crc_too_long(11), "eleven decimal digits: past 32 bits"},
      {"12g4", MD5, hint_crc_no_digit(3), "g is no digit"},
      {"+12g4", MD5, hint_crc_no_digit(4), "the sign is a character too"},
      {"-1", MD5, hint_crc_no_digit(1), "a minus sign"},
      {"++1", MD5, hint_crc_no_digit(2), "a second plus sign"},
      {" 1234abcd", MD5, hint_crc_no_digit(1), "a space before"},
      {"1234abcd ", MD5, hint_crc_no_digit(9), "a space after"},
      {"12\xc3\xa9", MD5, hint_crc_no_digit(3), "a character of two bytes"},
      {"+", MD5, "", "a sign alone: the diagnostic says it"},
  };
  for (const Case& c : cases) {
    // The view borrows the string held in the table, which outlives the call.
    const auto md5 = c.md5 ? std::optional<std::string_view>(*c.md5) : std::nullopt;
    // The quotes make a leading or trailing space visible in a failure's message.
    EXPECT_EQ(crc32_hint(c.crc, md5), c.hint) << "'" << c.crc << "': " << c.why;
  }
}

// Length comes before content, and it is counted in characters, not bytes. Thirty digits and a
// two-byte character are 32 bytes but 31 characters, so the length is named; with 31 digits before
// it there are 32 characters, and position 32 is named instead.
TEST(Md5Hint, Table) {
  struct Case {
    // No text and an empty text differ: the first gets no hint, the second HINT_MD5_EMPTY.
    std::optional<std::string> md5;
    std::string hint;
    const char* why;
  };
  // A plus sign passes as the first character of a pair but not as the second. In "++" the second
  // is therefore the one reported, at 2, and in "+f-" the pair +f passes and the minus is reported
  // at 3.
  const Case cases[] = {
      {std::nullopt, "", "no Unicode text: the diagnostic says it"},
      {"", std::string(HINT_MD5_EMPTY), "empty"},
      {"0x" + MD5, std::string(HINT_MD5_PREFIX), "0x before a good MD5"},
      {"0X" + MD5, std::string(HINT_MD5_PREFIX), "0X"},
      {"0x" + MD5.substr(2), hint_md5_no_digit(2), "0x within 32 characters: dropping it leaves 30"},
      {"0x" + MD5 + "0", hint_md5_characters(35), "0x before 33 digits: no good MD5 after it"},
      {CRC, hint_md5_digits(8, "CRC-32"), "a CRC-32"},
      {hex_digits(40), hint_md5_digits(40, "SHA-1"), "a SHA-1"},
      {hex_digits(64), hint_md5_digits(64, "SHA-256"), "a SHA-256"},
      {hex_digits(128), hint_md5_digits(128, "SHA-512"), "a SHA-512"},
      {MD5.substr(1), hint_md5_digits(31, ""), "a digit short"},
      {MD5 + "0", hint_md5_digits(33, ""), "a digit too many"},
      {MD5 + "  file", hint_md5_characters(38), "a line of md5sum's output"},
      {MD5.substr(0, 30) + "\xc3\xa9", hint_md5_characters(31), "31 characters in 32 bytes"},
      {MD5.substr(0, 31) + "\xc3\xa9", hint_md5_no_digit(32), "32 characters in 33 bytes: the last is no digit"},
      {"\xc3\xa9" + MD5.substr(1), hint_md5_no_digit(1), "a first character of two bytes"},
      {MD5.substr(0, 31) + "g", hint_md5_no_digit(32), "g last"},
      {MD5.substr(0, 16) + " " + MD5.substr(17), hint_md5_no_digit(17), "a space in the middle"},
      {"f+" + MD5.substr(2), hint_md5_no_digit(2), "a plus sign second in its pair"},
      {"++" + MD5.substr(2), hint_md5_no_digit(2), "a plus sign, then another"},
      {"+f-" + MD5.substr(3), hint_md5_no_digit(3), "a good +f pair, then a minus"},
  };
  for (const Case& c : cases) {
    const auto md5 = c.md5 ? std::optional<std::string_view>(*c.md5) : std::nullopt;
    EXPECT_EQ(md5_hint(md5), c.hint) << "'" << c.md5.value_or("(no text)") << "': " << c.why;
  }
}

// Columns of UTF-8 text: one per character.
size_t columns(std::string_view line) {
  size_t n = 0;
  // Bytes of the form 10xxxxxx continue a character and are not counted: of c3 a9 only c3 adds
  // one. A character that a terminal draws two columns wide would still count as one.
  for (const char c : line) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// The list is kept by hand, so a new hint is measured only once it is added here. hint_not_found
// is tried with a short name; a long path can still pass 80 columns.
TEST(HintTexts, EveryLineFitsEightyColumnsAndTheHintEndsTheLine) {
  // The largest numbers each can hold: a file's length of 16 digits, and
  // counts of an operand's characters of 7 (no command line holds ten
  // million: Linux takes 128 KiB in one operand, Windows 32767 characters
  // in all).
  const std::string hints[] = {
      hint_not_found("'x.bin'"),
      std::string(HINT_PERMISSION_DENIED),
      std::string(HINT_IS_A_DIRECTORY),
      std::string(HINT_EMPTY_FILE),
      hint_odd_length(9999999999999999),
      std::string(HINT_CRC_EMPTY),
      std::string(HINT_CRC_PREFIX),
      std::string(HINT_CRC_LOOKS_LIKE_MD5),
      std::string(HINT_OPERANDS_SWAPPED),
      hint_crc_too_long(9999999),
      hint_crc_decimal("ffffffff"),
      hint_crc_no_digit(9999999),
      std::string(HINT_MD5_EMPTY),
      std::string(HINT_MD5_PREFIX),
      hint_md5_digits(128, "SHA-512"),
      hint_md5_digits(9999999, ""),
      hint_md5_characters(9999999),
      hint_md5_no_digit(32),
  };
  for (const std::string& hint : hints) {
    SCOPED_TRACE(hint);
    // This has to stop the test, not just record a failure: without a final newline the loop below
    // would remove one character more than is left, which is undefined for a string_view.
    ASSERT_TRUE(hint.ends_with('\n'));
    std::string_view rest = hint;
    bool first = true;
    while (!rest.empty()) {
      const std::string_view line = rest.substr(0, rest.find('\n'));
      // The one extra is the newline, which find left out of the line.
      rest.remove_prefix(line.size() + 1);
      // The first line is shown after HINT_PREFIX, so the prefix's width is added to it. Later
      // lines hold their own indent, which columns has already counted.
      EXPECT_LE(columns(line) + (first ? HINT_PREFIX.size() : 0), 80u) << line;
      if (!first) {
        // Later lines start with as many spaces as the prefix is long, so that their text lines up
        // under the first line's.
        EXPECT_TRUE(line.starts_with(std::string(HINT_PREFIX.size(), ' '))) << line;
      }
      first = false;
    }
  }
}

}  // namespace
}  // namespace pairmend
