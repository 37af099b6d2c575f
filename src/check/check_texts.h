// Every fixed text of pairmend-check's own: its usage, help and version,
// its option errors, and the words of its one line a file. Tests and
// scripts compare them byte for byte. The match lines inside its lines
// are pairmend's (engine/output.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace pairmend {

inline constexpr std::string_view CHECK_USAGE =
    "usage: pairmend-check [--json] [--dry-run] [--budget SECONDS] [--all] [--no-save]\n"
    "                      [-o|--output FOLDER] [--device cpu|all|N]\n"
    "                      SOURCE [SOURCE2] [FILE|FOLDER ...]\n"
    "       pairmend-check --devices\n";
inline constexpr std::string_view CHECK_HELP =
    "Checks the files that SOURCE lists against the checksums it gives, and mends\n"
    "those damaged in a few bytes: each repaired copy is written beside its file\n"
    "(NAME.repaired) and read back before it counts. No file is ever changed or\n"
    "replaced.\n"
    "\n"
    "SOURCE is one of:\n"
    "  a PAR2 set        any of its .par2 files: the packets of every .par2 of the\n"
    "                    set beside it are read; each damaged slice is mended by\n"
    "                    its own CRC-32 and MD5, in milliseconds where the file\n"
    "                    would take hours; what is left names the par2 command\n"
    "                    that finishes it with fewer recovery blocks\n"
    "  a DAT             a Logiqx XML catalogue of disc images or ROMs\n"
    "  an md5sum list    with the SFV of the same files (either may be named: the\n"
    "  or an SFV         other is found beside it, or given as SOURCE2)\n"
    "\n"
    "A listed file is looked for by its name in SOURCE's folder (a DAT's also in\n"
    "the folder named after its game), then among the FILEs and in the FOLDERs\n"
    "given, by name, else by size where only one has it (a renamed dump). A name\n"
    "outside SOURCE's folder (../x, an absolute path) is opened only as a FILE.\n"
    "\n"
    "  -o, --output FOLDER  where the copies go (default: beside each file)\n"
    "  --budget SECONDS     how long a wider damage shape may take for a file\n"
    "                       before it is left unsearched (default 30)\n"
    "  --all                confirm every candidate, not just up to the first repair\n"
    "  --no-save            neither continue a saved search nor save this one\n"
    "  --device cpu|all|N   what hashes: the processor alone, it and every GPU, or\n"
    "                       it and device N of --devices (default: as pairmend-apply)\n"
    "  --devices            list the processor's lanes and every OpenCL device, and stop\n"
    "  --dry-run            check and estimate, but search and write nothing\n"
    "  --json               one JSON document on standard output, in place of the\n"
    "                       lines\n"
    "  --help, --version\n"
    "\n"
    "One line a file: intact, repaired (its corrections and the copy), partly\n"
    "mended, damaged beyond reach (and why), or missing.\n"
    "\n"
    "Exit status: 0 every file intact; 1 every damaged file mended; 2 some file\n"
    "beyond reach or missing; 3 a copy could not be written; 4 SOURCE cannot be\n"
    "used (malformed, or its partner missing); 64 a wrong option or number of\n"
    "operands; 101 a file cannot be read.\n";

// The name its lines on a terminal and its version line start with.
inline constexpr std::string_view CHECK_PROGRAM = "pairmend-check";

// The exit statuses, which scripts read; 64 and 101 mean what they mean
// for pairmend-apply.
enum CheckStatus : int {
  ALL_INTACT = 0,
  ALL_MENDED = 1,
  SOME_BEYOND_REACH = 2,
  COPY_NOT_WRITTEN = 3,
  SOURCE_UNUSABLE = 4,
  CHECK_WRONG_OPTION = 64,
};

inline std::string check_error(std::string_view what) {
  return "pairmend-check: " + std::string(what) + "\n";
}
inline std::string check_wrong_option(std::string_view what) {
  return check_error(what) + std::string(CHECK_USAGE);
}

// The words of a file's line after its quoted name.
inline constexpr std::string_view CHECK_INTACT = "intact";
inline constexpr std::string_view CHECK_MISSING = "missing";
inline constexpr std::string_view CHECK_NO_MD5 =
    "no MD5 in the catalogue: cannot confirm a repair";
inline constexpr std::string_view CHECK_NO_CRC =
    "no CRC-32 in the lists: cannot search for a repair";
inline constexpr std::string_view CHECK_NOT_REGULAR = "not a regular file";
// A listed name that would lead outside the source's folder: nothing is
// opened for it, and the run ends before any file is read.
inline std::string check_outside(std::string_view quoted_source, std::string_view quoted_name) {
  return check_error(std::string(quoted_source) + " names " + std::string(quoted_name) +
                     ", outside its folder: give that file as a FILE operand to check it");
}

inline std::string check_in_archive(std::string_view quoted_archive) {
  return "inside " + std::string(quoted_archive) +
         ": files inside zip or 7z archives are out of reach (their damage is in the "
         "compressed bytes)";
}

// "its size differs by 12 bytes (12 lost)": a mend changes bytes, never
// their number.
inline std::string check_size_differs(uint64_t found, uint64_t listed) {
  const uint64_t by = found > listed ? found - listed : listed - found;
  return "its size differs by " + std::to_string(by) + (by == 1 ? " byte" : " bytes") +
         (found > listed ? " (bytes added)" : " (bytes lost)");
}

}  // namespace pairmend
