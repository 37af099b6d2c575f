#pragma once

#include <cstdint>
#include <span>
#include <thread>
#include <variant>
#include <vector>

#include "main/progress.h"
#include "md5/confirm.h"
#include "md5/md5.h"
#include "platform/platform.h"
#include "records/candidate.h"
#include "search/pattern_table.h"

namespace pairmend {

// The whole run, from the operands to the exit status.
int run(std::span<const OsString> operands);

// The steps of the run that every driver shares (pairmend, pairmend-mpi).

// The file and the two targets, once every test of the operands passed.
struct RunInput {
  FileBytes file;
  uint32_t target_crc = 0;
  Md5Digest target_md5{};
};

// Reads the file named by the first operand, reporting to `progress`.
std::variant<FileBytes, OsError> read_infile(std::span<const OsString> operands,
                                             Progress& progress);

// Tests the read and the file, then parses crc32 and md5, each test in
// this order, the first that fails a fatal stop. Needs three operands.
RunInput check_operands(std::span<const OsString> operands,
                        std::variant<FileBytes, OsError>&& read);

// The scan of every offset, with the test that its candidates are in
// order.
std::vector<Candidate> scan_candidates(uint64_t len, uint32_t syndrome,
                                       const PatternTable& pattern_table, Progress& progress);

// Starts the MD5 pass over the unchanged file on a thread of its own; the
// thread is asked to stop and joined when the returned handle is
// destroyed. Where no thread can be had, the pass runs here and now.
std::jthread start_md5_pass(std::span<const uint8_t> infile, Md5Checkpoints& checkpoints,
                            WorkCounter& progress);

}  // namespace pairmend
