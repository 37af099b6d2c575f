// The search that pairmend, pairmend-apply and pairmend-mpi share, as a
// value that each driver calls stage by stage, top to bottom:
//
//   Search search(input, progress, start);   // the second read begins
//   search.count();                          // the scan: the count line
//   search.resumed();                        // what a saved state left done
//   search.rate(share);                      // only where rates divide work
//   search.hash_first(share);                // a long one: the file's MD5 first
//   search.plan_groups(rates);               // one repair wanted: the groups
//   search.confirm(counter, share, watch);   // the MD5 sweep
//   search.file_md5();                       // where it was waited for
//
// What a driver does between the stages (pairmend-mpi's agreement checks
// and rate exchange, the count line, a saved search's messages) stands in
// the driver, in the order it happens.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "confirm/batch_plan.h"
#include "confirm/chunk_split.h"
#include "confirm/file_pass.h"
#include "confirm/sweep.h"
#include "confirm/sweep_state.h"
#include "confirm/tail_groups.h"
#include "engine/devices.h"
#include "engine/progress.h"
#include "engine/run_input.h"
#include "md5/md5.h"
#include "records/burst.h"
#include "records/match.h"
#include "search/burst_scan.h"

namespace pairmend {

// A wider shape's candidates reach the sweep a window at a time: the
// candidates of a run of offsets, at most WINDOW_CANDIDATES of them, whose
// lanes hash from their checkpoints to the file's end on a pass of their
// own, which starts at the chunk boundary before the window's first
// checkpoint. So memory and a saved state hold one window's candidates,
// where `up_to_4` has one at nearly every offset of the file; each window
// reads the rest of the file again, which its lanes hash hundreds of
// thousands of times over.
inline constexpr uint64_t WINDOW_CANDIDATES = uint64_t{1} << 19;
// The scan's steps while it counts the windows, each window ending where
// the candidate after its last lies. A step of `up_to_4` holds a candidate
// at nearly every offset, 16 MB.
inline constexpr uint64_t WINDOW_SCAN_OFFSETS = uint64_t{1} << 20;

// A confirmation that takes less than this here runs as one sweep from
// the file's start, without the first read of the whole file that
// hash_first() adds: that read costs about 1.5 s a GB (one MD5 stream),
// which a short search would not win back. Builds with tests never form
// groups by the clock, so that the programs' tests take the same course on
// a machine of any speed; the engine's tests and pairmend-mpi --first ask
// for groups themselves (SearchStart::groups_from_seconds).
#ifndef PAIRMEND_GROUPS_FROM_SECONDS
#define PAIRMEND_GROUPS_FROM_SECONDS 3.0
#endif
inline constexpr double GROUPS_FROM_SECONDS = PAIRMEND_GROUPS_FROM_SECONDS;
// What each group costs besides its reading and hashing: a pass started
// (its ring of chunks), its batches planned and begun; about a
// millisecond, doubled for margin.
inline constexpr double GROUP_SECONDS = 0.002;

// How a search starts.
struct SearchStart {
  // The OpenCL devices that may take part.
  DeviceChoice devices;
  // A saved state to continue the sweep from (confirm/sweep_state.h). Its
  // first point is where the second read starts; one that turns out not to
  // fit the candidates is set aside, and the sweep starts from the
  // beginning after all.
  const SweepState* resume = nullptr;
  // The damage searched: aligned pairs, as pairmend searches, or a wider
  // shape, less what a narrower one already searched has
  // (search/burst_scan.h).
  BurstQuery damage;
  // How a wider shape's candidates are cut into windows (above); tests make
  // them small, so that a small file has many.
  uint64_t window_candidates = WINDOW_CANDIDATES;
  uint64_t window_scan_offsets = WINDOW_SCAN_OFFSETS;
  // One repair is all that is wanted (pairmend-apply without --all,
  // pairmend-mpi --first): the candidates are confirmed in groups from
  // the file's end (confirm/tail_groups.h), and none after the group in
  // which one is confirmed. Its saved states are of groups.
  bool first_repair = false;
  // A confirmation estimated shorter than this runs as one group.
  double groups_from_seconds = GROUPS_FROM_SECONDS;
  // Where not 0, the rate in bytes per second that the groups are planned
  // to read the file at, in place of the one measured: tests make it a
  // slow disk's.
  double read_rate = 0;
  // Told after each group whether this process confirmed a candidate in
  // it; returns whether the search ends there. Where not given, it ends
  // where one was. pairmend-mpi asks every rank.
  std::function<bool(bool found)> group_ended;
};

// What the confirmation will cost here, before it starts.
struct ConfirmPlan {
  bool hashed_first = false;  // the file's own MD5 is known already
  size_t groups = 0;          // from the end; 0 for one sweep of every candidate
  double most_seconds = 0;    // every group: where no candidate is confirmed
  double likely_seconds = 0;  // on average, for a repair equally likely at any candidate
  double likely_work = 0;     // lane-bytes hashed, on the same average
};

// A group swept, for the tests and figures that follow the order: its
// candidates' offsets, the bytes its pass read, and its seconds.
struct SweptGroup {
  uint64_t begin = 0;
  uint64_t end = 0;
  uint64_t candidates = 0;
  uint64_t read = 0;
  double seconds = 0;
};

class Search {
 public:
  // Starts the second read of the file, which needs neither the candidates
  // nor the plan: it reads a few chunks ahead while the scan runs, on a
  // small file all of it. The chunks of `layout` are what tests make small.
  Search(RunInput& input, Progress& progress, const SearchStart& start = {},
         const PassLayout& layout = {});
  ~Search();
  Search(const Search&) = delete;
  Search& operator=(const Search&) = delete;

