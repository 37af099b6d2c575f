#include "support/devices.h"

namespace pairmend::test {

const std::vector<FoundDevice>& found_devices() {
  static const std::vector<FoundDevice> devices = find_lane_devices({}, false);
  return devices;
}

LaneDevice* first_lane_device() {
  for (const FoundDevice& f : found_devices()) {
    if (f.device) return f.device.get();
  }
  return nullptr;
}

}  // namespace pairmend::test
