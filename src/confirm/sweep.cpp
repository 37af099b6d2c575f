#include "confirm/sweep.h"

#include <algorithm>

#include "confirm/sweep_lanes.h"
#include "confirm/sweep_resume.h"
#include "confirm/sweep_schedule.h"
#include "platform/fatal.h"
#include "platform/texts.h"

namespace pairmend {

namespace {

// The last byte of the file that a candidate needs: an aligned pair's
// record needs the pair's second byte, which its line shows (but for the
// last byte of a file of odd length, changed alone); any other, its last
// changed byte.
uint64_t last_byte_of(const Burst& c, uint64_t len) {
  if (is_pair_record(c) && !is_last_byte_alone(c, len)) return c.offset + 1;
  return c.offset + error_span(c.error) - 1;
}

// The batches as the sweep runs them, in the order the pass reaches their
// starts, each with its place in `lanes`, which gets room for all their
// lanes; and the work of all of them, in lane-bytes.
std::vector<SweepBatch> batches_to_run(const FilePass& pass, std::span<const Burst> candidates,
                                       std::span<const CandidateBatch> batches,
                                       const SweepKernels& kernels, const SweepState* resume,
                                       SweepLanes& lanes, uint64_t& total) {
  const uint64_t len = pass.length();
  const uint64_t spacing = pass.layout().spacing;
  const uint64_t chunk_bytes = pass.layout().chunk_bytes;
  const std::vector<uint64_t> resumed =
      resume ? resumed_positions(candidates.size(), *resume) : std::vector<uint64_t>{};
  std::vector<SweepBatch> runs;
  total = 0;
  size_t words = 0;
  for (const CandidateBatch& b : batches) {
    SweepBatch run;
    run.candidates = candidates.subspan(b.first, b.count);
    for (const Burst& c : run.candidates) {
      if (last_byte_of(c, len) >= len) fatal_stop(range_start_message(last_byte_of(c, len) + 1, len));
    }
    run.first = b.first;
    run.kernel = b.narrow ? kernels.narrow : kernels.wide;
    const uint64_t saved_at = resumed.empty() ? 0 : resumed[b.first];
    run.start = batch_start(spacing, run.candidates.front(), saved_at);
    run.resumed = saved_at != 0;
    check(run.start >= pass.start(), RESUME_POINT_MESSAGE);
    run.words = words;
    run.next_chunk = run.start / chunk_bytes;
    words += 4 * size_t{run.kernel->lanes};
    total += (len - run.start) * run.candidates.size();
    runs.push_back(run);
  }
  // The batches begin as the pass reaches their starts, which a saved state
  // may leave out of the candidates' order.
  std::stable_sort(runs.begin(), runs.end(),
                   [](const SweepBatch& a, const SweepBatch& b) { return a.start < b.start; });
  lanes.words.resize(words);
  return runs;
}

}  // namespace

void check_candidates(uint64_t len, std::span<const Burst> candidates) {
  uint64_t previous = 0;
  for (const Burst& c : candidates) {
    const uint64_t o = c.offset;
    if (o >= len) fatal_stop(index_out_of_bounds_message(len, o));
    if (last_byte_of(c, len) >= len) {
      fatal_stop(index_out_of_bounds_message(len, last_byte_of(c, len)));
    }
    if (previous > o) fatal_stop(slice_order_message(previous, o));
    previous = o;
  }
}

std::vector<Match> sweep_candidates(FilePass& pass, std::span<const Burst> candidates,
                                    std::span<const CandidateBatch> batches,
                                    const Md5Digest& target, WorkerPool& pool,
                                    const SweepKernels& kernels, WorkCounter* progress,
                                    const SweepWatch& watch, const SweepState* resume) {
  check_candidates(pass.length(), candidates);
  SweepLanes lanes;
  lanes.found.resize(candidates.size());
  uint64_t total = 0;
  std::vector<SweepBatch> runs =
      batches_to_run(pass, candidates, batches, kernels, resume, lanes, total);
  if (resume) {
    for (const SweepBatch& run : runs) {
      if (run.resumed) load_lanes(run, *resume, lanes);
    }
  }
  SweepBoundaries boundaries(runs, lanes, watch, resume);
  // A caller that sweeps in several parts sets the whole's total first.
  if (progress && progress->total.load(std::memory_order_relaxed) == 0) progress->set_total(total);
  SweepSchedule schedule(pass, runs, lanes, target, kernels, progress, boundaries);
  schedule.run(pool);
  return schedule.matches();
}

std::vector<Match> confirm_matches_again(FilePass& pass, std::span<const Match> matches,
                                         const Md5Digest& target, WorkerPool& pool,
                                         const SweepKernels& kernels) {
  // Each match names its candidate: the error is what turns the bytes
  // found into the corrected ones.
  std::vector<Burst> again;
  for (const Match& m : matches) again.push_back({m.offset, error_of(m)});
  const SweepKernels processor{kernels.wide, kernels.narrow, {}, true};
  const unsigned lanes = processor.narrow->lanes;
  const auto batches = plan_batches(pass.length(), pass.layout().spacing, again, lanes, lanes,
                                    pool.thread_count());
  return sweep_candidates(pass, again, batches, target, pool, processor);
}

}  // namespace pairmend
