// The run of pairmend-mpi: pairmend's search (find_repairs.cpp) on every
// rank of an MPI job, with the confirmation's batches divided among the
// ranks.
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
// 0 writes the merged state of the job, the only rank that writes PATH.
//
// A rank that stops (an unreadable file, a malformed operand) writes its
// diagnostic, naming its rank and host, and ends with status 101; the MPI
// launcher then ends the whole job, while rank 0 still waits for the
// others' results, so no match line is ever printed for an unfinished job.
#include "cluster/mpi_run.h"

#include <mpi.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

#include "arch/dispatch.h"
#include "cluster/mpi_texts.h"
#include "engine/find_repairs.h"
#include "engine/progress.h"
#include "engine/quote.h"
#include "engine/output.h"
#include "engine/saved_sweep.h"
#include "confirm/alike_rates.h"
#include "confirm/batch_plan.h"
#include "confirm/file_pass.h"
#include "confirm/sweep_record.h"
#include "confirm/sweep_state.h"
#include "parallel/worker_pool.h"
#include "platform/console.h"
#include "platform/fatal.h"
#include "engine/texts.h"
#include "platform/texts.h"

namespace pairmend {

namespace {

struct Job {
  int rank = 0;
  int ranks = 1;
  std::vector<std::string> hosts;  // by rank
};

// What each rank tells the others. A fixed layout without padding, sent
// as bytes between hosts of the same kind (x86-64).
struct RankFacts {
  uint64_t length = 0;
  uint32_t file_crc = 0;
  uint32_t target_crc = 0;
  uint8_t target_md5[16] = {};
  uint8_t file_md5[16] = {};  // once the pass has it
  uint32_t operands = 0;
  uint32_t workers = 0;  // not compared: each rank uses what it may
  uint32_t lanes = 0;    // nor these: the smallest serves every rank
  uint32_t narrow_lanes = 0;
};
static_assert(sizeof(RankFacts) == 64, "sent as bytes: no padding");

std::vector<RankFacts> all_facts(const Job& job, const RankFacts& mine) {
  std::vector<RankFacts> all(static_cast<size_t>(job.ranks));
  MPI_Allgather(&mine, sizeof mine, MPI_BYTE, all.data(), sizeof mine, MPI_BYTE, MPI_COMM_WORLD);
  return all;
}

// Every rank's rate of confirmation, as a whole number of lane-bytes per
// second (at least 1, so that every rank takes a share), the same numbers
// on every rank.
std::vector<uint64_t> all_rates(const Job& job, double rate) {
  const uint64_t mine = rate >= 1 ? static_cast<uint64_t>(std::min(rate, 1e18)) : 1;
  std::vector<uint64_t> all(static_cast<size_t>(job.ranks));
  MPI_Allgather(&mine, 1, MPI_UINT64_T, all.data(), 1, MPI_UINT64_T, MPI_COMM_WORLD);
  return all;
}

std::vector<std::string> all_hosts(int ranks) {
  char name[MPI_MAX_PROCESSOR_NAME] = {};
  int size = 0;
  MPI_Get_processor_name(name, &size);
  std::vector<char> all(static_cast<size_t>(ranks) * MPI_MAX_PROCESSOR_NAME);
  MPI_Allgather(name, MPI_MAX_PROCESSOR_NAME, MPI_CHAR, all.data(), MPI_MAX_PROCESSOR_NAME,
                MPI_CHAR, MPI_COMM_WORLD);
  std::vector<std::string> hosts;
  for (int r = 0; r < ranks; ++r) {
    const char* at = all.data() + static_cast<size_t>(r) * MPI_MAX_PROCESSOR_NAME;
    hosts.emplace_back(at, strnlen(at, MPI_MAX_PROCESSOR_NAME));
  }
  return hosts;
}

std::string hex(const uint8_t* bytes, size_t size) {
  std::string text;
  char pair[3];
  for (size_t i = 0; i < size; ++i) {
    std::snprintf(pair, sizeof pair, "%02x", bytes[i]);
    text += pair;
  }
  return text;
}

std::string hex32(uint32_t value) {
  char text[9];
  std::snprintf(text, sizeof text, "%08x", value);
  return text;
}

// What the ranks compare at each point of the run.
enum class Check { operands, file, md5 };

bool same(const RankFacts& a, const RankFacts& b, Check check) {
  switch (check) {
    case Check::operands:
      return a.operands == b.operands;
    case Check::file:
      return a.length == b.length && a.file_crc == b.file_crc && a.target_crc == b.target_crc &&
             std::memcmp(a.target_md5, b.target_md5, 16) == 0;
    case Check::md5:
      return std::memcmp(a.file_md5, b.file_md5, 16) == 0;
  }
  return false;
}

std::string facts_text(const RankFacts& f, Check check) {
  switch (check) {
    case Check::operands:
      return operand_count_facts(f.operands);
    case Check::file:
      return file_facts(f.length, hex32(f.file_crc), hex32(f.target_crc), hex(f.target_md5, 16));
    case Check::md5:
      return file_md5_facts(hex(f.file_md5, 16));
  }
  return {};
}

// Rank 0 stops the job when any rank differs from it in what `check`
// compares, naming each such rank and its host; the other ranks wait for
// the launcher to end them with it.
void agree(const Job& job, const std::vector<RankFacts>& all, Check check) {
  std::string differing;
  for (int r = 1; r < job.ranks; ++r) {
    if (same(all[0], all[static_cast<size_t>(r)], check)) continue;
    if (!differing.empty()) differing += ", ";
    differing += rank_facts_text(r, job.hosts[static_cast<size_t>(r)],
                                 facts_text(all[static_cast<size_t>(r)], check));
  }
  if (differing.empty()) return;
  if (job.rank == 0) {
    fatal_stop(ranks_differ_message(rank_facts_text(0, job.hosts[0], facts_text(all[0], check)),
                                    differing));
  }
  MPI_Barrier(MPI_COMM_WORLD);  // never completes: rank 0 has stopped
  std::_Exit(FATAL_EXIT_STATUS);
}

// A match as it travels to rank 0: the offset and both pairs of bytes.
struct MatchRecord {
  uint64_t offset;
  uint8_t bytes[8];  // corrected 0 and 1, found 0 and 1; the rest zero
};
static_assert(sizeof(MatchRecord) == 16, "sent as bytes: no padding");

std::vector<Match> gather_matches(const Job& job, const std::vector<Match>& mine) {
  std::vector<MatchRecord> records;
  for (const Match& m : mine) {
    records.push_back({m.offset, {m.corrected[0], m.corrected[1], m.found[0], m.found[1]}});
  }
  const int bytes = static_cast<int>(records.size() * sizeof(MatchRecord));
  std::vector<int> counts(static_cast<size_t>(job.ranks));
  MPI_Gather(&bytes, 1, MPI_INT, counts.data(), 1, MPI_INT, 0, MPI_COMM_WORLD);
  std::vector<int> displacements(counts.size());
  int total = 0;
  for (size_t r = 0; r < counts.size(); ++r) {
    displacements[r] = total;
    total += counts[r];
  }
  std::vector<MatchRecord> all(job.rank == 0 ? static_cast<size_t>(total) / sizeof(MatchRecord)
                                             : 0);
  MPI_Gatherv(records.data(), bytes, MPI_BYTE, all.data(), counts.data(), displacements.data(),
              MPI_BYTE, 0, MPI_COMM_WORLD);
  std::vector<Match> matches;
  for (const MatchRecord& r : all) {
    matches.push_back({r.offset, {r.bytes[0], r.bytes[1]}, {r.bytes[2], r.bytes[3]}});
  }
  return matches;
}

// The matches in the order one process gives them: its candidates' order,
// by offset, then by pattern (the bytes found XOR the bytes that belong).
void sort_like_candidates(std::vector<Match>& matches) {
  const auto key = [](const Match& m) {
    const unsigned pattern =
        (m.found[0] ^ m.corrected[0]) |
        (unsigned{static_cast<uint8_t>(m.found[1] ^ m.corrected[1])} << 8);
    return std::pair(m.offset, pattern);
  };
  std::sort(matches.begin(), matches.end(),
            [&](const Match& a, const Match& b) { return key(a) < key(b); });
}

// How far a rank's confirmation has got, as it tells rank 0.
struct ProgressReport {
  uint64_t done = 0;
  uint64_t total = 0;
  uint64_t finished = 0;
};
constexpr int PROGRESS_TAG = 1;
// A rank's sweep state, as a record (confirm/sweep_record.h) under the job's
// key, sent to rank 0 for the job's saved state.
constexpr int STATE_TAG = 2;

// What rank 0 tells every rank before the search about a saved job: its
// key (rank 0's: copies of the file on other hosts may differ in their
// time of change, and every rank must decode the same record alike),
// whether the ranks send their states for saving, and the size of the
// saved record that follows, 0 for none.
struct SavedJob {
  SweepKey key;
  uint64_t saving = 0;
  uint64_t record = 0;
};
static_assert(std::is_trivially_copyable_v<SavedJob> && sizeof(SavedJob) == 72,
              "sent as bytes: no padding");

// The latest sweep state of this rank, handed over by a sweep thread at
// each chunk boundary (under the sweep's lock, so only a copy here) and
// taken by the main thread to send or save.
class LatestState {
 public:
  void keep(const SweepState& state) {
    const std::lock_guard lock(mutex_);
    latest_ = state;  // into the vectors' room from the last one: no allocation
    ++count_;
  }
  // The latest state, where one came since the state numbered `seen`.
  std::optional<SweepState> newer_than(uint64_t& seen) {
    const std::lock_guard lock(mutex_);
    if (count_ == seen || !latest_) return std::nullopt;
    seen = count_;
    return latest_;
  }

