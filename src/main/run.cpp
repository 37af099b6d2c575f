// The run sequence: test and parse the operands, then the stages one after
// another, each finished before the next begins. All output is written
// here, on the main thread, while no parallel work is under way.
#include "main/run.h"

#include <algorithm>
#include <string>

#include "crc/crc32.h"
#include "main/operands.h"
#include "md5/confirm.h"
#include "platform/fatal.h"
#include "search/pattern_table.h"
#include "search/scan.h"

namespace pairmend {

namespace {

constexpr std::string_view USAGE = "usage: pairmend infile crc32 md5\n";

std::string hex(uint64_t value, int min_digits) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string text;
  do {
    text.insert(text.begin(), DIGITS[value & 0xF]);
    value >>= 4;
  } while (value != 0 || static_cast<int>(text.size()) < min_digits);
  return text;
}

// "0x1f4: 0x0a 0xff => 0x4b 0x00"
std::string match_line(std::span<const uint8_t> infile, const Match& m) {
  const uint64_t len = infile.size();
  for (const uint64_t index : {m.offset, m.offset + 1}) {
    if (index >= len) {
      fatal_stop("index out of bounds: the len is " + std::to_string(len) + " but the index is " +
                 std::to_string(index));
    }
  }
  return "0x" + hex(m.offset, 1) + ": 0x" + hex(infile[m.offset], 2) + " 0x" +
         hex(infile[m.offset + 1], 2) + " => 0x" + hex(m.corrected[0], 2) + " 0x" +
         hex(m.corrected[1], 2) + "\n";
}

}  // namespace

int run(std::span<const OsString> operands) {
  if (operands.size() != 3) {
    print(Stream::err, USAGE);
    return 0;
  }

  auto read = read_whole_file(operands[0]);
  if (const auto* error = std::get_if<OsError>(&read)) {
    fatal_stop("required result was an error: " + describe(*error));
  }
  const FileBytes file = std::move(std::get<FileBytes>(read));
  const std::span<const uint8_t> infile = file.view();
  check(!infile.empty(), "assertion failed: !infile.is_empty()");
  check_eq(infile.size() % 2, 0);

  const auto crc_text = to_unicode(operands[1]);
  if (!crc_text) fatal_stop("required value was absent: the crc32 operand is not Unicode text");
  const auto crc_parsed = parse_crc32(*crc_text);
  if (const auto* error = std::get_if<Crc32ParseError>(&crc_parsed)) {
    fatal_stop("required result was an error: crc32 is no hexadecimal number of at most 32 bits: " +
               std::string(parse_error_name(*error)));
  }
  const uint32_t target_crc = std::get<uint32_t>(crc_parsed);

  const auto md5_text = to_unicode(operands[2]);
  const auto target_md5 = md5_text ? parse_md5(*md5_text) : std::nullopt;
  if (!target_md5) fatal_stop("required value was absent: md5 is no digest of 32 hexadecimal digits");

  const uint32_t syndrome = target_crc ^ crc32_of(infile);

  const PatternTable pattern_table = build_pattern_table(infile.size());
  std::vector<Candidate> candidate_err = scan_offsets(infile.size(), syndrome, pattern_table);
  check(std::is_sorted(candidate_err.begin(), candidate_err.end()),
        "assertion failed: candidate_err.is_sorted()");
  if (candidate_err.empty()) return 0;

  print(Stream::out, "checking md5 for " + std::to_string(candidate_err.size()) + " crc matches\n");
  const std::vector<Match> matches = confirm_candidates(infile, std::move(candidate_err), *target_md5);
  for (const Match& m : matches) print(Stream::out, match_line(infile, m));
  return 0;
}

}  // namespace pairmend
