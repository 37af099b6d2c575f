// Every fixed text the program writes: its output lines, its usage line
// and the messages of its diagnostics. Tests compare them byte for byte,
// and scripts may too, so they stand here together, where a change to one
// shows for what it is. The header is in the lowest layer so that every
// layer that writes one of them can include it; it includes nothing of
// the program's own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace pairmend {

// ---- Standard output ------------------------------------------------------

// Written when the scan has found candidates, before they are confirmed.
inline std::string count_line(uint64_t candidates) {
  return "checking md5 for " + std::to_string(candidates) + " crc matches\n";
}

// A match line after its offset ("0x1f4"): the four ".." take the digits
// of the bytes found and the bytes that belong there, at
// MATCH_SUFFIX_DIGITS. Padded to 32 bytes, so that it is copied whole.
inline constexpr char MATCH_SUFFIX[32] = ": 0x.. 0x.. => 0x.. 0x..\n";
inline constexpr size_t MATCH_SUFFIX_SIZE = 25;
inline constexpr size_t MATCH_SUFFIX_DIGITS[4] = {4, 9, 17, 22};
static_assert(MATCH_SUFFIX[MATCH_SUFFIX_SIZE - 1] == '\n' && MATCH_SUFFIX[4] == '.' &&
              MATCH_SUFFIX[9] == '.' && MATCH_SUFFIX[17] == '.' && MATCH_SUFFIX[22] == '.');

// ---- Standard error ---------------------------------------------------------

inline constexpr std::string_view USAGE_LINE = "usage: pairmend infile crc32 md5\n";

// A printf format: the size of the allocation that failed.
inline constexpr const char* OUT_OF_MEMORY_FORMAT = "memory allocation of %zu bytes failed\n";

// The frame of a fatal diagnostic, around its message.
inline std::string diagnostic_head(std::string_view thread, uint64_t thread_os_id,
                                   std::string_view file, unsigned line, unsigned column) {
  return "\nthread '" + std::string(thread) + "' (" + std::to_string(thread_os_id) +
         ") stopped at " + std::string(file) + ":" + std::to_string(line) + ":" +
         std::to_string(column) + ":\n";
}
inline constexpr std::string_view DIAGNOSTIC_TAIL =
    "\nnote: for a backtrace, break on pairmend::fatal_stop in a debugger\n";
inline constexpr std::string_view MAIN_THREAD_NAME = "main";
inline constexpr std::string_view UNNAMED_THREAD_NAME = "<unnamed>";

// An operating-system error as a diagnostic gives it: its kind, then the
// OS's code and text where the OS gave them. The kinds in ErrorKind order.
inline constexpr std::string_view ERROR_KIND_NAMES[] = {
    "not found",    "permission denied", "is a directory", "out of memory", "interrupted",
    "invalid input", "broken pipe",      "storage full",   "already exists", "other error",
};
inline std::string os_error_detail(int64_t code, std::string_view os_text) {
  return " (os error " + std::to_string(code) + "): " + std::string(os_text);
}
// Where Windows has no text for a code.
inline constexpr std::string_view UNKNOWN_OS_ERROR_TEXT = "unknown error";

// The messages of the fatal stops.
inline std::string printing_failed_message(bool to_stdout, std::string_view os_text,
                                           int64_t code) {
  return std::string("failed printing to ") + (to_stdout ? "stdout" : "stderr") + ": " +
         std::string(os_text) + " (os error " + std::to_string(code) + ")";
}
inline std::string equality_failed_message(uint64_t left, uint64_t right) {
  return "assertion `left == right` failed\n  left: " + std::to_string(left) +
         "\n right: " + std::to_string(right);
}
inline std::string os_call_failed_message(std::string_view error) {
  return "required result was an error: " + std::string(error);
}
inline std::string cannot_read_message(std::string_view quoted_path, std::string_view error) {
  return "required result was an error: cannot read " + std::string(quoted_path) + ": " +
         std::string(error);
}
inline constexpr std::string_view EMPTY_FILE_MESSAGE = "assertion failed: !infile.is_empty()";
inline constexpr std::string_view CRC_NOT_UNICODE_MESSAGE =
    "required value was absent: the crc32 operand is not Unicode text";
// The kind of a malformed crc32 operand, in Crc32ParseError order.
inline constexpr std::string_view CRC_PARSE_ERROR_NAMES[] = {"Empty", "InvalidDigit",
                                                              "PosOverflow"};
inline std::string crc_malformed_message(std::string_view kind) {
  return "required result was an error: crc32 is no hexadecimal number of at most 32 bits: " +
         std::string(kind);
}
inline constexpr std::string_view MD5_MALFORMED_MESSAGE =
    "required value was absent: md5 is no digest of 32 hexadecimal digits";
inline constexpr std::string_view CANDIDATES_UNSORTED_MESSAGE =
    "assertion failed: candidate_err.is_sorted()";
inline std::string index_out_of_bounds_message(uint64_t len, uint64_t index) {
  return "index out of bounds: the len is " + std::to_string(len) + " but the index is " +
         std::to_string(index);
}
inline std::string slice_order_message(uint64_t start, uint64_t end) {
  return "slice index starts at " + std::to_string(start) + " but ends at " + std::to_string(end);
}
inline std::string range_start_message(uint64_t start, uint64_t len) {
  return "range start index " + std::to_string(start) + " out of range for slice of length " +
         std::to_string(len);
}
inline constexpr std::string_view BIT_EFFECTS_EMPTY_MESSAGE =
    "bit effects asked of a file of length 0";
inline std::string bit_effects_past_end_message(uint64_t position, uint64_t len) {
  return "bit effects asked of byte position " + std::to_string(position) +
         ", past the end of a file of length " + std::to_string(len);
}
inline constexpr std::string_view CHECKPOINT_SPACING_MESSAGE =
    "MD5 checkpoints must fall on block boundaries";
