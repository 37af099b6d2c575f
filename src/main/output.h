// The match lines: "0x1f4: 0x0a 0xff => 0x4b 0x00".
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "parallel/worker_pool.h"
#include "records/match.h"

namespace pairmend {

// Appends the line of one repair: the offset, the two bytes found there,
// and the two bytes that belong there.
void append_match_line(std::string& text, uint64_t offset, uint8_t old0, uint8_t old1,
                       uint8_t new0, uint8_t new1);

// The line of one Match, after the check that its bytes lie in infile.
std::string match_line(std::span<const uint8_t> infile, const Match& m);

// The output of a file that already has both checksums: every even offset
// with its bytes unchanged, in ascending order. The lines are formatted on
// the pool, in pieces, and reach standard output in large blocks.
void print_unchanged_matches(std::span<const uint8_t> infile,
                             WorkerPool& pool = default_worker_pool());

}  // namespace pairmend
