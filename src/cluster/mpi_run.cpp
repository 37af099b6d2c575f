// The run of pairmend-mpi: pairmend's search, stage by stage
// (engine/search.h), or with --damage the search of that shape, on every
// rank of an MPI job, with the confirmation's batches divided among the
// ranks. A wider shape than aligned pairs is confirmed window by window:
// every rank goes through the same windows in the same order, and divides
// each window's batches as the ranks divide a pair search's. With --first
// the candidates go in groups from the file's end (confirm/tail_groups.h),
// planned alike on every rank from the rates the ranks agree on, each
// group divided as a window is, and after each group the ranks vote on
// whether any confirmed a candidate: the job ends with that group.
//
// Every rank reads the file, computes its CRC-32 and scans the offsets
// itself: that is cheap and deterministic, so only facts for the ranks to
// compare, and at the end the matches, travel. Before the candidates are
// divided, the ranks compare the file's length and CRC-32 and the
// operands; before rank 0 combines the matches, the file's MD5 too, so
// that copies that differ can never produce a repair. Before the
// confirmation they exchange their rates, which weight the division, so
// that a faster rank takes more of the batches. Only the main thread of a
// rank calls MPI; rank 0 alone writes to standard output.
//
// With --state PATH the job saves its progress as it goes, and the same
// command continues it after an interrupt or a rank's death, at any
// number of ranks: the saved state does not depend on how the work was
// divided (confirm/sweep_state.h). Rank 0 reads it and hands every rank the
// same bytes, so that all plan the same batches from it; while the
// confirmation runs, each rank sends rank 0 its own sweep state, and rank
// 0 writes the merged state of the job, the only rank that writes PATH
// (cluster/job_state.h: only states of one window merge).
//
// A mistake (a malformed operand, a file that cannot be read or is of the
// wrong length, copies that differ) is found at a point that every rank
// reaches together: the ranks tell rank 0, which writes one diagnostic
// for the job, naming the ranks and hosts where not every rank met it,
// and every rank ends with status 101. A rank that stops later on its own
// (a file changed while it was read) writes its diagnostic, naming its
// rank and host, and ends with status 101; the MPI launcher then ends the
// whole job, while rank 0 still waits for the others' results, so no match
// line is ever printed for an unfinished job.
#include "cluster/mpi_run.h"

#include <mpi.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <variant>
#include <vector>

#include "arch/dispatch.h"
#include "cluster/job_saving.h"
#include "cluster/mpi_command_line.h"
#include "cluster/mpi_texts.h"
#include "cluster/mpi_wire.h"
#include "cluster/rank_reports.h"
#include "confirm/alike_rates.h"
#include "confirm/batch_plan.h"
#include "confirm/file_pass.h"
#include "confirm/sweep_state.h"
#include "engine/outcome.h"
#include "engine/run_input.h"
#include "engine/search.h"
#include "engine/output.h"
#include "engine/progress.h"
#include "engine/quote.h"
#include "engine/saved_sweep.h"
#include "engine/texts.h"
#include "parallel/worker_pool.h"
#include "platform/console.h"
#include "platform/fatal.h"

