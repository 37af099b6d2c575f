// The OpenCL devices of this machine (PoCL on the processor where CI
// installs it; none elsewhere, and then the device cases skip) and the
// choice of the devices a run uses.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "device/lane_device.h"
#include "device/md5_lanes_cl.h"
#include "device/opencl_api.h"
#include "engine/devices.h"
#include "support/devices.h"

namespace pairmend {
namespace {

std::string listing(const std::vector<FoundDevice>& found) {
  if (found.empty()) return "no OpenCL device";
  std::string text;
  for (const FoundDevice& f : found) {
    text += "\n  " + std::to_string(f.number) + ": " + f.name + " (" + f.platform + ", " +
            (f.is_cpu ? "processor" : "accelerator") + "): " +
            (f.device ? std::string("passed its self-test") : f.problem);
  }
  return text;
}

// PAIRMEND_TEST_OPENCL names the OpenCL a run expects: "none", no OpenCL
// library at all; "processor", a library with a processor's device that
// passes its self-test (PoCL); unset, whatever the machine has. CI runs
// the Windows suite under Wine once each way, and the opencl preset with
// PoCL: a run that lost PoCL, or
// still had a library, fails here rather than passing with the device
// cases skipped or the no-library path untried.
TEST(Devices, OpenClOnThisMachineIsWhatTheRunExpects) {
  const char* expected = std::getenv("PAIRMEND_TEST_OPENCL");
  const std::vector<FoundDevice>& found = test::found_devices();
  if (!expected || !*expected) GTEST_SKIP() << "nothing expected; found " << listing(found);
  const std::string state = expected;
  if (state == "none") {
    EXPECT_EQ(opencl_api(), nullptr);
    EXPECT_TRUE(found.empty()) << listing(found);
  } else if (state == "processor") {
    EXPECT_NE(opencl_api(), nullptr);
    EXPECT_TRUE(std::any_of(found.begin(), found.end(),
                            [](const FoundDevice& f) { return f.is_cpu && f.device; }))
        << listing(found);
  } else {
    FAIL() << "PAIRMEND_TEST_OPENCL is '" << state << "': 'none' or 'processor'";
  }
}

TEST(Devices, EveryOneFoundPassesItsSelfTestAndIsNumberedInOrder) {
  const std::vector<FoundDevice>& found = test::found_devices();
  if (found.empty()) GTEST_SKIP() << "no OpenCL device";
  for (size_t i = 0; i < found.size(); ++i) {
    EXPECT_EQ(found[i].number, i + 1);
    EXPECT_FALSE(found[i].name.empty());
    EXPECT_TRUE(found[i].device) << found[i].name << ": " << found[i].problem;
  }
}

// The launches `device` takes for `lanes` lanes over `blocks` blocks.
uint64_t launches_for(LaneDevice& device, size_t lanes, uint64_t blocks) {
  const std::vector<uint8_t> piece(blocks * 64, 0x33);
  DeviceLane lane{};
  lane.change_block = UINT64_MAX;
  std::vector<DeviceLane> many(lanes, lane);
  DeviceRun run;
  run.bytes = piece.data();
  run.blocks = blocks;
  run.lanes = many;
  const uint64_t before = device.launches();
  EXPECT_TRUE(device.run(run));
  return device.launches() - before;
}

TEST(Devices, RateMeasuredAndLaunchesCutToTheirTime) {
  LaneDevice* device = test::first_lane_device();
  if (!device) GTEST_SKIP() << "no OpenCL device";
  ASSERT_TRUE(measure_rate(*device));
  EXPECT_GT(device->rate(), 0);
  // A run's first launch is sized to DEVICE_LAUNCH_SECONDS at the rate
  // the device has when the run starts, each later one at the rate the
  // launches before it found. The work is sized from that rate: about
  // 1 s of it, as many lanes as blocks so that neither grows large on a
  // fast device. Ten launches' worth is cut into two or more whatever the
  // device's speed; a device that runs faster than measured takes the rest
  // in fewer, so no more is asserted. Half a launch's worth goes in one.
  const size_t lanes =
      std::max<size_t>(1, static_cast<size_t>(std::sqrt(device->rate() / 64)));
  const auto launch_blocks = [&] {
    return DEVICE_LAUNCH_SECONDS * device->rate() / (double(lanes) * 64);
  };
  const auto ten = std::max<uint64_t>(2, static_cast<uint64_t>(10 * launch_blocks()));
  EXPECT_GE(launches_for(*device, lanes, ten), 2u) << lanes << " lanes, " << ten << " blocks";
  const auto half = std::max<uint64_t>(1, static_cast<uint64_t>(launch_blocks() / 2));
  EXPECT_EQ(launches_for(*device, lanes, half), 1u) << lanes << " lanes, " << half << " blocks";
}

TEST(Devices, KernelSourceCarriesEveryStepOnce) {
  // The steps are written out from the processor kernels' constants: one
  // line each, with its constant.
  const std::string source = md5_lanes_cl_source();
  size_t steps = 0;
  for (size_t at = source.find("MD5_STEP(MD5_"); at != std::string::npos;
       at = source.find("MD5_STEP(MD5_", at + 1)) {
    ++steps;
  }
  EXPECT_EQ(steps, 64u);
  EXPECT_NE(source.find("0xd76aa478u"), std::string::npos);  // the first step's
  EXPECT_NE(source.find("0xeb86d391u"), std::string::npos);  // the last step's
}

TEST(DeviceChoice, WhichDevicesARunStarts) {
  // The processor alone starts none, whatever the file; the default
  // starts none for a file whose work would not repay them (but in a build
  // that sends every batch through OpenCL).
  EXPECT_TRUE(start_devices({DeviceChoice::Use::cpu, 0}, uint64_t{1} << 40).found.empty());
  const RunDevices small = start_devices({}, 1 << 20);
  EXPECT_EQ(small.found.empty(), !DEVICES_ONLY || test::found_devices().empty());
  EXPECT_TRUE(small.cpu_lanes || DEVICES_ONLY);
  // Work grows with the square of the length: 256 MiB is where it starts to.
  EXPECT_LT(predicted_work(uint64_t{255} << 20), DEVICE_START_WORK);
  EXPECT_GE(predicted_work(uint64_t{256} << 20), DEVICE_START_WORK);
  EXPECT_GT(predicted_work(uint64_t{50} << 30), 1e16);  // no overflow at 50 GiB

  // One device by its number: that one alone is built, whatever its kind.
  if (test::found_devices().empty()) GTEST_SKIP() << "no OpenCL device";
  const RunDevices one = start_devices({DeviceChoice::Use::one, 1}, 1 << 20);
  ASSERT_EQ(one.found.size(), test::found_devices().size());
  EXPECT_EQ(one.working.size(), 1u);
  for (size_t i = 1; i < one.found.size(); ++i) EXPECT_EQ(one.found[i].problem, "not used");
  // The default and "all" never build a processor's OpenCL beside the
  // processor's own lanes.
  const RunDevices all = start_devices({DeviceChoice::Use::all, 0}, 1 << 20);
  for (const FoundDevice& f : all.found) {
    if (f.is_cpu && !DEVICES_ONLY) {
      EXPECT_EQ(f.problem, "not used") << f.name;
    }
  }
}

TEST(DeviceChoice, DefaultForALargeFileLeavesTheProcessorsOpenClOut) {
  // Past the start threshold the default builds every accelerator that
  // passes its self-test and no processor's OpenCL (but in the build that
  // sends every batch through OpenCL); the processor's lanes stay on. The
  // reference is the list the test support built and self-tested.
  const std::vector<FoundDevice>& reference = test::found_devices();
  const RunDevices run = start_devices({}, uint64_t{1} << 30);
  SCOPED_TRACE(listing(reference));
  ASSERT_EQ(run.found.size(), reference.size()) << listing(run.found);
  size_t working = 0;
  for (size_t i = 0; i < reference.size(); ++i) {
    const FoundDevice& f = run.found[i];
    EXPECT_EQ(f.name, reference[i].name);
    EXPECT_EQ(f.is_cpu, reference[i].is_cpu);
    const bool wanted = !f.is_cpu || DEVICES_ONLY;
    if (!wanted) {
      EXPECT_EQ(f.problem, "not used") << f.number;
    }
    EXPECT_EQ(f.device != nullptr, wanted && reference[i].device != nullptr)
        << f.number << ": " << f.problem;
    if (f.device) {
      ++working;
      EXPECT_EQ(std::count(run.working.begin(), run.working.end(), f.device.get()), 1) << f.number;
    }
  }
  EXPECT_EQ(run.working.size(), working);
  EXPECT_EQ(run.cpu_lanes, !(DEVICES_ONLY && working > 0));
}

TEST(DeviceChoice, WorkersText) {
  RunDevices run;
  EXPECT_EQ(workers_text(2, run), "2 cores");
  EXPECT_EQ(workers_text(1, run), "1 core");
  LaneDevice* device = test::first_lane_device();
  if (!device) GTEST_SKIP() << "no OpenCL device";
  run.working = {device, device};
  EXPECT_EQ(workers_text(2, run), "2 cores + " + device->name() + " + " + device->name());
  run.cpu_lanes = false;
  EXPECT_EQ(workers_text(2, run), device->name() + " + " + device->name())
      << "cores that only stand by are not named";
}

}  // namespace
}  // namespace pairmend
