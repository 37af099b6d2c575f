// Every MD5 lane kernel against Md5Context, each lane's message built and
// hashed whole, and the OpenCL kernel on a device where there is one.
// Kernels the processor lacks are skipped.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "arch/dispatch.h"
#include "md5/md5.h"
#include "support/devices.h"
#include "support/reference.h"

namespace pairmend {
namespace {

struct LaneCase {
  const char* why;
  uint64_t len;                   // even, as every file the program accepts
  uint64_t first_block;           // the batch starts here, from Md5Context's state
  std::vector<uint64_t> offsets;  // even; cycled over the lanes, then sorted
  // Where set, the blocks where a new run starts, ascending: each run goes
  // on from the lanes' states of the run before, as the sweep hands the
  // batch one piece of the file after another; the tail comes with the
  // last run.
  std::vector<uint64_t> runs = {};
};

const LaneCase CASES[] = {
    {"2-byte message: the one word shares its block with the padding", 2, 0, {0}},
    {"changed word in the first block", 1000, 0, {0, 2, 4, 60, 62}},
    {"changed word in a middle block", 1000, 0, {448, 450, 510}},
    {"changed word in the last whole block", 1000, 0, {896, 958}},
    {"changed word in the tail block, where the padding starts", 1000, 0, {960, 996, 998}},
    {"54-byte tail: padding and length fit one block", 3 * 64 + 54, 0, {192, 244}},
    {"56-byte tail: the length needs a second tail block", 2 * 64 + 56, 0, {128, 182}},
    {"62-byte tail, change in its last word", 2 * 64 + 62, 0, {188}},
    {"length a multiple of 64: the tail is padding alone", 256, 0, {254, 0, 128}},
    {"all lanes change the same word of the same block", 640, 0, {300}},
    {"lanes spread over every block, several sharing one", 4096, 0,
     {0, 70, 70, 200, 1030, 2046, 3000, 4094}},
    {"batch starts part way, from a chaining value", 5000, 40, {2560, 2562, 4000, 4998}},
    {"batch starts at the tail block", 1000, 15, {960, 998}},
    {"two runs, every change in the first", 5000, 0, {100, 130, 1000}, {40}},
    {"two runs from a chaining value", 5000, 10, {700, 702, 1500}, {30}},
    {"two runs, the second the tail alone", 1000, 0, {0, 500}, {15}},
    {"changes in every run, runs cut between them", 5000, 0, {100, 1300, 2600, 4990},
     {10, 30, 50, 70}},
    {"a run starts at a changed block", 5000, 2, {1280, 1282, 2560}, {20, 40}},
    {"runs of one block each, several holding no change", 1000, 3, {200, 202, 640, 998},
     {4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}},
    {"an empty run, then the tail alone with changes in it", 1000, 14, {900, 996},
     {15, 15}},
};

void PrintTo(const LaneCase& c, std::ostream* os) { *os << c.why; }

// Lane i's offset: the case's list cycled over the lanes, then sorted, as
// the sweep's batches hold their candidates.
std::vector<uint64_t> lane_offsets(const LaneCase& c, unsigned lanes) {
  std::vector<uint64_t> offsets(lanes);
  for (unsigned i = 0; i < lanes; ++i) offsets[i] = c.offsets[i % c.offsets.size()];
  std::sort(offsets.begin(), offsets.end());
  return offsets;
}

// The blocks that end the message, as RFC 1321 pads it.
std::vector<uint8_t> padded_tail(const std::vector<uint8_t>& data) {
  std::vector<uint8_t> tail(data.begin() + static_cast<std::ptrdiff_t>(data.size() / 64 * 64),
                            data.end());
  tail.push_back(0x80);
  while (tail.size() % 64 != 56) tail.push_back(0);
  for (int i = 0; i < 8; ++i) tail.push_back(static_cast<uint8_t>(data.size() * 8 >> (8 * i)));
  return tail;
}

class Md5LanesTest : public ::testing::TestWithParam<std::tuple<Md5LanesKernelEntry, LaneCase>> {};

TEST_P(Md5LanesTest, EveryLaneMatchesMd5ContextOnItsOwnMessage) {
  const auto& [kernel, c] = GetParam();
  if (!cpu_runs(kernel.needs)) GTEST_SKIP() << "processor lacks " << kernel.name;
  const std::vector<uint8_t> data = test::random_bytes(c.len, c.len);
  const unsigned lanes = kernel.lanes;

  // Lane i: offset from the case's list, pattern i + 1 (some lanes share an
  // offset but never a change).
  const std::vector<uint64_t> offsets = lane_offsets(c, lanes);
  // Blocks numbered from the message's start, as the sweep numbers them.
  std::vector<uint64_t> change_block(lanes);
  std::vector<uint32_t> change_word(lanes), change_xor(lanes);
  for (unsigned i = 0; i < lanes; ++i) {
    change_block[i] = offsets[i] / 64;
    change_word[i] = static_cast<uint32_t>(offsets[i] % 64 / 4);
    change_xor[i] = (i + 1) << (8 * (offsets[i] % 4));
  }

  const std::vector<uint8_t> tail = padded_tail(data);

  Md5Context prefix;
  prefix.consume(std::span(data).first(c.first_block * 64));
  std::vector<uint32_t> out(4 * size_t{lanes});
  std::vector<uint64_t> starts = {c.first_block};
  starts.insert(starts.end(), c.runs.begin(), c.runs.end());
  const uint64_t body_end = c.len / 64;
  for (size_t r = 0; r < starts.size(); ++r) {
    const bool last = r + 1 == starts.size();
    const uint64_t end = last ? body_end : starts[r + 1];
    Md5LaneBatch run{};
    run.body = data.data() + starts[r] * 64;
    run.body_blocks = end - starts[r];
    run.tail = tail.data();
    run.tail_blocks = last ? tail.size() / 64 : 0;
    run.first_block = starts[r];
    std::copy(prefix.state.begin(), prefix.state.end(), run.start);
    run.start_lanes = r == 0 ? nullptr : out.data();
    run.change_block = change_block.data();
    run.change_word = change_word.data();
    run.change_xor = change_xor.data();
    run.out = out.data();
    kernel.run(&run);
  }

  for (unsigned i = 0; i < lanes; ++i) {
    std::vector<uint8_t> message = data;
    message[offsets[i]] ^= static_cast<uint8_t>(i + 1);
    Md5Context whole;
    whole.consume(message);
    const auto expected = digest_words(compute(whole));
    for (size_t k = 0; k < 4; ++k) {
      EXPECT_EQ(out[k * lanes + i], expected[k]) << "lane " << i << " word " << k;
    }
  }
}

// The OpenCL kernel on the same cases, on the first device that passed its
// self-test: its lanes begin where the batch does, from Md5Context's
// state there, and are handed from run to run as the sweep hands them.
class DeviceLanesTest : public ::testing::TestWithParam<LaneCase> {};

TEST_P(DeviceLanesTest, EveryLaneMatchesMd5ContextOnItsOwnMessage) {
  const LaneCase& c = GetParam();
  LaneDevice* device = test::first_lane_device();
  if (!device) GTEST_SKIP() << "no OpenCL device";
  const std::vector<uint8_t> data = test::random_bytes(c.len, c.len);
  const unsigned lanes = 40;  // not a multiple of a device's work-group

  const std::vector<uint64_t> offsets = lane_offsets(c, lanes);
  const std::vector<uint8_t> tail = padded_tail(data);

  Md5Context prefix;
  prefix.consume(std::span(data).first(c.first_block * 64));
  std::vector<DeviceLane> device_lanes(lanes);
  for (unsigned i = 0; i < lanes; ++i) {
    DeviceLane& lane = device_lanes[i];
    std::copy(prefix.state.begin(), prefix.state.end(), lane.state);
    lane.begin_block = c.first_block;
    lane.change_block = offsets[i] / 64;
    lane.change_word = static_cast<uint32_t>(offsets[i] % 64 / 4);
    lane.change_xor = (i + 1) << (8 * (offsets[i] % 4));
  }
  std::vector<uint64_t> starts = {c.first_block};
  starts.insert(starts.end(), c.runs.begin(), c.runs.end());
  const uint64_t body_end = c.len / 64;
  for (size_t r = 0; r < starts.size(); ++r) {
    const bool last = r + 1 == starts.size();
    DeviceRun run;
    run.bytes = data.data() + starts[r] * 64;
    run.first_block = starts[r];
    run.blocks = (last ? body_end : starts[r + 1]) - starts[r];
    run.tail = tail.data();
    run.tail_block = body_end;
    run.tail_blocks = last ? static_cast<unsigned>(tail.size() / 64) : 0;
    run.lanes = device_lanes;
    ASSERT_TRUE(device->run(run));
  }

  for (unsigned i = 0; i < lanes; ++i) {
    std::vector<uint8_t> message = data;
    message[offsets[i]] ^= static_cast<uint8_t>(i + 1);
    Md5Context whole;
    whole.consume(message);
    const auto expected = digest_words(compute(whole));
    for (size_t k = 0; k < 4; ++k) {
      EXPECT_EQ(device_lanes[i].state[k], expected[k]) << "lane " << i << " word " << k;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, DeviceLanesTest, ::testing::ValuesIn(CASES),
                         [](const auto& param) { return "case_" + std::to_string(param.index); });

INSTANTIATE_TEST_SUITE_P(
    Kernels, Md5LanesTest,
    ::testing::Combine(::testing::ValuesIn(md5_lanes_kernels().begin(), md5_lanes_kernels().end()),
                       ::testing::ValuesIn(CASES)),
    [](const auto& param) {
      return std::string(std::get<0>(param.param).name) + "_" + std::to_string(param.index);
    });

}  // namespace
}  // namespace pairmend