namespace pairmend {

namespace {

int finish(int status) {
  MPI_Finalize();
  return status;
}

// Rank 0's answer to a command line that asks for no search.
void answer_without_search(const Job& job, const CommandLine& command, std::string_view version) {
  if (job.rank != 0) return;
  switch (command.request) {
    case CommandLine::help:
      print(Stream::out, MPI_USAGE);
      print(Stream::out, MPI_HELP);
      break;
    case CommandLine::version:
      print(Stream::out, mpi_version_line(version));
      break;
    case CommandLine::search:
    case CommandLine::usage:
      print(Stream::err, MPI_USAGE);
      break;
  }
}

// What this rank tells the others of its file, its operands and its
// means.
RankFacts facts_of(const RunInput& input, size_t operands, uint32_t damage) {
  RankFacts facts;
  facts.operands = static_cast<uint32_t>(operands);
  facts.damage = damage;
  facts.length = input.infile.length;
  facts.file_crc = input.infile.crc;
  facts.target_crc = input.target_crc;
  std::copy(input.target_md5.begin(), input.target_md5.end(), facts.target_md5);
  facts.workers = default_worker_pool().thread_count();
  facts.lanes = kernels().md5_lanes.lanes;
  facts.narrow_lanes = narrower_lanes_kernel(kernels().md5_lanes).lanes;
  facts.processors = usable_processor_count();
  facts.host_processors = host_processor_count();
  return facts;
}

// This rank's share of the confirmation, planned alike on every rank:
// with every rank's workers, and the narrowest lanes any rank has.
ConfirmShare share_of(const Job& job, std::span<const RankFacts> all) {
  ConfirmShare share;
  share.part = static_cast<unsigned>(job.rank);
  share.parts = static_cast<unsigned>(job.ranks);
  share.lanes = UINT32_MAX;
  share.narrow_lanes = UINT32_MAX;
  for (const RankFacts& f : all) {
    share.workers += f.workers;
    share.lanes = std::min(share.lanes, f.lanes);
    share.narrow_lanes = std::min(share.narrow_lanes, f.narrow_lanes);
  }
  return share;
}

// Rank 0's saver of the job at `path`, saying on a terminal what keeps it
// from saving.
std::shared_ptr<SweepSaver> open_job_saver(const OsString& path, const SweepKey& key,
                                           bool summary) {
  const std::string quoted = quote_path(path);
  auto saver = std::make_shared<SweepSaver>(
      path, key, SaveSchedule{}, [summary, quoted](const OsError& error) {
        if (summary) print(Stream::err, mpi_cannot_save(quoted, os_error_text(error)));
      });
  if (summary && saver->standing() == SaveStanding::locked) {
    print(Stream::err, mpi_save_locked(quoted));
  } else if (summary && saver->standing() == SaveStanding::cannot_write) {
    const std::optional<OsError>& error = saver->error();
    print(Stream::err, mpi_cannot_save(quoted, error ? os_error_text(*error) : std::string()));
  }
  return saver;
}

// What an interrupt does before it ends a rank of a job that saves: rank
// 0 writes the last state it has; the others wait a while.
void save_on_interrupt(const Job& job, const std::shared_ptr<SweepSaver>& saver) {
  if (job.rank == 0) {
    run_before_interrupt_ends([saver] { saver->save_now(); });
    return;
  }
  // The launcher kills every rank the moment one dies by a signal (Open
  // MPI's mpirun does), so a rank that ended at once on the interrupt that
  // every rank gets would cut rank 0's save short: seen as a temporary
  // file left half written. The others outlive it a while; rank 0's
  // death, once it has saved, ends them sooner.
  run_before_interrupt_ends(
      [] { std::this_thread::sleep_for(std::chrono::duration<double>(RANK_GRACE_SECONDS)); });
}

}  // namespace

int run_mpi(std::span<const OsString> args, std::string_view version, int* argc, char*** argv) {
  const CommandLine command = parse_command_line(args);
  const std::span<const OsString> operands = command.operands;

  // MPI's start takes about a quarter of a second, mostly waiting (Open
  // MPI on one host); the file is read meanwhile, on a thread of its own.
  // Its errors wait for the tests below, which name the rank and host.
  Progress progress;
  std::variant<Infile, OsError> read = OsError{};
  std::jthread reader;
  if (command.request == CommandLine::search) {
    try {
      reader = std::jthread([&] { read = read_infile(operands, progress); });
    } catch (const std::system_error&) {
      read = read_infile(operands, progress);
    }
  }

  // Only the main thread calls MPI; the workers never do.
  int provided = 0;
  MPI_Init_thread(argc, argv, MPI_THREAD_FUNNELED, &provided);
  Job job;
  MPI_Comm_rank(MPI_COMM_WORLD, &job.rank);
  MPI_Comm_size(MPI_COMM_WORLD, &job.ranks);
  job.hosts = all_hosts(job.ranks);
  set_thread_name(rank_thread_name(job.rank, job.ranks, job.hosts[static_cast<size_t>(job.rank)]));

  const uint32_t damage = (command.damage ? static_cast<uint32_t>(*command.damage) + 1 : 0) |
                         (command.first ? FIRST_FACT : 0);
  std::vector<RankFacts> all = all_facts(
      job, RankFacts{.operands = static_cast<uint32_t>(operands.size()), .damage = damage});
  // Rank 0's command line decides, so that every rank ends alike; MPI has
  // started even for --help, as only it tells a rank that it is rank 0.
  if (all[0].operands != 3) {
    answer_without_search(job, command, version);
    return finish(0);
  }
  agree(job, all, Check::command_line);

  // Rank 0 draws the progress line, as pairmend does, where its standard
  // error is a terminal (Open MPI hands the ranks a pipe there, so under
  // its mpirun the line never shows); the other ranks only count. Rank 0
  // alone writes to standard output; where its standard error is a
  // terminal, it says there what keeps it from saving the job.
  const bool summary = job.rank == 0 && terminal_columns(Stream::err).has_value();
  std::optional<ProgressLine> progress_line;
  if (job.rank == 0) progress_line.emplace(progress);
  if (reader.joinable()) reader.join();
  // Without --damage, pairmend's search, odd-length stop included; with
  // it, pairmend-apply's: any length, the last byte of an odd one mended
  // alone. A rank whose test fails tells rank 0 rather than stopping
  // alone, so that the job says it once.
  std::variant<RunInput, OperandStop> opening = test_operands(
      operands, std::move(read), command.damage ? FileLengths::any : FileLengths::even);
  const OperandStop* stop = std::get_if<OperandStop>(&opening);
  // Before anything depends on the file, the ranks compare it and the
  // operands.
  RankFacts mine = stop ? RankFacts{.operands = static_cast<uint32_t>(operands.size()),
                                    .damage = damage,
                                    .stopped = 1}
                        : facts_of(std::get<RunInput>(opening), operands.size(), damage);
  all = all_facts(job, mine);
  stop_if_any_stopped(job, all, stop);
  RunInput input = std::move(std::get<RunInput>(opening));
  agree(job, all, Check::file);
  // Ranks bound to fewer cores than they could have take longer without
  // a word: two ranks bound to a core each on a 4-core host took 133 s
  // where pairmend alone took 71 s.
  if (const std::optional<std::string> note = binding_note(job, all)) print(Stream::err, *note);

  // The key of the saved job, rank 0's for every rank; the pass's shape
  // and the damage's are part of it, so the search is given the same.
  const PassLayout layout;
  SearchStart start;
  if (command.damage) start.damage = {*command.damage, std::nullopt};
  // With --first every rank reads the file first and plans the same
  // groups, from the rates the ranks agree on, whatever its own estimate;
  // after each group the ranks vote on whether any confirmed a candidate.
  GroupVotes votes;
  if (command.first) {
    start.first_repair = true;
    start.groups_from_seconds = 0;
    start.group_ended = [&votes](bool found) { return votes.vote(found); };
  }
  SavedJob saved;
  saved.key = sweep_key(input, layout, start.damage,
                        command.first ? SweepKey::FIRST_REPAIR : SweepKey::ALL_CANDIDATES);
  // Rank 0 alone reads and writes the saved state: one writer needs no
  // agreement on who writes, and the other ranks need not reach PATH.
  std::shared_ptr<SweepSaver> saver;
  std::optional<SweepState> loaded;
  if (job.rank == 0 && command.state) {
    saver = open_job_saver(*command.state, saved.key, summary);
    loaded = load_sweep(*command.state, saved.key);
    saved.saving = saver->standing() == SaveStanding::saving;
  }
  const std::optional<SweepState> resume = share_saved_state(job, saved, loaded);
  loaded.reset();

  // Every rank keeps its own latest state; rank 0 merges the ranks' and
  // writes it, and writes the last one it has when an interrupt ends it.
  LatestState latest;
  JobSaving job_saving;
  std::optional<RankSaving> rank_saving;
  if (saved.saving != 0) {
    rank_saving = RankSaving{&latest, &saved.key, job.rank == 0 ? &job_saving : nullptr, 0};
    if (job.rank == 0) {
      job_saving.saver = saver;
      job_saving.parts.resize(static_cast<size_t>(job.ranks));
      job_saving.sent.assign(static_cast<size_t>(job.ranks), false);
    }
    save_on_interrupt(job, saver);
  }

  if (resume) start.resume = &*resume;
  Search search(input, progress, start, layout);
  SearchResult result;
  result.candidates = search.count();
  result.crc_already_right = search.crc_already_right();
  if (job.rank == 0 && result.candidates > 0) print(Stream::out, count_line(result.candidates));
  if (const std::optional<WorkBehind> behind = search.resumed();
      behind && summary && behind->total > 0) {
    print(Stream::err, mpi_resuming(behind->percent()));
  }
  if (search.needs_confirmation()) {
    ConfirmShare share = share_of(job, all);
    // Each rank's share follows its rate, so that a host with a GPU, or
    // with more or faster cores, takes more, while alike ranks take equal
    // shares whatever their timings' noise. The ranks time their lanes
    // together, once all have scanned: ranks that share a host then each
    // measure what they will have of it while all of them hash, not a
    // moment when another is still scanning.
    if (job.ranks > 1) {
      MPI_Barrier(MPI_COMM_WORLD);
      share.weights = alike_rates(all_rates(job, search.rate(share)));
    }
    if (command.first) {
      search.hash_first(share);
      search.plan_groups(agreed_rates(search.tail_rates()));
    }
    SweepWatch watch;
    // On one of the sweep's threads, with its lock held: a copy, no more.
    if (rank_saving) watch.show = [&latest](const SweepState& state) { latest.keep(state); };
    result.matches = confirm_reporting(
        job, progress.confirming,
        [&](WorkCounter* own) { return search.confirm(own, share, watch); }, rank_saving,
        command.first ? &votes : nullptr);
  }
  // Copies of the file that differ can never produce a repair: before
  // the matches are combined, the ranks compare the file's own MD5.
  result.file_md5 = search.file_md5();
  if (result.file_md5) {
    std::copy(result.file_md5->begin(), result.file_md5->end(), mine.file_md5);
    agree(job, all_facts(job, mine), Check::md5);
  }
  if (search.needs_confirmation()) {
    result.matches = gather_matches(job, result.matches);
    sort_like_candidates(result.matches);
  }
  if (progress_line) progress_line->finish();
  if (job.rank == 0) print_result(input.infile, result, input.target_md5, summary);
  // The job has its result, printed: its state has served. Kept where
  // the printing failed, so that the job can be run again quickly.
  if (saver) saver->forget();
  return finish(0);
}

}  // namespace pairmend
