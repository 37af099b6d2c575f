// Every MD5 lane kernel against Md5Context, each lane's message built and
// hashed whole; lanes that change two words in a row against the portable
// kernel and OpenSSL's MD5; and the OpenCL kernel on a device where there
// is one. Kernels the processor lacks are skipped.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <optional>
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

// What each lane changes: the word `word` of block `block` XORed with
// `xor_word`, and where `xor_next` is given, the four bytes after it with
// its entry. Lane i's at index i of each.
struct LaneChanges {
  const uint64_t* block;
  const uint32_t* word;
  const uint32_t* xor_word;
  const uint32_t* xor_next = nullptr;
};

// One word changed a lane at each of `offsets`: lane i's pattern is i + 1
// (some lanes share an offset but never a change), its block numbered
// from the message's start, as the sweep numbers them.
struct OneWordChanges {
  std::vector<uint64_t> block;
  std::vector<uint32_t> word, xor_word;

  explicit OneWordChanges(const std::vector<uint64_t>& offsets) {
    for (size_t i = 0; i < offsets.size(); ++i) {
      block.push_back(offsets[i] / 64);
      word.push_back(static_cast<uint32_t>(offsets[i] % 64 / 4));
      xor_word.push_back(static_cast<uint32_t>(i + 1) << (8 * (offsets[i] % 4)));
    }
  }
  LaneChanges view() const { return {block.data(), word.data(), xor_word.data()}; }
};

// `kernel` over `lanes` lanes of `data`, begun at `first_block` from
// Md5Context's state there and run on from one of `runs` (the blocks where
// a new run starts; see LaneCase) to the next, the tail with the last run:
// word k of lane i's digest at k * lanes + i.
std::vector<uint32_t> run_lanes(Md5LanesKernel kernel, unsigned lanes,
                                const std::vector<uint8_t>& data, uint64_t first_block,
                                const std::vector<uint64_t>& runs, const LaneChanges& changes) {
  const std::vector<uint8_t> tail = padded_tail(data);
  Md5Context prefix;
  prefix.consume(std::span(data).first(first_block * 64));
  std::vector<uint32_t> out(4 * size_t{lanes});
  std::vector<uint64_t> starts = {first_block};
  starts.insert(starts.end(), runs.begin(), runs.end());
  const uint64_t body_end = data.size() / 64;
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
    run.change_block = changes.block;
    run.change_word = changes.word;
    run.change_xor = changes.xor_word;
    run.change_xor_next = changes.xor_next;
    run.out = out.data();
    kernel(&run);
  }
  return out;
}

class Md5LanesTest : public ::testing::TestWithParam<std::tuple<Md5LanesKernelEntry, LaneCase>> {};

