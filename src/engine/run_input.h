// The opening that the three programs share: the file read once and the
// operands checked, each test in a fixed order, the first that fails a
// fatal stop with its hint (or, for pairmend-mpi, whose rank 0 tells the
// job's stops, that stop returned).
#pragma once

#include <span>
#include <string>
#include <variant>

#include "engine/infile.h"
#include "engine/progress.h"
#include "md5/md5.h"
#include "platform/platform.h"
#include "platform/source_location.h"

namespace pairmend {

// The file and the two targets, once every test of the operands passed.
struct RunInput {
  Infile infile;
  uint32_t target_crc = 0;
  Md5Digest target_md5{};
};

// Which lengths of file a program mends: pairmend (and pairmend-mpi)
// finds aligned pairs in files of even length; pairmend-apply mends any,
// an odd length's last byte being a correction of its own.
enum class FileLengths { even, any };

// A test of the opening that failed: the message of its fatal stop, the
// hint a terminal shows after it (empty for none) and where it was made.
struct OperandStop {
  std::string message;
  std::string hint;
  SourceLocation where;
};

// Tests the read and the file, then parses crc32 and md5, each test in
// this order, and returns the first that fails. Needs three operands.
std::variant<RunInput, OperandStop> test_operands(std::span<const OsString> operands,
                                                  std::variant<Infile, OsError>&& read,
                                                  FileLengths lengths = FileLengths::even);

// The same, the first test that fails a fatal stop.
RunInput check_operands(std::span<const OsString> operands, std::variant<Infile, OsError>&& read,
                        FileLengths lengths = FileLengths::even);

// The first read of the file, reporting to `progress`, and the tests of
// check_operands. (pairmend-mpi reads while MPI starts, and tests once it
// knows its rank, so it calls read_infile and test_operands apart.)
RunInput open_operands(std::span<const OsString> operands, Progress& progress,
                       FileLengths lengths = FileLengths::even);

}  // namespace pairmend
