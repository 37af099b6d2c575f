// The fixed texts that the three programs share: the output lines, the
// messages of the stops on the operands and the file, the hints a
// terminal shows after them, pairmend's summary (which pairmend-mpi's rank
// 0 prints too) and the progress line's stages. Tests compare them byte
// for byte, and scripts may too, so they stand here together, where a
// change to one shows for what it is.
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

// The line of a repair of one byte, the last of a file of odd length, which
// has no pair: "0x1f4: 0x0a => 0x4b".
inline std::string one_byte_match_line(uint64_t offset, uint8_t found, uint8_t corrected) {
  char text[48];
  std::snprintf(text, sizeof text, "0x%llx: 0x%02x => 0x%02x\n",
                static_cast<unsigned long long>(offset), found, corrected);
  return text;
}

// ---- Standard error ---------------------------------------------------------

// The messages of the fatal stops on the operands and the file.
inline std::string cannot_read_message(std::string_view quoted_path, std::string_view error) {
  return "required result was an error: cannot read " + std::string(quoted_path) + ": " +
         std::string(error);
}
inline std::string file_changed_message(std::string_view quoted_path) {
  return "file changed while it was read: " + std::string(quoted_path) +
         " is not what it was at its first read (its length, its time of change or its bytes)";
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

// ---- Hints after a fatal diagnostic, on a terminal --------------------------

// A line (two where a length or a path needs room) after the diagnostic's
// closing note, when standard error is a terminal: what went wrong, in
// words, and what to do. Each line fits 80 columns with the largest
// number it can hold (a file's length up to 16 digits: the file is held
// in memory, and 10 PB is beyond any machine's) or with a count of an
// operand's characters; a path may run past them. Continuation lines are
// indented under the text after HINT_PREFIX.
inline std::string hint_not_found(std::string_view quoted_path) {
  return "no file has this path; check its spelling and the folder it starts from:\n      " +
         std::string(quoted_path) + "\n";
}
inline constexpr std::string_view HINT_PERMISSION_DENIED =
    "you may not read the file or a folder on its path: check the permissions\n";
inline constexpr std::string_view HINT_IS_A_DIRECTORY =
    "the path names a folder: give the path of the damaged file itself\n";
inline constexpr std::string_view HINT_EMPTY_FILE =
    "the file is empty: nothing of it is left to mend; get the file again\n";
inline std::string hint_odd_length(uint64_t length) {
  return "the file has " + std::to_string(length) +
         " bytes, an odd number: pairmend mends only\n"
         "      files of even length; pairmend-apply mends a file of any length\n";
}
inline constexpr std::string_view HINT_FILE_CHANGED =
    "the file changed while it was read (a program still writing it, or a\n"
    "      disk that gives other bytes each time); run again once it is still\n";
inline constexpr std::string_view HINT_CRC_EMPTY =
    "the crc32 operand is empty: give the intact file's CRC-32, 8 digits\n";
inline constexpr std::string_view HINT_CRC_PREFIX =
    "the crc32 operand starts with 0x: drop the 0x and give the digits alone\n";
inline constexpr std::string_view HINT_CRC_LOOKS_LIKE_MD5 =
    "the crc32 operand has 32 digits, like an MD5: give the CRC-32, 8 digits\n";
inline constexpr std::string_view HINT_OPERANDS_SWAPPED =
    "the operands look swapped (an MD5, then a CRC-32): give the CRC-32 first\n";
inline std::string hint_crc_too_long(uint64_t digits) {
  return "the crc32 operand has " + std::to_string(digits) +
         " hexadecimal digits; a CRC-32 has at most 8\n";
}
// Nine or ten decimal digits that fit 32 bits, as some tools print a
// CRC-32 (Python's zlib.crc32): `hex` is its eight hexadecimal digits.
inline std::string hint_crc_decimal(std::string_view hex) {
  return "too many digits for a hexadecimal CRC-32; if decimal, give it as " + std::string(hex) +
         "\n";
}
// `position` counts characters from 1.
inline std::string hint_crc_no_digit(uint64_t position) {
  return "character " + std::to_string(position) +
         " of the crc32 operand is no hexadecimal digit (0-9, a-f)\n";
}
inline constexpr std::string_view HINT_MD5_EMPTY =
    "the md5 operand is empty: give the intact file's MD5, 32 digits\n";
inline constexpr std::string_view HINT_MD5_PREFIX =
    "the md5 operand starts with 0x: drop the 0x and give the 32 digits alone\n";
// `like` names the digest of that many digits ("SHA-1"), or is empty.
inline std::string hint_md5_digits(uint64_t digits, std::string_view like) {
  return "the md5 operand has " + std::to_string(digits) + " hexadecimal digits" +
         (like.empty() ? std::string() : ", like a " + std::string(like)) + "; an MD5 has 32\n";
}
inline std::string hint_md5_characters(uint64_t characters) {
  return "the md5 operand has " + std::to_string(characters) +
         " characters; an MD5 is 32 hexadecimal digits\n";
}
inline std::string hint_md5_no_digit(uint64_t position) {
  return "character " + std::to_string(position) +
         " of the md5 operand is no hexadecimal digit (0-9, a-f)\n";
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
// Candidates, but none with the MD5: the two causes a person can act on.
inline std::string summary_no_md5(uint64_t candidates) {
  return "no repair: no single aligned pair gives both checksums (" + std::to_string(candidates) +
         (candidates == 1 ? " gives" : " give") +
         " the CRC-32);\nthe damage spans more than one pair, or the MD5 is not the intact file's\n";
}
// The MD5 given is the one the damaged file has now.
inline constexpr std::string_view SUMMARY_MD5_IS_DAMAGED_FILES =
    "no repair: the MD5 given is this damaged file's own, not the intact file's\n";
// Before the lines of a file that already has both checksums.
inline constexpr std::string_view SUMMARY_INTACT =
    "the file already has both checksums; the lines below change nothing\n";

// ---- The progress line on a terminal ----------------------------------------

// The stage it names, before its figures.
inline constexpr std::string_view STAGE_READING = "reading the file";
inline constexpr std::string_view STAGE_SCAN = "scanning offsets";
inline constexpr std::string_view STAGE_HASHING = "hashing the file";
// pairmend-apply's copy, written, then read back from the disk.
inline constexpr std::string_view STAGE_WRITING = "writing the copy";
inline constexpr std::string_view STAGE_CHECKING = "reading the copy back";
inline std::string stage_confirming(uint64_t candidates) {
  return "confirming " + std::to_string(candidates) +
         (candidates == 1 ? " candidate" : " candidates");
}

}  // namespace pairmend