TEST_P(Md5LanesTest, EveryLaneMatchesMd5ContextOnItsOwnMessage) {
  const auto& [kernel, c] = GetParam();
  if (!cpu_runs(kernel.needs)) GTEST_SKIP() << "processor lacks " << kernel.name;
  const std::vector<uint8_t> data = test::random_bytes(c.len, c.len);
  const unsigned lanes = kernel.lanes;

  // Lane i: offset from the case's list.
  const std::vector<uint64_t> offsets = lane_offsets(c, lanes);
  const OneWordChanges changes(offsets);

  const std::vector<uint32_t> out = run_lanes(kernel.run, lanes, data, c.first_block, c.runs,
                                              changes.view());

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

// Lanes that change two words in a row, as a burst of up to four bytes at
// any offset does: x into the word at `offset` (a multiple of 4), y into
// the next four bytes, which lie in the next block where the word is a
// block's last. Every byte either changes lies in the message.
struct TwoWordChange {
  uint64_t offset;
  uint32_t x, y;
};

struct TwoWordCase {
  const char* why;
  uint64_t len;
  uint64_t first_block;
  std::vector<TwoWordChange> changes;  // cycled over the lanes, then sorted by block
  std::vector<uint64_t> runs = {};     // as in LaneCase
};

const TwoWordCase TWO_WORD_CASES[] = {
    {"two words inside one block", 1000, 0,
     {{4, 0xff000000, 0x000000ff}, {40, 0x12000000, 0x00345678}, {56, 0x00ff0000, 0x0000ff00},
      {100, 0xaabbcc00, 0x000000dd}}},
    {"a block's last word and the next block's first", 1000, 0,
     {{60, 0xff000000, 0x00ffffff}, {124, 0x00ff0000, 0x0000ffff}, {444, 0xa5000000, 0x0000005a}}},
    {"the last body block's last word and the tail's first", 1000, 0,
     {{956, 0x77000000, 0x00008899}, {980, 0x00001100, 0x00000022}}},
    {"the first word in an earlier run, the second in the next run's first block", 5000, 0,
     {{636, 0xff000000, 0x000000ee}, {1276, 0x00010000, 0x00000302}}, {10, 20}},
    {"two-word lanes among one-word lanes, with xors of 0", 3000, 0,
     {{60, 0xff000000, 0}, {64, 0x00ff00ff, 0}, {124, 0, 0x0000ff00}, {188, 0x0000ff00, 0x000000ff},
      {640, 0xffffffff, 0xffffffff}, {1020, 0, 0}}},
    {"runs of one block, a block taking a carried word and its own change", 1000, 3,
     {{316, 0xff000000, 0x00000001}, {380, 0x01000000, 0x00000002}, {444, 0x02000000, 0x00000003},
      {448, 0x00000004, 0x00000005}},
     {4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}},
    {"an empty run between a block's last word and the tail", 1000, 14,
     {{956, 0x0000ff00, 0x00000077}, {972, 0x00ff0000, 0x00000011}}, {15, 15}},
    {"every lane carries a word into the next block", 640, 0, {{316, 0xff000000, 0x000000ff}}},
    {"batch starts part way, from a chaining value", 2000, 5,
     {{380, 0xabcdef00, 0x00000012}, {700, 0x00000001, 0x80000000}, {1980, 0x11000000, 0x00002233}}},
};

void PrintTo(const TwoWordCase& c, std::ostream* os) { *os << c.why; }

// Lane i's xor: each changed byte of the case's, moved on by i within
// 1..255, so that lanes sharing a change still differ and a byte of 0
// stays 0.
uint32_t lane_xor(uint32_t x, unsigned lane) {
  uint32_t out = 0;
  for (unsigned b = 0; b < 4; ++b) {
    const uint32_t byte = x >> (8 * b) & 0xFF;
    if (byte != 0) out |= ((byte + lane - 1) % 255 + 1) << (8 * b);
  }
  return out;
}

struct TwoWordLanes {
  std::vector<uint64_t> change_block;
  std::vector<uint32_t> change_word, change_xor, change_xor_next;
  std::vector<uint64_t> offset;  // of each lane's first word
};

TwoWordLanes two_word_lanes(const TwoWordCase& c, unsigned lanes) {
  std::vector<TwoWordChange> changes(lanes);
  for (unsigned i = 0; i < lanes; ++i) changes[i] = c.changes[i % c.changes.size()];
  std::stable_sort(changes.begin(), changes.end(),
                   [](const auto& a, const auto& b) { return a.offset / 64 < b.offset / 64; });
  TwoWordLanes l;
  for (unsigned i = 0; i < lanes; ++i) {
    l.offset.push_back(changes[i].offset);
    l.change_block.push_back(changes[i].offset / 64);
    l.change_word.push_back(static_cast<uint32_t>(changes[i].offset % 64 / 4));
    l.change_xor.push_back(lane_xor(changes[i].x, i));
    l.change_xor_next.push_back(lane_xor(changes[i].y, i));
  }
  return l;
}

// `kernel` over lanes [from, from + lanes) of `l`, in the case's runs.
std::vector<uint32_t> hash_two_word_lanes(Md5LanesKernel kernel, unsigned lanes, unsigned from,
                                          const TwoWordLanes& l, const TwoWordCase& c,
                                          const std::vector<uint8_t>& data) {
  return run_lanes(kernel, lanes, data, c.first_block, c.runs,
                   {l.change_block.data() + from, l.change_word.data() + from,
                    l.change_xor.data() + from, l.change_xor_next.data() + from});
}

class TwoWordLanesTest
    : public ::testing::TestWithParam<std::tuple<Md5LanesKernelEntry, TwoWordCase>> {};

// Each kernel against the portable one, hashing the same lanes four at a
// time, and the portable one against OpenSSL's MD5 of each lane's message.
TEST_P(TwoWordLanesTest, EveryLaneMatchesThePortableKernelAndReferenceMd5) {
  const auto& [kernel, c] = GetParam();
  if (!cpu_runs(kernel.needs)) GTEST_SKIP() << "processor lacks " << kernel.name;
  const std::vector<uint8_t> data = test::random_bytes(c.len, c.len + 1);
  const unsigned lanes = kernel.lanes;
  const TwoWordLanes l = two_word_lanes(c, lanes);

  const std::vector<uint32_t> out = hash_two_word_lanes(kernel.run, lanes, 0, l, c, data);
  std::vector<uint32_t> portable(4 * size_t{lanes});
  for (unsigned g = 0; g < lanes; g += MD5_LANES_PORTABLE) {
    const std::vector<uint32_t> four =
        hash_two_word_lanes(md5_lanes_portable, MD5_LANES_PORTABLE, g, l, c, data);
    for (unsigned i = 0; i < MD5_LANES_PORTABLE; ++i) {
      for (size_t k = 0; k < 4; ++k) portable[k * lanes + g + i] = four[k * MD5_LANES_PORTABLE + i];
    }
  }

  for (unsigned i = 0; i < lanes; ++i) {
    std::vector<uint8_t> message = data;
    const uint32_t xors[2] = {l.change_xor[i], l.change_xor_next[i]};
    for (unsigned b = 0; b < 8; ++b) {
      const uint8_t byte = static_cast<uint8_t>(xors[b / 4] >> (8 * (b % 4)));
      if (byte == 0) continue;
      ASSERT_LT(l.offset[i] + b, c.len) << "the case changes a byte past the message";
      message[l.offset[i] + b] ^= byte;
    }
    const auto expected = digest_words(test::reference_md5(message));
    for (size_t k = 0; k < 4; ++k) {
      EXPECT_EQ(portable[k * lanes + i], expected[k]) << "portable, lane " << i << " word " << k;
      EXPECT_EQ(out[k * lanes + i], portable[k * lanes + i])
          << kernel.name << ", lane " << i << " word " << k;
    }
  }
}

// The same on `device`: its lanes begin at `first_block`, from
// Md5Context's state there, and are handed from run to run as the sweep
// hands them. The lanes where they end, or none where a run failed.
std::optional<std::vector<DeviceLane>> run_device_lanes(LaneDevice& device, unsigned lanes,
                                                        const std::vector<uint8_t>& data,
                                                        uint64_t first_block,
                                                        const std::vector<uint64_t>& runs,
                                                        const LaneChanges& changes) {
  const std::vector<uint8_t> tail = padded_tail(data);
  Md5Context prefix;
  prefix.consume(std::span(data).first(first_block * 64));
  std::vector<DeviceLane> device_lanes(lanes);
  for (unsigned i = 0; i < lanes; ++i) {
    DeviceLane& lane = device_lanes[i];
    std::copy(prefix.state.begin(), prefix.state.end(), lane.state);
    lane.begin_block = first_block;
    lane.change_block = changes.block[i];
    lane.change_word = changes.word[i];
    lane.change_xor = changes.xor_word[i];
    if (changes.xor_next) lane.change_xor_next = changes.xor_next[i];
  }
  std::vector<uint64_t> starts = {first_block};
  starts.insert(starts.end(), runs.begin(), runs.end());
  const uint64_t body_end = data.size() / 64;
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
    if (!device.run(run)) return std::nullopt;
  }
  return device_lanes;
}

