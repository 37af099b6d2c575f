// What pairmend-check found of one listed file, and the two ways it is
// told: one line a file for people, and one JSON document for scripts.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "records/match.h"

namespace pairmend {

enum class FileStatus {
  intact,
  repaired,       // a copy written and checked against every hash given
  partly_mended,  // PAR2: a copy with the slices that were mended
  beyond_reach,
  missing,
  damaged,        // --dry-run: found damaged, not searched
  not_written,    // repaired, but the copy could not be written or checked
};

// A PAR2 slice that was not mended: its bytes in the file, and why.
struct SliceLeft {
  uint64_t begin = 0;
  uint64_t end = 0;  // past its last byte in the file
  std::string reason;
};

struct FileReport {
  std::string name;  // as the source lists it, in UTF-8
  FileStatus status = FileStatus::missing;
  std::optional<uint64_t> size;    // the file's, where it was found
  uint64_t length = 0;             // the file's length, for the match lines
  std::vector<Match> corrections;  // ascending
  std::string copy;                // the copy's path, quoted, where written
  std::string copy_utf8;           // the same for JSON
  std::string reason;              // beyond reach, not written, missing: why
  std::string estimate;            // --dry-run: what the search would take
  // PAR2: the damaged slices, those left, the blocks par2 would still
  // need for the file, and the command that takes the copy as a source.
  uint64_t damaged_slices = 0;
  std::vector<SliceLeft> slices_left;
  uint64_t blocks_needed = 0;
  std::string par2_command;
  double seconds = 0;
};

// A listed name as the lines show it: 'disc.iso', with quote_path's
// escapes (engine/quote.h) for what would not read back as itself.
std::string quoted_name(std::string_view name);

// "'disc.iso': repaired (0xd2: 0x20 0x37 => 0x20 0x32), wrote
// 'disc.iso.repaired'", with a newline.
std::string report_line(const FileReport& report);

// Every file's report as one JSON document: the source, and for each file
// its name, status, size, corrections, copy, reason and seconds.
std::string json_document(std::string_view source, std::span<const FileReport> reports);

}  // namespace pairmend
