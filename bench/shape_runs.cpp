// One shape's search of one file, stage by stage as pairmend-apply
// --damage SHAPE runs it, each stage timed, with the estimate that
// pairmend-apply widens by made in the same process: estimate_shape's work
// at the rate Search::rate measures, once after the count (as
// pairmend-mpi's ranks take it) and once after the confirmation (as
// pairmend-apply takes it from the aligned pairs' search before it
// widens). bench/figures.py --shapes sets the estimates against the
// measured confirmation. Prints one JSON object:
//
//   shape_runs FILE CRC32 MD5 pair|adjacent|3|4
#include <chrono>
#include <cmath>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "confirm/file_pass.h"
#include "engine/damage.h"
#include "engine/progress.h"
#include "engine/run_input.h"
#include "engine/search.h"
#include "platform/platform.h"
#include "records/match.h"

namespace pairmend {
namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Without candidates there is no rate, and the estimate is infinite: JSON's
// null.
std::string json_seconds(double seconds) {
  if (!std::isfinite(seconds)) return "null";
  char text[32];
  std::snprintf(text, sizeof text, "%.6g", seconds);
  return text;
}

int run(int argc, char** argv) {
  platform_init();
  const std::vector<OsString> args = command_line_operands(argc, argv);
  const std::optional<DamageShape> shape = argc == 5 ? parse_damage(argv[4]) : std::nullopt;
  if (!shape) {
    std::fprintf(stderr, "usage: shape_runs FILE CRC32 MD5 pair|adjacent|3|4\n");
    return 64;
  }
  using clock = std::chrono::steady_clock;
  Progress progress;
  auto at = clock::now();
  RunInput input = open_operands(std::span(args).first(3), progress, FileLengths::any);
  const double read_seconds = seconds_since(at);

  const BurstQuery query{*shape, std::nullopt};
  SearchStart start;
  start.damage = query;
  Search search(input, progress, start);
  at = clock::now();
  const uint64_t candidates = search.count();
  const double count_seconds = seconds_since(at);

  // The rate as pairmend-mpi's ranks take it, after the count and before
  // the confirmation; then the shape's work from a scan of its own, as
  // pairmend-apply estimates a shape before it searches it.
  double rate = 0;
  double rate_seconds = 0;
  std::vector<LaneCost> costs;
  if (search.needs_confirmation()) {
    at = clock::now();
    costs = search.costs({});
    for (const LaneCost& cost : costs) rate += cost.throughput;
    rate_seconds = seconds_since(at);
  }
  const uint64_t len = input.infile.length;
  at = clock::now();
  const ShapeEstimate estimate =
      estimate_shape(len, input.target_crc ^ input.infile.crc, query, MD5_CHECKPOINT_BYTES, costs);
  const double estimate_scan_seconds = seconds_since(at);

  at = clock::now();
  WorkCounter counter;
  const std::vector<Match> matches = search.confirm(&counter);
  search.file_md5();
  const double confirm_seconds = seconds_since(at);
  // As pairmend-apply takes it from the aligned pairs' search before it
  // widens: timed for the whole 50 ms.
  const double rate_after = search.needs_confirmation() ? search.rate({}, UINT64_MAX) : 0;

  std::string found;
  for (const Match& m : matches) {
    if (!found.empty()) found += ", ";
    found += "{\"offset\": " + std::to_string(m.offset) +
             ", \"error\": " + std::to_string(error_of(m)) + "}";
  }
  std::printf(
      "{\"shape\": \"%s\", \"length\": %llu, \"candidates\": %llu, \"work\": %llu, "
      "\"rate\": %.6g, \"rate_after_confirm\": %.6g, \"estimate_candidates\": %llu, "
      "\"estimate_work\": %llu, "
      "\"estimate_seconds\": %s, \"read_seconds\": %.6g, \"count_seconds\": %.6g, "
      "\"rate_seconds\": %.6g, \"estimate_scan_seconds\": %.6g, \"confirm_seconds\": %.6g, "
      "\"matches\": [%s]}\n",
      argv[4], static_cast<unsigned long long>(len),
      static_cast<unsigned long long>(candidates), static_cast<unsigned long long>(search.work()),
      rate, rate_after, static_cast<unsigned long long>(estimate.candidates),
      static_cast<unsigned long long>(estimate.work), json_seconds(estimate.seconds).c_str(),
      read_seconds, count_seconds,
      rate_seconds, estimate_scan_seconds, confirm_seconds, found.c_str());
  return 0;
}

}  // namespace
}  // namespace pairmend

int main(int argc, char** argv) { return pairmend::run(argc, argv); }
