// The run of pairmend-apply: pairmend's search (find_repairs.cpp), then,
// for exactly one repair, a repaired copy written beside the file and
// read back. The file itself is only ever read.
#include "apply/apply_run.h"

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "apply/apply_texts.h"
#include "crc/crc32.h"
#include "main/find_repairs.h"
#include "main/output.h"
#include "main/progress.h"
#include "main/quote.h"
#include "md5/md5.h"
#include "platform/console.h"
#include "platform/fatal.h"
#include "platform/texts.h"

namespace pairmend {

namespace {

enum Status : int {
  WRITTEN = 0,
  NO_REPAIR = 1,
  SEVERAL_REPAIRS = 2,
  NOT_WRITTEN = 3,
  WRONG_OPTION = 64,
};

struct Options {
  std::optional<OsString> output;
  std::optional<uint64_t> offset;
  std::vector<OsString> operands;
};

std::optional<uint64_t> parse_offset(std::string_view text) {
  if (text.starts_with("0x") || text.starts_with("0X")) text.remove_prefix(2);
  if (text.empty() || text.size() > 16) return std::nullopt;
  uint64_t value = 0;
  for (const char c : text) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    value = value * 16 + static_cast<uint64_t>(digit);
  }
  return value;
}

// The options and operands, or the status to end with (after --help,
// --version or a wrong option, each written out here).
std::variant<Options, int> parse_command_line(std::span<const OsString> args,
                                              std::string_view version) {
  Options options;
  bool only_operands = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::optional<std::string> text = to_unicode(args[i]);
    if (only_operands || !text || !text->starts_with("-") || *text == "-") {
      options.operands.push_back(args[i]);
      continue;
    }
    if (*text == "--") {
      only_operands = true;
    } else if (*text == "--help") {
      print(Stream::out, APPLY_USAGE);
      print(Stream::out, APPLY_HELP);
      return 0;
    } else if (*text == "--version") {
      print(Stream::out, apply_version_line(version));
      return 0;
    } else if (*text == "-o" || *text == "--output" || *text == "--offset") {
      if (i + 1 == args.size()) {
        print(Stream::err, apply_option_needs_value(*text));
        print(Stream::err, APPLY_USAGE);
        return WRONG_OPTION;
      }
      ++i;
      if (*text == "--offset") {
        const std::optional<std::string> value = to_unicode(args[i]);
        options.offset = value ? parse_offset(*value) : std::nullopt;
        if (!options.offset) {
          print(Stream::err, APPLY_OFFSET_MALFORMED);
          return WRONG_OPTION;
        }
      } else {
        options.output = args[i];
      }
    } else {
      print(Stream::err, apply_unknown_option(*text));
      print(Stream::err, APPLY_USAGE);
      return WRONG_OPTION;
    }
  }
  if (options.operands.size() != 3) {
    print(Stream::err, APPLY_USAGE);
    return WRONG_OPTION;
  }
  return options;
}

// Writes the repaired copy and reads it back; the status to end with.
int write_repaired_copy(std::span<const uint8_t> infile, const Match& m, const OsString& output,
                        const RunInput& input) {
  const uint8_t corrected[2] = {m.corrected[0], m.corrected[1]};
  const std::span<const uint8_t> pieces[] = {
      infile.first(static_cast<size_t>(m.offset)),
      corrected,
      infile.subspan(static_cast<size_t>(m.offset + 2)),
  };
  const std::string quoted = quote_path(output);
  if (const std::optional<OsError> error = write_new_file(output, pieces)) {
    print(Stream::err, error->kind == ErrorKind::already_exists
                           ? apply_output_exists(quoted)
                           : apply_cannot_write(quoted, describe(*error)));
    return NOT_WRITTEN;
  }
  // Read back from the disk, not from memory: what a later reader gets.
  auto reread = read_whole_file(output);
  bool good = false;
  if (const auto* copy = std::get_if<FileBytes>(&reread)) {
    Md5Context md5;
    md5.consume(copy->view());
    good = crc32_of(copy->view()) == input.target_crc && compute(md5) == input.target_md5;
  }
  if (!good) {
    (void)remove_file(output);
    print(Stream::err, apply_check_failed(quoted));
    return NOT_WRITTEN;
  }
  print(Stream::out, apply_written_lines(match_line(infile, m), quoted));
  return WRITTEN;
}

}  // namespace

RepairChoice choose_repair(std::span<const Match> matches, std::optional<uint64_t> offset) {
  if (matches.empty()) return {RepairChoice::none, {}};
  if (offset) {
    const Match* at = nullptr;
    size_t count = 0;
    for (const Match& m : matches) {
      if (m.offset == *offset) {
        at = &m;
        ++count;
      }
    }
    if (count == 0) return {RepairChoice::none_at_offset, {}};
    if (count == 1) return {RepairChoice::one, *at};
    return {RepairChoice::several, {}};
  }
  if (matches.size() == 1) return {RepairChoice::one, matches.front()};
  return {RepairChoice::several, {}};
}

int run_apply(std::span<const OsString> args, std::string_view version) {
  const auto parsed = parse_command_line(args, version);
  if (const int* status = std::get_if<int>(&parsed)) return *status;
  const Options& options = std::get<Options>(parsed);
  const std::span<const OsString> operands = options.operands;

  const OsString output =
      options.output ? *options.output : path_with_suffix(operands[0], ".repaired");
  // Told before the search, which can take long, and checked again when
  // the copy takes its name.
  if (path_exists(output)) {
    print(Stream::err, apply_output_exists(quote_path(output)));
    return NOT_WRITTEN;
  }

  Progress progress;
  ProgressLine progress_line(progress);
  const RunInput input = check_operands(operands, read_infile(operands, progress));
  const std::span<const uint8_t> infile = input.file.view();
  const std::string quoted_infile = quote_path(operands[0]);
  const SearchResult result = find_repairs(input, progress);
  progress_line.finish();
  const std::vector<Match>& matches = result.matches;
  const uint64_t candidates = result.candidates;
  if (result.crc_already_right) {
    // Unchanged, the file needs no copy.
    const bool intact = file_is_intact(result, input.target_md5);
    print(intact ? Stream::out : Stream::err,
          intact ? apply_already_intact(quoted_infile)
                 : apply_no_md5_repair(quoted_infile, candidates));
    return intact ? WRITTEN : NO_REPAIR;
  }

  const RepairChoice choice = choose_repair(matches, options.offset);
  switch (choice.outcome) {
    case RepairChoice::none:
      print(Stream::err, candidates == 0 ? apply_no_crc_repair(quoted_infile)
                         : md5_is_damaged_files(result, input.target_md5)
                             ? apply_md5_is_damaged_files(quoted_infile)
                             : apply_no_md5_repair(quoted_infile, candidates));
      return NO_REPAIR;
    case RepairChoice::none_at_offset:
      for (const Match& m : matches) print(Stream::out, match_line(infile, m));
      print(Stream::err, apply_no_repair_at(*options.offset));
      return NO_REPAIR;
    case RepairChoice::several:
      for (const Match& m : matches) print(Stream::out, match_line(infile, m));
      print(Stream::err, apply_several_repairs(matches.size()));
      return SEVERAL_REPAIRS;
    case RepairChoice::one:
      break;
  }
  return write_repaired_copy(infile, choice.repair, output, input);
}

}  // namespace pairmend