// The OpenCL kernel on the same cases, on the first device that passed its
// self-test.
class DeviceLanesTest : public ::testing::TestWithParam<LaneCase> {};

TEST_P(DeviceLanesTest, EveryLaneMatchesMd5ContextOnItsOwnMessage) {
  const LaneCase& c = GetParam();
  LaneDevice* device = test::first_lane_device();
  if (!device) GTEST_SKIP() << "no OpenCL device";
  const std::vector<uint8_t> data = test::random_bytes(c.len, c.len);
  const unsigned lanes = 40;  // not a multiple of a device's work-group

  const std::vector<uint64_t> offsets = lane_offsets(c, lanes);
  const OneWordChanges changes(offsets);
  const auto device_lanes =
      run_device_lanes(*device, lanes, data, c.first_block, c.runs,
                       changes.view());
  ASSERT_TRUE(device_lanes);

  for (unsigned i = 0; i < lanes; ++i) {
    std::vector<uint8_t> message = data;
    message[offsets[i]] ^= static_cast<uint8_t>(i + 1);
    Md5Context whole;
    whole.consume(message);
    const auto expected = digest_words(compute(whole));
    for (size_t k = 0; k < 4; ++k) {
      EXPECT_EQ((*device_lanes)[i].state[k], expected[k]) << "lane " << i << " word " << k;
    }
  }
}

