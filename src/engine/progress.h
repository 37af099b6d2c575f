// The progress line: while a long run works, and only when standard error
// is a terminal, one status line there tells the stage, how far it has
// got, how fast it goes and how long is left. Short runs never show it,
// and with standard error redirected the program writes exactly what it
// would without it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <thread>

#include "parallel/work_counter.h"

namespace pairmend {

enum class Stage : uint8_t { reading, scan, hashing, confirming, writing, checking };

// What the stages report: each has a counter of its own, in bytes, so
// that the line never mixes the figures of two stages.
struct Progress {
  std::atomic<Stage> stage{Stage::reading};
  std::atomic<uint64_t> candidates{0};
  WorkCounter reading;     // bytes of the file read, and its CRC-32 taken
  WorkCounter scan;        // bytes of the file whose offsets are scanned
  WorkCounter md5_pass;    // bytes of the file read again and hashed
  WorkCounter confirming;  // bytes hashed for the candidates, summed over them
  WorkCounter writing;     // bytes of pairmend-apply's copy written
  WorkCounter checking;    // bytes of the copy read back and hashed
  // Where candidates are confirmed in groups from the file's end, the
  // count of `confirming` at which the group under way ends: the time
  // left is told to there, since the search may end with it. 0 otherwise.
  std::atomic<uint64_t> group_end{0};
  // What confirms them, where OpenCL devices take part ("2 cores + RTX
  // 4090"): set once, before the confirmation, and kept by the run.
  std::atomic<const std::string*> workers{nullptr};
  // Where one run checks many files (pairmend-check), how far the batch
  // has got ("3 of 50 files, 'disc.iso'"), shown before the stage: each
  // text is kept by the run until its end.
  std::atomic<const std::string*> batch{nullptr};

  void enter(Stage next) { stage.store(next, std::memory_order_relaxed); }
};

// One look at a stage, as the line shows it.
struct StatusSample {
  Stage stage = Stage::reading;
  uint64_t candidates = 0;
  uint64_t done = 0;
  uint64_t total = 0;                      // 0 while unknown
  std::optional<double> bytes_per_second;  // none until measured
  std::string workers = {};                // shown while confirming, where not empty
  uint64_t group_end = 0;                  // the group's end, where it ends before total
  std::string batch = {};                  // shown first, where not empty
};

// A stage's rate over its last few seconds: the time left follows what
// the stage does now. From its start it would mislead for long: the
// sweep's first chunks have few batches under way, too few to keep every
// worker busy, and a machine that gets busy slows it later.
class RecentRate {
 public:
  static constexpr double WINDOW_SECONDS = 3.0;

  // Takes a look: the seconds since some fixed start, and the bytes done
  // by then. Returns bytes per second over the window, none until the
  // bytes have moved.
  std::optional<double> add(double seconds, uint64_t done);

 private:
  struct Sample {
    double seconds;
    uint64_t done;
  };
  std::deque<Sample> samples_;
};

// Three significant digits in decimal units: "412 MB", "23.1 GB", "1.25 kB".
std::string bytes_text(double bytes);

// Columns the status line leaves free at the end of the row: one so that
// the terminal never wraps it, two for the "^C" a terminal echoes at an
// interrupt.
inline constexpr unsigned STATUS_MARGIN = 3;

// "confirming 840 candidates: 37%, 23.1 GB/s, 0:05 left", or "confirming
// 840 candidates on 2 cores + RTX 4090: 37%, ...", or "..., 0:05 left in
// this group" where a group ends first; cut to fit in `columns` less
// STATUS_MARGIN.
std::string status_text(const StatusSample& sample, unsigned columns);

// Draws the line from a thread of its own, from about half a second after
// it starts, at most ten times a second, and wipes it when it is
// destroyed. Where standard error is no terminal it does nothing at all.
class ProgressLine {
 public:
  explicit ProgressLine(const Progress& progress);
  ~ProgressLine();
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  // Wipes the line for good, before output that the line must not
  // interrupt (the match lines).
  void finish();

 private:
  std::jthread reporter_;
};

}  // namespace pairmend
