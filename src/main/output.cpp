#include "main/output.h"

#include <algorithm>
#include <array>
#include <bit>
#include <vector>

#include "platform/fatal.h"

namespace pairmend {

namespace {

constexpr char DIGITS[] = "0123456789abcdef";

// "0x" + 16 digits + ": 0x.. 0x.. => 0x.. 0x..\n"
constexpr size_t MAX_LINE = 2 + 16 + 25;

// Bytes of an intact file per piece of its output: 32,768 lines, about 1 MB of text.
constexpr uint64_t UNCHANGED_PIECE = uint64_t{1} << 16;

char* put_byte(char* p, uint8_t byte) {
  p[0] = DIGITS[byte >> 4];
  p[1] = DIGITS[byte & 0xF];
  return p + 2;
}

char* put_text(char* p, std::string_view text) { return std::copy(text.begin(), text.end(), p); }

// Writes the line at p and returns its end.
char* put_match_line(char* p, uint64_t offset, uint8_t old0, uint8_t old1, uint8_t new0,
                     uint8_t new1) {
  p = put_text(p, "0x");
  // Lower-case hexadecimal without leading zeros; offset 0 is "0".
  const int digits = std::max(1, (64 - std::countl_zero(offset) + 3) / 4);
  for (int i = digits - 1; i >= 0; --i) *p++ = DIGITS[(offset >> (4 * i)) & 0xF];
  p = put_byte(put_text(p, ": 0x"), old0);
  p = put_byte(put_text(p, " 0x"), old1);
  p = put_byte(put_text(p, " => 0x"), new0);
  p = put_byte(put_text(p, " 0x"), new1);
  *p++ = '\n';
  return p;
}

void format_unchanged(std::span<const uint8_t> infile, uint64_t first, uint64_t end,
                      std::string& text) {
  text.resize(static_cast<size_t>((end - first) / 2) * MAX_LINE);
  char* p = text.data();
  for (uint64_t o = first; o < end; o += 2) {
    p = put_match_line(p, o, infile[o], infile[o + 1], infile[o], infile[o + 1]);
  }
  text.resize(static_cast<size_t>(p - text.data()));
}

}  // namespace

void append_match_line(std::string& text, std::span<const uint8_t> infile, uint64_t offset,
                       uint8_t corrected0, uint8_t corrected1) {
  std::array<char, MAX_LINE> line;
  const char* end = put_match_line(line.data(), offset, infile[offset], infile[offset + 1],
                                   corrected0, corrected1);
  text.append(line.data(), static_cast<size_t>(end - line.data()));
}

std::string match_line(std::span<const uint8_t> infile, const Match& m) {
  const uint64_t len = infile.size();
  for (const uint64_t index : {m.offset, m.offset + 1}) {
    if (index >= len) {
      fatal_stop("index out of bounds: the len is " + std::to_string(len) + " but the index is " +
                 std::to_string(index));
    }
  }
  std::string line;
  append_match_line(line, infile, m.offset, m.corrected[0], m.corrected[1]);
  return line;
}

void print_unchanged_matches(std::span<const uint8_t> infile, WorkerPool& pool) {
  // A few pieces per worker at a time bound the memory; the main thread
  // writes one round while no formatting is under way.
  const uint64_t len = infile.size();
  const size_t round = size_t{pool.thread_count()} * 4;
  std::vector<std::string> pieces(round);
  for (uint64_t start = 0; start < len; start += round * UNCHANGED_PIECE) {
    const uint64_t round_end = std::min<uint64_t>(len, start + round * UNCHANGED_PIECE);
    const size_t count = static_cast<size_t>((round_end - start + UNCHANGED_PIECE - 1) / UNCHANGED_PIECE);
    pool.run(count, [&](size_t i) {
      const uint64_t first = start + i * UNCHANGED_PIECE;
      format_unchanged(infile, first, std::min(round_end, first + UNCHANGED_PIECE), pieces[i]);
    });
    for (size_t i = 0; i < count; ++i) print(Stream::out, pieces[i]);
  }
}

}  // namespace pairmend
