// The stages of the search, each finished before the next begins, except
// the second read of the file, which starts beside the scan, and the
// devices, which start beside it too.
#include "engine/search.h"

#include <algorithm>
#include <utility>

#include "arch/dispatch.h"
#include "confirm/lanes_rate.h"
#include "engine/texts.h"
#include "parallel/worker_pool.h"
#include "platform/fatal.h"
#include "search/scan.h"

namespace pairmend {

Search::Search(RunInput& input, Progress& progress, const SearchStart& start,
               const PassLayout& layout)
    : input_(input),
      progress_(progress),
      start_(start),
      layout_(layout),
      syndrome_(input.target_crc ^ input.infile.crc) {
  // A saved sweep's pass starts where it stood; a state whose first point
  // no pass of this file can start at is set aside at once.
  const SweepState* resume = syndrome_ != 0 ? start.resume : nullptr;
  if (resume && (resume->points.empty() ||
                 resume->points.front().position % layout_.chunk_bytes != 0 ||
                 resume->points.front().position >= input_.infile.length)) {
    resume = nullptr;
  }
  resume_ = resume;
  pass_ = start_pass(resume_);
}

Search::~Search() = default;

std::unique_ptr<FilePass> Search::start_pass(const SweepState* from) const {
  const std::optional<SweepPoint> point = from ? std::optional(from->points.front()) : std::nullopt;
  return std::make_unique<FilePass>(read_again(input_.infile, point ? point->position : 0),
                                    input_.infile.length, input_.infile.crc, layout_,
                                    &progress_.md5_pass, point);
}

uint64_t Search::count() {
  const uint64_t len = input_.infile.length;
  if (syndrome_ == 0) {
    // The zero pattern alone has CRC change 0, so every even offset is a
    // candidate with it, and every corrected file is the file itself.
    crc_already_right_ = true;
    return (len + 1) / 2;
  }

  // Devices, where the work may repay them, are found, built and tested
  // while the scan runs.
  device_start_ = std::jthread([this, len] { devices_ = start_devices(start_.devices, len); });
  progress_.enter(Stage::scan);
  {
    // The scan's pairs, each the Burst of its pattern, are what the
    // confirmation takes.
    const std::vector<Candidate> pairs =
        scan_any_length(len, syndrome_, default_worker_pool(), &progress_.scan);
    check(std::is_sorted(pairs.begin(), pairs.end()), CANDIDATES_UNSORTED_MESSAGE);
    candidates_.reserve(pairs.size());
    for (const Candidate& c : pairs) candidates_.push_back({c.offset, c.pattern});
  }
  if (candidates_.empty()) return 0;

  progress_.candidates = candidates_.size();
  // A state that does not fit the candidates (written by another version
  // of the program, or damaged past its checksum) is set aside, and the
  // pass starts again from the file's start.
  if (resume_ &&
      !state_fits(*resume_, candidates_, len, layout_.chunk_bytes, layout_.spacing)) {
    resume_ = nullptr;
    pass_.reset();
    pass_ = start_pass(nullptr);
  }
  if (resume_) {
    resumed_positions_ = resumed_positions(candidates_.size(), *resume_);
    behind_ = work_behind(*resume_, candidates_, len, layout_.spacing);
  }
  progress_.enter(Stage::confirming);
  return candidates_.size();
}

void Search::wait_for_devices() {
  if (device_start_.joinable()) device_start_.join();
}

double Search::rate(const ConfirmShare& share) {
  wait_for_devices();
  double sum = 0;
  for (const LaneDevice* device : devices_.working) sum += device->rate();
  if (devices_.cpu_lanes) {
    // Timed for at most a hundredth of the work: each candidate's lane
    // hashes from its checkpoint to the end.
    const uint64_t len = input_.infile.length;
    uint64_t work = 0;
    for (const Burst& c : candidates_) {
      work += len - c.offset / layout_.spacing * layout_.spacing;
    }
    const Md5LanesKernelEntry& wide = *SweepKernels{}.wide;
    const double kernel_rate =
        lanes_rate(wide, default_worker_pool(), LANES_TIMING_SECONDS, work / 100);
    // Batches planned narrower than the kernel, for another process's
    // narrower one, leave the rest of its lanes idle. (Devices take a
    // lane per candidate, whatever the batches.)
    const unsigned used = share.lanes != 0 ? std::min(share.lanes, wide.lanes) : wide.lanes;
    sum += kernel_rate * used / wide.lanes;
  }
  return sum;
}

std::vector<Match> Search::confirm(WorkCounter* counter, const ConfirmShare& share,
                                   const SweepWatch& watch) {
  if (!needs_confirmation()) return {};
  const uint64_t len = input_.infile.length;
  WorkerPool& pool = default_worker_pool();
  wait_for_devices();
  SweepKernels sweep_kernels;
  sweep_kernels.devices = devices_.working;
  sweep_kernels.cpu_lanes = devices_.cpu_lanes;
  if (!devices_.working.empty()) {
    workers_ = workers_text(pool.thread_count(), devices_);
    progress_.workers.store(&workers_, std::memory_order_release);
  }
  check_candidates(len, candidates_);
  const std::vector<CandidateBatch> batches =
      plan_share(len, layout_.spacing, candidates_, share, sweep_kernels.wide->lanes,
                 sweep_kernels.narrow->lanes, pool.thread_count(), resumed_positions_);
  std::vector<Match> found = sweep_candidates(*pass_, candidates_, batches, input_.target_md5,
                                              pool, sweep_kernels, counter, watch, resume_);
  if (resume_ && !found.empty() && !pass_->changed()) {
    FilePass again(read_again(input_.infile), len, input_.infile.crc, layout_);
    found = confirm_matches_again(again, found, input_.target_md5, pool, sweep_kernels);
    if (again.changed()) stop_file_changed(input_.infile);
  }
  return found;
}

std::optional<Md5Digest> Search::file_md5() {
  if (!crc_already_right_ && candidates_.empty()) return std::nullopt;
  if (crc_already_right_) {
    progress_.enter(Stage::hashing);
    drain(*pass_);
  }
  if (pass_->changed()) stop_file_changed(input_.infile);
  return pass_->digest();
}

}  // namespace pairmend
