/*
 * Makes damaged test files: damage_pair XORs one pair of bytes and computes the operands,
 * write_damaged also stores the result on disk, and repair_line renders the expected repair.
 */
#include "support/damaged_file.h"

#include "support/output_lines.h"
#include "support/reference.h"
#include "support/run_program.h"

namespace pairmend::test {

DamagedFile damage_pair(std::vector<uint8_t> intact, uint64_t offset, uint16_t pattern) {
  DamagedFile d;
  d.damaged = intact;
  d.damaged[offset] ^= static_cast<uint8_t>(pattern & 0xFF);
  d.damaged[offset + 1] ^= static_cast<uint8_t>(pattern >> 8);
  d.offset = offset;
  d.pattern = pattern;
  // Both digests read intact, so they must come before the move below empties it.
  d.crc = crc_hex(zlib_crc32(intact));
  d.md5 = hex_of(reference_md5(intact));
  d.intact = std::move(intact);
  return d;
}

DamagedFile write_damaged(const std::string& name, std::vector<uint8_t> intact, uint64_t offset, uint16_t pattern) {
  DamagedFile d = damage_pair(std::move(intact), offset, pattern);
  d.path = write_temp_file(name, d.damaged);
  return d;
}

std::string DamagedFile::repair_line() const { return match_line(offset, damaged, intact); }

}  // namespace pairmend::test
