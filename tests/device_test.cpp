// The OpenCL devices of this machine (PoCL on the processor where CI
// installs it; none elsewhere, and then the device cases skip) and the
// choice of the devices a run uses.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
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

// A device of the test's own, found anew: one that a test faults, or
// whose model or work-group size it sets, leaves the shared one as it was.
struct OwnDevice {
  std::vector<FoundDevice> found = find_lane_devices({}, false);
  LaneDevice* get() {
    for (const FoundDevice& f : found) {
      if (f.device) return f.device.get();
    }
    return nullptr;
  }
};

// A message of `body` whole blocks and 60 bytes more, padded as MD5 pads
// it: the body, then its two tail blocks.
struct Message {
  uint64_t body = 0;
  std::vector<uint8_t> bytes;
  const uint8_t* tail() const { return bytes.data() + body * 64; }
  uint64_t blocks() const { return body + 2; }
};

Message test_message(uint64_t body, uint64_t seed) {
  Message m;
  m.body = body;
  m.bytes = test::random_bytes(body * 64 + 60, seed);
  m.bytes.push_back(0x80);
  m.bytes.resize((body + 2) * 64);
  const uint64_t bits = (body * 64 + 60) * 8;
  for (unsigned i = 0; i < 8; ++i) m.bytes[(body + 2) * 64 - 8 + i] = static_cast<uint8_t>(bits >> (8 * i));
  return m;
}

// The MD5 chaining words of `m` before its block `block`, by the portable
// kernel.
std::array<uint32_t, 4> words_before(const Message& m, uint64_t block) {
  std::array<uint32_t, 4> s;
  std::copy(std::begin(MD5_INITIAL_STATE), std::end(MD5_INITIAL_STATE), s.begin());
  md5_blocks_portable(s.data(), m.bytes.data(), block);
  return s;
}

// Lanes of different changes that begin at block `begin` of `m`: one
// word or two, some across blocks, some in the tail, every eleventh none.
std::vector<DeviceLane> varied_lanes(const Message& m, size_t count, uint64_t begin,
                                     uint32_t seed) {
  const std::array<uint32_t, 4> start = words_before(m, begin);
  std::vector<DeviceLane> lanes(count);
  for (size_t i = 0; i < count; ++i) {
    DeviceLane& lane = lanes[i];
    std::copy(start.begin(), start.end(), lane.state);
    const uint32_t n = static_cast<uint32_t>(i) + seed;
    lane.begin_block = begin;
    lane.change_block = i % 11 == 0 ? UINT64_MAX : begin + (n * 7) % (m.blocks() - begin);
    lane.change_word = (n * 5) % 16;
    lane.change_xor = 0x01000193u * (n + 1);
    lane.change_xor_next = i % 3 == 0 ? 0x9e3779b9u * (n + 1) : 0;
  }
  return lanes;
}

// Where the portable kernel ends `lane` (from where it starts) once it
// has hashed the blocks of `m` before `end`.
std::array<uint32_t, 4> portable_end(const DeviceLane& lane, const Message& m, uint64_t end) {
  std::vector<uint8_t> bytes(m.bytes.begin(), m.bytes.begin() + static_cast<ptrdiff_t>(end * 64));
  if (lane.change_block != UINT64_MAX) {
    const uint32_t xors[2] = {lane.change_xor, lane.change_xor_next};
    for (unsigned k = 0; k < 2; ++k) {
      const uint64_t at = lane.change_block * 64 + (lane.change_word + k) * 4;
      if (at >= bytes.size()) continue;
      uint32_t w;
      std::memcpy(&w, &bytes[at], 4);
      w ^= xors[k];
      std::memcpy(&bytes[at], &w, 4);
    }
  }
  std::array<uint32_t, 4> s;
  std::copy(std::begin(lane.state), std::end(lane.state), s.begin());
  if (end > lane.begin_block) {
    md5_blocks_portable(s.data(), bytes.data() + lane.begin_block * 64, end - lane.begin_block);
  }
  return s;
}

// The run of `lanes` over piece `index` of `m` in pieces of `piece`
// blocks, the tail with the last.
DeviceRun piece_run(const Message& m, uint64_t piece, uint64_t index, std::span<DeviceLane> lanes) {
  DeviceRun run;
  run.first_block = index * piece;
  run.bytes = m.bytes.data() + run.first_block * 64;
  run.blocks = std::min(piece, m.body - run.first_block);
  run.tail = m.tail();
  run.tail_block = m.body;
  run.tail_blocks = run.first_block + run.blocks == m.body ? 2 : 0;
  run.lanes = lanes;
  return run;
}

