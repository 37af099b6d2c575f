// pairmend's run: the operands, the search (find_repairs.cpp), and every
// line it prints, on the main thread, while no parallel work is under way.
#include "main/run.h"

#include "engine/find_repairs.h"
#include "engine/output.h"
#include "engine/progress.h"
#include "platform/console.h"
#include "engine/texts.h"
#include "main/texts.h"

namespace pairmend {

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
