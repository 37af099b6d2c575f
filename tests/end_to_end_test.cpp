// The whole program on damaged files: a generator damages one aligned pair
// of bytes, and the built binary is run with the intact file's CRC-32 and
// MD5 as zlib and OpenSSL compute them. Output is checked byte for byte.
#include <gtest/gtest.h>

#include <random>

#include "search/scan.h"
#include "support/damaged_file.h"
#include "support/output_lines.h"
#include "support/reference.h"
#include "support/run_program.h"

namespace pairmend::test {
namespace {

// Each written to a temporary file of its own.
DamagedFile make_damaged(std::vector<uint8_t> intact, uint64_t offset, uint16_t pattern) {
  static int counter = 0;
  return write_damaged("damaged-" + std::to_string(counter++), std::move(intact), offset, pattern);
}

struct RepairCase {
  const char* why;
  size_t len;
  uint64_t offset;
  uint16_t pattern;
  bool zeros;  // structured content instead of random
};

TEST(EndToEnd, FindsTheOneRepair) {
  const RepairCase cases[] = {
      {"offset 0", 4096, 0, 0x00FF, false},
      {"last even offset", 4096, 4094, 0x8001, false},
      {"two-byte file", 2, 0, 0x1234, false},
      {"an all-zero file", 10000, 5000, 0x0100, true},
      {"last even offset of the first scan task", SCAN_CHUNK + 1024, SCAN_CHUNK - 2, 0x4242, false},
      {"first offset of the second scan task", SCAN_CHUNK + 1024, SCAN_CHUNK, 0xFFFF, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto content = c.zeros ? std::vector<uint8_t>(c.len, 0) : random_bytes(c.len, c.len + c.offset);
    const DamagedFile d = make_damaged(std::move(content), c.offset, c.pattern);
    const auto r = run_pairmend({d.path, d.crc, d.md5});
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.err, "");
    std::string out = r.out;
    EXPECT_GE(take_count_line(out), 1u);
    EXPECT_EQ(out, d.repair_line());
  }
}

TEST(EndToEnd, TinyFilesWholeOutputAgainstBruteForce) {
  // On files this small every correction can be tried, so the count line
  // itself is checked, not just the repair.
  std::mt19937_64 gen(31);
  for (const size_t len : {2, 4, 6}) {
    const auto intact = random_bytes(len, gen());
    const uint64_t offset = 2 * (gen() % (len / 2));
    const DamagedFile d = make_damaged(intact, offset, static_cast<uint16_t>(gen() | 1));
    const uint32_t target = zlib_crc32(intact);
    uint64_t count = 0;
    std::string lines;
    auto trial = d.damaged;
    for (uint64_t a = 0; a < len; a += 2) {
      for (uint32_t k = 0; k < 0x10000; ++k) {
        trial[a] ^= static_cast<uint8_t>(k), trial[a + 1] ^= static_cast<uint8_t>(k >> 8);
        if (zlib_crc32(trial) == target) {
          ++count;
          if (reference_md5(trial) == reference_md5(intact)) lines += match_line(a, d.damaged, trial);
        }
        trial[a] ^= static_cast<uint8_t>(k), trial[a + 1] ^= static_cast<uint8_t>(k >> 8);
      }
    }
    const auto r = run_pairmend({d.path, d.crc, d.md5});
    EXPECT_EQ(r.out, count_line(count) + lines) << len;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exit_status, 0);
  }
}

TEST(EndToEnd, OutputFormatExamples) {
  // Offsets without leading zeros, bytes always with two digits.
  std::vector<uint8_t> intact(0x200, 0x5a);
  intact[0] = 0x01, intact[1] = 0x00;
  DamagedFile d = make_damaged(intact, 0, 0x0a01);  // 01 00 becomes 00 0a
  auto r = run_pairmend({d.path, d.crc, d.md5});
  std::string out = r.out;
  take_count_line(out);
  EXPECT_EQ(out, "0x0: 0x00 0x0a => 0x01 0x00\n");

  intact[0x1f4] = 0x4b, intact[0x1f5] = 0x00;
  d = make_damaged(intact, 0x1f4, 0xff41);  // 4b 00 becomes 0a ff
  r = run_pairmend({d.path, d.crc, d.md5});
  out = r.out;
  take_count_line(out);
  EXPECT_EQ(out, "0x1f4: 0x0a 0xff => 0x4b 0x00\n");
}

// A file that already has both checksums: one digest decides every even
// offset, and the lines go out in large blocks formatted on the workers.
struct IntactCase {
  const char* why;
  size_t len;
};

class IntactFile : public ::testing::TestWithParam<IntactCase> {};

TEST_P(IntactFile, EveryEvenOffsetOrNone) {
  const size_t len = GetParam().len;
  const auto intact = random_bytes(len, len);
  const DamagedFile d = make_damaged(intact, 0, 0);
  const std::string count = count_line(len / 2);
  const std::string all = unchanged_output(intact);
  auto r = run_pairmend({d.path, d.crc, d.md5});
  EXPECT_TRUE(r.out == all) << "output differs; sizes " << r.out.size() << " and " << all.size();
  EXPECT_EQ(r.exit_status, 0);

  std::string wrong = d.md5;
  wrong[0] = wrong[0] == '0' ? '1' : '0';
  r = run_pairmend({d.path, d.crc, wrong});
  EXPECT_EQ(r.out, count);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exit_status, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Lengths, IntactFile,
    ::testing::Values(IntactCase{"the shortest file: one line", 2},
                      IntactCase{"one block, 32 lines", 64},
                      // Output is formatted in pieces of 64 KiB of the file,
                      // a few per worker at a time: several rounds of pieces,
                      // the last piece short.
                      IntactCase{"several rounds of pieces, the last one short", (3u << 19) + 6}),
    [](const auto& c) { return std::to_string(c.param.len); });

TEST(EndToEnd, CandidatesButWrongMd5GivesOnlyTheCountLine) {
  const DamagedFile d = make_damaged(random_bytes(1 << 20, 6), 777 * 2, 0x0102);
  std::string wrong = d.md5;
  wrong[31] = wrong[31] == 'a' ? 'b' : 'a';
  const auto r = run_pairmend({d.path, d.crc, wrong});
  std::string out = r.out;
  EXPECT_GE(take_count_line(out), 1u);
  EXPECT_EQ(out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exit_status, 0);
}

TEST(EndToEnd, NoCandidateGivesNoOutputAtAll) {
  // A two-byte file has 65,536 reachable CRCs; search for a target outside them.
  const std::vector<uint8_t> content = {0x12, 0x34};
  std::vector<uint8_t> trial = content;
  std::vector<uint32_t> crcs;
  for (uint32_t k = 0; k < 0x10000; ++k) {
    trial[0] = static_cast<uint8_t>(content[0] ^ k), trial[1] = static_cast<uint8_t>(content[1] ^ (k >> 8));
    crcs.push_back(zlib_crc32(trial));
  }
  std::sort(crcs.begin(), crcs.end());
  uint32_t target = 0x89abcdefu;
  while (std::binary_search(crcs.begin(), crcs.end(), target)) ++target;
  const std::string path = write_temp_file("no-candidate", content);
  const auto r = run_pairmend({path, crc_hex(target), hex_of(reference_md5(content))});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exit_status, 0);
}

}  // namespace
}  // namespace pairmend::test
