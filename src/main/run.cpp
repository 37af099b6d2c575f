// pairmend's run: the operands, the search (find_repairs.cpp), and every
// line it prints, on the main thread, while no parallel work is under way.
#include "main/run.h"

#include "main/output.h"
#include "main/progress.h"
#include "platform/console.h"
#include "platform/texts.h"

namespace pairmend {

void print_result(Infile& infile, const SearchResult& result, const Md5Digest& target_md5,
                  bool summary) {
  if (result.crc_already_right) {
    if (file_is_intact(result, target_md5)) {
      if (summary) print(Stream::err, SUMMARY_INTACT);
      if (!print_unchanged_matches(read_again(infile), infile.length, infile.crc)) {
        stop_file_changed(infile);
      }
    } else if (summary) {
      print(Stream::err, summary_no_md5(result.candidates));
    }
    return;
  }
  for (const Match& m : result.matches) print(Stream::out, match_line(infile.length, m));
  if (!summary) return;
  if (result.candidates == 0) {
    print(Stream::err, SUMMARY_NO_CRC);
  } else if (md5_is_damaged_files(result, target_md5)) {
    print(Stream::err, SUMMARY_MD5_IS_DAMAGED_FILES);
  } else {
    print(Stream::err, result.matches.empty() ? summary_no_md5(result.candidates)
                                              : summary_found(result.matches.size()));
  }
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

  RunInput input = check_operands(operands, read_infile(operands, progress));
  SearchSteps steps;
  steps.counted = [](uint64_t candidates) { print(Stream::out, count_line(candidates)); };
  const SearchResult result = find_repairs(input, progress, steps);
  progress_line.finish();
  print_result(input.infile, result, input.target_md5, summary);
  return 0;
}

}  // namespace pairmend
