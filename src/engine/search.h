// The search that pairmend, pairmend-apply and pairmend-mpi share, as a
// value that each driver calls stage by stage, top to bottom:
//
//   Search search(input, progress, start);   // the second read begins
//   search.count();                          // the scan: the count line
//   search.resumed();                        // what a saved state left done
//   search.rate(share);                      // only where rates divide work
//   search.confirm(counter, share, watch);   // the MD5 sweep
//   search.file_md5();                       // where it was waited for
//
// What a driver does between the stages (pairmend-mpi's agreement checks
// and rate exchange, the count line, a saved search's messages) stands in
// the driver, in the order it happens.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "confirm/batch_plan.h"
#include "confirm/file_pass.h"
#include "confirm/sweep.h"
#include "confirm/sweep_state.h"
#include "engine/devices.h"
#include "engine/progress.h"
#include "engine/run_input.h"
#include "md5/md5.h"
#include "records/burst.h"
#include "records/match.h"

namespace pairmend {

// How a search starts.
struct SearchStart {
  // The OpenCL devices that may take part.
  DeviceChoice devices;
  // A saved state to continue the sweep from (confirm/sweep_state.h). Its
  // first point is where the second read starts; one that turns out not to
  // fit the candidates is set aside, and the sweep starts from the
  // beginning after all.
  const SweepState* resume = nullptr;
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
  // number of candidates, for the count line. Where the file already has
  // the target CRC-32 there is no scan: every even offset is a candidate.
  uint64_t count();

  bool crc_already_right() const { return crc_already_right_; }
  // Whether there are candidates for confirm() to hash: some, and a CRC-32
  // that differs from the target.
  bool needs_confirmation() const { return !crc_already_right_ && !candidates_.empty(); }

  // Once counted: how much of the work the saved state leaves done, where
  // one was given and fits the candidates.
  std::optional<WorkBehind> resumed() const { return behind_; }

  // How fast this process confirms the batches that `share` plans, in
  // lane-bytes of candidates per second: the rates its devices measured at
  // their start, and its processor's lanes timed on its workers
  // (confirm/batch_plan.h). It waits for the devices to start and takes
  // tens of milliseconds, so only a driver that divides the work by rates
  // asks for it, and before confirm(), which it would slow.
  double rate(const ConfirmShare& share);

  // Confirms this process's part of the candidates (with a share of
  // several parts, only that part's batches), counting into `counter`;
  // the matches, ascending. `watch` is shown the sweep's state at chunk
  // boundaries: on one of the sweep's threads, with the sweep's lock held
  // (confirm/sweep.h). Nothing to do where !needs_confirmation().
  std::vector<Match> confirm(WorkCounter* counter, const ConfirmShare& share = {},
                             const SweepWatch& watch = {});

  // The unchanged file's own MD5, once the second read has gone through
  // the file: where the CRC-32 is already right (the file is hashed now)
  // and after the confirmation. None where there were no candidates. A
  // file that changed meanwhile is a fatal stop.
  std::optional<Md5Digest> file_md5();

 private:
  std::unique_ptr<FilePass> start_pass(const SweepState* from) const;
  void wait_for_devices();

  RunInput& input_;
  Progress& progress_;
  const SearchStart start_;
  const PassLayout layout_;
  const uint32_t syndrome_;
  const SweepState* resume_ = nullptr;  // while it may still fit
  std::unique_ptr<FilePass> pass_;
  bool crc_already_right_ = false;
  std::vector<Burst> candidates_;  // the scan's pairs as bursts
  std::optional<WorkBehind> behind_;
  std::vector<uint64_t> resumed_positions_;
  RunDevices devices_;
  std::jthread device_start_;
  std::string workers_;  // what the progress line names, once devices work
};

}  // namespace pairmend