  // The scan of every offset, with the devices started beside it; the
  // number of candidates, for the count line (of a wider shape, the
  // distinct corrections to confirm). Where the file already has the
  // target CRC-32 there is no scan: every even offset is a candidate.
  uint64_t count();

  bool crc_already_right() const { return crc_already_right_; }
  // Whether there are candidates for confirm() to hash: some, and a CRC-32
  // that differs from the target.
  bool needs_confirmation() const { return !crc_already_right_ && count_ > 0; }

  // The lane-bytes that confirming every candidate takes: each one's lane
  // from its checkpoint to the file's end. Once counted.
  uint64_t work() const { return work_; }

  // Once counted: how much of the work the saved state leaves done, where
  // one was given and fits the candidates.
  std::optional<WorkBehind> resumed() const { return behind_; }

  // How fast this process confirms the batches that `share` plans, in
  // lane-bytes of candidates per second: the rates its devices measured at
  // their start, and its processor's lanes timed on its workers
  // (confirm/batch_plan.h). It waits for the devices to start and takes
  // tens of milliseconds, so only a driver that divides the work by rates
  // asks for it, and before confirm(), which it would slow. The lanes are
  // timed for at most a hundredth of the work, or for `timed` lane-bytes
  // where that is given: an estimate of a wider shape's work wants the
  // whole timing.
  double rate(const ConfirmShare& share, uint64_t timed = 0);

  // The same measurements as the models the sweep starts from
  // (confirm/participant_costs.h): each device's, then the processor's
  // workers' where they hash. rate() is their throughputs summed.
  std::vector<LaneCost> costs(const ConfirmShare& share, uint64_t timed = 0);

  // Once counted, where needs_confirmation(): where the confirmation is
  // long here (GROUPS_FROM_SECONDS, at the rates costs() measures), or
  // the groups need it (a saved group's state, a wider shape's windows
  // from the end), the file is read and hashed whole first: its own MD5
  // is then known (file_md5()) and its state at every chunk boundary,
  // which each group's pass starts from; the read's rate is measured.
  // Whether it was.
  bool hash_first(const ConfirmShare& share = {});
  // What hash_first() measured, that the groups are planned from.
  const TailRates& tail_rates() const { return rates_; }
  // The groups, planned from `rates` (the ranks' agreed ones, in an MPI
  // job; else tail_rates()), and what the confirmation will cost. With
  // first_repair and once hashed first; else the whole confirmation as
  // one sweep.
  ConfirmPlan plan_groups(const TailRates& rates);
  // The groups swept so far, the latest first.
  const std::vector<SweptGroup>& groups_swept() const { return swept_; }

