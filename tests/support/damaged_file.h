// A file damaged in one aligned pair of bytes, with the operands the
// program is given for it and the line that repairs it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pairmend::test {

struct DamagedFile {
  std::vector<uint8_t> intact;
  std::vector<uint8_t> damaged;
  uint64_t offset = 0;
  uint16_t pattern = 0;  // XORed in: its low byte at offset, its high byte after it
  // The intact bytes' CRC-32 and MD5 by the references, as operand text.
  std::string crc;
  std::string md5;
  std::string path;  // the damaged bytes' temporary file; empty when none was written

  // The match line that turns the damaged pair back into the intact one.
  std::string repair_line() const;
};

DamagedFile damage_pair(std::vector<uint8_t> intact, uint64_t offset, uint16_t pattern);
// The same, with the damaged bytes written to the temporary file `name`.
DamagedFile write_damaged(const std::string& name, std::vector<uint8_t> intact, uint64_t offset, uint16_t pattern);

}  // namespace pairmend::test
