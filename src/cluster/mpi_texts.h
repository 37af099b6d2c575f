// Every fixed text of pairmend-mpi's own: the name of a rank in its
// diagnostics, and the diagnostic of ranks that differ. Everything else it
// writes is pairmend's, from platform/texts.h.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace pairmend {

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
// What the ranks compare, as rank_facts_text shows it; the checksums in
// hexadecimal.
inline std::string operand_count_facts(uint32_t operands) {
  return std::to_string(operands) + " operands";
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