  // Confirms this process's part of the candidates (with a share of
  // several parts, only that part's batches), counting into `counter`;
  // the matches, ascending. Those that a saved state holds from the
  // windows before its own come back from the share's first part alone,
  // so that the parts' matches together hold each once. `watch` is shown
  // the sweep's state at chunk boundaries: on one of the sweep's threads,
  // with the sweep's lock held (confirm/sweep.h); a part's states carry
  // its own matches of the windows before. Nothing to do where
  // !needs_confirmation().
  std::vector<Match> confirm(WorkCounter* counter, const ConfirmShare& share = {},
                             const SweepWatch& watch = {});

  // The unchanged file's own MD5, once the second read has gone through
  // the file: where the CRC-32 is already right (the file is hashed now)
  // and after the confirmation. None where there were no candidates. A
  // file that changed meanwhile is a fatal stop.
  std::optional<Md5Digest> file_md5();

 private:
  // The offsets [begin, end) whose candidates one pass confirms.
  struct Window {
    uint64_t begin = 0;
    uint64_t end = 0;
    uint64_t candidates = 0;
    uint64_t work = 0;
  };

  std::unique_ptr<FilePass> start_pass(const SweepState* from) const;
  std::unique_ptr<FilePass> start_pass_at(std::optional<SweepPoint> point) const;
  bool windowed() const { return start_.damage.shape != DamageShape::pair; }
  void count_windows();
  void scan_window(const Window& w);
  void check_resume_fits(size_t window);
  void wait_for_devices();
  void start_window_pass(const Window& w, std::span<const Match> found, const SweepWatch& watch);
  std::vector<Match> confirm_first(WorkCounter* counter, const ConfirmShare& share,
                                   const SweepWatch& watch, const SweepKernels& kernels);
  std::vector<std::pair<size_t, size_t>> plan_window_groups(size_t end_index) const;
  std::span<const Burst> resumed_group() const;
  // The matches of a continued search, hashed again from the file's start
  // (confirm/sweep.h: confirm_matches_again).
  std::vector<Match> confirmed_again(std::span<const Match> found,
                                     const SweepKernels& kernels) const;
  std::vector<Match> confirm_window(const Window& w, WorkCounter* counter,
                                    const ConfirmShare& share, const SweepWatch& watch,
                                    const SweepKernels& kernels,
                                    std::span<const Match> found_before,
                                    uint64_t work_after);

  RunInput& input_;
  Progress& progress_;
  const SearchStart start_;
  const PassLayout layout_;
  const uint32_t syndrome_;
  const SweepState* resume_ = nullptr;  // while it may still fit
  std::unique_ptr<FilePass> pass_;
  bool crc_already_right_ = false;
  std::vector<Burst> candidates_;  // the scan's pairs as bursts, or a window's candidates
  uint64_t count_ = 0;
  uint64_t work_ = 0;
  std::vector<Window> windows_;  // a wider shape's, ascending
  size_t resumed_window_ = 0;    // the window the saved state is of
  std::optional<WorkBehind> behind_;
  std::vector<uint64_t> resumed_positions_;
  RunDevices devices_;
  std::jthread device_start_;
  std::string workers_;  // what the progress line names, once devices work
  // The first read's, where hash_first() read the file whole.
  bool asked_first_ = false;
  std::optional<Md5Digest> first_digest_;
  std::shared_ptr<const std::vector<SweepPoint>> points_;
  TailRates rates_;
  bool planned_ = false;
  std::vector<SweptGroup> swept_;
  uint64_t group_behind_ = 0;  // of the saved group's work, what its lanes had done
};

}  // namespace pairmend
