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
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <variant>
#include <vector>

#include "arch/dispatch.h"
#include "cluster/mpi_texts.h"
#include "main/find_repairs.h"
#include "main/progress.h"
#include "main/run.h"
#include "md5/batch_plan.h"
#include "parallel/worker_pool.h"
#include "platform/console.h"
#include "platform/fatal.h"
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

// Runs this rank's share of the confirmation on a thread of its own, while
// the main thread, the only one that calls MPI, tells rank 0 how far it
// has got about four times a second; rank 0 adds every rank's figures into
// the counter its progress line shows. Returns once this rank has
// finished and said so; on rank 0, once every rank has, so that no
// report is left unreceived.
std::vector<Match> confirm_reporting(
    const Job& job, WorkCounter& shown,
    const std::function<std::vector<Match>(WorkCounter*)>& confirm) {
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
  auto last_report = std::chrono::steady_clock::time_point{};
  while (true) {
    const bool done = finished.load();
    const ProgressReport mine{own.done.load(), own.total.load(), done ? 1u : 0u};
    if (job.rank != 0) {
      const auto now = std::chrono::steady_clock::now();
      if (done || now - last_report >= std::chrono::milliseconds(250)) {
        MPI_Send(&mine, 3, MPI_UINT64_T, 0, PROGRESS_TAG, MPI_COMM_WORLD);
        last_report = now;
      }
      if (done) break;
    } else {
      reports[0] = mine;
      int waiting = 0;
      MPI_Status status;
      while (MPI_Iprobe(MPI_ANY_SOURCE, PROGRESS_TAG, MPI_COMM_WORLD, &waiting, &status) ==
                 MPI_SUCCESS &&
             waiting) {
        MPI_Recv(&reports[static_cast<size_t>(status.MPI_SOURCE)], 3, MPI_UINT64_T,
                 status.MPI_SOURCE, PROGRESS_TAG, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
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
// they look like (a file named --help among them). A first -- is dropped,
// as pairmend-apply drops it: a script that writes it before a file name
// would otherwise get the usage line and status 0, the status of a run
// that found nothing.
struct CommandLine {
  enum Request { search, help, version, usage } request;
  std::span<const OsString> operands;  // what the ranks compare the count of
};

CommandLine parse_command_line(std::span<const OsString> args) {
  if (args.size() == 1) {
    const std::optional<std::string> text = to_unicode(args[0]);
    if (text == "--help") return {CommandLine::help, args};
    if (text == "--version") return {CommandLine::version, args};
  }
  std::span<const OsString> operands = args;
  if (!operands.empty() && to_unicode(operands[0]) == "--") operands = operands.subspan(1);
  return {operands.size() == 3 ? CommandLine::search : CommandLine::usage, operands};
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
  // alone writes to standard output.
  std::optional<ProgressLine> progress_line;
  if (job.rank == 0) progress_line.emplace(progress);
  const bool summary = job.rank == 0 && terminal_columns(Stream::err).has_value();
  if (reader.joinable()) reader.join();
  RunInput input = check_operands(operands, std::move(read));

  SearchSteps steps;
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
                             [&](WorkCounter* own) { return confirm(own, share); });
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
  const SearchResult result = find_repairs(input, progress, steps);
  if (progress_line) progress_line->finish();
  if (job.rank == 0) print_result(input.infile, result, input.target_md5, summary);
  return finish(0);
}

}  // namespace pairmend
