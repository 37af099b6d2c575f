// What pairmend-apply --devices prints under a device whose kernel did not
// build: the first lines of the driver's build log, indented, escaped and
// cut, and how many it left out.
#include <gtest/gtest.h>

#include <string>

#include "apply/device_list.h"

namespace pairmend {
namespace {

// Passes literal and generated logs to build_log_lines and compares the whole returned text, so
// indent, escapes, cut marks and the closing count are checked together. The two helpers build
// matching input and output for one count, which tries the line limit at 12, 13 and 5000 without
// long literals.
std::string numbered_lines(size_t count) {
  std::string log;
  for (size_t i = 1; i <= count; ++i) log += "line " + std::to_string(i) + "\n";
  return log;
}

// The four spaces must match the indent in the table's literals. Each line ends in a newline, so a
// case can append the left-out count directly.
std::string indented_numbered_lines(size_t count) {
  std::string out;
  for (size_t i = 1; i <= count; ++i) out += "    line " + std::to_string(i) + "\n";
  return out;
}

TEST(BuildLogLines, Table) {
  // The table writes 12, 13 and 4988 (5000 - 12) out as numbers, so a changed limit stops the
  // build here.
  static_assert(BUILD_LOG_LINES == 12 && BUILD_LOG_WIDTH == 200, "the cases are sized to these");
  const std::string wide(BUILD_LOG_WIDTH + 50, 'w');
  // 199 bytes, then a character of two: the cut falls inside it.
  const std::string before_two = std::string(BUILD_LOG_WIDTH - 1, 'a') + "\xc3\xa9" + "zz";
  struct Case {
    std::string log;
    std::string expected;
    const char* why;
  };
  // In the last case the first \x01 is byte 200 and fits, though its escape takes four characters;
  // the second is byte 201 and gives way to the dots.
  const Case cases[] = {
      {"", "", "no log: nothing under the line"},
      {"\n \n\t\n", "", "only blank lines: nothing"},
      {"<source>:1:52: error: use of undeclared identifier 'x'\n",
       "    <source>:1:52: error: use of undeclared identifier 'x'\n", "one line"},
      {"first\r\nsecond\r\n\r\n\n", "    first\n    second\n",
       "CRLF lines, and the blank lines at the end dropped"},
      {"no newline at the end", "    no newline at the end\n", "the last line unended"},
      {"a\n\nb\n", "    a\n    \n    b\n", "a blank line inside stays"},
      {"\x1b[2J\x1b]0;title\x07x\rhidden\n", "    \\x1b[2J\\x1b]0;title\\x07x\\rhidden\n",
       "escape sequences and a lone carriage return cannot act on the terminal"},
      {"\xff\xfe bad\n", "    \\xff\\xfe bad\n", "bytes that are no UTF-8"},
      {numbered_lines(12), indented_numbered_lines(12), "as many lines as are shown"},
      {numbered_lines(13), indented_numbered_lines(12) + "    (1 more line of the build log)\n",
       "one left out"},
      {numbered_lines(5000),
       indented_numbered_lines(12) + "    (4988 more lines of the build log)\n",
       "thousands left out"},
      {wide + "\nnext\n", "    " + std::string(BUILD_LOG_WIDTH, 'w') + "...\n    next\n",
       "a wide line cut"},
      {std::string(BUILD_LOG_WIDTH, 'w'), "    " + std::string(BUILD_LOG_WIDTH, 'w') + "\n",
       "a line of the width itself stands whole"},
      {before_two, "    " + std::string(BUILD_LOG_WIDTH - 1, 'a') + "...\n",
       "cut before a character, never inside it"},
      {std::string(BUILD_LOG_WIDTH - 1, 'a') + "\x01\x01",
       "    " + std::string(BUILD_LOG_WIDTH - 1, 'a') + "\\x01...\n",
       "the width counts the log's bytes, and no escape is cut"},
  };
  // EXPECT_EQ lets the remaining cases run after a mismatch, and the reason printed tells which
  // one failed.
  for (const Case& c : cases) EXPECT_EQ(build_log_lines(c.log), c.expected) << c.why;
}

}  // namespace
}  // namespace pairmend
