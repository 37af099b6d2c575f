// Every fixed text of pairmend-mpi's own: its usage, help and version, the
// name of a rank in its diagnostics, the form of the job's diagnostic of a
// mistake and the one of ranks that differ, its note on ranks bound to
// fewer cores than their hosts have, and its notes on a saved job.
// Tests compare them byte for byte. Everything else it writes is
// pairmend's, from engine/texts.h.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/texts.h"

namespace pairmend {

// Its own name, not pairmend's: the line is what the user reads after
// starting pairmend-mpi with the wrong operands.
inline constexpr std::string_view MPI_USAGE =
    "usage: pairmend-mpi [--state PATH] [--damage SHAPE] [--first] infile crc32 md5\n";
// After MPI_USAGE, for --help.
inline constexpr std::string_view MPI_HELP =
    "Finds every two-byte correction at an even offset of infile that gives it the\n"
    "CRC-32 crc32 and the MD5 md5 of the intact file, as pairmend does, with the\n"
    "work spread over the ranks of an MPI job on one host or many; with --damage,\n"
    "the corrections of that shape. No file is changed. Start it with the MPI\n"
    "launcher:\n"
    "\n"
    "  mpirun -np N pairmend-mpi [--state PATH] [--damage SHAPE] [--first] infile crc32 md5\n"
    "\n"
    "Every rank reads the file and finds the CRC-32 candidates itself; their MD5\n"
    "confirmation is divided among the ranks by cost, each taking a part in\n"
    "proportion to the speed it measures (its cores and any GPU), and within a\n"
    "rank among the processors it may use. Rank 0 gathers the matches and writes\n"
    "all output, the lines pairmend writes.\n"
    "\n"
    "Every host needs the file at the same path (a copy or a shared file system),\n"
    "about 64 MiB of memory a rank, and pairmend-mpi built for it. The ranks compare\n"
    "the file, the operands and --damage, and stop if they differ.\n"
    "\n"
    "  --state PATH        save the job's state at PATH as it goes (rank 0 alone\n"
    "                      reads and writes it), and continue from a state saved\n"
    "                      there: the same command goes on after an interrupt, a\n"
    "                      rank that died or a job's time running out, at any\n"
    "                      number of ranks. About 30 bytes a candidate; removed\n"
    "                      when the job ends with its result. Also --state=PATH.\n"
    "  --damage SHAPE      the damage searched: pair (two bytes at an even offset,\n"
    "                      as pairmend), adjacent (two adjacent bytes anywhere),\n"
    "                      3 or 4 (any run of up to 3 or 4 bytes); the wider, the\n"
    "                      longer (see below). Also --damage=SHAPE.\n"
    "  --first             stop at the first repair, as pairmend-apply does: every\n"
    "                      rank reads the file whole first, the candidates are\n"
    "                      confirmed in groups from the end of the file, where\n"
    "                      they cost least, each group shared among the ranks,\n"
    "                      and the job ends after the group in which any rank\n"
    "                      confirms one. Saved apart from a search of them all.\n"
    "  --help, --version   only as the sole argument: after the options (and a\n"
    "                      first --, which is dropped), three operands are always\n"
    "                      infile crc32 md5\n"
    "\n"
    "With --damage, a file of odd length is mended too: its last byte alone is a\n"
    "repair of its own. The count line counts the distinct corrections that give\n"
    "the CRC-32. A repair within an aligned pair prints as pairmend prints it; any\n"
    "other prints from its first changed byte to its last\n"
    "(0x1f5: 0x61 0xe7 0x02 => 0x3b 0xe7 0x03). Against pair, adjacent takes about\n"
    "twice the work, 3 about 500 times and 4 about 130,000 times.\n"
    "\n"
    "Exit status: 0 a normal run, with or without repairs, also after the usage\n"
    "line, --help and --version; 101 infile cannot be read, an operand is\n"
    "malformed, output cannot be written, or the ranks' files, operands or\n"
    "--damage differ, as with pairmend. A rank that dies ends the job with the\n"
    "launcher's nonzero status.\n";
inline std::string mpi_version_line(std::string_view version) {
  return "pairmend-mpi " + std::string(version) + "\n";
}

// Said on a terminal only, in pairmend-apply's words: that the job
// continues from its saved state, with the share of the work done, and
// why it is not saved, where it is not.
inline std::string mpi_resuming(uint64_t percent) {
  return "pairmend-mpi: continuing the saved search: " + std::to_string(percent) +
         "% of the work was done\n";
}
inline std::string mpi_save_locked(std::string_view quoted_path) {
  return "pairmend-mpi: another job is saving this search in " + std::string(quoted_path) +
         "; this one does not save\n";
}
inline std::string mpi_cannot_save(std::string_view quoted_path, std::string_view error) {
  return "pairmend-mpi: cannot save the search in " + std::string(quoted_path) + ": " +
         std::string(error) + "; it goes on without saving\n";
}

// The main thread of a rank, in its fatal diagnostics.
inline std::string rank_thread_name(int rank, int ranks, std::string_view host) {
  return "main, rank " + std::to_string(rank) + " of " + std::to_string(ranks) + " on " +
         std::string(host);
}
// One rank as the job's diagnostics name it: "rank 1 on node7".
inline std::string rank_text(int rank, std::string_view host) {
  return "rank " + std::to_string(rank) + " on " + std::string(host);
}
// One rank as the mismatch names it: "rank 1 on node7 (length 8192, ...)".
inline std::string rank_facts_text(int rank, std::string_view host, std::string_view facts) {
  return rank_text(rank, host) + " (" + std::string(facts) + ")";
}
// The job's diagnostic of a mistake (an operand, a file that cannot be
// read, copies that differ), which rank 0 alone writes: words, not the
// frame of a crash, since mpirun hands the ranks a pipe, never a terminal;
// so the hint that pairmend shows on a terminal follows it here always.
// `ranks` names the ranks that stopped, where not every rank stopped
// alike (rank_text, joined by ", "), else is empty; `hint` ends with a
// line feed, or is empty for none.
inline std::string job_stop_text(std::string_view ranks, std::string_view message,
                                 std::string_view hint) {
  return "pairmend-mpi: " + (ranks.empty() ? std::string() : std::string(ranks) + ": ") +
         std::string(message) + "\n" +
         (hint.empty() ? std::string() : std::string(HINT_PREFIX) + std::string(hint));
}
// The ranks that differ from rank 0, each as rank_facts_text gives it.
inline std::string ranks_differ_message(std::string_view rank0, std::string_view others) {
  return "the ranks do not have the same file and operands, so their results cannot be "
         "combined: " +
         std::string(others) + " differ from " + std::string(rank0) +
         "; every rank needs an identical copy of the file and the same operands";
}
// Said once, on standard error, by rank 0, where the launcher bound some
// rank to fewer processors than its host's share for each of the ranks
// there (Open MPI's mpirun binds each rank of a job of one or two ranks
// to one core): the first such rank, as rank_text names it, with what it
// has, what its host has and the ranks there, and Open MPI's options that
// give the ranks them all: no binding, or `per_rank` each (the smallest
// share of any host), counted as the program counts them, in hardware
// threads, where mpirun would count whole cores and find too few on a
// host with two threads a core.
inline std::string ranks_bound_note(std::string_view rank, uint32_t has, uint32_t host,
                                    uint32_t ranks_there, uint32_t per_rank) {
  return "pairmend-mpi: the ranks are bound to fewer cores than their hosts have (" +
         std::string(rank) + " has " + std::to_string(has) + " of " + std::to_string(host) +
         " for " + std::to_string(ranks_there) + (ranks_there == 1 ? " rank" : " ranks") +
         "); to give them all, start mpirun with --bind-to none or with --map-by slot:PE=" +
         std::to_string(per_rank) + " --use-hwthread-cpus\n";
}

// What the ranks compare, as rank_facts_text shows it; the checksums in
// hexadecimal.
// `damage` is the option as given ("--damage 3"), empty without one.
inline std::string command_line_facts(uint32_t operands, std::string_view damage) {
  return std::to_string(operands) + " operands, " +
         (damage.empty() ? std::string("no --damage") : std::string(damage));
}
inline std::string file_facts(uint64_t length, std::string_view file_crc,
                              std::string_view target_crc, std::string_view target_md5) {
  return "file length " + std::to_string(length) + ", file CRC-32 " + std::string(file_crc) +
         ", crc32 " + std::string(target_crc) + ", md5 " + std::string(target_md5);
}
inline std::string file_md5_facts(std::string_view file_md5) {
  return "file MD5 " + std::string(file_md5);
}

}  // namespace pairmend