 private:
  std::mutex mutex_;
  std::optional<SweepState> latest_;
  uint64_t count_ = 0;
};

// The saving of a job by rank 0, where it saves: the saver, and the last
// state each rank sent.
struct JobSaving {
  std::shared_ptr<SweepSaver> saver;  // shared with the interrupt's last words
  std::vector<SweepState> parts;  // by rank; a rank's last, or none yet
  std::vector<bool> sent;         // by rank: whether `parts` holds one
  bool changed = false;
};

// How often each rank hands rank 0 its latest state. Rank 0's saver writes
// the job every SAVE_SECONDS, the first time SAVE_SECONDS into the run, but
// an interrupt writes at once what rank 0 holds, which must then be no
// older than this: were the states sent only as often as they are
// written, a job stopped in its first half minute would save nothing. A
// 50 GB image's states come to about 12 MB in all, which rank 0's main
// thread decodes and merges in about 70 ms (400,000 lanes from 16 ranks,
// measured on one core), while its workers go on on the others.
constexpr double STATE_SEND_SECONDS = SAVE_SECONDS / 30;

// How long a rank other than 0 goes on after an interrupt, so that rank 0
// can write the job's state first. Writing a 50 GB image's 12 MB state
// takes milliseconds on a local disk; launchers end their ranks by force
// 1 s (Open MPI's mpirun) or 30 s (Slurm's default) after the interrupt.
constexpr double RANK_GRACE_SECONDS = 2;

// What a saving rank does in the loop below: rank 0 takes its own state
// and the states the others send; the others send theirs to rank 0 every
// STATE_SEND_SECONDS, and their last one as they finish, before their
// last report, so that rank 0 has it before it sees them finished. The
// ranks send unasked rather than answer rank 0: a rank that has finished
// its share leaves the loop for the collectives that follow, and a
// question sent to it then would wait for ever.
struct RankSaving {
  LatestState* own = nullptr;
  const SweepKey* key = nullptr;
  JobSaving* job = nullptr;  // rank 0's
  uint64_t seen = 0;
};

void send_state(RankSaving& saving) {
  if (std::optional<SweepState> state = saving.own->newer_than(saving.seen)) {
    const std::vector<uint8_t> record = encode_sweep(*saving.key, *state);
    MPI_Send(record.data(), static_cast<int>(record.size()), MPI_BYTE, 0, STATE_TAG,
             MPI_COMM_WORLD);
  }
}

void receive_state(RankSaving& saving, const MPI_Status& status) {
  int bytes = 0;
  MPI_Get_count(&status, MPI_BYTE, &bytes);
  std::vector<uint8_t> record(static_cast<size_t>(std::max(bytes, 0)));
  MPI_Recv(record.data(), bytes, MPI_BYTE, status.MPI_SOURCE, STATE_TAG, MPI_COMM_WORLD,
           MPI_STATUS_IGNORE);
  if (std::optional<SweepState> state = decode_sweep(record, *saving.key)) {
    saving.job->parts[static_cast<size_t>(status.MPI_SOURCE)] = std::move(*state);
    saving.job->sent[static_cast<size_t>(status.MPI_SOURCE)] = true;
    saving.job->changed = true;
  }
}

// Rank 0 hands its saver the job's state, where every rank still at work
// has sent a state: without one, the merged state could not tell where
// that rank's candidates stand, and would not fit them. The saver writes
// it on its schedule, or at once on an interrupt.
void keep_job(JobSaving& job, std::span<const ProgressReport> reports) {
  if (!job.changed) return;
  for (size_t r = 0; r < job.parts.size(); ++r) {
    if (!job.sent[r] && reports[r].finished == 0) return;
  }
  job.changed = false;
  // A rank that finished without a state swept only the file's last
  // chunk, whose candidates every point of the others precedes; its part
  // is empty, which merges as nothing.
  SweepState merged = merge_states(job.parts);
  if (merged.points.empty()) return;
  job.saver->keep(merged);
}

// Runs this rank's share of the confirmation on a thread of its own, while
// the main thread, the only one that calls MPI, tells rank 0 how far it
// has got about four times a second; rank 0 adds every rank's figures into
// the counter its progress line shows. Returns once this rank has
// finished and said so; on rank 0, once every rank has, so that no
// report is left unreceived. With `saving`, the ranks' states travel too,
// and rank 0 keeps the job's latest for its saver.
std::vector<Match> confirm_reporting(
    const Job& job, WorkCounter& shown,
    const std::function<std::vector<Match>(WorkCounter*)>& confirm,
    std::optional<RankSaving> saving) {
  WorkCounter own;
  std::vector<Match> found;
  std::atomic<bool> finished{false};
  std::jthread worker;
  try {
    worker = std::jthread([&] {
      found = confirm(&own);
      finished = true;
    });
  } catch (const std::system_error&) {
    found = confirm(&own);
    finished = true;
  }
  std::vector<ProgressReport> reports(static_cast<size_t>(job.ranks));
  const auto start = std::chrono::steady_clock::now();
  const auto send_every = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(STATE_SEND_SECONDS));
  auto last_report = std::chrono::steady_clock::time_point{};
  auto next_send = start + send_every;
  while (true) {
    const bool done = finished.load();
    const ProgressReport mine{own.done.load(), own.total.load(), done ? 1u : 0u};
    const auto now = std::chrono::steady_clock::now();
    const bool send_due = saving && (done || now >= next_send);
    if (job.rank != 0) {
      if (send_due) {
        send_state(*saving);
        next_send = now + send_every;
      }
      if (done || now - last_report >= std::chrono::milliseconds(250)) {
        MPI_Send(&mine, 3, MPI_UINT64_T, 0, PROGRESS_TAG, MPI_COMM_WORLD);
        last_report = now;
      }
      if (done) break;
    } else {
      reports[0] = mine;
      int waiting = 0;
      MPI_Status status;
      // Any tag, so that each rank's messages come in the order it sent
      // them: its last state before the report that it has finished.
      while (MPI_Iprobe(MPI_ANY_SOURCE, MPI_ANY_TAG, MPI_COMM_WORLD, &waiting, &status) ==
                 MPI_SUCCESS &&
             waiting) {
        if (status.MPI_TAG == STATE_TAG && saving) {
          receive_state(*saving, status);
        } else {
          MPI_Recv(&reports[static_cast<size_t>(status.MPI_SOURCE)], 3, MPI_UINT64_T,
                   status.MPI_SOURCE, PROGRESS_TAG, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
        }
      }
      ProgressReport sum;
      bool all_finished = true;
      for (const ProgressReport& r : reports) {
        sum.done += r.done;
        sum.total += r.total;
        all_finished &= r.finished != 0;
      }
      shown.set_total(sum.total);
      shown.set_done(sum.done);
      if (all_finished) break;
      if (saving && now >= next_send) {
        if (std::optional<SweepState> state = saving->own->newer_than(saving->seen)) {
          saving->job->parts[0] = std::move(*state);
          saving->job->sent[0] = true;
          saving->job->changed = true;
        }
        keep_job(*saving->job, reports);
        next_send = now + send_every;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (worker.joinable()) worker.join();
  return found;
}

int finish(int status) {
  MPI_Finalize();
  return status;
}

// What the command line asks for. --help and --version count only as the
// sole argument, so that three operands always name a search, whatever
// they look like (a file named --help among them). The options come
// before the operands, and -- ends them; a first -- is dropped, as
// pairmend-apply drops it: a script that writes it before a file name
// would otherwise get the usage line and status 0, the status of a run
// that found nothing.
struct CommandLine {
  enum Request { search, help, version, usage } request;
  std::span<const OsString> operands;  // what the ranks compare the count of
  std::optional<OsString> state;       // --state PATH
};

bool starts_with(const OsString& arg, std::string_view ascii) {
  return arg.size() >= ascii.size() &&
         arg.compare(0, ascii.size(), OsString(ascii.begin(), ascii.end())) == 0;
}

CommandLine parse_command_line(std::span<const OsString> args) {
  if (args.size() == 1) {
    const std::optional<std::string> text = to_unicode(args[0]);
    if (text == "--help") return {CommandLine::help, args, {}};
    if (text == "--version") return {CommandLine::version, args, {}};
  }
  // A wrong option counts no operands, so that the ranks' comparison of
  // their counts cannot take it for a search.
  const CommandLine wrong{CommandLine::usage, {}, {}};
  std::optional<OsString> state;
  std::span<const OsString> rest = args;
  while (!rest.empty()) {
    const OsString& arg = rest[0];
    if (to_unicode(arg) == "--") {
      rest = rest.subspan(1);
      break;
    }
    OsString value;
    if (to_unicode(arg) == "--state") {
      if (rest.size() < 2) return wrong;
      value = rest[1];
      rest = rest.subspan(2);
    } else if (starts_with(arg, "--state=")) {
      value = arg.substr(8);
      rest = rest.subspan(1);
    } else {
      break;
    }
    // An empty path names no file, and a second one would leave a doubt
    // about which the job is saved at.
    if (value.empty() || state) return wrong;
    state = std::move(value);
  }
  return {rest.size() == 3 ? CommandLine::search : CommandLine::usage, rest, std::move(state)};
}

// Rank 0 reads the saved state and tells every rank the job's key,
// whether they save and the record's bytes, so that every rank continues
// from the same state or none (the engine then checks that it fits the
// candidates, alike on every rank). Returns the state to continue from.
std::optional<SweepState> share_saved_state(const Job& job, SavedJob& saved,
                                            const std::optional<SweepState>& loaded) {
  std::vector<uint8_t> record;
  if (job.rank == 0) {
    if (loaded) record = encode_sweep(saved.key, *loaded);
    saved.record = record.size();
  }
  MPI_Bcast(&saved, sizeof saved, MPI_BYTE, 0, MPI_COMM_WORLD);
  if (saved.record == 0) return std::nullopt;
  record.resize(static_cast<size_t>(saved.record));
  MPI_Bcast(record.data(), static_cast<int>(record.size()), MPI_BYTE, 0, MPI_COMM_WORLD);
  return decode_sweep(record, saved.key);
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

  RankFacts mine;
  mine.operands = static_cast<uint32_t>(operands.size());
  std::vector<RankFacts> all = all_facts(job, mine);
  // Rank 0's command line decides, so that every rank ends alike; MPI has
  // started even for --help, as only it tells a rank that it is rank 0.
  if (all[0].operands != 3) {
    if (job.rank == 0) {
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
    return finish(0);
  }
  agree(job, all, Check::operands);

  // Rank 0 draws the progress line, as pairmend does, where its standard
  // error is a terminal (Open MPI hands the ranks a pipe there, so under
  // its mpirun the line never shows); the other ranks only count. Rank 0
  // alone writes to standard output; where its standard error is a
  // terminal, it says there what keeps it from saving the job.
  const bool summary = job.rank == 0 && terminal_columns(Stream::err).has_value();
  std::optional<ProgressLine> progress_line;
  if (job.rank == 0) progress_line.emplace(progress);
  if (reader.joinable()) reader.join();
  RunInput input = check_operands(operands, std::move(read));

  // The key of the saved job, rank 0's for every rank; the pass's shape
  // is part of it, so find_repairs is given the same layout.
  const PassLayout layout;
  SavedJob saved;
  saved.key = {input.infile.length, input.infile.facts.modified, input.infile.crc,
               input.target_crc,    input.target_md5,            layout.chunk_bytes,
               layout.spacing};
  // Rank 0 alone reads and writes the saved state: one writer needs no
  // agreement on who writes, and the other ranks need not reach PATH.
  std::shared_ptr<SweepSaver> saver;
  std::optional<SweepState> loaded;
  if (job.rank == 0 && command.state) {
    const std::string quoted = quote_path(*command.state);
    saver = std::make_shared<SweepSaver>(
        *command.state, saved.key, SaveSchedule{}, [summary, quoted](const OsError& error) {
          if (summary) print(Stream::err, mpi_cannot_save(quoted, os_error_text(error)));
        });
    if (summary && saver->standing() == SaveStanding::locked) {
      print(Stream::err, mpi_save_locked(quoted));
    } else if (summary && saver->standing() == SaveStanding::cannot_write) {
      const std::optional<OsError>& error = saver->error();
      print(Stream::err,
            mpi_cannot_save(quoted, error ? os_error_text(*error) : std::string()));
    }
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
      run_before_interrupt_ends([saver] { saver->save_now(); });
    } else {
      // The launcher kills every rank the moment one dies by a signal
      // (Open MPI's mpirun does), so a rank that ended at once on the
      // interrupt that every rank gets would cut rank 0's save short:
      // seen as a temporary file left half written. The others outlive
      // it a while; rank 0's death, once it has saved, ends them sooner.
      run_before_interrupt_ends(
          [] { std::this_thread::sleep_for(std::chrono::duration<double>(RANK_GRACE_SECONDS)); });
    }
  }

  SearchSteps steps;
  if (resume) steps.resume = &*resume;
  steps.resumed = [&](const WorkBehind& behind) {
    if (summary && behind.total > 0) print(Stream::err, mpi_resuming(behind.percent()));
  };
  if (rank_saving) steps.watch = [&](const SweepState& state) { latest.keep(state); };
  steps.crc_known = [&](uint32_t file_crc) {
    mine.length = input.infile.length;
    mine.file_crc = file_crc;
    mine.target_crc = input.target_crc;
    std::copy(input.target_md5.begin(), input.target_md5.end(), mine.target_md5);
    mine.workers = default_worker_pool().thread_count();
    mine.lanes = kernels().md5_lanes.lanes;
    mine.narrow_lanes = narrower_lanes_kernel(kernels().md5_lanes).lanes;
    all = all_facts(job, mine);
    agree(job, all, Check::file);
  };
  steps.counted = [&](uint64_t candidates) {
    if (job.rank == 0) print(Stream::out, count_line(candidates));
  };
  steps.confirm = [&](const Confirmation& confirm, const ConfirmRate& rate) {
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
    // Each rank's share follows its rate, so that a host with a GPU, or
    // with more or faster cores, takes more, while alike ranks take equal
    // shares whatever their timings' noise. The ranks time their lanes
    // together, once all have scanned: ranks that share a host then each
    // measure what they will have of it while all of them hash, not a
    // moment when another is still scanning.
    if (job.ranks > 1) {
      MPI_Barrier(MPI_COMM_WORLD);
      share.weights = alike_rates(all_rates(job, rate(share)));
    }
    return confirm_reporting(job, progress.confirming,
                             [&](WorkCounter* own) { return confirm(own, share); }, rank_saving);
  };
  steps.md5_known = [&](const Md5Digest& file_md5) {
    std::copy(file_md5.begin(), file_md5.end(), mine.file_md5);
    agree(job, all_facts(job, mine), Check::md5);
  };
  steps.combine = [&](std::vector<Match>&& found) {
    std::vector<Match> matches = gather_matches(job, found);
    sort_like_candidates(matches);
    return matches;
  };
  const SearchResult result = find_repairs(input, progress, steps, layout);
  if (progress_line) progress_line->finish();
  if (job.rank == 0) print_result(input.infile, result, input.target_md5, summary);
  // The job has its result, printed: its state has served. Kept where
  // the printing failed, so that the job can be run again quickly.
  if (saver) saver->forget();
  return finish(0);
}

}  // namespace pairmend
