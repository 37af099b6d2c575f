// The search that pairmend, pairmend-apply and pairmend-mpi share: from
// the checked operands to the repairs found, with progress. The drivers
// differ only in the steps below, and in what they print and which status
// they end with.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "main/progress.h"
#include "md5/confirm.h"
#include "md5/md5.h"
#include "platform/platform.h"
#include "records/match.h"

namespace pairmend {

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

// Runs this process's part of the confirmation, counting into the counter
// it is given; with a share, only that share's batches.
using Confirmation =
    std::function<std::vector<Match>(WorkCounter* progress, const ConfirmShare& share)>;

// Where the drivers differ. Each step may be left empty.
struct SearchSteps {
  // The file's CRC-32 is known, before anything depends on it (pairmend-mpi's
  // ranks compare their files and operands here).
  std::function<void(uint32_t file_crc)> crc_known;
  // The number of candidates, as soon as it is known and before they are
  // confirmed: the moment of the count line.
  std::function<void(uint64_t candidates)> counted;
  // Takes part in the confirmation; left empty, this process confirms
  // every candidate, counting into the progress line's counter.
  std::function<std::vector<Match>(const Confirmation& confirm)> confirm;
  // The unchanged file's own MD5, once the search has waited for it (when
  // the CRC-32 is already right, and after the confirmation).
  std::function<void(const Md5Digest& file_md5)> md5_known;
  // The matches of every process that shared the confirmation, in the
  // order one process alone would give them.
  std::function<std::vector<Match>(std::vector<Match>&& mine)> combine;
};

struct SearchResult {
  // The file already has the target CRC-32. Then the zero pattern at every
  // even offset is a candidate and each corrected file is the file itself,
  // so its one digest decides them all; `matches` stays empty.
  bool crc_already_right = false;
  uint64_t candidates = 0;
  std::vector<Match> matches;          // ascending, as the match lines
  std::optional<Md5Digest> file_md5;   // where the search waited for it
};

// The CRC-32, the scan and the confirmation of `input`, with progress.
SearchResult find_repairs(const RunInput& input, Progress& progress,
                          const SearchSteps& steps = {});

// Whether the search found the file intact: it has both checksums.
bool file_is_intact(const SearchResult& result, const Md5Digest& target_md5);

// Whether the MD5 given is the damaged file's own (its CRC-32 differs from
// the target): then no repair can give it, and the confirmation ends as
// soon as the file's digest is known.
bool md5_is_damaged_files(const SearchResult& result, const Md5Digest& target_md5);

}  // namespace pairmend
