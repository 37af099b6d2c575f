// The stages of the search, each finished before the next begins, except
// the second read of the file, which starts beside the scan, and the
// devices, which start beside it too.
#include "engine/search.h"

#include <algorithm>
#include <utility>

#include "arch/dispatch.h"
#include "confirm/lanes_rate.h"
#include "confirm/participant_costs.h"
#include "engine/texts.h"
#include "parallel/worker_pool.h"
#include "platform/fatal.h"
#include "platform/texts.h"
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
  return start_pass_at(from ? std::optional(from->points.front()) : std::nullopt);
}

std::unique_ptr<FilePass> Search::start_pass_at(std::optional<SweepPoint> point) const {
  return std::make_unique<FilePass>(read_again(input_.infile, point ? point->position : 0),
                                    input_.infile.length, input_.infile.crc, layout_,
                                    &progress_.md5_pass, point);
}

namespace {

// The lane-bytes of confirming `candidates`: each lane from its checkpoint
// to the end.
uint64_t work_of(std::span<const Burst> candidates, uint64_t len, uint64_t spacing) {
  uint64_t work = 0;
  for (const Burst& c : candidates) work += len - c.offset / spacing * spacing;
  return work;
}

}  // namespace

uint64_t Search::count() {
  const uint64_t len = input_.infile.length;
  if (syndrome_ == 0) {
    // The zero pattern alone has CRC change 0, so every even offset is a
    // candidate with it, and every corrected file is the file itself.
    crc_already_right_ = true;
    return (len + 1) / 2;
  }

  // Devices, where the work may repay them, are found, built and tested
  // while the scan runs. The workers are started first: while that thread
  // loads an OpenCL driver, starting a thread waits on the C library's
  // loader (seen on 8 cores: the scan's first task 20 to 25 ms late, in a
  // scan of 50 ms).
  default_worker_pool();
  device_start_ = std::jthread([this, len] { devices_ = start_devices(start_.devices, len); });
  progress_.enter(Stage::scan);
  if (windowed()) {
    count_windows();
  } else {
    // The scan's pairs, each the Burst of its pattern, are what the
    // confirmation takes.
    const std::vector<Candidate> pairs =
        scan_any_length(len, syndrome_, default_worker_pool(), &progress_.scan);
    check(std::is_sorted(pairs.begin(), pairs.end()), CANDIDATES_UNSORTED_MESSAGE);
    candidates_.reserve(pairs.size());
    for (const Candidate& c : pairs) candidates_.push_back({c.offset, c.pattern});
    count_ = candidates_.size();
    work_ = work_of(candidates_, len, layout_.spacing);
  }
  if (count_ == 0) return 0;

  progress_.candidates = count_;
  // A state that does not fit the candidates (written by another version
  // of the program, or damaged past its checksum) is set aside, and the
  // pass starts again from the file's start.
  if (resume_) check_resume_fits(windowed() ? resumed_window_ : 0);
  if (resume_) {
    resumed_positions_ = resumed_positions(candidates_.size(), *resume_);
    behind_ = work_behind(*resume_, candidates_, len, layout_.spacing);
    // The windows before the saved one are done.
    for (size_t k = 0; k < resumed_window_; ++k) behind_->done += windows_[k].work;
    behind_->total = work_;
  }
  progress_.enter(Stage::confirming);
  return count_;
}

void Search::count_windows() {
  const uint64_t len = input_.infile.length;
  progress_.scan.set_total(len);
  std::vector<Burst> found;
  Window w;
  const uint64_t step = std::max<uint64_t>(1, start_.window_scan_offsets);
  const uint64_t most = std::max<uint64_t>(1, start_.window_candidates);
  for (uint64_t begin = 0; begin < len; begin += step) {
    const uint64_t end = std::min(len, begin + step);
    scan_bursts(len, syndrome_, start_.damage, begin, end, found, default_worker_pool());
    count_work(&progress_.scan, end - begin);
    // A full window ends where the next candidate lies.
    for (size_t i = 0; i < found.size();) {
      if (w.candidates == most) {
        w.end = found[i].offset;
        windows_.push_back(w);
        w = Window{w.end, w.end, 0, 0};
      }
      const size_t take = static_cast<size_t>(std::min<uint64_t>(most - w.candidates, found.size() - i));
      w.candidates += take;
      w.work += work_of(std::span(found).subspan(i, take), len, layout_.spacing);
      i += take;
    }
    w.end = end;
  }
  if (w.candidates > 0) windows_.push_back(w);
  for (const Window& each : windows_) {
    count_ += each.candidates;
    work_ += each.work;
  }
  // A saved state names its window by its first offset.
  resumed_window_ = windows_.size();
  if (resume_) {
    for (size_t k = 0; k < windows_.size(); ++k) {
      if (windows_[k].begin == resume_->window) resumed_window_ = k;
    }
    if (resumed_window_ == windows_.size()) {
      resume_ = nullptr;
      resumed_window_ = 0;
      pass_.reset();
      pass_ = start_pass(nullptr);
    } else {
      scan_window(windows_[resumed_window_]);
    }
  }
}

