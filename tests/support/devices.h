// The OpenCL devices of the machine the tests run on, found, built and
// self-tested once per test program.
#pragma once

#include <vector>

#include "device/lane_device.h"

namespace pairmend::test {

// Every device found, GPUs and processors' OpenCL alike, self-tested;
// their rates are left to be measured by their first runs, so that a
// simulator (oclgrind) runs them in seconds.
const std::vector<FoundDevice>& found_devices();

// The first device that passed its self-test, or null (no OpenCL library,
// or no device). A test that makes it fault takes a device of its own.
LaneDevice* first_lane_device();

}  // namespace pairmend::test
