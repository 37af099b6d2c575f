// The run of pairmend-apply: its options; a check that the copy can be
// created where it goes, and has room there; pairmend's search, stage by
// stage (engine/search.h), saved as it goes; then, for exactly one repair,
// its match line and a repaired copy, written and read back, and only then
// the saved search removed. The file itself is only ever read.
#include "apply/apply_run.h"

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "apply/apply_options.h"
#include "apply/apply_saved_search.h"
#include "apply/apply_search.h"
#include "apply/apply_status.h"
#include "apply/apply_texts.h"
#include "apply/device_list.h"
#include "apply/repair_choice.h"
#include "apply/repaired_copy.h"
#include "engine/outcome.h"
#include "engine/output.h"
#include "engine/progress.h"
#include "engine/quote.h"
#include "engine/run_input.h"
#include "engine/damage.h"
#include "platform/console.h"

namespace pairmend {

namespace {

// What the search found, said, and for one repair the copy written; the
// status to end with.
int report_and_write(const ApplyOptions& options, RunInput& input, const ApplySearch& search,
                     const OsString& output, Progress& progress) {
  const uint64_t len = input.infile.length;
  const std::string quoted_infile = quote_path(options.operands[0]);
  const SearchResult& result = search.result;
  const std::vector<Match>& matches = result.matches;
  const uint64_t candidates = result.candidates;
  const Outcome outcome = outcome_of(result, input.target_md5);
  if (result.crc_already_right) {
    // Unchanged, the file needs no copy.
    const bool intact = outcome == Outcome::intact;
    print(intact ? Stream::out : Stream::err,
          intact ? apply_already_intact(quoted_infile)
                 : apply_no_md5_repair(quoted_infile, candidates));
    return intact ? WRITTEN : NO_REPAIR;
  }

  // The messages name the widest shape searched, but for aligned pairs.
  const std::string_view widest =
      search.widest == DamageShape::pair ? std::string_view{} : damage_words(search.widest);
  if (matches.empty()) say_on_terminal(shapes_left_text(search));
  const RepairChoice choice = choose_repair(matches, options.offset);
  switch (choice.outcome) {
    case RepairChoice::none:
      print(Stream::err, outcome == Outcome::no_crc_candidate
                             ? apply_no_crc_repair(quoted_infile, widest)
                         : outcome == Outcome::md5_is_damaged_files
                             ? apply_md5_is_damaged_files(quoted_infile)
                             : apply_no_md5_repair(quoted_infile, candidates, widest));
      return NO_REPAIR;
    case RepairChoice::none_at_offset:
      for (const Match& m : matches) print(Stream::out, match_line(len, m));
      print(Stream::err, apply_no_repair_at(*options.offset));
      return NO_REPAIR;
    case RepairChoice::several:
      for (const Match& m : matches) print(Stream::out, match_line(len, m));
      print(Stream::err, apply_several_repairs(matches.size()));
      return SEVERAL_REPAIRS;
    case RepairChoice::one:
      break;
  }
  // The repair first, as pairmend prints it: whatever becomes of the copy,
  // the user has it.
  print(Stream::out, match_line(len, choice.repair));
  return write_repaired_copy(input, choice.repair, output, progress);
}

}  // namespace

int run_apply(std::span<const OsString> args, std::string_view version) {
  const auto parsed = parse_apply_options(args, version);
  if (const auto* stop = std::get_if<ApplyStop>(&parsed)) {
    print(stop->stream, stop->text);
    return stop->status;
  }
  const ApplyOptions& options = std::get<ApplyOptions>(parsed);
  const std::span<const OsString> operands = options.operands;
  if (options.list_devices) {
    list_devices();
    return 0;
  }
  // A device chosen by its number must work before the search begins.
  if (const std::optional<int> status = check_chosen_device(options.device)) return *status;

  if (options.forget) {
    Progress progress;
    RunInput input = open_operands(operands, progress, FileLengths::any);
    return forget_saved_search(input);
  }

  // Where the copy goes is settled before the search, which can take long:
  // a name that is taken (checked again when the copy takes its name), or
  // a folder where no file can be created, ends the run before any work.
  const OsString output = output_path(options);
  const std::string quoted_output = quote_path(output);
  if (path_exists(output)) {
    print(Stream::err, apply_output_exists(quoted_output));
    return NOT_WRITTEN;
  }
  if (const std::optional<OsError> error = probe_new_file_in_folder(output)) {
    print(Stream::err, apply_cannot_write(quoted_output, os_error_text(*error)));
    return NOT_WRITTEN;
  }

  // The search's states, saved as it goes and kept once it is over, stay
  // until the copy is written and checked: a run that fails to write it
  // leaves its repairs to the next, which writes the copy at once. An
  // interrupt saves the one under way, and says so on a terminal.
  std::shared_ptr<RunSaves> saves;
  if (!options.no_save) saves = std::make_shared<RunSaves>();
  run_before_interrupt_ends([saves] { save_and_say_interrupted(saves.get(), "pairmend-apply"); });

  Progress progress;
  ProgressLine progress_line(progress);
  RunInput input = open_operands(operands, progress, FileLengths::any);
  // Nor would a folder too full for the copy, once the file's size is known.
  if (const std::optional<int> status = check_room_for_copy(output, input.infile.length)) {
    return *status;
  }
  const ApplySearch search =
      search_for_repair(options, input, progress, WIDENING_BUDGET_SECONDS, saves.get());
  progress_line.finish();
  const int status = report_and_write(options, input, search, output, progress);
  if (saves) settle_saved_searches(*saves, !search.result.matches.empty() && status != WRITTEN);
  return status;
}

}  // namespace pairmend
