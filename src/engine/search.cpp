// The stages of the search, each finished before the next begins, except
// the second read of the file, which starts beside the scan, and the
// devices, which start beside it too.
#include "engine/search.h"

#include <algorithm>
#include <chrono>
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
  // Groups from the end start from the file's state at their chunks,
  // which a first read of the whole file gives: with one repair wanted,
  // that read is this pass, from the start even for a saved group.
  pass_ = start_pass(start.first_repair ? nullptr : resume_);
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

// The file's start as a point: where a pass from the start begins.
SweepPoint file_start_point() {
  return {0,
          {MD5_INITIAL_STATE[0], MD5_INITIAL_STATE[1], MD5_INITIAL_STATE[2], MD5_INITIAL_STATE[3]},
          0};
}

}  // namespace

std::vector<Match> Search::confirmed_again(std::span<const Match> found,
                                           const SweepKernels& kernels) const {
  FilePass again(read_again(input_.infile), input_.infile.length, input_.infile.crc, layout_);
  std::vector<Match> matches = confirm_matches_again(again, found, input_.target_md5,
                                                     default_worker_pool(), kernels);
  if (again.changed()) stop_file_changed(input_.infile);
  return matches;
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
    const std::span<const Burst> saved = resumed_group();
    resumed_positions_ = resumed_positions(saved.size(), *resume_);
    behind_ = work_behind(*resume_, saved, len, layout_.spacing);
    group_behind_ = behind_->done;
    if (start_.first_repair) {
      // From the end: the window's candidates past the group, and the
      // windows past the window, are done.
      const size_t past = static_cast<size_t>(saved.data() - candidates_.data()) + saved.size();
      behind_->done += work_of(std::span(candidates_).subspan(past), len, layout_.spacing);
      for (size_t k = resumed_window_ + 1; k < windows_.size(); ++k) {
        behind_->done += windows_[k].work;
      }
    } else {
      // The windows before the saved one are done.
      for (size_t k = 0; k < resumed_window_; ++k) behind_->done += windows_[k].work;
    }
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

std::span<const Burst> Search::resumed_group() const {
  if (!resume_ || resume_->group_end == 0) return candidates_;
  const auto at = [&](uint64_t offset) {
    return static_cast<size_t>(
        std::lower_bound(candidates_.begin(), candidates_.end(), offset,
                         [](const Burst& c, uint64_t o) { return c.offset < o; }) -
        candidates_.begin());
  };
  const size_t first = at(resume_->group_begin);
  return std::span(candidates_).subspan(first, at(resume_->group_end) - first);
}

void Search::check_resume_fits(size_t window) {
  const uint64_t len = input_.infile.length;
  // A state of groups is one from the end, and only such a search takes
  // one (their records' keys differ too).
  const bool grouped = resume_->group_end != 0;
  const bool fits = grouped == start_.first_repair &&
                    resume_->window == (windowed() ? windows_[window].begin : 0) &&
                    (windowed() || resume_->found_before.empty()) &&
                    (!grouped || (resume_->found_before.empty() && !resumed_group().empty())) &&
                    state_fits(*resume_, resumed_group(), len, layout_.chunk_bytes,
                               layout_.spacing);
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
  if (start_.first_repair) return confirm_first(counter, share, watch, sweep_kernels);
  if (first_digest_) {
    // The damaged file's own MD5 was given: no correction can give it.
    if (*first_digest_ == input_.target_md5) return {};
    // The first read went through the file: the sweep reads it again.
    pass_.reset();
    pass_ = start_pass(resume_);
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
  if (resume_ && !found.empty() && !pass_->changed()) found = confirmed_again(found, sweep_kernels);
  return found;
}

bool Search::hash_first(const ConfirmShare& share) {
  if (asked_first_) return first_digest_.has_value();
  asked_first_ = true;
  if (!needs_confirmation()) return false;
  const uint64_t len = input_.infile.length;
  rates_ = {};
  double floor = 0;
  for (const LaneCost& c : costs(share)) {
    if (c.out) continue;
    rates_.hash += c.throughput;
    if (c.block_floor > 0 && (floor == 0 || c.block_floor / 64 < floor)) floor = c.block_floor / 64;
    rates_.group_seconds = std::max(rates_.group_seconds, c.chunk_seconds);
  }
  rates_.lane_floor = floor;
  rates_.group_seconds += GROUP_SECONDS;
  if (devices_.working.empty()) {
    // The narrower kernel is timed too: small groups are planned in it.
    WorkerPool& pool = default_worker_pool();
    const Md5LanesKernelEntry& narrow = *SweepKernels{}.narrow;
    rates_.workers = std::max(1u, pool.thread_count());
    rates_.batch_lanes = SweepKernels{}.wide->lanes;
    const double narrow_rate = lanes_rate(narrow, pool, LANES_TIMING_SECONDS, work_ / 100);
    if (narrow_rate > 0) {
      rates_.narrow_lanes = narrow.lanes;
      rates_.narrow_floor = double(narrow.lanes) * rates_.workers / narrow_rate;
    }
  }
  const uint64_t left = work_ - (behind_ ? behind_->done : 0);
  const bool long_one = rates_.hash > 0 && double(left) / rates_.hash >= start_.groups_from_seconds;
  // A saved group, and a wider shape's windows from the end, start where
  // no pass from the start has been yet.
  const bool needed = start_.first_repair && (resume_ != nullptr || windows_.size() > 1);
  if (!long_one && !needed) return false;
  progress_.enter(Stage::hashing);
  drain(*pass_);
  if (pass_->changed()) stop_file_changed(input_.infile);
  first_digest_ = pass_->digest();
  points_ = std::make_shared<const std::vector<SweepPoint>>(pass_->points());
  const double seconds = pass_->read_seconds();
  const double bytes = double(len - pass_->start());
  rates_.read = start_.read_rate > 0 ? start_.read_rate : seconds > 0 ? bytes / seconds : 0;
  progress_.enter(Stage::confirming);
  return true;
}

ConfirmPlan Search::plan_groups(const TailRates& rates) {
  rates_ = rates;
  ConfirmPlan plan;
  plan.hashed_first = first_digest_.has_value();
  if (!needs_confirmation()) return plan;
  const uint64_t len = input_.infile.length;
  const uint64_t left = work_ - (behind_ ? behind_->done : 0);
  plan.most_seconds = plan.likely_seconds = rates.hash > 0 ? double(left) / rates.hash : 0;
  plan.likely_work = double(left);
  if (!start_.first_repair || !first_digest_) return plan;
  planned_ = true;
  // The saved group goes first, whatever follows.
  double first_seconds = 0;
  double first_work = 0;
  uint64_t first_candidates = 0;
  size_t end_index = candidates_.size();
  if (resume_) {
    const std::span<const Burst> saved = resumed_group();
    end_index = static_cast<size_t>(saved.data() - candidates_.data());
    const TailCell cell{resume_->points.front().position, saved.size(),
                        work_of(saved, len, layout_.spacing) - group_behind_};
    first_seconds = tail_group_seconds(std::span(&cell, 1), 0, 1, len, rates);
    first_work = double(cell.work);
    first_candidates = cell.candidates;
    plan.groups = 1;
  }
  if (!windowed()) {
    const std::span<const Burst> rest = std::span(candidates_).first(end_index);
    const std::vector<TailCell> cells =
        rest.empty() ? std::vector<TailCell>{}
                     : tail_cells(rest, rest.front().offset, len, layout_.chunk_bytes,
                                  layout_.spacing);
    const TailPlan groups = plan_tail_groups(cells, len, rates);
    const double reach = double(rest.size()) / double(rest.size() + first_candidates);
    plan.groups += groups.starts.size();
    plan.most_seconds = first_seconds + groups.most_seconds;
    plan.likely_seconds = first_seconds + reach * groups.likely_seconds;
    plan.likely_work = first_work + reach * groups.likely_work;
    return plan;
  }
  // A wider shape's windows, from the end, each taken as one group: their
  // candidates are found only as each is reached. The saved window's
  // candidates before its group are a window of their own here.
  const size_t last = resume_ ? resumed_window_ : windows_.size() - 1;
  std::vector<TailCell> windows;
  for (size_t k = 0; k <= last; ++k) {
    TailCell cell{windows_[k].begin / layout_.chunk_bytes * layout_.chunk_bytes,
                  windows_[k].candidates, windows_[k].work};
    if (resume_ && k == last) {
      const std::span<const Burst> rest = std::span(candidates_).first(end_index);
      if (rest.empty()) break;
      cell.candidates = rest.size();
      cell.work = work_of(rest, len, layout_.spacing);
    }
    windows.push_back(cell);
  }
  uint64_t below = 0;
  for (const TailCell& cell : windows) below += cell.candidates;
  const double all = double(below + first_candidates);
  plan.most_seconds = plan.likely_seconds = first_seconds;
  plan.likely_work = first_work;
  for (size_t k = windows.size(); k-- > 0;) {
    const double reach = double(below) / all;
    const double t = tail_group_seconds(std::span(windows).subspan(k, 1), 0, 1, len, rates);
    plan.most_seconds += t;
    plan.likely_seconds += reach * t;
    plan.likely_work += reach * double(windows[k].work);
    below -= windows[k].candidates;
    ++plan.groups;
  }
  return plan;
}

std::vector<std::pair<size_t, size_t>> Search::plan_window_groups(size_t end_index) const {
  std::vector<std::pair<size_t, size_t>> groups;
  if (end_index == 0) return groups;
  if (!planned_ || !first_digest_) {
    groups.push_back({0, end_index});
    return groups;
  }
  const uint64_t len = input_.infile.length;
  const std::span<const Burst> rest = std::span(candidates_).first(end_index);
  const std::vector<TailCell> cells =
      tail_cells(rest, rest.front().offset, len, layout_.chunk_bytes, layout_.spacing);
  size_t end = end_index;
  for (const size_t cell : plan_tail_groups(cells, len, rates_).starts) {
    // A cell starts on a chunk boundary, a checkpoint: its candidates are
    // those from its start.
    const auto at = std::lower_bound(
        rest.begin(), rest.end(), cells[cell].start,
        [](const Burst& c, uint64_t o) { return c.offset < o; });
    const size_t first = static_cast<size_t>(at - rest.begin());
    if (first < end) groups.push_back({first, end});
    end = first;
  }
  return groups;
}

std::vector<Match> Search::confirm_first(WorkCounter* counter, const ConfirmShare& share,
                                         const SweepWatch& watch, const SweepKernels& kernels) {
  const uint64_t len = input_.infile.length;
  const uint64_t chunk = layout_.chunk_bytes;
  const uint64_t spacing = layout_.spacing;
  WorkerPool& pool = default_worker_pool();
  if (!asked_first_) hash_first(share);
  // The damaged file's own MD5 was given: no correction can give it.
  if (first_digest_ && *first_digest_ == input_.target_md5) return {};
  // The counts of a share of several processes are their part of the
  // whole's.
  const uint64_t parts = std::max(1u, share.parts);
  uint64_t remaining = work_ - (behind_ ? behind_->done : 0);
  if (counter) {
    counter->set_total(work_ / parts);
    counter->set_done((behind_ ? behind_->done : 0) / parts);
  }
  const SweepPoint file_start = file_start_point();
  std::vector<Match> found;
  bool first_group = true;
  bool counted_on = false;  // the share behind set in the sweep's measure
  bool ended = false;
  const size_t last = windowed() ? (resume_ ? resumed_window_ : windows_.size() - 1) : 0;
  for (size_t k = last + 1; k-- > 0 && !ended;) {
    const Window w = windowed() ? windows_[k] : Window{0, len, count_, work_};
    const bool saved_window = resume_ && k == last;
    if (windowed() && !saved_window) {
      scan_window(w);
      resumed_positions_.clear();
    }
    std::vector<std::pair<size_t, size_t>> groups;
    size_t end_index = candidates_.size();
    if (saved_window) {
      const std::span<const Burst> saved = resumed_group();
      const auto a = static_cast<size_t>(saved.data() - candidates_.data());
      groups.push_back({a, a + saved.size()});
      end_index = a;
    }
    for (const auto& g : plan_window_groups(end_index)) groups.push_back(g);
    for (const auto& [a, b] : groups) {
      const std::span<const Burst> group = std::span(candidates_).subspan(a, b - a);
      const SweepState* from = saved_window && a == groups.front().first ? resume_ : nullptr;
      const uint64_t begin = from ? from->group_begin : group.front().offset;
      const uint64_t end = from ? from->group_end : b < candidates_.size() ? candidates_[b].offset : w.end;
      const uint64_t last_checkpoint = group.back().offset / spacing * spacing;
      std::optional<SweepPoint> point;
      if (from) {
        point = from->points.front();
      } else if (const uint64_t at = group.front().offset / spacing * spacing / chunk * chunk; at > 0) {
        const auto known = std::lower_bound(
            points_->begin(), points_->end(), at,
            [](const SweepPoint& p, uint64_t o) { return p.position < o; });
        check(known != points_->end() && known->position == at, RESUME_POINT_MESSAGE);
        point = *known;
      }
      // Without a first read there is one group, which the pass begun
      // with the search reads.
      if (!(first_group && !first_digest_)) {
        pass_.reset();
        pass_ = std::make_unique<FilePass>(
            read_again(input_.infile, point ? point->position : 0), len, input_.infile.crc,
            layout_, &progress_.md5_pass, point,
            KnownPoints{points_, (last_checkpoint / chunk + 1) * chunk});
      }
      first_group = false;
      // A group's start is a state of its own: the groups past it are
      // done, and a file smaller than a chunk has no boundary to save at.
      if (!from && watch.show && (!watch.wanted || watch.wanted())) {
        SweepState begun;
        begun.points = {point.value_or(file_start)};
        begun.window = w.begin;
        begun.group_begin = begin;
        begun.group_end = end;
        watch.show(begun);
      }
      SweepWatch shown = watch;
      if (watch.show) {
        shown.show = [&watch, window = w.begin, begin, end](const SweepState& state) {
          SweepState whole = state;
          whole.window = window;
          whole.group_begin = begin;
          whole.group_end = end;
          watch.show(whole);
        };
      }
      const std::span<const uint64_t> positions =
          from ? std::span<const uint64_t>(resumed_positions_) : std::span<const uint64_t>{};
      const std::vector<CandidateBatch> batches =
          plan_share(len, spacing, group, share, kernels.wide->lanes, kernels.narrow->lanes,
                     pool.thread_count(), positions);
      uint64_t planned = 0;
      for (const CandidateBatch& batch : batches) {
        planned += batch_cost(len, spacing, group.subspan(batch.first, batch.count),
                              positions.empty() ? 0 : positions[batch.first]);
      }
      remaining -= std::min(remaining, work_of(group, len, spacing) - (from ? group_behind_ : 0));
      if (counter && !counted_on && behind_) {
        // The share the state left done, put in the sweep's measure of
        // the rest (it counts each batch from its start), so that the
        // line starts at the share said and still ends at the total.
        const double rest = double(planned) + double(remaining / parts);
        const double left = double(work_ - behind_->done) / double(parts);
        const double done = left > 0 ? rest * (double(behind_->done) / double(parts) / left) : 0;
        counter->set_done(done < 0x1p62 ? static_cast<uint64_t>(done) : behind_->done / parts);
      }
      counted_on = true;
      if (counter) {
        const uint64_t done = counter->done.load(std::memory_order_relaxed);
        counter->set_total(done + planned + remaining / parts);
        progress_.group_end.store(done + planned, std::memory_order_relaxed);
      }
      const auto began = std::chrono::steady_clock::now();
      const std::vector<Match> more = sweep_candidates(*pass_, group, batches, input_.target_md5,
                                                       pool, kernels, counter, shown, from);
      if (pass_->changed()) stop_file_changed(input_.infile);
      swept_.push_back({begin, end, group.size(), len - pass_->start(),
                        std::chrono::duration<double>(std::chrono::steady_clock::now() - began)
                            .count()});
      const bool here = !more.empty();
      found.insert(found.end(), more.begin(), more.end());
      if (start_.group_ended ? start_.group_ended(here) : here) {
        ended = true;
        break;
      }
    }
  }
  progress_.group_end.store(0, std::memory_order_relaxed);
  std::sort(found.begin(), found.end(),
            [](const Match& x, const Match& y) { return x.offset < y.offset; });
  if (resume_ && !found.empty()) found = confirmed_again(found, kernels);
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
    begun.points = {point.value_or(file_start_point())};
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
  if (first_digest_) {
    if (pass_->changed()) stop_file_changed(input_.infile);
    return first_digest_;
  }
  if (crc_already_right_) {
    progress_.enter(Stage::hashing);
    drain(*pass_);
  }
  if (pass_->changed()) stop_file_changed(input_.infile);
  return pass_->digest();
}

}  // namespace pairmend