void Search::scan_window(const Window& w) {
  scan_bursts(input_.infile.length, syndrome_, start_.damage, w.begin, w.end, candidates_,
              default_worker_pool());
  check(candidates_.size() == w.candidates, WINDOW_COUNT_MESSAGE);
}

void Search::check_resume_fits(size_t window) {
  const uint64_t len = input_.infile.length;
  const bool fits = resume_->window == (windowed() ? windows_[window].begin : 0) &&
                    (windowed() || resume_->found_before.empty()) &&
                    state_fits(*resume_, candidates_, len, layout_.chunk_bytes, layout_.spacing);
  if (fits) return;
  resume_ = nullptr;
  resumed_window_ = 0;
  pass_.reset();
  pass_ = start_pass(nullptr);
}

void Search::wait_for_devices() {
  if (device_start_.joinable()) device_start_.join();
}

double Search::rate(const ConfirmShare& share, uint64_t timed) {
  double sum = 0;
  for (const LaneCost& cost : costs(share, timed)) sum += cost.throughput;
  return sum;
}

std::vector<LaneCost> Search::costs(const ConfirmShare& share, uint64_t timed) {
  wait_for_devices();
  std::vector<LaneCost> costs;
  for (const LaneDevice* device : devices_.working) costs.push_back(device_cost(*device));
  if (devices_.cpu_lanes) {
    const Md5LanesKernelEntry& wide = *SweepKernels{}.wide;
    WorkerPool& pool = default_worker_pool();
    const double kernel_rate = lanes_rate(wide, pool, LANES_TIMING_SECONDS,
                                          timed != 0 ? timed : work_ / 100);
    // Batches planned narrower than the kernel, for another process's
    // narrower one, leave the rest of its lanes idle. (Devices take a
    // lane per candidate, whatever the batches.)
    const unsigned used = share.lanes != 0 ? std::min(share.lanes, wide.lanes) : wide.lanes;
    const unsigned workers = std::max(1u, pool.thread_count());
    costs.push_back(processor_cost(kernel_rate * used / wide.lanes / workers, used, workers));
  }
  return costs;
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
  std::vector<Match> found;
  if (!windowed()) {
    found = confirm_window({0, len, count_, work_}, counter, share, watch, sweep_kernels, {}, 0);
  } else {
    // The matches of the windows before a saved state's are reported
    // once, by the first part: every part of a share goes on from the
    // same state.
    if (resume_ && share.part == 0) found = resume_->found_before;
    // The progress counts the whole shape's work, a share of it for one
    // of several processes; a window's sweep adds to it.
    if (counter) {
      counter->set_total(share.parts > 1 ? work_ / share.parts : work_);
      if (behind_) counter->set_done(share.parts > 1 ? behind_->done / share.parts : behind_->done);
    }
    // The first window swept takes the pass that began with the search
    // (at a saved state's point, where there is one); each later one, a
    // pass of its own.
    bool first_swept = true;
    const size_t first_window = resume_ ? resumed_window_ : 0;
    uint64_t work_after = 0;  // of the windows after the one swept
    for (size_t k = first_window; k < windows_.size(); ++k) work_after += windows_[k].work;
    for (size_t k = first_window; k < windows_.size(); ++k) {
      const Window& w = windows_[k];
      work_after -= w.work;
      if (!resume_ || k != resumed_window_) {
        scan_window(w);
        resumed_positions_.clear();
      }
      if (!first_swept) start_window_pass(w, found, watch);
      first_swept = false;
      const std::vector<Match> more = confirm_window(w, counter, share, watch, sweep_kernels,
                                                     found, work_after);
      if (pass_->changed()) stop_file_changed(input_.infile);
      found.insert(found.end(), more.begin(), more.end());
    }
  }
  if (resume_ && !found.empty() && !pass_->changed()) {
    FilePass again(read_again(input_.infile), len, input_.infile.crc, layout_);
    found = confirm_matches_again(again, found, input_.target_md5, pool, sweep_kernels);
    if (again.changed()) stop_file_changed(input_.infile);
  }
  return found;
}

