// Match lines against snprintf's hexadecimal, at every digit count.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "engine/output.h"

namespace pairmend {
namespace {

std::string expected_line(uint64_t offset, uint8_t o0, uint8_t o1, uint8_t n0, uint8_t n1) {
  char text[80];
  std::snprintf(text, sizeof text, "0x%llx: 0x%02x 0x%02x => 0x%02x 0x%02x\n",
                static_cast<unsigned long long>(offset), o0, o1, n0, n1);
  return text;
}

struct LineCase {
  const char* why;
  uint64_t offset;
};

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
    for (const auto& bytes : std::vector<std::array<uint8_t, 4>>{
             {0x00, 0x0a, 0x01, 0x00}, {0x0a, 0xff, 0x4b, 0x00}, {0xff, 0xff, 0xff, 0xff}}) {
      SCOPED_TRACE(c.why);
      std::string line;
      append_match_line(line, c.offset, bytes[0], bytes[1], bytes[2], bytes[3]);
      EXPECT_EQ(line, expected_line(c.offset, bytes[0], bytes[1], bytes[2], bytes[3]));
    }
  }
}

TEST(MatchLine, ShowsTheBytesFoundBeforeTheCorrectedOnes) {
  EXPECT_EQ(match_line(6, Match{2, {0x4b, 0x00}, {0x0a, 0xff}}), "0x2: 0x0a 0xff => 0x4b 0x00\n");
}

TEST(MatchLineDeathTest, BytesPastTheFileAreAFatalStop) {
  EXPECT_EXIT(match_line(4, Match{3, {0, 0}, {0, 0}}), ::testing::ExitedWithCode(101),
              "\nindex out of bounds: the len is 4 but the index is 4\n");
}

}  // namespace
}  // namespace pairmend