inline constexpr std::string_view SCAN_TASK_OVERFLOW_MESSAGE = "scan task end overflows 64 bits";
inline std::string no_worker_thread_message(std::string_view why) {
  return "cannot start a worker thread: " + std::string(why);
}

// ---- The summary on a terminal ----------------------------------------------

// pairmend's last line on standard error, when that is a terminal: what
// the output means, in words, within 80 columns.
inline std::string summary_found(uint64_t repairs) {
  return repairs == 1 ? "found 1 repair (pairmend-apply writes a repaired copy)\n"
                      : "found " + std::to_string(repairs) + " repairs\n";
}
inline constexpr std::string_view SUMMARY_NO_CRC =
    "no repair: no two-byte correction at an even offset gives the CRC-32\n";
inline std::string summary_no_md5(uint64_t candidates) {
  return "no repair: " + std::to_string(candidates) +
         " fit the CRC-32, none the MD5 (the MD5 must be the intact file's)\n";
}
// Before the lines of a file that already has both checksums.
inline constexpr std::string_view SUMMARY_INTACT =
    "the file already has both checksums; the lines below change nothing\n";

// ---- pairmend-mpi -----------------------------------------------------------

// The main thread of a rank, in its fatal diagnostics.
inline std::string rank_thread_name(int rank, int ranks, std::string_view host) {
  return "main, rank " + std::to_string(rank) + " of " + std::to_string(ranks) + " on " +
         std::string(host);
}
// One rank as the mismatch names it: "rank 1 on node7 (length 8192, ...)".
inline std::string rank_facts_text(int rank, std::string_view host, std::string_view facts) {
  return "rank " + std::to_string(rank) + " on " + std::string(host) + " (" + std::string(facts) +
         ")";
}
// The ranks that differ from rank 0, each as rank_facts_text gives it.
inline std::string ranks_differ_message(std::string_view rank0, std::string_view others) {
  return "the ranks do not have the same file and operands, so their results cannot be "
         "combined: " +
         std::string(others) + " differ from " + std::string(rank0) +
         "; every rank needs an identical copy of the file and the same operands";
}

// ---- pairmend-apply -------------------------------------------------------

inline constexpr std::string_view APPLY_USAGE =
    "usage: pairmend-apply [-o OUTPUT] [--offset 0xOFFSET] infile crc32 md5\n";
inline constexpr std::string_view APPLY_HELP =
    "Finds the two-byte repair of infile that gives it the CRC-32 crc32 and the MD5\n"
    "md5 of the intact file, as pairmend does, and writes a repaired copy. infile\n"
    "itself is never changed, and no existing file is ever replaced.\n"
    "\n"
    "  -o OUTPUT           where the copy goes (default: infile with .repaired added)\n"
    "  --offset 0xOFFSET   of several repairs, the one at this offset\n"
    "  --help, --version\n"
    "\n"
    "The copy is written under a temporary name in OUTPUT's folder, flushed to the\n"
    "disk, renamed to OUTPUT, then read back and checked against both checksums.\n"
    "\n"
    "Exit status: 0 the copy was written and checked, or infile already has both\n"
    "checksums; 1 no repair gives both checksums; 2 several do (choose one with\n"
    "--offset); 3 the copy could not be written or checked (nothing is left\n"
    "behind); 64 a wrong option; 101 infile cannot be read or an operand is\n"
    "malformed, as with pairmend.\n";
inline std::string apply_version_line(std::string_view version) {
  return "pairmend-apply " + std::string(version) + "\n";
}
inline std::string apply_option_error(std::string_view what) {
  return "pairmend-apply: " + std::string(what) + "\n";
}
inline std::string apply_written_lines(std::string_view repair_line, std::string_view quoted_output) {
  return "repaired " + std::string(repair_line) + "wrote " + std::string(quoted_output) +
         ", and read it back: it has both checksums\n";
}
inline std::string apply_already_intact(std::string_view quoted_infile) {
  return std::string(quoted_infile) + " already has both checksums: nothing to repair, nothing written\n";
}
inline std::string apply_no_crc_repair(std::string_view quoted_infile) {
  return "no repair found: no two-byte correction at an even offset gives " +
         std::string(quoted_infile) + " the CRC-32; nothing written\n";
}
inline std::string apply_no_md5_repair(std::string_view quoted_infile, uint64_t candidates) {
  return "no repair found: " + std::to_string(candidates) + " correction" +
         (candidates == 1 ? " gives " : "s give ") + std::string(quoted_infile) +
         " the CRC-32, but none the MD5 (it must be the intact file's MD5, not the damaged "
         "file's); nothing written\n";
}
inline std::string apply_no_repair_at(uint64_t offset) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(offset));
  return std::string("no repair at offset ") + text + " (the repairs found are listed above); "
         "nothing written\n";
}
inline std::string apply_several_repairs(uint64_t count) {
  return std::to_string(count) +
         " repairs give the file both checksums; nothing written: choose one with --offset\n";
}
inline std::string apply_cannot_write(std::string_view quoted_output, std::string_view error) {
  return "cannot write " + std::string(quoted_output) + ": " + std::string(error) +
         "; nothing written\n";
}
inline std::string apply_output_exists(std::string_view quoted_output) {
  return "cannot write " + std::string(quoted_output) +
         ": a file of that name exists, and is never replaced; choose another with -o\n";
}
inline std::string apply_check_failed(std::string_view quoted_output) {
  return "the copy written to " + std::string(quoted_output) +
         " did not read back with both checksums, so it was removed; nothing written\n";
}

}  // namespace pairmend
