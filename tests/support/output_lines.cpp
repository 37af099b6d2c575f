#include "support/output_lines.h"

#include <cstdio>

namespace pairmend::test {

std::string match_line(uint64_t offset, std::span<const uint8_t> before, std::span<const uint8_t> after) {
  char line[80];
  std::snprintf(line, sizeof line, "0x%llx: 0x%02x 0x%02x => 0x%02x 0x%02x\n",
                static_cast<unsigned long long>(offset), before[offset], before[offset + 1], after[offset],
                after[offset + 1]);
  return line;
}

std::string count_line(uint64_t candidates) {
  return "checking md5 for " + std::to_string(candidates) + " crc matches\n";
}

}  // namespace pairmend::test
