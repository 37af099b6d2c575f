// One aligned pairs' search of one file, stage by stage as pairmend-apply
// runs it (count, hash_first, plan_groups at the rates it measured,
// confirm), with one repair wanted (`first`, confirmed in groups from the
// file's end) or every candidate (`all`, as --all), each stage timed; then,
// where COPY is given and one repair was confirmed, the repaired copy
// written there and read back, as pairmend-apply writes it, timed too.
// bench/figures.py --first-repair sets the lane-bytes and times of the two
// against each other. Prints one JSON object:
//
//   first_runs FILE CRC32 MD5 first|all [COPY]
//
// "lane_bytes" is what the sweep's counter counted (each batch from its
// first checkpoint, as the progress line counts it); "all_lane_bytes" is
// what --all's sweep counts on the same candidates, from its plan of
// batches, so that a `first` run has its baseline without the hour-long
// sweep of a large file.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "apply/repaired_copy.h"
#include "arch/dispatch.h"
#include "confirm/batch_plan.h"
#include "confirm/file_pass.h"
#include "confirm/sweep.h"
#include "engine/progress.h"
#include "engine/run_input.h"
#include "engine/search.h"
#include "parallel/worker_pool.h"
#include "platform/platform.h"
#include "records/match.h"
#include "search/scan.h"

namespace pairmend {
namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::string number(double x) {
  if (!std::isfinite(x)) return "null";
  char text[32];
  std::snprintf(text, sizeof text, "%.6g", x);
  return text;
}

// What --all's sweep counts on these candidates: its batches as it plans
// them here, each from its first candidate's checkpoint. The scan again,
// outside every stage timed; a second of a 1 GiB file's, against minutes
// of its sweep.
uint64_t all_lane_bytes(const RunInput& input) {
  const uint64_t len = input.infile.length;
  WorkerPool& pool = default_worker_pool();
  std::vector<Burst> candidates;
  for (const Candidate& c : scan_any_length(len, input.target_crc ^ input.infile.crc, pool)) {
    candidates.push_back({c.offset, c.pattern});
  }
  const SweepKernels kernels;
  uint64_t lane_bytes = 0;
  for (const CandidateBatch& b : plan_share(len, MD5_CHECKPOINT_BYTES, candidates, {},
                                            kernels.wide->lanes, kernels.narrow->lanes,
                                            pool.thread_count())) {
    lane_bytes +=
        batch_cost(len, MD5_CHECKPOINT_BYTES, std::span(candidates).subspan(b.first, b.count));
  }
  return lane_bytes;
}

int run(int argc, char** argv) {
  platform_init();
  const std::vector<OsString> args = command_line_operands(argc, argv);
  const bool known_mode =
      argc >= 5 && (std::strcmp(argv[4], "first") == 0 || std::strcmp(argv[4], "all") == 0);
  if (!known_mode || argc > 6) {
    std::fprintf(stderr, "usage: first_runs FILE CRC32 MD5 first|all [COPY]\n");
    return 64;
  }
  const bool first = std::strcmp(argv[4], "first") == 0;
  using clock = std::chrono::steady_clock;
  Progress progress;
  auto at = clock::now();
  RunInput input = open_operands(std::span(args).first(3), progress, FileLengths::any);
  const double open_seconds = seconds_since(at);

  SearchStart start;
  start.first_repair = first;
  Search search(input, progress, start);
  at = clock::now();
  const uint64_t candidates = search.count();
  const double count_seconds = seconds_since(at);

  at = clock::now();
  const bool hashed = search.hash_first();
  const double hash_seconds = seconds_since(at);
  at = clock::now();
  const ConfirmPlan plan = search.plan_groups(search.tail_rates());
  const double plan_seconds = seconds_since(at);

  at = clock::now();
  WorkCounter counter;
  const std::vector<Match> matches = search.confirm(&counter);
  search.file_md5();
  const double confirm_seconds = seconds_since(at);

  double copy_seconds = 0;
  int copy_status = -1;
  if (argc == 6 && matches.size() == 1) {
    at = clock::now();
    copy_status = write_repaired_copy(input, matches.front(), args[4], progress);
    copy_seconds = seconds_since(at);
  }
  const uint64_t all = search.needs_confirmation() ? all_lane_bytes(input) : 0;

  std::string groups;
  for (const SweptGroup& g : search.groups_swept()) {
    if (!groups.empty()) groups += ", ";
    groups += "{\"begin\": " + std::to_string(g.begin) + ", \"end\": " + std::to_string(g.end) +
              ", \"candidates\": " + std::to_string(g.candidates) +
              ", \"read\": " + std::to_string(g.read) + ", \"seconds\": " + number(g.seconds) + "}";
  }
  std::string found;
  for (const Match& m : matches) {
    if (!found.empty()) found += ", ";
    found += std::to_string(m.offset);
  }
  const TailRates& rates = search.tail_rates();
  std::printf(
      "{\"mode\": \"%s\", \"length\": %llu, \"candidates\": %llu, \"work\": %llu, "
      "\"lane_bytes\": %llu, \"all_lane_bytes\": %llu, \"hashed_first\": %s, "
      "\"rates\": {\"read\": %s, \"hash\": %s, \"lane_floor\": %s, \"group_seconds\": %s}, "
      "\"plan\": {\"most_seconds\": %s, \"likely_seconds\": %s, \"likely_work\": %s, "
      "\"groups\": %zu}, "
      "\"groups\": [%s], "
      "\"seconds\": {\"open\": %s, \"count\": %s, \"hash_first\": %s, \"plan\": %s, "
      "\"confirm\": %s, \"copy\": %s}, \"copy_status\": %d, \"matches\": [%s]}\n",
      argv[4], static_cast<unsigned long long>(input.infile.length),
      static_cast<unsigned long long>(candidates), static_cast<unsigned long long>(search.work()),
      static_cast<unsigned long long>(counter.done.load()), static_cast<unsigned long long>(all),
      hashed ? "true" : "false", number(rates.read).c_str(), number(rates.hash).c_str(),
      number(rates.lane_floor).c_str(), number(rates.group_seconds).c_str(),
      number(plan.most_seconds).c_str(), number(plan.likely_seconds).c_str(),
      number(plan.likely_work).c_str(), plan.groups, groups.c_str(), number(open_seconds).c_str(),
      number(count_seconds).c_str(), number(hash_seconds).c_str(), number(plan_seconds).c_str(),
      number(confirm_seconds).c_str(), number(copy_seconds).c_str(), copy_status, found.c_str());
  return 0;
}

}  // namespace
}  // namespace pairmend

int main(int argc, char** argv) { return pairmend::run(argc, argv); }
