#include "check/mend.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <variant>

#include "apply/apply_options.h"
#include "apply/apply_search.h"
#include "apply/repair_choice.h"
#include "apply/repaired_copy.h"
#include "check/check_texts.h"
#include "check/file_hashes.h"
#include "check/slice_check.h"
#include "confirm/lanes_rate.h"
#include "confirm/participant_costs.h"
#include "confirm/sweep.h"
#include "crc/crc32.h"
#include "engine/damage.h"
#include "engine/outcome.h"
#include "engine/quote.h"
#include "engine/run_input.h"
#include "engine/stop_hints.h"
#include "engine/texts.h"
#include "platform/fatal.h"

namespace pairmend {

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The pieces a file is read in: as the copy is written.
constexpr size_t READ_PIECE = static_cast<size_t>(SWEEP_CHUNK_BYTES);

ApplyOptions search_options(const CheckOptions& options) {
  ApplyOptions apply;
  apply.program = CHECK_PROGRAM;
  apply.all = options.all;
  apply.no_save = options.no_save;
  apply.device = options.device;
  return apply;
}

// An open file to be read from its start, as the search takes it.
struct Opened {
  Infile infile;
  std::string problem;  // where it cannot be used: why
};

Opened open_listed(const OsString& path) {
  Opened opened;
  opened.infile.quoted_path = quote_path(path);
  // A file that cannot be read stops the run as it stops pairmend-apply's.
  const auto cannot_read = [&](const OsError& error) {
    fatal_stop(cannot_read_message(opened.infile.quoted_path, describe(error)),
               read_error_hint(error.kind, opened.infile.quoted_path));
  };
  auto file = open_input_file(path);
  if (auto* error = std::get_if<OsError>(&file)) cannot_read(*error);
  opened.infile.file = std::move(std::get<InputFile>(file));
  auto facts = file_facts(opened.infile.file);
  if (auto* error = std::get_if<OsError>(&facts)) cannot_read(*error);
  opened.infile.facts = std::get<FileFacts>(facts);
  if (!opened.infile.facts.rereadable) opened.problem = std::string(CHECK_NOT_REGULAR);
  return opened;
}

// A file's mend under way: its report, the file opened, the clock.
struct Mending {
  Mending(std::string name, const OsString& path)
      : start(Clock::now()), opened(open_listed(path)) {
    report.name = std::move(name);
    report.size = opened.infile.facts.size;
  }
  // The report, ended with `status` and its reason.
  FileReport done(FileStatus status, std::string reason = {}) {
    report.status = status;
    report.reason = std::move(reason);
    report.seconds = seconds_since(start);
    return report;
  }

