// The run of pairmend-check: its options; the checksum files read; each
// listed file found; then, file by file, its check and its mend, a line
// for each as it is done (or, with --json, one document at the end); and
// the status that sums them up.
#include "check/check_run.h"

#include <algorithm>
#include <deque>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "apply/apply_saved_search.h"
#include "apply/device_list.h"
#include "check/catalogue.h"
#include "check/check_options.h"
#include "check/check_texts.h"
#include "check/file_report.h"
#include "check/locate.h"
#include "check/mend.h"
#include "engine/progress.h"
#include "engine/quote.h"
#include "platform/console.h"

namespace pairmend {

namespace {

// The status that sums the files up: the worst of them.
int batch_status(std::span<const FileReport> reports) {
  int status = ALL_INTACT;
  for (const FileReport& r : reports) {
    switch (r.status) {
      case FileStatus::intact:
        break;
      case FileStatus::repaired:
        status = std::max<int>(status, ALL_MENDED);
        break;
      case FileStatus::partly_mended:
      case FileStatus::beyond_reach:
      case FileStatus::missing:
      case FileStatus::damaged:
        status = std::max<int>(status, SOME_BEYOND_REACH);
        break;
      case FileStatus::not_written:
        status = std::max<int>(status, COPY_NOT_WRITTEN);
        break;
    }
  }
  return status;
}

// "4 files: 2 intact, 1 repaired, 1 missing", for a terminal.
std::string summary_line(std::span<const FileReport> reports) {
  constexpr std::pair<FileStatus, std::string_view> WORDS[] = {
      {FileStatus::intact, "intact"},          {FileStatus::repaired, "repaired"},
      {FileStatus::partly_mended, "partly mended"}, {FileStatus::beyond_reach, "beyond reach"},
      {FileStatus::missing, "missing"},        {FileStatus::damaged, "damaged"},
      {FileStatus::not_written, "not written"}};
  std::string text = "pairmend-check: " + std::to_string(reports.size()) +
                     (reports.size() == 1 ? " file" : " files");
  const char* separator = ": ";
  for (const auto& kind : WORDS) {
    const auto n = std::count_if(reports.begin(), reports.end(),
                                 [&](const FileReport& r) { return r.status == kind.first; });
    if (n == 0) continue;
    text += separator + std::to_string(n) + " " + std::string(kind.second);
    separator = ", ";
  }
  return text + "\n";
}

}  // namespace

int run_check(std::span<const OsString> args, std::string_view version) {
  const auto parsed = parse_check_options(args, version);
  if (const auto* stop = std::get_if<CheckStop>(&parsed)) {
    print(stop->stream, stop->text);
    return stop->status;
  }
  const CheckOptions& options = std::get<CheckOptions>(parsed);
  if (options.list_devices) {
    list_devices();
    return 0;
  }
  // A device chosen by its number must work before any file is read.
  if (const std::optional<int> status = check_chosen_device(options.device, CHECK_PROGRAM)) return *status;

  auto read = read_catalogue(options.sources);
  if (const auto* error = std::get_if<SourceError>(&read)) {
    print(Stream::err, check_error(error->message));
    return SOURCE_UNUSABLE;
  }
  const Catalogue& catalogue = std::get<Catalogue>(read);
  const std::vector<Located> located = locate_files(catalogue, options.places);
  for (size_t i = 0; i < located.size(); ++i) {
    if (located[i].outside) {
      print(Stream::err, check_outside(catalogue.quoted_source, quoted_name(catalogue.files[i].name)));
      return SOURCE_UNUSABLE;
    }
  }

  // The searches' states, saved as they go, as pairmend-apply saves its
  // own: an interrupt saves the one under way, and the same command
  // continues the batch where it stood.
  std::shared_ptr<RunSaves> saves;
  if (!options.no_save && !options.dry_run) saves = std::make_shared<RunSaves>();
  run_before_interrupt_ends([saves] { save_and_say_interrupted(saves.get(), CHECK_PROGRAM); });

  Progress progress;
  ProgressLine progress_line(progress);
  const MendRun run{options, progress, saves.get()};
  std::vector<FileReport> reports;
  std::deque<std::string> batch_texts;  // the progress line reads them until the run ends
  for (size_t i = 0; i < catalogue.files.size(); ++i) {
    const ListedFile& listed = catalogue.files[i];
    batch_texts.push_back(std::to_string(i + 1) + " of " + std::to_string(catalogue.files.size()) +
                          " files, '" + shown_text(listed.name) + "'");
    progress.batch.store(&batch_texts.back(), std::memory_order_release);
    FileReport report;
    if (!located[i].path) {
      report.name = listed.name;
      report.status = FileStatus::missing;
      report.reason = located[i].reason;
      if (catalogue.par2) {
        report.blocks_needed = catalogue.par2->files[i].slices.size();
        if (report.blocks_needed > 0) report.par2_command = par2_repair_command(catalogue.par2_index, nullptr);
      }
    } else if (catalogue.par2) {
      report = mend_slices(run, *catalogue.par2, catalogue.par2->files[i], *located[i].path,
                           catalogue.par2_index);
    } else {
      report = mend_whole(run, listed, *located[i].path);
    }
    if (!options.json) print(Stream::out, report_line(report));
    reports.push_back(std::move(report));
  }
  progress_line.finish();
  if (options.json) {
    print(Stream::out, json_document(to_unicode(options.sources[0]).value_or(catalogue.quoted_source),
                                     reports));
  }
  if (catalogue.par2) {
    uint64_t needed = 0;
    for (const FileReport& r : reports) needed += r.blocks_needed;
    if (needed > catalogue.par2->recovery_blocks) {
      say_on_terminal("pairmend-check: the set still needs " + std::to_string(needed) +
                      " recovery blocks, and the volumes beside it hold " +
                      std::to_string(catalogue.par2->recovery_blocks) + "\n");
    }
  }
  say_on_terminal(summary_line(reports));
  return batch_status(reports);
}

}  // namespace pairmend