// The OpenCL kernel on the two-word cases, against OpenSSL's MD5.
class DeviceTwoWordLanesTest : public ::testing::TestWithParam<TwoWordCase> {};

TEST_P(DeviceTwoWordLanesTest, EveryLaneMatchesReferenceMd5) {
  const TwoWordCase& c = GetParam();
  LaneDevice* device = test::first_lane_device();
  if (!device) GTEST_SKIP() << "no OpenCL device";
  const std::vector<uint8_t> data = test::random_bytes(c.len, c.len + 1);
  const unsigned lanes = 40;
  const TwoWordLanes l = two_word_lanes(c, lanes);
  const auto device_lanes = run_device_lanes(*device, lanes, data, c.first_block, c.runs,
                                             {l.change_block.data(), l.change_word.data(),
                                              l.change_xor.data(), l.change_xor_next.data()});
  ASSERT_TRUE(device_lanes);

  for (unsigned i = 0; i < lanes; ++i) {
    std::vector<uint8_t> message = data;
    const uint32_t xors[2] = {l.change_xor[i], l.change_xor_next[i]};
    for (unsigned b = 0; b < 8; ++b) {
      message[l.offset[i] + b] ^= static_cast<uint8_t>(xors[b / 4] >> (8 * (b % 4)));
    }
    const auto expected = digest_words(test::reference_md5(message));
    for (size_t k = 0; k < 4; ++k) {
      EXPECT_EQ((*device_lanes)[i].state[k], expected[k]) << "lane " << i << " word " << k;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, DeviceTwoWordLanesTest, ::testing::ValuesIn(TWO_WORD_CASES),
                         [](const auto& param) { return "case_" + std::to_string(param.index); });

INSTANTIATE_TEST_SUITE_P(Cases, DeviceLanesTest, ::testing::ValuesIn(CASES),
                         [](const auto& param) { return "case_" + std::to_string(param.index); });

INSTANTIATE_TEST_SUITE_P(
    Kernels, TwoWordLanesTest,
    ::testing::Combine(::testing::ValuesIn(md5_lanes_kernels().begin(), md5_lanes_kernels().end()),
                       ::testing::ValuesIn(TWO_WORD_CASES)),
    [](const auto& param) {
      return std::string(std::get<0>(param.param).name) + "_" + std::to_string(param.index);
    });

INSTANTIATE_TEST_SUITE_P(
    Kernels, Md5LanesTest,
    ::testing::Combine(::testing::ValuesIn(md5_lanes_kernels().begin(), md5_lanes_kernels().end()),
                       ::testing::ValuesIn(CASES)),
    [](const auto& param) {
      return std::string(std::get<0>(param.param).name) + "_" + std::to_string(param.index);
    });

}  // namespace
}  // namespace pairmend