  Clock::time_point start;
  Opened opened;
  FileReport report;
};

// Reads the open file from its start to its end, each piece to `take`,
// counting into progress.reading; a read error is a fatal stop, as it is
// for pairmend-apply.
template <class Take>
void read_through(Infile& infile, Progress& progress, Take take) {
  const MemoryBlock buffer = allocate_block(READ_PIECE);
  if (!buffer) abort_out_of_memory(READ_PIECE);
  progress.enter(Stage::reading);
  progress.reading.set_total(infile.facts.size);
  progress.reading.set_done(0);
  const ChunkSource source = read_again(infile);
  for (;;) {
    const uint64_t got = source.read(buffer.get(), READ_PIECE);
    if (got == 0) break;
    take(std::span<const uint8_t>(buffer.get(), static_cast<size_t>(got)));
    progress.reading.add(got);
  }
}

OsString copy_path(const CheckOptions& options, const OsString& path, std::string_view suffix) {
  return options.output ? path_in_folder(*options.output, path, suffix)
                        : path_with_suffix(path, suffix);
}

// Writes the copy with `repairs` made and reads it back with `check`; the
// reason where it was not written or did not pass, else empty.
template <class Check>
std::string write_and_check(const MendRun& run, Infile& infile, std::span<const Match> repairs,
                            const OsString& output, Check check) {
  const std::string quoted = quote_path(output);
  if (path_exists(output)) return quoted + " exists already";
  run.progress.writing.set_done(0);
  run.progress.checking.set_done(0);
  run.progress.checking.set_total(infile.length);
  run.progress.enter(Stage::writing);
  if (const std::optional<OsError> error = write_copy(infile, repairs, output, run.progress)) {
    return error->kind == ErrorKind::already_exists
               ? quoted + " exists already"
               : "cannot write " + quoted + ": " + os_error_text(*error);
  }
  run.progress.enter(Stage::checking);
  if (!check(output)) {
    (void)remove_file(output);
    return "the copy written to " + quoted +
           " did not read back with every checksum; it was removed";
  }
  return {};
}

void set_copy(FileReport& report, const OsString& output) {
  report.copy = quote_path(output);
  report.copy_utf8 = to_unicode(output).value_or(report.copy);
}

// What a search that found no single repair leaves to say.
std::string no_repair_reason(const ApplySearch& search, const Md5Digest& target,
                             double full_budget, bool budget_cut) {
  const Outcome outcome = outcome_of(search.result, target);
  if (outcome == Outcome::several) {
    return std::to_string(search.result.matches.size()) +
           " repairs give both checksums: use pairmend-apply --offset to choose one";
  }
  if (outcome == Outcome::md5_is_damaged_files) {
    return "the listed MD5 is the damaged file's own";
  }
  if (!search.left.empty()) {
    const ShapeLeft& next = search.left.front();
    const std::string would = std::string(damage_words(next.shape)) + " would take " +
                              about_time(next.estimate.seconds) + " here";
    if (budget_cut && next.estimate.seconds < full_budget) {
      return "more damaged slices than the budget (" + would + ")";
    }
    return "damage wider than the shapes within reach (" + would + ": --budget " +
           std::to_string(static_cast<uint64_t>(next.estimate.seconds * 1.5) + 1) + ")";
  }
  return "no repair of " + std::string(damage_words(search.widest));
}

// What the search of aligned pairs in each of these (length, syndrome)
// would take here, summed, for --dry-run: the processor's lanes, timed.
std::string pairs_estimate(std::span<const std::pair<uint64_t, uint32_t>> searches) {
  WorkerPool& pool = default_worker_pool();
  const Md5LanesKernelEntry& wide = *SweepKernels{}.wide;
  const unsigned workers = std::max(1u, pool.thread_count());
  const double rate = lanes_rate(wide, pool, LANES_TIMING_SECONDS, UINT64_MAX);
  const LaneCost cost = processor_cost(rate / workers, wide.lanes, workers);
  uint64_t candidates = 0;
  double seconds = 0;
  for (const auto& [len, syndrome] : searches) {
    const ShapeEstimate estimate = estimate_shape(len, syndrome, {DamageShape::pair, std::nullopt},
                                                  MD5_CHECKPOINT_BYTES, std::span(&cost, 1));
    candidates += estimate.candidates;
    seconds += estimate.seconds;
  }
  return std::to_string(candidates) + (candidates == 1 ? " candidate" : " candidates") +
         ": a search of aligned pairs would take " + about_time(seconds) + " here";
}

// A word of a shell command: 'a b' on Linux, "a b" on Windows.
std::string shell_word(const OsString& path) {
  const std::string text = to_unicode(path).value_or(std::string());
  if (backslash_is_separator()) {
    std::string word(1, '"');
    word += text;
    word += '"';
    return word;
  }
  std::string word = "'";
  for (const char c : text) word += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return word + "'";
}

}  // namespace

std::string par2_repair_command(const OsString& index, const OsString* copy) {
  std::string command = "par2 repair ";
  command += shell_word(index);
  if (copy) {
    command += ' ';
    command += shell_word(*copy);
  }
  return command;
}

