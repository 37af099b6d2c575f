// The stages one after another, each finished before the next begins,
// except the MD5 pass over the unchanged file, which runs beside them.
#include "main/find_repairs.h"

#include <algorithm>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "arch/dispatch.h"
#include "crc/crc32.h"
#include "main/operands.h"
#include "main/quote.h"
#include "main/stop_hints.h"
#include "platform/fatal.h"
#include "platform/texts.h"
#include "search/pattern_table.h"
#include "search/scan.h"

namespace pairmend {

namespace {

// Starts the MD5 pass over the unchanged file on a thread of its own; the
// thread is asked to stop and joined when the returned handle is
// destroyed. Where no thread can be had, the pass runs here and now.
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

// The scan of every offset, with the test that its candidates are in
// order.
std::vector<Candidate> scan_candidates(uint64_t len, uint32_t syndrome,
                                       const PatternTable& pattern_table, Progress& progress) {
  progress.enter(Stage::scan);
  std::vector<Candidate> candidate_err =
      scan_offsets(len, syndrome, pattern_table, default_worker_pool(), &progress.scan);
  check(std::is_sorted(candidate_err.begin(), candidate_err.end()), CANDIDATES_UNSORTED_MESSAGE);
  return candidate_err;
}

}  // namespace

std::variant<FileBytes, OsError> read_infile(std::span<const OsString> operands,
                                             Progress& progress) {
  return read_whole_file(operands[0], [&progress](uint64_t bytes_read, uint64_t size_hint) {
    progress.reading.set_total(size_hint);
    progress.reading.set_done(bytes_read);
  });
}

RunInput check_operands(std::span<const OsString> operands,
                        std::variant<FileBytes, OsError>&& read) {
  // Each stop hands fatal_stop a hint chosen from what it saw, which a
  // terminal shows after the diagnostic.
  RunInput input;
  if (const auto* error = std::get_if<OsError>(&read)) {
    const std::string quoted = quote_path(operands[0]);
    fatal_stop(cannot_read_message(quoted, describe(*error)), read_error_hint(error->kind, quoted));
  }
  input.file = std::move(std::get<FileBytes>(read));
  const std::span<const uint8_t> infile = input.file.view();
  if (infile.empty()) fatal_stop(EMPTY_FILE_MESSAGE, file_length_hint(infile.size()));
  if (infile.size() % 2 != 0) {
    fatal_stop(equality_failed_message(infile.size() % 2, 0), file_length_hint(infile.size()));
  }

  const auto crc_text = to_unicode(operands[1]);
  if (!crc_text) fatal_stop(CRC_NOT_UNICODE_MESSAGE);
  const auto crc_parsed = parse_crc32(*crc_text);
  const auto md5_text = to_unicode(operands[2]);
  const auto md5_view = md5_text ? std::optional<std::string_view>(*md5_text) : std::nullopt;
  if (const auto* error = std::get_if<Crc32ParseError>(&crc_parsed)) {
    fatal_stop(crc_malformed_message(parse_error_name(*error)), crc32_hint(*crc_text, md5_view));
  }
  input.target_crc = std::get<uint32_t>(crc_parsed);

  const auto target_md5 = md5_view ? parse_md5(*md5_view) : std::nullopt;
  if (!target_md5) fatal_stop(MD5_MALFORMED_MESSAGE, md5_hint(md5_view));
  input.target_md5 = *target_md5;
  return input;
}

SearchResult find_repairs(const RunInput& input, Progress& progress, const SearchSteps& steps) {
  const std::span<const uint8_t> infile = input.file.view();
  SearchResult result;

  // The MD5 pass over the unchanged file needs neither the CRC nor the
  // candidates, so it runs beside the CRC pass, the scan and the first
  // batches of the confirmation. A search that ends early stops it.
  Md5Checkpoints checkpoints;
  const std::jthread md5_pass = start_md5_pass(infile, checkpoints, progress.md5_pass);
  const auto wait_for_file_md5 = [&] {
    result.file_md5 = wait_for_digest(checkpoints);
    if (steps.md5_known) steps.md5_known(*result.file_md5);
  };

  progress.enter(Stage::crc);
  const uint32_t file_crc = crc32_of(infile);
  if (steps.crc_known) steps.crc_known(file_crc);
  const uint32_t syndrome = input.target_crc ^ file_crc;
  const PatternTable pattern_table = build_pattern_table(infile.size());

  if (syndrome == 0) {
    // The zero pattern alone has CRC change 0, so every even offset is a
    // candidate with it, and every corrected file is the file itself.
    result.crc_already_right = true;
    result.candidates = infile.size() / 2;
    if (steps.counted) steps.counted(result.candidates);
    progress.enter(Stage::hashing);
    wait_for_file_md5();
    return result;
  }

  std::vector<Candidate> candidate_err =
      scan_candidates(infile.size(), syndrome, pattern_table, progress);
  result.candidates = candidate_err.size();
  if (candidate_err.empty()) return result;

  if (steps.counted) steps.counted(result.candidates);
  progress.candidates = result.candidates;
  progress.enter(Stage::confirming);
  const Confirmation confirm = [&](WorkCounter* counter, const ConfirmShare& share) {
    return confirm_candidates(infile, std::move(candidate_err), input.target_md5, checkpoints,
                              default_worker_pool(), kernels().md5_lanes, counter, share);
  };
  result.matches = steps.confirm ? steps.confirm(confirm) : confirm(&progress.confirming, {});
  // The pass is past the last candidate's checkpoint by now, so this waits
  // for its last few blocks at most.
  wait_for_file_md5();
  if (steps.combine) result.matches = steps.combine(std::move(result.matches));
  return result;
}

bool file_is_intact(const SearchResult& result, const Md5Digest& target_md5) {
  return result.crc_already_right && result.file_md5 == target_md5;
}

bool md5_is_damaged_files(const SearchResult& result, const Md5Digest& target_md5) {
  return !result.crc_already_right && result.file_md5 == target_md5;
}

}  // namespace pairmend
