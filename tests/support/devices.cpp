#include "support/devices.h"

namespace pairmend::test {

const std::vector<FoundDevice>& found_devices() {
  // Never destroyed: at the process's end a driver may already have torn
  // itself down (oclgrind's does), and releasing into it then crashes.
  static const std::vector<FoundDevice>* devices =
      new std::vector<FoundDevice>(find_lane_devices({}, false));
  return *devices;
}

LaneDevice* first_lane_device() {
  for (const FoundDevice& f : found_devices()) {
    if (f.device) return f.device.get();
  }
  return nullptr;
}

}  // namespace pairmend::test

// The OpenCL driver keeps objects of its own for the life of the process,
// and a device that faulted is never released (a lost device may not
// answer): LeakSanitizer is told of both, so that it still reports the
// program's own leaks.
extern "C" const char* __lsan_default_suppressions();
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libpocl.so\nleak:libOpenCL.so\nleak:liboclgrind\n";
}
