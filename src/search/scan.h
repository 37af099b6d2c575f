// The offset scan: every even offset whose shifted syndrome is the CRC
// change of some two-byte pattern at offset 0.
//
// A pattern explains the syndrome S at offset a exactly when its offset-0
// change equals S * x^(8a) mod P, the shifted syndrome. Each task splits
// its offsets among SCAN_CHAINS chains, each started with one mul_x8n and
// then walked forward one x16_step per even offset; the file's bytes are
// never read. The chains advance in lockstep, so that their steps and
// table probes overlap instead of waiting on one another.
#pragma once

#include <cstdint>
#include <vector>

#include "parallel/work_counter.h"
#include "parallel/worker_pool.h"
#include "records/candidate.h"
#include "search/pattern_table.h"

namespace pairmend {

inline constexpr uint64_t SCAN_CHUNK = 0x800000;  // offsets per task

// Chains per task. A task of n even offsets gives each chain n / SCAN_CHAINS
// consecutive ones, and the last chain the rest; with fewer offsets than
// chains, one chain takes them all. Four chains already keep the processor
// busy with work rather than waiting: six or eight measured no faster.
inline constexpr unsigned SCAN_CHAINS = 4;

// The candidates of the offsets from start up to min(len, start + SCAN_CHUNK).
std::vector<Candidate> scan_task(uint64_t start, uint64_t len, uint32_t syndrome,
                                 const PatternTable& table);

// All candidates of a file of length len (even, at least 2), ascending.
// `progress`, where given, counts the bytes whose offsets are done.
std::vector<Candidate> scan_offsets(uint64_t len, uint32_t syndrome, const PatternTable& table,
                                    WorkerPool& pool = default_worker_pool(),
                                    WorkCounter* progress = nullptr);

// The candidates of a file of any length `len` (at least 1), ascending: the
// aligned pairs that lie in it, and, where the length is odd, its last
// byte alone (a candidate at len - 1 whose pattern's high byte is 0).
//
// A change's effect on the CRC-32 depends only on how far it lies from the
// file's end, so a pair at offset a of a file of odd length L has the
// effect of a pair at a + 1 of a file of L + 1 bytes: the scan of that
// even length from the syndrome times x^8, whose even offsets a'' stand
// for a + 1 = a'' + 1. Its last pair hangs one byte past the file, and is
// kept only where that byte is unchanged.
std::vector<Candidate> scan_any_length(uint64_t len, uint32_t syndrome,
                                       WorkerPool& pool = default_worker_pool(),
                                       WorkCounter* progress = nullptr);

}  // namespace pairmend