// Runs `lanes` over the whole of `m` in pieces of `piece` blocks; false
// on a fault.
bool run_whole(LaneDevice& device, const Message& m, uint64_t piece, std::span<DeviceLane> lanes) {
  for (uint64_t i = 0; i * piece < std::max<uint64_t>(m.body, 1); ++i) {
    if (!device.run(piece_run(m, piece, i, lanes))) return false;
  }
  return true;
}

// Each of `lanes` (as they ended) against the portable kernel from where
// `start` began them, over the blocks of `m` before `end`.
void expect_portable(std::span<const DeviceLane> lanes, std::span<const DeviceLane> start,
                     const Message& m, uint64_t end, const std::string& why) {
  ASSERT_EQ(lanes.size(), start.size());
  for (size_t i = 0; i < lanes.size(); ++i) {
    const std::array<uint32_t, 4> expected = portable_end(start[i], m, end);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), lanes[i].state))
        << why << ": lane " << i;
  }
}

TEST(Devices, WorkGroupChosenFromWhatTheDriverSays) {
  struct Case {
    size_t preferred, kernel_max;
    bool processor;
    size_t expected;
  };
  const Case cases[] = {
      {32, 1024, false, 256},  // NVIDIA: 8 warps
      {64, 256, false, 256},   // AMD: 4 wavefronts
      {64, 128, false, 128},   // the kernel's maximum below 256
      {48, 1024, false, 240},  // the largest multiple up to 256
      {1, 1024, false, 1},     // oclgrind: no multiple preferred
      {2, 1024, false, 256},
      {512, 1024, false, 512}, // the preferred size alone past 256
      {64, 32, false, 32},     // the kernel's maximum below the preferred size
      {8, 4096, true, 8},      // PoCL: the preferred size on a processor
      {8, 4, true, 4},
      {0, 256, false, 0},      // unknown: the driver's choice
      {32, 0, false, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(choose_work_group(c.preferred, c.kernel_max, c.processor), c.expected)
        << c.preferred << ", " << c.kernel_max << (c.processor ? ", a processor" : "");
  }
}

// Groups of the size chosen, the driver's choice and sizes that divide no
// lane count used: 37 lanes, in pieces of 5 blocks, against the portable
// kernel.
TEST(Devices, EveryWorkGroupSizeMatchesThePortableKernel) {
  OwnDevice own;
  LaneDevice* device = own.get();
  if (!device) GTEST_SKIP() << "no OpenCL device";
  const Message m = test_message(13, 4070);
  for (const size_t group : {device->work_group(), size_t{0}, size_t{1}, size_t{7}}) {
    device->set_work_group(group);
    const std::vector<DeviceLane> start = varied_lanes(m, 37, 0, static_cast<uint32_t>(group));
    std::vector<DeviceLane> lanes = start;
    ASSERT_TRUE(run_whole(*device, m, 5, lanes)) << "groups of " << group;
    expect_portable(lanes, start, m, m.blocks(), "groups of " + std::to_string(group));
  }
}

// The launches of a run, each sized to about DEVICE_LAUNCH_SECONDS by the
// device's model: set here, so that the count is known whatever the
// device's speed; the results against the portable kernel all the same.
TEST(Devices, LaunchesSizedByTheModel) {
  OwnDevice own;
  LaneDevice* device = own.get();
  if (!device) GTEST_SKIP() << "no OpenCL device";
  // A launch's blocks: DEVICE_LAUNCH_SECONDS over the seconds a block
  // takes, the larger of the floor and the lanes' share of the
  // throughput; 10.5 or 4.5 blocks' time, so that rounding cannot move it.
  const double floor_10 = DEVICE_LAUNCH_SECONDS / 10.5;
  const auto throughput_4 = [](size_t lanes) { return double(lanes) * 64 * 4.5 / DEVICE_LAUNCH_SECONDS; };
  struct Case {
    const char* why;
    double floor, throughput;
    size_t lanes;
    uint64_t body;
    uint64_t launches;
  };
  const Case cases[] = {
      {"the floor bounds few lanes: 10 blocks a launch", floor_10, 1e15, 8, 25, 3},
      {"one launch's worth exactly", floor_10, 1e15, 8, 10, 1},
      {"the throughput bounds many lanes: 4 blocks a launch", 1e-12, throughput_4(100), 100, 9, 3},
      {"the larger of the two counts", floor_10, throughput_4(8), 8, 9, 3},
      {"the tail alone, in one launch", floor_10, 1e15, 8, 0, 1},
      {"no model and no rate: 16 blocks a launch", 0, 0, 8, 40, 3},
  };
  for (const Case& c : cases) {
    device->set_model(c.floor, c.throughput, 0);
    const Message m = test_message(c.body, 4080 + c.body);
    const std::vector<DeviceLane> start = varied_lanes(m, c.lanes, 0, 3);
    std::vector<DeviceLane> lanes = start;
    DeviceRun run = piece_run(m, std::max<uint64_t>(c.body, 1), 0, lanes);
    const uint64_t before = device->launches();
    ASSERT_TRUE(device->run(run)) << c.why;
    EXPECT_EQ(device->launches() - before, c.launches) << c.why;
    expect_portable(lanes, start, m, m.blocks(), c.why);
  }
}

// The model measured, its runs checked as the self-test's are. No figure
// is asserted but that each was measured.
TEST(Devices, ModelMeasured) {
  OwnDevice own;
  LaneDevice* device = own.get();
  if (!device) GTEST_SKIP() << "no OpenCL device";
  ASSERT_TRUE(measure_rate(*device));
  EXPECT_GT(device->block_floor(), 0);
  EXPECT_GT(device->throughput(), 0);
  EXPECT_GT(device->run_seconds(), 0);
  EXPECT_EQ(device->rate(), device->throughput());
  // And the device goes on hashing as before.
  const Message m = test_message(9, 4090);
  const std::vector<DeviceLane> start = varied_lanes(m, 50, 0, 9);
  std::vector<DeviceLane> lanes = start;
  ASSERT_TRUE(run_whole(*device, m, 4, lanes));
  expect_portable(lanes, start, m, m.blocks(), "after the measure");
}

// A kernel that is wrong only in the last of 32 lanes or more passes the
// self-test, whose runs have fewer; the measure's runs have more, and
// fail the device.
TEST(Devices, AKernelWrongPastTheSelfTestsLanesFailsTheMeasure) {
  if (test::found_devices().empty()) GTEST_SKIP() << "no OpenCL device";
  std::string source = md5_lanes_cl_source();
  const std::string store = "  lane->state[0] = st.x;";
  const size_t at = source.find(store);
  ASSERT_NE(at, std::string::npos);
  source.insert(at, "  if (count >= 32u && i == count - 1u) st.x ^= 1u;\n");
  std::vector<FoundDevice> found;
  {
    const test::ScopedVariable kernel("PAIRMEND_TEST_KERNEL", source.c_str());
    found = find_lane_devices({}, false);
  }
  for (FoundDevice& f : found) {
    ASSERT_TRUE(f.device) << f.name << ": " << f.problem;
    EXPECT_FALSE(measure_rate(*f.device)) << f.name;
  }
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

// A launch that never ends: it waits on an event that nothing sets, and
// the watchdog, given a short limit for it, gives up. The run returns
// false with the lanes as they were, and the device takes no more work.
// Each run has three launches (a model of 4 blocks to one); the hung one
// is the first or the second, with the driver's callbacks or with the
// device asking for each command's status, as it does where the driver
// takes no callback (Wine).
struct HangCase {
  const char* why;
  uint64_t launch;  // of the run, from 1
  bool ask;
};

class HungLaunchTest : public ::testing::TestWithParam<HangCase> {};

TEST_P(HungLaunchTest, FaultsTheDeviceAndLeavesTheLanes) {
  OwnDevice own;
  LaneDevice* device = own.get();
  if (!device) GTEST_SKIP() << "no OpenCL device";
  if (GetParam().ask) device->ask_for_status();
  const Message m = test_message(12, 4100);
  // A run before, so that the device holds lanes the fault must drop.
  std::vector<DeviceLane> lanes = varied_lanes(m, 20, 0, 1);
  DeviceRun run = piece_run(m, 12, 0, lanes);
  run.tail_blocks = 0;
  ASSERT_TRUE(device->run(run));
  EXPECT_EQ(device->held_lanes(), lanes.size());

  device->set_model(DEVICE_LAUNCH_SECONDS / 4.5, 1e15, 0);
  const std::vector<DeviceLane> before = lanes;
  const uint64_t launches = device->launches();
  device->hang_at_launch(launches + GetParam().launch, 0.05);
  run = piece_run(m, 12, 0, lanes);
  run.same_piece = true;
  run.resident_lanes = lanes.size();
  EXPECT_FALSE(device->run(run));
  EXPECT_EQ(device->launches() - launches, 3u)
      << "every launch of the run is queued before the wait, the hung one among them";
  EXPECT_EQ(std::memcmp(lanes.data(), before.data(), lanes.size() * sizeof(DeviceLane)), 0);
  EXPECT_EQ(device->held_lanes(), 0u);
  // No more work: refused at once, nothing launched, the lanes untouched.
  EXPECT_FALSE(device->run(run));
  EXPECT_EQ(device->launches() - launches, 3u);
  EXPECT_EQ(std::memcmp(lanes.data(), before.data(), lanes.size() * sizeof(DeviceLane)), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, HungLaunchTest,
                         ::testing::Values(HangCase{"first", 1, false}, HangCase{"second", 2, false},
                                           HangCase{"first_asked", 1, true},
                                           HangCase{"second_asked", 2, true}),
                         [](const auto& c) { return std::string(c.param.why); });

// Lanes kept on the device from one run to the next. A step runs the
// lanes `ids` (each a lane of its own, which joins at the piece named by
// its number: ids from 100 join at piece 1, from 200 at 2, from 300 at 3)
// over the next piece, saying that the first `resident` are the first of
// the last run. Where the device holds them, the host's copies are
// garbled before the run, to show that they are neither read nor needed;
// every lane ends where the portable kernel does, however many the device
// sent.
struct ResidentStep {
  std::vector<unsigned> ids;
  size_t resident;
  uint64_t sent;  // lanes sent to the device
};

struct ResidentCase {
  const char* why;
  std::vector<ResidentStep> steps;  // one a piece, the last with the tail
};

std::vector<unsigned> ids(unsigned from, unsigned to) {
  std::vector<unsigned> v;
  for (unsigned i = from; i < to; ++i) v.push_back(i);
  return v;
}

std::vector<unsigned> operator+(std::vector<unsigned> a, const std::vector<unsigned>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(Devices, ResidentLanesMatchThePortableKernel) {
  constexpr uint64_t PIECE = 5;
  const Message m = test_message(4 * PIECE, 4110);
  const ResidentCase cases[] = {
      {"lanes added behind those held, which are not sent again",
       {{ids(0, 8), 0, 8},
        {ids(0, 8) + ids(100, 108), 8, 8},
        {ids(0, 8) + ids(100, 108) + ids(200, 204), 16, 4},
        {ids(0, 8) + ids(100, 108) + ids(200, 204), 20, 0}}},
      {"fewer lanes, then more said to be held than the last run had: all sent",
       {{ids(0, 20), 0, 20},
        {ids(0, 10), 10, 0},
        {ids(0, 10) + ids(200, 210), 20, 20},
        {ids(0, 10) + ids(200, 210), 20, 0}}},
      {"the lanes held past a larger buffer go again, from the device's copies",
       {{ids(0, 2), 0, 2}, {ids(0, 2) + ids(100, 200), 2, 102}, {ids(0, 2) + ids(100, 200), 102, 0}}},
      {"none said to be held: all sent, though the device holds them",
       {{ids(0, 6), 0, 6}, {ids(0, 6), 0, 6}}},
  };
  for (const ResidentCase& c : cases) {
    SCOPED_TRACE(c.why);
    OwnDevice own;
    LaneDevice* device = own.get();
    if (!device) GTEST_SKIP() << "no OpenCL device";
    // A run of 64 lanes first, so that the device's lanes buffer holds the
    // steps' lanes but where a case grows it.
    {
      std::vector<DeviceLane> many = varied_lanes(m, 64, 0, 77);
      ASSERT_TRUE(device->run(piece_run(m, PIECE, 0, many)));
    }
    // Each lane as it starts, by its number, and as the runs left it.
    std::map<unsigned, DeviceLane> start, now;
    const auto lane_of = [&](unsigned id) {
      if (!start.count(id)) {
        const uint64_t join = id / 100 * PIECE;
        start[id] = now[id] = varied_lanes(m, id % 100 + 1, join, id / 100 * 1000).back();
      }
      return now[id];
    };
    for (size_t step = 0; step < c.steps.size(); ++step) {
      const ResidentStep& s = c.steps[step];
      SCOPED_TRACE("piece " + std::to_string(step));
      const uint64_t first = step * PIECE;
      const bool last = step + 1 == c.steps.size();
      std::vector<DeviceLane> lanes;
      for (const unsigned id : s.ids) lanes.push_back(lane_of(id));
      if (s.resident <= device->held_lanes()) {
        std::memset(lanes.data(), 0xA5, s.resident * sizeof(DeviceLane));
      }
      DeviceRun run = piece_run(m, PIECE, step, lanes);
      if (last) {
        run.blocks = m.body - first;
        run.tail_blocks = 2;
      }
      run.resident_lanes = s.resident;
      const uint64_t sent = device->lanes_sent();
      ASSERT_TRUE(device->run(run));
      EXPECT_EQ(device->lanes_sent() - sent, s.sent);
      EXPECT_EQ(device->held_lanes(), lanes.size());
      std::vector<DeviceLane> starts;
      for (size_t i = 0; i < lanes.size(); ++i) {
        now[s.ids[i]] = lanes[i];
        starts.push_back(start[s.ids[i]]);
      }
      expect_portable(lanes, starts, m, last ? m.blocks() : first + PIECE, c.why);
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
