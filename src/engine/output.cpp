#include "engine/output.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdio>
#include <cstring>
#include <vector>

#include "crc/crc32.h"
#include "platform/console.h"
#include "platform/fatal.h"
#include "engine/texts.h"
#include "platform/texts.h"

namespace pairmend {

namespace {

// Two lower-case hexadecimal digits per byte value, in the order they are
// written.
constexpr std::array<std::array<char, 2>, 256> HEX_PAIRS = [] {
  constexpr char DIGITS[] = "0123456789abcdef";
  std::array<std::array<char, 2>, 256> pairs{};
  for (size_t i = 0; i < 256; ++i) pairs[i] = {DIGITS[i >> 4], DIGITS[i & 0xF]};
  return pairs;
}();
static_assert(HEX_PAIRS[0x0a][0] == '0' && HEX_PAIRS[0x0a][1] == 'a' && HEX_PAIRS[0xff][0] == 'f');

// An intact file prints one line per two bytes (134 million for 256 MiB),
// so a line is a few fixed-size copies of MATCH_SUFFIX and digit pairs,
// not a loop over digits.

// "0x" + 16 digits at most + the suffix.
constexpr size_t MAX_LINE = 2 + 16 + MATCH_SUFFIX_SIZE;
// A line is written with whole 8- and 32-byte copies that may run past its
// end (the next line overwrites them): room to spare after the last.
constexpr size_t SLACK = 32;

// Bytes of an intact file per piece of its output: 32,768 lines, about 1 MB of text.
constexpr uint64_t UNCHANGED_PIECE = uint64_t{1} << 16;

// The bytes of v in the opposite order (compilers make this one bswap).
constexpr uint64_t byte_reverse(uint64_t v) {
  v = (v >> 32) | (v << 32);
  v = ((v & 0xFFFF0000FFFF0000u) >> 16) | ((v & 0x0000FFFF0000FFFFu) << 16);
  return ((v & 0xFF00FF00FF00FF00u) >> 8) | ((v & 0x00FF00FF00FF00FFu) << 8);
}
static_assert(byte_reverse(0x0102030405060708u) == 0x0807060504030201u);

// The eight hexadecimal digits of a 32-bit value as text, the most
// significant first in memory: each nibble spread to a byte of its own,
// then turned into '0'-'9' or 'a'-'f', all eight at once.
constexpr uint64_t hex_digits(uint32_t value) {
  uint64_t v = value;
  v = (v | v << 16) & 0x0000FFFF0000FFFFu;
  v = (v | v << 8) & 0x00FF00FF00FF00FFu;
  v = (v | v << 4) & 0x0F0F0F0F0F0F0F0Fu;  // byte i: nibble i from the low end
  const uint64_t letters = ((v + 0x0606060606060606u) >> 4) & 0x0101010101010101u;
  v += 0x3030303030303030u + letters * ('a' - '0' - 10);
  return byte_reverse(v);  // in little-endian memory, the high nibble's digit first
}

static_assert(hex_digits(0x0123abcdu) == 0x6463626133323130u, "\"0123abcd\" read little-endian");

void put_u64(char* p, uint64_t v) { std::memcpy(p, &v, sizeof v); }

// Writes the line at p, which has room for MAX_LINE + SLACK bytes, and
// returns the line's end.
char* put_match_line(char* p, uint64_t offset, uint8_t old0, uint8_t old1, uint8_t new0,
                     uint8_t new1) {
  p[0] = '0';
  p[1] = 'x';
  p += 2;
  // Lower-case hexadecimal without leading zeros; offset 0 is "0". Leading
  // digits are dropped by shifting them out of the word before it is stored.
  const auto significant =
      static_cast<unsigned>(std::max(1, (64 - std::countl_zero(offset) + 3) / 4));
  const uint64_t low = hex_digits(static_cast<uint32_t>(offset));
  if (significant <= 8) {
    put_u64(p, low >> (8 * (8 - significant)));
  } else {
    const uint64_t high = hex_digits(static_cast<uint32_t>(offset >> 32));
    put_u64(p, high >> (8 * (16 - significant)));
    put_u64(p + significant - 8, low);
  }
  p += significant;

  std::memcpy(p, MATCH_SUFFIX, sizeof MATCH_SUFFIX);
  std::memcpy(p + MATCH_SUFFIX_DIGITS[0], HEX_PAIRS[old0].data(), 2);
  std::memcpy(p + MATCH_SUFFIX_DIGITS[1], HEX_PAIRS[old1].data(), 2);
  std::memcpy(p + MATCH_SUFFIX_DIGITS[2], HEX_PAIRS[new0].data(), 2);
  std::memcpy(p + MATCH_SUFFIX_DIGITS[3], HEX_PAIRS[new1].data(), 2);
  return p + MATCH_SUFFIX_SIZE;
}

// The lines of the even offsets from `first` on, whose bytes are `bytes`.
void format_unchanged(std::span<const uint8_t> bytes, uint64_t first, std::string& text) {
  text.resize(bytes.size() / 2 * MAX_LINE + SLACK);
  char* p = text.data();
  for (size_t i = 0; i < bytes.size(); i += 2) {
    p = put_match_line(p, first + i, bytes[i], bytes[i + 1], bytes[i], bytes[i + 1]);
  }
  text.resize(static_cast<size_t>(p - text.data()));
}

}  // namespace

void append_match_line(std::string& text, uint64_t offset, uint8_t old0, uint8_t old1,
                       uint8_t new0, uint8_t new1) {
  std::array<char, MAX_LINE + SLACK> line;
  const char* end = put_match_line(line.data(), offset, old0, old1, new0, new1);
  text.append(line.data(), static_cast<size_t>(end - line.data()));
}

std::string match_line(uint64_t len, const Match& m) {
  if (m.offset >= len) fatal_stop(index_out_of_bounds_message(len, m.offset));
  if (!is_pair_record({m.offset, error_of(m)})) return burst_match_line(len, m);
  // The last byte of a file of odd length, mended alone.
  if (len % 2 != 0 && m.offset + 1 == len && m.found[1] == m.corrected[1]) {
    return one_byte_match_line(m.offset, m.found[0], m.corrected[0]);
  }
  if (m.offset + 1 >= len) fatal_stop(index_out_of_bounds_message(len, m.offset + 1));
  std::string line;
  append_match_line(line, m.offset, m.found[0], m.found[1], m.corrected[0], m.corrected[1]);
  return line;
}

std::string burst_match_line(uint64_t len, const Match& m) {
  const uint32_t error = error_of(m);
  const unsigned first = error == 0 ? 0 : static_cast<unsigned>(std::countr_zero(error)) / 8;
  const unsigned end = error_span(error);
  if (m.offset + end > len) fatal_stop(index_out_of_bounds_message(len, m.offset + end - 1));
  char text[24];
  std::snprintf(text, sizeof text, "0x%llx:", static_cast<unsigned long long>(m.offset + first));
  std::string line = text;
  const auto put = [&](const std::array<uint8_t, 4>& bytes) {
    for (unsigned i = first; i < end; ++i) {
      std::snprintf(text, sizeof text, " 0x%02x", bytes[i]);
      line += text;
    }
  };
  put(m.found);
  line += " =>";
  put(m.corrected);
  return line + "\n";
}

bool print_unchanged_matches(const ChunkSource& source, uint64_t len, uint32_t crc,
                             WorkerPool& pool) {
  // A few pieces per worker at a time, and never more than 32 (about
  // 32 MB of text, whatever the file's size and the processors' number),
  // bound the memory; the main thread reads and writes one round while no
  // formatting is under way.
  const size_t round = std::min<size_t>(size_t{pool.thread_count()} * 4, 32);
  std::vector<uint8_t> bytes(static_cast<size_t>(round * UNCHANGED_PIECE));
  std::vector<std::string> pieces(round);
  uint32_t crc_read = 0;
  for (uint64_t start = 0; start < len; start += round * UNCHANGED_PIECE) {
    const size_t size = static_cast<size_t>(std::min<uint64_t>(len - start, bytes.size()));
    if (!read_exactly(source, bytes.data(), size)) return false;
    crc_read = crc32_update(crc_read, std::span(bytes).first(size));
    const size_t count = (size + UNCHANGED_PIECE - 1) / UNCHANGED_PIECE;
    pool.run(count, [&](size_t i) {
      const size_t first = i * UNCHANGED_PIECE;
      const size_t end = std::min<size_t>(size, first + UNCHANGED_PIECE);
      format_unchanged(std::span(bytes).subspan(first, end - first), start + first, pieces[i]);
    });
    for (size_t i = 0; i < count; ++i) print(Stream::out, pieces[i]);
  }
  return crc_read == crc && ends_unchanged(source);
}

void print_result(Infile& infile, const SearchResult& result, const Md5Digest& target_md5,
                  bool summary) {
  const Outcome outcome = outcome_of(result, target_md5);
  if (outcome == Outcome::intact) {
    if (summary) print(Stream::err, SUMMARY_INTACT);
    if (!print_unchanged_matches(read_again(infile), infile.length, infile.crc)) {
      stop_file_changed(infile);
    }
    return;
  }
  for (const Match& m : result.matches) print(Stream::out, match_line(infile.length, m));
  if (!summary) return;
  switch (outcome) {
    case Outcome::no_crc_candidate:
      print(Stream::err, SUMMARY_NO_CRC);
      break;
    case Outcome::md5_is_damaged_files:
      print(Stream::err, SUMMARY_MD5_IS_DAMAGED_FILES);
      break;
    case Outcome::no_md5_candidate:
      print(Stream::err, summary_no_md5(result.candidates));
      break;
    case Outcome::repaired:
    case Outcome::several:
      print(Stream::err, summary_found(result.matches.size()));
      break;
    case Outcome::intact:
      break;
  }
}

}  // namespace pairmend
