// The lines the program prints on stdout, as the tests expect them.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace pairmend::test {

// "0x<offset>: 0x.. 0x.. => 0x.. 0x..\n": the pair at offset as it stands
// in `before`, then in `after` (both whole files).
std::string match_line(uint64_t offset, std::span<const uint8_t> before, std::span<const uint8_t> after);

// "checking md5 for N crc matches\n".
std::string count_line(uint64_t candidates);

// The whole output for a file that already has both checksums: every even
// offset's pair, unchanged.
std::string unchanged_output(std::span<const uint8_t> content);

// True when text is a count line whose N is a positive number.
bool is_count_line(const std::string& text);

// Splits the count line off the start of out and returns its number.
uint64_t take_count_line(std::string& out);

}  // namespace pairmend::test
