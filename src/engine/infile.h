// The damaged file as the search reads it: the first read, for its length
// and CRC-32; each later read from its start, checked against the first;
// and the stop for a file that changed between them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "confirm/file_pass.h"
#include "engine/progress.h"
#include "platform/platform.h"

namespace pairmend {

// The file as its first read left it: its length and CRC-32, and the file
// itself, still open, to be read again from its start; or, where it cannot
// be read twice (a pipe, a FIFO, a terminal), its bytes, held in memory.
struct Infile {
  std::string quoted_path;  // for the diagnostics of the later reads
  InputFile file;
  FileFacts facts;  // as they were when the first read began
  std::optional<FileBytes> held;
  uint64_t length = 0;
  uint32_t crc = 0;
};

// The first read of the file named by the first operand: its length and
// CRC-32, reporting to `progress`.
std::variant<Infile, OsError> read_infile(std::span<const OsString> operands, Progress& progress);

// One more read of the file from its start, or from byte `from`: a read
// error stops the program with the diagnostic of the first read's, and the
// source tells whether the file's size and time of change are still the
// first read's.
ChunkSource read_again(Infile& infile, uint64_t from = 0);

// The fatal stop for a file that differs from what its first read found.
[[noreturn]] void stop_file_changed(const Infile& infile);

}  // namespace pairmend
