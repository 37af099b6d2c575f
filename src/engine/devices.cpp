#include "engine/devices.h"

namespace pairmend {

double predicted_work(uint64_t len) {
  const double l = static_cast<double>(len);
  return l * l / 262144.0;
}

RunDevices start_devices(const DeviceChoice& choice, uint64_t len) {
  RunDevices run;
  using Use = DeviceChoice::Use;
  if (choice.use == Use::cpu) return run;
  if (choice.use == Use::automatic && !DEVICES_ONLY && predicted_work(len) < DEVICE_START_WORK) {
    return run;
  }
  run.found = find_lane_devices([&](unsigned number, bool is_cpu) {
    if (choice.use == Use::one) return number == choice.number;
    return !is_cpu || DEVICES_ONLY;
  });
  for (const FoundDevice& f : run.found) {
    if (f.device) run.working.push_back(f.device.get());
  }
  run.cpu_lanes = !(DEVICES_ONLY && !run.working.empty());
  return run;
}

std::string workers_text(unsigned cores, const RunDevices& devices) {
  std::string text;
  if (devices.cpu_lanes || devices.working.empty()) {
    text = std::to_string(cores) + (cores == 1 ? " core" : " cores");
  }
  for (const LaneDevice* device : devices.working) {
    if (!text.empty()) text += " + ";
    text += device->name();
  }
  return text;
}

}  // namespace pairmend
