#include "search/scan.h"

#include "platform/fatal.h"

namespace pairmend {

std::vector<Candidate> scan_task(uint64_t start, uint64_t len, uint32_t syndrome,
                                 const PatternTable& table) {
  check(start <= UINT64_MAX - SCAN_CHUNK, "scan task end overflows 64 bits");
  const uint64_t end = std::min(len, start + SCAN_CHUNK);
  uint32_t shifted_syndrome = mul_x8n(syndrome, start);
  std::vector<Candidate> found;
  // Task starts and the length are even, so offsets come in (even, odd)
  // pairs; walking them as pairs lets the compiler drop the parity test
  // from probe_offset.
  for (uint64_t a = start & ~uint64_t{1}; a < end; a += 2) {
    if (const auto pattern = probe_offset(a, shifted_syndrome, table)) {
      found.push_back(Candidate{a, *pattern});
    }
    probe_offset(a + 1, shifted_syndrome, table);  // odd: advances only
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
