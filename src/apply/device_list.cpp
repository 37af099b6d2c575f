#include "apply/device_list.h"

#include <string>
#include <vector>

#include "apply/apply_status.h"
#include "apply/apply_texts.h"
#include "arch/dispatch.h"
#include "confirm/lanes_rate.h"
#include "engine/progress.h"
#include "parallel/worker_pool.h"
#include "platform/console.h"

namespace pairmend {

void list_devices() {
  WorkerPool& pool = default_worker_pool();
  const Md5LanesKernelEntry& kernel = kernels().md5_lanes;
  const double rate = lanes_rate(kernel, pool, LANES_TIMING_SECONDS, UINT64_MAX);
  print(Stream::out, apply_cpu_line(kernel.name, pool.thread_count(), bytes_text(rate)));
  const std::vector<FoundDevice> found = find_lane_devices();
  if (found.empty()) print(Stream::out, std::string(APPLY_NO_DEVICES));
  for (const FoundDevice& f : found) {
    const std::string state = f.device ? "self-test passed, " + bytes_text(f.device->rate()) + "/s"
                                       : f.problem;
    print(Stream::out, apply_device_line(f.number, f.name, f.platform, f.is_cpu, state));
  }
}

std::optional<int> check_chosen_device(const DeviceChoice& choice) {
  if (choice.use != DeviceChoice::Use::one) return std::nullopt;
  const unsigned number = choice.number;
  const std::vector<FoundDevice> found =
      find_lane_devices([number](unsigned n, bool) { return n == number; }, false);
  if (number > found.size()) {
    print(Stream::err, apply_no_such_device(number, found.size()));
    return WRONG_OPTION;
  }
  if (!found[number - 1].device) {
    print(Stream::err, apply_device_unusable(number, found[number - 1].problem));
    return WRONG_OPTION;
  }
  return std::nullopt;
}

}  // namespace pairmend
