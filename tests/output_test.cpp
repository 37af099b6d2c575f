// Match lines against snprintf's hexadecimal, at every digit count; the
// line of a burst from its first changed byte to its last; and which of
// the two a Match gets.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "engine/output.h"

namespace pairmend {
namespace {

// Checks the text printed for a match. The line writer is compared with snprintf over several
// offsets and byte values, while match_line and burst_match_line are compared with lines written
// out in full. A Match holds an offset, the corrected bytes and then the bytes found, and the line
// shows them the other way round. The last test checks that a record reaching past the file's end
// stops the program.
std::string expected_line(uint64_t offset, uint8_t o0, uint8_t o1, uint8_t n0, uint8_t n1) {
  // The longest line has 16 offset digits and takes 43 characters with its newline, so 80 leaves
  // ample room.
  char text[80];
  std::snprintf(text, sizeof text, "0x%llx: 0x%02x 0x%02x => 0x%02x 0x%02x\n",
                static_cast<unsigned long long>(offset), o0, o1, n0, n1);
  return text;
}

struct LineCase {
  const char* why;
  uint64_t offset;
};

// The offsets are chosen around the border between the high and low 32 bits. Behind a high word
// the low one needs all eight digits: 0x1000000002 is 0x10 followed by 00000002, and without the
// zeros it would print as 0x102.
const LineCase LINE_CASES[] = {
    {"offset 0 is the single digit 0", 0},
    {"one digit, a letter", 0xa},
    {"the example of a three-digit offset", 0x1f4},
    {"eight digits, the most the low word holds", 0xfffffffe},
    {"nine digits: the high word's one digit, then eight", 0x100000000},
    {"a zero digit between the words", 0x1000000002},
    {"sixteen digits", 0xfedcba9876543210},
    {"every digit a letter or nine", 0xf9f9f9f9f9f9f9f8},
};

TEST(MatchLine, EveryDigitCountAgainstSnprintf) {
  for (const auto& c : LINE_CASES) {
    // The byte sets include values below 0x10, which need a leading zero, as well as letters and
    // the largest byte.
    for (const auto& bytes : std::vector<std::array<uint8_t, 4>>{
             {0x00, 0x0a, 0x01, 0x00}, {0x0a, 0xff, 0x4b, 0x00}, {0xff, 0xff, 0xff, 0xff}}) {
      SCOPED_TRACE(c.why);
      // A new string for each set, because the function appends and would otherwise keep the
      // previous line.
      std::string line;
      append_match_line(line, c.offset, bytes[0], bytes[1], bytes[2], bytes[3]);
      EXPECT_EQ(line, expected_line(c.offset, bytes[0], bytes[1], bytes[2], bytes[3]));
    }
  }
}

TEST(MatchLine, ShowsTheBytesFoundBeforeTheCorrectedOnes) {
  EXPECT_EQ(match_line(6, Match{2, {0x4b, 0x00}, {0x0a, 0xff}}), "0x2: 0x0a 0xff => 0x4b 0x00\n");
}

TEST(MatchLine, AnAlignedPairsLineShowsItsTwoBytesAlone) {
  // Bytes past a pair's two, which a Match of four has room for, are not shown.
  EXPECT_EQ(match_line(8, Match{2, {0x4b, 0x00, 0x11, 0x22}, {0x0a, 0xff, 0x11, 0x22}}),
            "0x2: 0x0a 0xff => 0x4b 0x00\n");
  // The last byte of a file of odd length, mended alone.
  EXPECT_EQ(match_line(7, Match{6, {0x4b}, {0x0a}}), "0x6: 0x0a => 0x4b\n");
}

// A record at an even offset whose changes lie in its first two bytes is printed as the whole
// pair, changed or not. Any other starts at its first changed byte and ends at its last.
TEST(MatchLine, APairsRecordAsPairmendPrintsItAnyOtherFromItsFirstChangedByte) {
  struct Case {
    const char* why;
    uint64_t len;
    // Bytes left out of the braces are zero on both sides, so they count as unchanged.
    Match m;
    const char* line;
  };
  const Case cases[] = {
      {"a pair's odd byte alone: the pair, both bytes", 0x1000, {0x20, {0x11, 0x40}, {0x11, 0x41}},
       "0x20: 0x11 0x41 => 0x11 0x40\n"},
      {"an unchanged pair, as an intact file's line", 0x1000, {0x4, {0x12, 0x34}, {0x12, 0x34}},
       "0x4: 0x12 0x34 => 0x12 0x34\n"},
      {"2 bytes from an odd offset", 0x1000, {0x1f5, {0x3b, 0xe7}, {0x61, 0xe6}},
       "0x1f5: 0x61 0xe6 => 0x3b 0xe7\n"},
      {"3 bytes from an even offset are no pair", 0x1000, {0x10, {1, 2, 3}, {0, 0, 0}},
       "0x10: 0x00 0x00 0x00 => 0x01 0x02 0x03\n"},
      {"4 bytes from an even offset", 0x1000, {0x8, {1, 2, 3, 4}, {5, 6, 7, 8}},
       "0x8: 0x05 0x06 0x07 0x08 => 0x01 0x02 0x03 0x04\n"},
      {"an odd byte alone, at its own offset", 0x1000, {0x21, {0x40}, {0x41}},
       "0x21: 0x41 => 0x40\n"},
      {"the last two bytes of a file of odd length", 7, {5, {1, 2}, {3, 4}},
       "0x5: 0x03 0x04 => 0x01 0x02\n"},
      {"the last 4 bytes of a file of even length", 8, {4, {1, 2, 3, 4}, {0, 0, 0, 0}},
       "0x4: 0x00 0x00 0x00 0x00 => 0x01 0x02 0x03 0x04\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(match_line(c.len, c.m), c.line) << c.why;
}

// Unchanged bytes are trimmed at both ends but kept in the middle, and the offset moves with the
// start. The record at 0x20 whose first byte is unchanged prints as 0x21, where match_line prints
// the pair from 0x20.
TEST(BurstMatchLine, FromTheFirstChangedByteToTheLast) {
  struct Case {
    const char* why;
    Match m;
    const char* line;
  };
  const Case cases[] = {
      {"three bytes from the first", {0x1f5, {0x3b, 0xe7, 0x03}, {0x61, 0xe7, 0x02}},
       "0x1f5: 0x61 0xe7 0x02 => 0x3b 0xe7 0x03\n"},
      {"one byte", {0x10, {0x01}, {0x00}}, "0x10: 0x00 => 0x01\n"},
      {"four bytes", {0, {1, 2, 3, 4}, {5, 6, 7, 8}}, "0x0: 0x05 0x06 0x07 0x08 => 0x01 0x02 0x03 0x04\n"},
      {"a pair's record with its low byte unchanged starts at its second",
       {0x20, {0x11, 0x40}, {0x11, 0x41}}, "0x21: 0x41 => 0x40\n"},
      {"an unchanged byte between two changed ones is shown",
       {0x30, {0x00, 0x99, 0x98, 0xff}, {0x10, 0x99, 0x98, 0xfe}},
       "0x30: 0x10 0x99 0x98 0xfe => 0x00 0x99 0x98 0xff\n"},
      {"no change shows the first byte", {0x40, {0x12, 0x34}, {0x12, 0x34}}, "0x40: 0x12 => 0x12\n"},
  };
  // The length 0x1000 lies far beyond every offset in the table, so the file's end plays no part
  // in these rows.
  for (const Case& c : cases) EXPECT_EQ(burst_match_line(0x1000, c.m), c.line) << c.why;
  // A burst that ends on the file's last byte.
  EXPECT_EQ(burst_match_line(4, Match{1, {1, 2, 3}, {0, 0, 0}}), "0x1: 0x00 0x00 0x00 => 0x01 0x02 0x03\n");
}

// Each call runs in a child process, which must exit with code 101 and write the message to
// standard error. The index named is the first one past the end, equal to the file's length.
TEST(MatchLineDeathTest, BytesPastTheFileAreAFatalStop) {
  EXPECT_EXIT(match_line(4, Match{3, {0, 0}, {0, 0}}), ::testing::ExitedWithCode(101),
              "\nindex out of bounds: the len is 4 but the index is 4\n");
  // The third byte differs, so the burst reaches index 2 + 2 = 4 in a file whose last index is 3.
  EXPECT_EXIT(burst_match_line(4, Match{2, {0, 0, 1}, {0, 0, 0}}), ::testing::ExitedWithCode(101),
              "\nindex out of bounds: the len is 4 but the index is 4\n");
  // A burst's bytes past the end, through match_line too.
  EXPECT_EXIT(match_line(4, Match{2, {0, 0, 1}, {0, 0, 0}}), ::testing::ExitedWithCode(101),
              "\nindex out of bounds: the len is 4 but the index is 4\n");
  // The same limit from an odd offset: the third byte would be at 3 + 2 = 5, and the last index is
  // 4.
  EXPECT_EXIT(match_line(5, Match{3, {1, 1, 1}, {0, 0, 0}}), ::testing::ExitedWithCode(101),
              "\nindex out of bounds: the len is 5 but the index is 5\n");
  // An aligned pair's second byte past the end of a file of odd length.
  EXPECT_EXIT(match_line(5, Match{4, {1, 1}, {0, 0}}), ::testing::ExitedWithCode(101),
              "\nindex out of bounds: the len is 5 but the index is 5\n");
}

}  // namespace
}  // namespace pairmend
