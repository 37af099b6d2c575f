// pairmend's output: the match lines ("0x1f4: 0x0a 0xff => 0x4b 0x00"),
// an intact file's lines, and the summary that says what they mean.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "confirm/file_pass.h"
#include "engine/infile.h"
#include "engine/outcome.h"
#include "parallel/worker_pool.h"
#include "records/match.h"

namespace pairmend {

// Appends the line of one repair: the offset, the two bytes found there,
// and the two bytes that belong there.
void append_match_line(std::string& text, uint64_t offset, uint8_t old0, uint8_t old1,
                       uint8_t new0, uint8_t new1);

// The line of one Match, after the check that its bytes lie in a file of
// `len` bytes: an aligned pair's as pairmend prints it (the last byte of
// a file of odd length alone as "0x2a: 0x61 => 0x62"), any other burst's
// as burst_match_line prints it.
std::string match_line(uint64_t len, const Match& m);

// The line of a burst's Match, from its first changed byte to its last,
// after the same check: "0x1f5: 0x61 0xe7 0x02 => 0x3b 0xe7 0x03". A
// Match that changes nothing shows its first byte.
std::string burst_match_line(uint64_t len, const Match& m);

// The output of a file of `len` bytes that already has both checksums:
// every even offset with its bytes unchanged, in ascending order, read
// once more from `source`. The lines are formatted on the pool, in
// pieces, and reach standard output in large blocks. Returns whether the
// file was still what its first read found: `len` bytes whose CRC-32 is
// `crc`, its size and time of change as they were.
bool print_unchanged_matches(const ChunkSource& source, uint64_t len, uint32_t crc,
                             WorkerPool& pool = default_worker_pool());

// pairmend's output after the search (the count line is out already): the
// match lines, and with `summary` the last line that says in words what
// they mean. pairmend-mpi's rank 0 prints the same.
// An intact file's lines come from one more read of it.
void print_result(Infile& infile, const SearchResult& result, const Md5Digest& target_md5,
                  bool summary);

}  // namespace pairmend