void Search::start_window_pass(const Window& w, std::span<const Match> found,
                               const SweepWatch& watch) {
  // From the chunk boundary before the window's first checkpoint, a point
  // that the pass before went by; but a pass that went on from a saved
  // state began at the state's point, which may lie past it: the window's
  // pass then reads from the file's start, one more read of the bytes
  // before it.
  const uint64_t first = candidates_.front().offset / layout_.spacing * layout_.spacing;
  const uint64_t at = first / layout_.chunk_bytes * layout_.chunk_bytes;
  std::optional<SweepPoint> point;
  if (at > 0 && at >= pass_->start()) {
    point = pass_->point_at(at);
    check(point.has_value(), RESUME_POINT_MESSAGE);
  }
  pass_.reset();
  pass_ = start_pass_at(point);
  // Where a window begins, the state is the window's start and the
  // matches before it: a file smaller than a chunk has no boundary in a
  // window to save at.
  if (watch.show && (!watch.wanted || watch.wanted())) {
    SweepState begun;
    const SweepPoint start{0,
                           {MD5_INITIAL_STATE[0], MD5_INITIAL_STATE[1], MD5_INITIAL_STATE[2],
                            MD5_INITIAL_STATE[3]},
                           0};
    begun.points = {point.value_or(start)};
    begun.window = w.begin;
    begun.found_before.assign(found.begin(), found.end());
    watch.show(begun);
  }
}

std::vector<Match> Search::confirm_window(const Window& w, WorkCounter* counter,
                                          const ConfirmShare& share, const SweepWatch& watch,
                                          const SweepKernels& kernels,
                                          std::span<const Match> found_before,
                                          uint64_t work_after) {
  const uint64_t len = input_.infile.length;
  WorkerPool& pool = default_worker_pool();
  check_candidates(len, candidates_);
  const std::vector<CandidateBatch> batches =
      plan_share(len, layout_.spacing, candidates_, share, kernels.wide->lanes,
                 kernels.narrow->lanes, pool.thread_count(), resumed_positions_);
  if (counter && (windowed() || behind_)) {
    // The windows' work counts each lane from its own checkpoint, the
    // sweep from its batch's start, before that of all but a batch's
    // first candidate: the total takes this window's batches as the sweep
    // counts them, and the windows after it as estimated, so that the
    // count ends at the total.
    uint64_t planned = 0;
    for (const CandidateBatch& b : batches) {
      planned += batch_cost(len, layout_.spacing, std::span(candidates_).subspan(b.first, b.count),
                            resumed_positions_.empty() ? 0 : resumed_positions_[b.first]);
    }
    // A continued sweep of pairs starts at the share its state left done,
    // put in the sweep's measure of the rest, so that the line starts at
    // the share said and still ends at the total.
    if (!windowed()) {
      const double left = static_cast<double>(work_ - behind_->done);
      const double done = left > 0 ? static_cast<double>(planned) *
                                         (static_cast<double>(behind_->done) / left)
                                   : 0;
      counter->set_done(done < 0x1p62 ? static_cast<uint64_t>(done) : behind_->done);
    }
    counter->set_total(counter->done.load(std::memory_order_relaxed) + planned +
                       (share.parts > 1 ? work_after / share.parts : work_after));
  }
  // A wider shape's state names its window, and carries the matches of
  // the windows before.
  SweepWatch shown = watch;
  if (windowed() && watch.show) {
    shown.show = [&watch, begin = w.begin, found_before](const SweepState& state) {
      SweepState whole = state;
      whole.window = begin;
      whole.found_before.assign(found_before.begin(), found_before.end());
      watch.show(whole);
    };
  }
  const SweepState* resume = resume_ && resume_->window == w.begin ? resume_ : nullptr;
  return sweep_candidates(*pass_, candidates_, batches, input_.target_md5, pool, kernels, counter,
                          shown, resume);
}

std::optional<Md5Digest> Search::file_md5() {
  if (!crc_already_right_ && count_ == 0) return std::nullopt;
  if (crc_already_right_) {
    progress_.enter(Stage::hashing);
    drain(*pass_);
  }
  if (pass_->changed()) stop_file_changed(input_.infile);
  return pass_->digest();
}

}  // namespace pairmend