FileReport mend_whole(const MendRun& run, const ListedFile& listed, const OsString& path) {
  Mending mending(listed.name, path);
  Infile& infile = mending.opened.infile;
  FileReport& report = mending.report;
  const auto done = [&](FileStatus status, std::string reason = {}) {
    return mending.done(status, std::move(reason));
  };
  if (!mending.opened.problem.empty()) return done(FileStatus::beyond_reach, mending.opened.problem);
  if (listed.size && *listed.size != infile.facts.size) {
    return done(FileStatus::beyond_reach, check_size_differs(infile.facts.size, *listed.size));
  }
  FileHashes hashes(listed);
  read_through(infile, run.progress, [&](std::span<const uint8_t> piece) { hashes.consume(piece); });
  if (hashes.length() != infile.facts.size) stop_file_changed(infile);
  infile.length = hashes.length();
  infile.crc = hashes.crc();
  report.size = infile.length;
  report.length = infile.length;
  if (hashes.match(listed)) return done(FileStatus::intact);
  if (!listed.md5) return done(FileStatus::beyond_reach, std::string(CHECK_NO_MD5));
  if (!listed.crc) return done(FileStatus::beyond_reach, std::string(CHECK_NO_CRC));
  if (run.options.dry_run) {
    const std::pair<uint64_t, uint32_t> search{infile.length, *listed.crc ^ infile.crc};
    report.estimate = pairs_estimate(std::span(&search, 1));
    return done(FileStatus::damaged);
  }

  RunInput input{std::move(infile), *listed.crc, *listed.md5};
  const ApplyOptions options = search_options(run.options);
  const ApplySearch search =
      search_for_repair(options, input, run.progress, run.options.budget, run.saves);
  const RepairChoice choice = choose_repair(search.result.matches, std::nullopt);
  if (choice.outcome != RepairChoice::one) {
    if (run.saves) settle_saved_searches(*run.saves, false);
    return done(FileStatus::beyond_reach,
                no_repair_reason(search, input.target_md5, run.options.budget, false));
  }
  report.corrections = {choice.repair};
  const OsString output = copy_path(run.options, path, ".repaired");
  const std::string problem =
      write_and_check(run, input.infile, report.corrections, output, [&](const OsString& copy) {
        FileHashes again(listed);
        return read_back(copy, [&](std::span<const uint8_t> piece) { again.consume(piece); },
                         run.progress.checking) &&
               again.match(listed);
      });
  // A copy that failed keeps the search's states for the next run, which
  // then writes it at once.
  if (run.saves) settle_saved_searches(*run.saves, !problem.empty());
  if (!problem.empty()) return done(FileStatus::not_written, problem);
  set_copy(report, output);
  return done(FileStatus::repaired);
}

