// The run sequence: test and parse the operands, then the stages one after
// another, each finished before the next begins. All output is written
// here, on the main thread, while no parallel work is under way.
#include "main/run.h"

#include <algorithm>
#include <string>
#include <system_error>
#include <thread>

#include "crc/crc32.h"
#include "main/operands.h"
#include "main/output.h"
#include "main/progress.h"
#include "main/quote.h"
#include "md5/confirm.h"
#include "platform/console.h"
#include "platform/fatal.h"
#include "platform/texts.h"
#include "search/pattern_table.h"
#include "search/scan.h"

namespace pairmend {

std::jthread start_md5_pass(std::span<const uint8_t> infile, Md5Checkpoints& checkpoints,
                            WorkCounter& progress) {
  try {
    return std::jthread([infile, &checkpoints, &progress](std::stop_token stop) {
      md5_checkpoint_pass(infile, checkpoints, stop, &progress);
    });
  } catch (const std::system_error&) {
    md5_checkpoint_pass(infile, checkpoints, {}, &progress);
    return {};
  }
}

std::variant<FileBytes, OsError> read_infile(std::span<const OsString> operands,
                                             Progress& progress) {
  return read_whole_file(operands[0], [&progress](uint64_t bytes_read, uint64_t size_hint) {
    progress.reading.set_total(size_hint);
    progress.reading.set_done(bytes_read);
  });
}

RunInput check_operands(std::span<const OsString> operands,
                        std::variant<FileBytes, OsError>&& read) {
  RunInput input;
  if (const auto* error = std::get_if<OsError>(&read)) {
    fatal_stop(cannot_read_message(quote_path(operands[0]), describe(*error)));
  }
  input.file = std::move(std::get<FileBytes>(read));
  const std::span<const uint8_t> infile = input.file.view();
  check(!infile.empty(), EMPTY_FILE_MESSAGE);
  check_eq(infile.size() % 2, 0);

  const auto crc_text = to_unicode(operands[1]);
  if (!crc_text) fatal_stop(CRC_NOT_UNICODE_MESSAGE);
  const auto crc_parsed = parse_crc32(*crc_text);
  if (const auto* error = std::get_if<Crc32ParseError>(&crc_parsed)) {
    fatal_stop(crc_malformed_message(parse_error_name(*error)));
  }
  input.target_crc = std::get<uint32_t>(crc_parsed);

  const auto md5_text = to_unicode(operands[2]);
  const auto target_md5 = md5_text ? parse_md5(*md5_text) : std::nullopt;
  if (!target_md5) fatal_stop(MD5_MALFORMED_MESSAGE);
  input.target_md5 = *target_md5;
  return input;
}

std::vector<Candidate> scan_candidates(uint64_t len, uint32_t syndrome,
                                       const PatternTable& pattern_table, Progress& progress) {
  progress.enter(Stage::scan);
  std::vector<Candidate> candidate_err =
      scan_offsets(len, syndrome, pattern_table, default_worker_pool(), &progress.scan);
  check(std::is_sorted(candidate_err.begin(), candidate_err.end()), CANDIDATES_UNSORTED_MESSAGE);
  return candidate_err;
}

int run(std::span<const OsString> operands) {
  if (operands.size() != 3) {
    print(Stream::err, USAGE_LINE);
    return 0;
  }

  // The status line on a terminal; every print below wipes it first. A
  // person at that terminal also gets a last line that says what the
  // output means; with standard error redirected, neither is written.
  Progress progress;
  ProgressLine progress_line(progress);
  const bool summary = terminal_columns(Stream::err).has_value();

  const RunInput input = check_operands(operands, read_infile(operands, progress));
  const std::span<const uint8_t> infile = input.file.view();

  // The MD5 pass over the unchanged file needs neither the CRC nor the
  // candidates, so it runs beside the CRC pass, the scan and the first
  // batches of the confirmation. A run that ends early stops it.
  Md5Checkpoints checkpoints;
  const std::jthread md5_pass = start_md5_pass(infile, checkpoints, progress.md5_pass);

  progress.enter(Stage::crc);
  const uint32_t syndrome = input.target_crc ^ crc32_of(infile);
  const PatternTable pattern_table = build_pattern_table(infile.size());

  if (syndrome == 0) {
    // The file already has the target CRC-32. The zero pattern alone has
    // CRC change 0, so every even offset is a candidate with it, and every
    // corrected file is the file itself: its one digest decides them all.
    print(Stream::out, count_line(infile.size() / 2));
    progress.enter(Stage::hashing);
    const Md5Digest digest = wait_for_digest(checkpoints);
    progress_line.finish();
    if (digest == input.target_md5) {
      if (summary) print(Stream::err, SUMMARY_INTACT);
      print_unchanged_matches(infile);
    } else if (summary) {
      print(Stream::err, summary_no_md5(infile.size() / 2));
    }
    return 0;
  }

  std::vector<Candidate> candidate_err =
      scan_candidates(infile.size(), syndrome, pattern_table, progress);
  if (candidate_err.empty()) {
    progress_line.finish();
    if (summary) print(Stream::err, SUMMARY_NO_CRC);
    return 0;
  }
  const uint64_t candidates = candidate_err.size();

  print(Stream::out, count_line(candidate_err.size()));
  progress.candidates = candidate_err.size();
  progress.enter(Stage::confirming);
  const std::vector<Match> matches =
      confirm_candidates(infile, std::move(candidate_err), input.target_md5, checkpoints,
                         default_worker_pool(), kernels().md5_lanes, &progress.confirming);
  progress_line.finish();
  for (const Match& m : matches) print(Stream::out, match_line(infile, m));
  if (summary) {
    print(Stream::err,
          matches.empty() ? summary_no_md5(candidates) : summary_found(matches.size()));
  }
  return 0;
}

}  // namespace pairmend
