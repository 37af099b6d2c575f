// The CRC-32 kernels against zlib and the published check value. Every case
// runs on every kernel: the folding kernel hands short inputs and tails to
// the portable table kernel, so a fault in either shows up at particular
// lengths.
#include "arch/dispatch.h"
#include "crc/crc32.h"

#include "platform/platform.h"
#include "support/reference.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pairmend {
namespace {

using Bytes = std::span<const uint8_t>;
using test::random_bytes;
using test::zlib_crc32;

// A kernel of the kernel table, or crc32_of itself (update == nullptr: it
// cannot continue a checksum).
struct Kernel {
  const char* name;
  Crc32Kernel update;
  uint32_t needs;
};

void PrintTo(const Kernel& kernel, std::ostream* os) { *os << kernel.name; }

std::vector<Kernel> table_kernels() {
  std::vector<Kernel> all;
  for (const Crc32KernelEntry& e : crc32_kernels()) all.push_back({e.name, e.update, e.needs});
  return all;
}

std::vector<Kernel> table_kernels_and_crc32_of() {
  std::vector<Kernel> all = table_kernels();
  all.push_back({"crc32_of", nullptr, 0});
  return all;
}

std::string kernel_name(const testing::TestParamInfo<Kernel>& info) { return info.param.name; }

class Crc32KernelTest : public testing::TestWithParam<Kernel> {
 protected:
  void SetUp() override {
    if (!cpu_runs(GetParam().needs)) GTEST_SKIP() << "processor lacks " << GetParam().name;
  }
  uint32_t checksum(Bytes data) const {
    if (GetParam().update == nullptr) return crc32_of(data);
    return GetParam().update(0, data.data(), data.size());
  }
  uint32_t update(uint32_t crc, Bytes data) const {
    return GetParam().update(crc, data.data(), data.size());
  }
};

// Checksums from zero: every kernel, crc32_of included.
using Crc32Checksum = Crc32KernelTest;
INSTANTIATE_TEST_SUITE_P(Kernels, Crc32Checksum, testing::ValuesIn(table_kernels_and_crc32_of()),
                         kernel_name);

// Continuing a checksum: the two update kernels.
using Crc32Update = Crc32KernelTest;
INSTANTIATE_TEST_SUITE_P(Kernels, Crc32Update, testing::ValuesIn(table_kernels()), kernel_name);

TEST_P(Crc32Checksum, EmptyDataIsZero) {
  EXPECT_EQ(checksum({}), 0u);
}

TEST_P(Crc32Checksum, PublishedCheckValue) {
  constexpr std::string_view check = "123456789";
  const std::vector<uint8_t> bytes(check.begin(), check.end());
  EXPECT_EQ(checksum(bytes), 0xCBF43926u);
}

TEST_P(Crc32Checksum, EveryLengthUpTo300MatchesZlib) {
  const std::vector<uint8_t> data = random_bytes(300, 1);
  for (size_t n = 0; n <= data.size(); ++n) {
    const Bytes prefix(data.data(), n);
    ASSERT_EQ(checksum(prefix), zlib_crc32(prefix)) << "length " << n;
  }
}

TEST_P(Crc32Checksum, BoundaryLengthsMatchZlib) {
  struct Case {
    size_t size;
    const char* why;
  };
  const Case cases[] = {
      {63, "table: all byte by byte, one short of a 64-byte step"},
      {64, "table: one step of four 16-byte groups, nothing left"},
      {127, "table: one step and 63 single bytes; fold: all by table, one short of 128"},
      {128, "fold: one 64-byte fold, no 16-byte fold, no tail"},
      {129, "fold: 1-byte tail by table"},
      {143, "fold: 15-byte tail"},
      {144, "fold: one 16-byte fold, no tail"},
      {191, "fold: three 16-byte folds and a 15-byte tail"},
      {192, "fold: two 64-byte folds"},
      {255, "vpclmul_avx2: one 128-byte step, 64-byte folds after it"},
      {256, "vpclmul_avx2: two 128-byte steps; vpclmul_avx512: one 256-byte step, nothing after"},
      {271, "vpclmul_avx512: one 256-byte step, a 16-byte fold, a 15-byte tail"},
      {511, "vpclmul_avx512: one 256-byte step and three 64-byte folds after it"},
      {512, "vpclmul_avx512: two 256-byte steps"},
      {1000, "vpclmul_avx512: three steps, 232 bytes of narrower folds and tail"},
      {(size_t{1} << 20) + 63, "long: 16383 64-byte folds, three 16-byte folds, 15-byte tail"},
  };
  for (const Case& c : cases) {
    const std::vector<uint8_t> data = random_bytes(c.size, c.size);
    EXPECT_EQ(checksum(data), zlib_crc32(data)) << c.size << " bytes (" << c.why << ")";
  }
}

TEST_P(Crc32Checksum, MisalignedStartMatchesZlib) {
  // 300 bytes pass through every stage of the 128-bit folding: the initial
  // four blocks, 64-byte folds, 16-byte folds and a 12-byte tail. 1100
  // bytes from every offset within a cache line give the 512-bit kernel
  // every head before its first line boundary, then its 256-byte steps.
  const std::vector<uint8_t> buffer = random_bytes(64 + 1100, 2);
  for (const size_t size : {300, 1100}) {
    for (size_t offset = 0; offset < 64; ++offset) {
      const Bytes data(buffer.data() + offset, size);
      EXPECT_EQ(checksum(data), zlib_crc32(data)) << "offset " << offset << ", " << size << " bytes";
    }
  }
}

// zlib continues from any checksum, which makes it a reference for starting
// values no real prefix is likely to produce.
uint32_t zlib_continue(uint32_t crc, Bytes data) {
  return static_cast<uint32_t>(::crc32(crc, data.data(), static_cast<uInt>(data.size())));
}

// 0 is a fresh start; all ones makes the register zero; the others are arbitrary.
constexpr std::array<uint32_t, 4> STARTING_CRCS = {0u, 0xFFFFFFFFu, 0x80000001u, 0x5A3C96E1u};

TEST_P(Crc32Update, EmptyDataLeavesCrcUnchanged) {
  for (uint32_t crc : STARTING_CRCS) {
    EXPECT_EQ(update(crc, {}), crc) << std::hex << crc;
  }
}

TEST_P(Crc32Update, ContinuesAtEverySplit) {
  // 400 bytes: splits put both halves on either side of the folding
  // kernel's 128-byte threshold.
  const std::vector<uint8_t> data = random_bytes(400, 3);
  const Bytes all(data);
  for (uint32_t crc : STARTING_CRCS) {
    const uint32_t whole = zlib_continue(crc, all);
    ASSERT_EQ(update(crc, all), whole) << std::hex << crc;
    for (size_t split = 0; split <= all.size(); ++split) {
      const uint32_t head = update(crc, all.first(split));
      ASSERT_EQ(update(head, all.subspan(split)), whole)
          << "start " << std::hex << crc << std::dec << ", split at " << split;
    }
  }
}

}  // namespace
}  // namespace pairmend