FileReport mend_slices(const MendRun& run, const Par2Set& set, const Par2File& file,
                       const OsString& path, const OsString& index) {
  Mending mending(file.name, path);
  Infile& infile = mending.opened.infile;
  FileReport& report = mending.report;
  const auto done = [&](FileStatus status, std::string reason = {}) {
    return mending.done(status, std::move(reason));
  };
  if (!mending.opened.problem.empty()) return done(FileStatus::beyond_reach, mending.opened.problem);
  if (infile.facts.size != file.length) {
    // Every slice but those before the first lost or added byte may be
    // shifted: par2 itself finds the blocks that are still whole.
    report.blocks_needed = file.slices.size();
    report.par2_command = par2_repair_command(index, nullptr);
    return done(FileStatus::beyond_reach, check_size_differs(infile.facts.size, file.length));
  }

  // The one read that finds the damaged slices, with the file's CRC-32
  // taken beside it, which a later read of the file is checked against.
  SliceCheck check(file, set.slice_size, false);
  uint32_t crc = 0;
  read_through(infile, run.progress, [&](std::span<const uint8_t> piece) {
    check.consume(piece);
    crc = crc32_update(crc, piece);
  });
  const SliceVerdict verdict = check.finish();
  if (verdict.length != file.length) stop_file_changed(infile);
  infile.length = verdict.length;
  infile.crc = crc;
  report.length = infile.length;
  report.damaged_slices = verdict.damaged.size();
  if (verdict.damaged.empty()) return done(FileStatus::intact);
  if (run.options.dry_run) {
    std::vector<std::pair<uint64_t, uint32_t>> searches;
    for (size_t i = 0; i < verdict.damaged.size(); ++i) {
      const size_t s = verdict.damaged[i];
      if (s < file.slices.size()) searches.emplace_back(set.slice_size, verdict.crcs[i] ^ file.slices[s].crc);
    }
    report.estimate = pairs_estimate(searches);
    return done(FileStatus::damaged);
  }

  // Each damaged slice searched alone, in memory, its last filled with the
  // zeros it was checksummed with; a repair may not change those.
  const ApplyOptions options = search_options(run.options);
  const Clock::time_point searches = Clock::now();
  const uint64_t slice = set.slice_size;
  for (const size_t s : verdict.damaged) {
    const uint64_t begin = s * slice;
    const uint64_t end = std::min(file.length, begin + slice);
    RunInput input;
    input.infile.quoted_path = infile.quoted_path;
    FileBytes bytes;
    bytes.data = allocate_block(slice);
    if (!bytes.data) abort_out_of_memory(slice);
    bytes.size = slice;
    std::memset(bytes.data.get(), 0, static_cast<size_t>(slice));
    ChunkSource source = read_again(infile, begin);
    if (!read_exactly(source, bytes.data.get(), end - begin)) stop_file_changed(infile);
    input.infile.length = slice;
    input.infile.crc = crc32_of(bytes.view());
    input.infile.held = std::move(bytes);
    input.target_crc = file.slices[s].crc;
    input.target_md5 = file.slices[s].md5;
    // The budget is the file's: what the slices before took is gone from it.
    const double budget = std::max(0.0, run.options.budget - seconds_since(searches));
    ApplySearch search = search_for_repair(options, input, run.progress, budget, nullptr);
    std::erase_if(search.result.matches, [&](const Match& m) {
      for (unsigned i = 0; i < m.corrected.size(); ++i) {
        if (m.corrected[i] != m.found[i] && begin + m.offset + i >= file.length) return true;
      }
      return false;
    });
    const RepairChoice choice = choose_repair(search.result.matches, std::nullopt);
    if (choice.outcome == RepairChoice::one) {
      Match m = choice.repair;
      m.offset += begin;
      report.corrections.push_back(m);
    } else {
      report.slices_left.push_back(
          {begin, end, no_repair_reason(search, input.target_md5, run.options.budget,
                                        budget < run.options.budget)});
    }
  }
  report.blocks_needed = report.slices_left.size();
  if (report.corrections.empty()) {
    report.par2_command = par2_repair_command(index, nullptr);
    return done(FileStatus::beyond_reach);
  }
  const bool whole = report.slices_left.empty();
  const OsString output = copy_path(run.options, path, whole ? ".repaired" : ".partly-mended");
  const std::string problem =
      write_and_check(run, infile, report.corrections, output, [&](const OsString& copy) {
        // Read back: every slice but those left has its checksums, and a
        // whole mend the file's MD5 too.
        SliceCheck again(file, set.slice_size, whole);
        if (!read_back(copy, [&](std::span<const uint8_t> piece) { again.consume(piece); },
                       run.progress.checking)) {
          return false;
        }
        const SliceVerdict copy_verdict = again.finish();
        std::vector<size_t> left;
        for (const SliceLeft& l : report.slices_left) left.push_back(static_cast<size_t>(l.begin / slice));
        return copy_verdict.damaged == left && (!whole || copy_verdict.md5 == file.md5);
      });
  if (!problem.empty()) return done(FileStatus::not_written, problem);
  set_copy(report, output);
  if (whole) return done(FileStatus::repaired);
  report.par2_command = par2_repair_command(index, &output);
  return done(FileStatus::partly_mended);
}

}  // namespace pairmend
