#include "apply/device_list.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "apply/apply_status.h"
#include "apply/apply_texts.h"
#include "arch/dispatch.h"
#include "confirm/lanes_rate.h"
#include "engine/progress.h"
#include "engine/quote.h"
#include "parallel/worker_pool.h"
#include "platform/console.h"

namespace pairmend {

std::string build_log_lines(std::string_view log) {
  std::vector<std::string_view> lines;
  while (!log.empty()) {
    const size_t end = std::min(log.find('\n'), log.size());
    std::string_view line = log.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);  // a driver's CRLF
    lines.push_back(line);
    log.remove_prefix(std::min(end + 1, log.size()));
  }
  while (!lines.empty() && lines.back().find_first_not_of(" \t") == std::string_view::npos) {
    lines.pop_back();
  }
  std::string out;
  for (size_t i = 0; i < lines.size() && i < BUILD_LOG_LINES; ++i) {
    const std::string_view line = lines[i];
    if (line.size() <= BUILD_LOG_WIDTH) {
      out += "    " + shown_text(line) + "\n";
      continue;
    }
    // Cut where a character starts: back over the continuation bytes of
    // one, at most three.
    size_t cut = BUILD_LOG_WIDTH;
    for (int k = 0; k < 3 && (static_cast<uint8_t>(line[cut]) & 0xC0) == 0x80; ++k) --cut;
    out += "    " + shown_text(line.substr(0, cut)) + "...\n";
  }
  if (lines.size() > BUILD_LOG_LINES) out += apply_build_log_more(lines.size() - BUILD_LOG_LINES);
  return out;
}

namespace {

// A processor's OpenCL driver runs on the cores that the lanes use: what
// it is worth is what both hash at once, each timed while the other runs,
// against the lanes alone. PoCL beside the lanes on 2 Zen 3 cores: 8.5
// GB/s of the two together, against 15.5 GB/s of the lanes alone.
double rate_beside_lanes(LaneDevice& device, const Md5LanesKernelEntry& kernel, WorkerPool& pool) {
  // The device measures again and again for as long as the lanes are
  // timed: one measurement lasts 0.05-0.2 s on PoCL, and the lanes' median
  // slot would otherwise fall where the device had already stopped.
  std::atomic<bool> timed{false};
  double lanes = 0;
  std::thread timing([&] {
    lanes = lanes_rate(kernel, pool, SHARED_TIMING_SECONDS, UINT64_MAX);
    timed = true;
  });
  double sum = 0;
  unsigned measured = 0;
  while (!timed) {
    if (!measure_rate(device)) break;
    sum += device.throughput();
    ++measured;
  }
  timing.join();
  return lanes + (measured > 0 ? sum / measured : 0);
}

}  // namespace

void list_devices() {
  WorkerPool& pool = default_worker_pool();
  const Md5LanesKernelEntry& kernel = kernels().md5_lanes;
  const double rate = lanes_rate(kernel, pool, LANES_TIMING_SECONDS, UINT64_MAX);
  print(Stream::out, apply_cpu_line(kernel.name, pool.thread_count(), bytes_text(rate)));
  const std::vector<FoundDevice> found = find_lane_devices();
  if (found.empty()) print(Stream::out, std::string(APPLY_NO_DEVICES));
  for (const FoundDevice& f : found) {
    std::string state = f.device ? "self-test passed, " + bytes_text(f.device->rate()) + "/s"
                                 : f.problem;
    if (f.device && f.is_cpu) {
      const double together = rate_beside_lanes(*f.device, kernel, pool);
      if (together < rate) state += apply_slower_than_lanes(bytes_text(together), bytes_text(rate));
    }
    print(Stream::out, apply_device_line(f.number, f.name, f.platform, f.is_cpu, state) +
                           build_log_lines(f.build_log));
  }
}

std::optional<int> check_chosen_device(const DeviceChoice& choice, std::string_view program) {
  if (choice.use != DeviceChoice::Use::one) return std::nullopt;
  const unsigned number = choice.number;
  const std::vector<FoundDevice> found =
      find_lane_devices([number](unsigned n, bool) { return n == number; }, false);
  if (number > found.size()) {
    print(Stream::err, apply_no_such_device(program, number, found.size()));
    return WRONG_OPTION;
  }
  if (!found[number - 1].device) {
    print(Stream::err, apply_device_unusable(program, number, found[number - 1].problem));
    return WRONG_OPTION;
  }
  return std::nullopt;
}

}  // namespace pairmend
