#include "search/scan.h"

#include "platform/fatal.h"

namespace pairmend {

std::vector<Candidate> scan_task(uint64_t start, uint64_t len, uint32_t syndrome,
                                 const PatternTable& table) {
  check(start <= UINT64_MAX - SCAN_CHUNK, "scan task end overflows 64 bits");
  const uint64_t end = std::min(len, start + SCAN_CHUNK);
  uint32_t shifted_syndrome = mul_x8n(syndrome, start);
  std::vector<Candidate> found;
  for (uint64_t a = start; a < end; ++a) {
    if (const auto pattern = probe_offset(a, shifted_syndrome, table)) {
      found.push_back(Candidate{a, *pattern});
    }
  }
  return found;
}

std::vector<Candidate> scan_offsets(uint64_t len, uint32_t syndrome, const PatternTable& table,
                                    WorkerPool& pool) {
  // Task starts are the multiples of SCAN_CHUNK below len - 1.
  const uint64_t tasks = (len - 2) / SCAN_CHUNK + 1;
  return ordered_parallel_loop<Candidate>(pool, static_cast<size_t>(tasks), [&](size_t i) {
    return scan_task(uint64_t{i} * SCAN_CHUNK, len, syndrome, table);
  });
}

}  // namespace pairmend
