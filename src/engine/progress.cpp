#include "engine/progress.h"

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <system_error>

#include "platform/console.h"
#include "platform/platform.h"
#include "engine/texts.h"
#include "platform/texts.h"

namespace pairmend {

namespace {

using Clock = std::chrono::steady_clock;

// Runs shorter than this stay silent; after it the line is redrawn at
// most ten times a second, which reads as live and costs nothing.
constexpr auto FIRST_DRAW = std::chrono::milliseconds(500);
constexpr auto REDRAW = std::chrono::milliseconds(100);

const WorkCounter* counter_of(const Progress& progress, Stage stage) {
  switch (stage) {
    case Stage::reading:
      return &progress.reading;
    case Stage::scan:
      return &progress.scan;
    case Stage::hashing:
      return &progress.md5_pass;
    case Stage::confirming:
      return &progress.confirming;
    case Stage::writing:
      return &progress.writing;
    case Stage::checking:
      return &progress.checking;
  }
  return nullptr;
}

}  // namespace

std::string bytes_text(double bytes) {
  static constexpr const char* UNITS[] = {"B", "kB", "MB", "GB", "TB", "PB"};
  size_t unit = 0;
  while (bytes >= 999.5 && unit + 1 < std::size(UNITS)) {
    bytes /= 1000;
    ++unit;
  }
  char text[32];
  const int decimals = unit == 0 || bytes >= 99.95 ? 0 : bytes >= 9.995 ? 1 : 2;
  std::snprintf(text, sizeof text, "%.*f %s", decimals, bytes, UNITS[unit]);
  return text;
}

namespace {

// "0:05", "12:34", "1:02:03".
std::string duration_text(uint64_t seconds) {
  char text[32];
  if (seconds >= 3600) {
    std::snprintf(text, sizeof text, "%llu:%02u:%02u",
                  static_cast<unsigned long long>(seconds / 3600),
                  static_cast<unsigned>(seconds / 60 % 60), static_cast<unsigned>(seconds % 60));
  } else {
    std::snprintf(text, sizeof text, "%u:%02u", static_cast<unsigned>(seconds / 60),
                  static_cast<unsigned>(seconds % 60));
  }
  return text;
}

std::string stage_name(Stage stage, uint64_t candidates) {
  switch (stage) {
    case Stage::reading:
      return std::string(STAGE_READING);
    case Stage::scan:
      return std::string(STAGE_SCAN);
    case Stage::hashing:
      return std::string(STAGE_HASHING);
    case Stage::confirming:
      return stage_confirming(candidates);
    case Stage::writing:
      return std::string(STAGE_WRITING);
    case Stage::checking:
      return std::string(STAGE_CHECKING);
  }
  return {};
}

void report(std::stop_token stop, const Progress& progress) {
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  const auto never = [] { return false; };
  wake.wait_for(lock, stop, FIRST_DRAW, never);

  // The rate is measured from the first look at a stage, so a stage that
  // began before the line appeared is not credited with time it did not
  // take, and over its last few seconds only (RecentRate).
  bool seen = false;
  Stage seen_stage = Stage::reading;
  const Clock::time_point start = Clock::now();
  RecentRate rate;
  while (!stop.stop_requested()) {
    const std::optional<unsigned> columns = terminal_columns(Stream::err);
    if (!columns) return;
    StatusSample sample;
    sample.stage = progress.stage.load(std::memory_order_relaxed);
    sample.candidates = progress.candidates.load(std::memory_order_relaxed);
    if (const std::string* workers = progress.workers.load(std::memory_order_acquire)) {
      sample.workers = *workers;
    }
    if (const std::string* batch = progress.batch.load(std::memory_order_acquire)) {
      sample.batch = *batch;
    }
    if (const WorkCounter* counter = counter_of(progress, sample.stage)) {
      sample.done = counter->done.load(std::memory_order_relaxed);
      sample.total = counter->total.load(std::memory_order_relaxed);
    }
    if (sample.stage == Stage::confirming) {
      sample.group_end = progress.group_end.load(std::memory_order_relaxed);
    }
    if (!seen || sample.stage != seen_stage) {
      seen = true;
      seen_stage = sample.stage;
      rate = RecentRate();
    }
    sample.bytes_per_second =
        rate.add(std::chrono::duration<double>(Clock::now() - start).count(), sample.done);
    show_status(status_text(sample, *columns));
    wake.wait_for(lock, stop, REDRAW, never);
  }
}

}  // namespace

std::optional<double> RecentRate::add(double seconds, uint64_t done) {
  samples_.push_back({seconds, done});
  // The oldest sample kept is the newest one at least WINDOW old.
  while (samples_.size() > 2 && seconds - samples_[1].seconds >= WINDOW_SECONDS) {
    samples_.pop_front();
  }
  const Sample& from = samples_.front();
  if (seconds <= from.seconds || done <= from.done) return std::nullopt;
  return static_cast<double>(done - from.done) / (seconds - from.seconds);
}

std::string status_text(const StatusSample& sample, unsigned columns) {
  std::string text = sample.batch.empty() ? std::string() : sample.batch + ": ";
  text += stage_name(sample.stage, sample.candidates);
  if (sample.stage == Stage::confirming && !sample.workers.empty()) text += " on " + sample.workers;
  if (sample.total > 0) {
    const uint64_t done = std::min(sample.done, sample.total);
    const auto percent =
        static_cast<unsigned>(static_cast<double>(done) * 100 / static_cast<double>(sample.total));
    text += ": " + std::to_string(percent) + "%";
  } else if (sample.done > 0) {
    text += ": " + bytes_text(static_cast<double>(sample.done));
  }
  if (sample.bytes_per_second && *sample.bytes_per_second > 0) {
    text += ", " + bytes_text(*sample.bytes_per_second) + "/s";
    const bool in_group = sample.group_end > sample.done && sample.group_end < sample.total;
    const uint64_t until = in_group ? sample.group_end : sample.total;
    if (until > sample.done) {
      const double left = static_cast<double>(until - sample.done) / *sample.bytes_per_second;
      text += ", " + duration_text(static_cast<uint64_t>(left + 0.5)) +
              (in_group ? " left in this group" : " left");
    }
  }
  // Room is left for the terminal's own "^C" after the text: an echo that
  // wrapped would leave the line behind on the row above, out of reach of
  // the wipe.
  const unsigned room = columns > STATUS_MARGIN ? columns - STATUS_MARGIN : 1;
  if (text.size() > room) text.resize(room);
  return text;
}

ProgressLine::ProgressLine(const Progress& progress) {
  if (!terminal_columns(Stream::err)) return;
  try {
    reporter_ = std::jthread([&progress](std::stop_token stop) { report(stop, progress); });
  } catch (const std::system_error&) {
    // No thread to spare: the run goes on without the line.
  }
}

ProgressLine::~ProgressLine() { finish(); }

void ProgressLine::finish() {
  if (!reporter_.joinable()) return;
  reporter_.request_stop();
  reporter_.join();
  clear_status();
}

}  // namespace pairmend
