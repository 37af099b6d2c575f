// What a search found, and the one reading of it that every program's
// last words rest on: pairmend's summary line, pairmend-apply's statuses.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "md5/md5.h"
#include "records/match.h"

namespace pairmend {

struct SearchResult {
  // The file already has the target CRC-32. Then the zero pattern at every
  // even offset is a candidate and each corrected file is the file itself,
  // so its one digest decides them all; `matches` stays empty.
  bool crc_already_right = false;
  uint64_t candidates = 0;
  std::vector<Match> matches;          // ascending, as the match lines
  std::optional<Md5Digest> file_md5;   // where the search waited for it
};

enum class Outcome {
  intact,                // the file has both checksums already
  no_crc_candidate,      // no correction gives the CRC-32
  md5_is_damaged_files,  // the MD5 given is the file's own, whose CRC-32 differs
  no_md5_candidate,      // candidates, but none gives the MD5
  repaired,              // exactly one repair
  several,               // more than one
};

Outcome outcome_of(const SearchResult& result, const Md5Digest& target_md5);

}  // namespace pairmend
