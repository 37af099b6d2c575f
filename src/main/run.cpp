// pairmend's run: the operands, the search's stages (engine/search.h), and
// every line it prints, on the main thread, while no parallel work is
// under way.
#include "main/run.h"

#include <optional>
#include <vector>

#include "engine/outcome.h"
#include "engine/output.h"
#include "engine/progress.h"
#include "engine/run_input.h"
#include "engine/search.h"
#include "engine/texts.h"
#include "main/texts.h"
#include "platform/console.h"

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

  RunInput input = open_operands(operands, progress);
  Search search(input, progress);
  SearchResult result;
  result.candidates = search.count();
  result.crc_already_right = search.crc_already_right();
  if (result.candidates > 0) print(Stream::out, count_line(result.candidates));
  result.matches = search.confirm(&progress.confirming);
  result.file_md5 = search.file_md5();
  progress_line.finish();
  print_result(input.infile, result, input.target_md5, summary);
  return 0;
}

}  // namespace pairmend
