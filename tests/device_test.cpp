// The OpenCL devices of this machine (PoCL on the processor where CI
// installs it; none elsewhere, and then the device cases skip) and the
// choice of the devices a run uses.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>

#include "arch/kernels.h"
#include "arch/md5_constants.h"
#include "device/lane_device.h"
#include "device/md5_lanes_cl.h"
#include "device/opencl_api.h"
#include "engine/devices.h"
#include "support/devices.h"
#include "support/reference.h"
#include "support/scoped_variable.h"

namespace pairmend {
namespace {

std::string listing(const std::vector<FoundDevice>& found) {
  if (found.empty()) return "no OpenCL device";
  std::string text;
  for (const FoundDevice& f : found) {
    text += "\n  " + std::to_string(f.number) + ": " + f.name + " (" + f.platform + ", " +
            (f.is_cpu ? "processor" : "accelerator") + "): " +
            (f.device ? std::string("passed its self-test") : f.problem);
    if (!f.build_log.empty()) text += "\n" + f.build_log;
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

// Lanes that change two words in a row, on the device and on the portable
// kernel, over the same runs: a message of 40 blocks and 60 bytes (its
// padding takes two tail blocks) in pieces of 7 blocks, so that a change
// in a piece's last word carries its second word into the next piece.
// Changes may fall in the padding: both kernels hash the same blocks.
TEST(Devices, LanesChangingTwoWordsMatchThePortableKernel) {
  LaneDevice* device = test::first_lane_device();
  if (!device) GTEST_SKIP() << "no OpenCL device";
  constexpr uint64_t BODY_BLOCKS = 40;
  constexpr uint64_t PIECE_BLOCKS = 7;
  struct Change {
    const char* why;
    uint64_t block;
    uint32_t word, x, y;
  };
  // Ascending by block, as a batch's lanes are.
  const Change changes[] = {
      {"within the first block", 0, 3, 0xff000000, 0x00ffffff},
      {"word 14 and word 15", 2, 14, 0x0000ff00, 0x000000ff},
      {"a piece's last word into the next piece", 6, 15, 0xabcdef00, 0x00000012},
      {"one word, the second xor 0", 6, 15, 0x00ff0000, 0},
      {"the first xor 0", 9, 15, 0, 0x00000034},
      {"one block's last word into the next, inside a piece", 10, 15, 0x01000000, 0x00000302},
      {"one word inside a block", 10, 4, 0x00001100, 0},
      {"the last word before the tail into the tail", 39, 15, 0x77000000, 0x00008899},
      {"inside the first tail block", 40, 6, 0x00ff0000, 0x0000ff00},
      {"the first tail block into the second", 40, 15, 0x0a000000, 0x0000000b},
      {"the last tail block", 41, 7, 0x00000100, 0x00000200},
      {"no change", UINT64_MAX, 15, 0, 0x000000ff},
  };
  const std::vector<uint8_t> body = test::random_bytes(BODY_BLOCKS * 64, 4060);
  std::vector<uint8_t> tail = test::random_bytes(60, 4061);
  tail.push_back(0x80);
  tail.resize(128);
  const uint64_t bits = (BODY_BLOCKS * 64 + 60) * 8;
  for (unsigned i = 0; i < 8; ++i) tail[120 + i] = static_cast<uint8_t>(bits >> (8 * i));

  // Each change in lanes of its own, with the lane's number folded into its
  // xors; four lanes to a change, so that the portable kernel hashes them
  // four at a time.
  const size_t lanes = std::size(changes) * MD5_LANES_PORTABLE;
  std::vector<uint64_t> change_block(lanes);
  std::vector<uint32_t> change_word(lanes), change_xor(lanes), change_xor_next(lanes);
  std::vector<DeviceLane> device_lanes(lanes);
  for (size_t i = 0; i < lanes; ++i) {
    const Change& c = changes[i / MD5_LANES_PORTABLE];
    const uint32_t mix = static_cast<uint32_t>(i % MD5_LANES_PORTABLE) * 0x01010101u;
    change_block[i] = c.block;
    change_word[i] = c.word;
    change_xor[i] = c.x ^ (c.x & mix);
    change_xor_next[i] = c.y ^ (c.y & mix);
    DeviceLane& lane = device_lanes[i];
    std::copy(std::begin(MD5_INITIAL_STATE), std::end(MD5_INITIAL_STATE), lane.state);
    lane.change_block = c.block;
    lane.change_word = c.word;
    lane.change_xor = change_xor[i];
    lane.change_xor_next = change_xor_next[i];
  }

  std::vector<uint32_t> portable(4 * lanes);
  for (uint64_t first = 0; first < BODY_BLOCKS; first += PIECE_BLOCKS) {
    const uint64_t blocks = std::min(PIECE_BLOCKS, BODY_BLOCKS - first);
    const bool last = first + blocks == BODY_BLOCKS;
    DeviceRun run;
    run.bytes = body.data() + first * 64;
    run.first_block = first;
    run.blocks = blocks;
    run.tail = tail.data();
    run.tail_block = BODY_BLOCKS;
    run.tail_blocks = last ? 2 : 0;
    run.lanes = device_lanes;
    ASSERT_TRUE(device->run(run));
    for (size_t g = 0; g < lanes; g += MD5_LANES_PORTABLE) {
      uint32_t* out = portable.data() + 4 * g;
      Md5LaneBatch batch{};
      batch.body = run.bytes;
      batch.body_blocks = blocks;
      batch.tail = tail.data();
      batch.tail_blocks = run.tail_blocks;
      batch.first_block = first;
      std::copy(std::begin(MD5_INITIAL_STATE), std::end(MD5_INITIAL_STATE), batch.start);
      batch.start_lanes = first == 0 ? nullptr : out;
      batch.change_block = change_block.data() + g;
      batch.change_word = change_word.data() + g;
      batch.change_xor = change_xor.data() + g;
      batch.change_xor_next = change_xor_next.data() + g;
      batch.out = out;
      md5_lanes_portable(&batch);
    }
  }
  for (size_t i = 0; i < lanes; ++i) {
    const size_t g = i / MD5_LANES_PORTABLE * MD5_LANES_PORTABLE;
    const size_t lane = i % MD5_LANES_PORTABLE;
    for (size_t k = 0; k < 4; ++k) {
      EXPECT_EQ(device_lanes[i].state[k], portable[4 * g + k * MD5_LANES_PORTABLE + lane])
          << changes[i / MD5_LANES_PORTABLE].why << ", lane " << i << " word " << k;
    }
  }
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

// A kernel that cannot build, as the test build takes one in place of
// the lane kernel: every device says so, with the compiler's own words
// in its log, naming the identifier that no declaration backs.
TEST(Devices, AKernelThatDoesNotBuildLeavesItsLog) {
  if (test::found_devices().empty()) GTEST_SKIP() << "no OpenCL device";
  std::vector<FoundDevice> found;
  {
    const test::ScopedVariable kernel(
        "PAIRMEND_TEST_KERNEL",
        "__kernel void md5_lanes(__global uint* p) { p[0] = planted_fault; }\n");
    found = find_lane_devices({}, false);
  }
  ASSERT_EQ(found.size(), test::found_devices().size());
  for (const FoundDevice& f : found) {
    EXPECT_FALSE(f.device) << f.name;
    EXPECT_EQ(f.problem.rfind("the kernel did not build (error ", 0), 0u) << f.problem;
    EXPECT_NE(f.build_log.find("planted_fault"), std::string::npos) << f.name << ":\n"
                                                                    << f.build_log;
  }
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
