/*
 * Builds the program's expected output lines and recognises its count line in captured text. The
 * builders and the parsers share one head and one tail, so a change of wording is made once.
 */
#include "support/output_lines.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace pairmend::test {
namespace {

const std::string COUNT_HEAD = "checking md5 for ";
const std::string COUNT_TAIL = " crc matches\n";

}  // namespace

std::string match_line(uint64_t offset, std::span<const uint8_t> before, std::span<const uint8_t> after) {
  // The longest line, with a 16-digit offset, takes 43 characters and the terminating null.
  char line[80];
  std::snprintf(line, sizeof line, "0x%llx: 0x%02x 0x%02x => 0x%02x 0x%02x\n",
                static_cast<unsigned long long>(offset), before[offset], before[offset + 1], after[offset],
                after[offset + 1]);
  return line;
}

std::string count_line(uint64_t candidates) { return COUNT_HEAD + std::to_string(candidates) + COUNT_TAIL; }

std::string unchanged_output(std::span<const uint8_t> content) {
  std::string text = count_line(content.size() / 2);
  // The content's length must be even, because match_line also reads the byte at o + 1.
  for (size_t o = 0; o < content.size(); o += 2) text += match_line(o, content, content);
  return text;
}

bool is_count_line(const std::string& text) {
  // Using <= leaves at least one character for the number, so n[0] below exists.
  if (text.size() <= COUNT_HEAD.size() + COUNT_TAIL.size() || text.rfind(COUNT_HEAD, 0) != 0) return false;
  if (text.compare(text.size() - COUNT_TAIL.size(), COUNT_TAIL.size(), COUNT_TAIL) != 0) return false;
  const std::string n = text.substr(COUNT_HEAD.size(), text.size() - COUNT_HEAD.size() - COUNT_TAIL.size());
  return n.find_first_not_of("0123456789") == std::string::npos && n != "0" && n[0] != '0';
}

// Removes the line from out, leaving what follows it; without one, returns 0 and leaves out
// unchanged.
uint64_t take_count_line(std::string& out) {
  EXPECT_EQ(out.rfind(COUNT_HEAD, 0), 0u) << out;
  const size_t end = out.find(COUNT_TAIL);
  if (out.rfind(COUNT_HEAD, 0) != 0 || end == std::string::npos) return 0;
  const uint64_t count = std::stoull(out.substr(COUNT_HEAD.size(), end - COUNT_HEAD.size()));
  out.erase(0, end + COUNT_TAIL.size());
  return count;
}

}  // namespace pairmend::test
