// pairmend-apply's repaired copy: the corrected bytes of a burst written
// into the chunks they fall in, one burst reaching across a chunk's end,
// and the copy checked against the intact file byte for byte.
#include "apply/repaired_copy.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "apply/apply_status.h"
#include "confirm/file_pass.h"
#include "support/damaged_file.h"
#include "support/files.h"
#include "support/reference.h"

namespace pairmend {
namespace {

std::filesystem::path path_of(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

TEST(RepairedCopy, BurstsWrittenIntoTheirChunks) {
  struct Case {
    const char* why;
    uint64_t len;
    uint64_t offset;
    uint32_t error;
  };
  const uint64_t chunk = SWEEP_CHUNK_BYTES;
  const Case cases[] = {
      {"four bytes across the first chunk's end", chunk + 100, chunk - 2, 0x01020304},
      {"three bytes, the last in the next chunk", chunk + 100, chunk - 2, 0x00FF0080},
      {"one byte, the last of its chunk", chunk + 100, chunk - 1, 0x40},
      {"an aligned pair", 1000, 500, 0x8001},
      {"the last byte of a file of odd length", 1001, 1000, 0x21},
      {"a burst that ends on the file's last byte", 1001, 998, 0x030201},
  };
  const std::string folder = test::new_folder("repaired_copy_test");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const std::vector<uint8_t> intact = test::random_bytes(static_cast<size_t>(c.len), c.offset);
    std::vector<uint8_t> damaged = intact;
    Match m{c.offset, {}, {}};
    for (unsigned i = 0; i < 4 && c.offset + i < c.len; ++i) {
      damaged[c.offset + i] ^= static_cast<uint8_t>(c.error >> (8 * i));
      m.found[i] = damaged[c.offset + i];
      m.corrected[i] = intact[c.offset + i];
    }
    // The intact file's operands, and the damaged file to mend.
    const test::DamagedFile targets = test::damage_pair(intact, 0, 0);
    const std::string in = folder + "/damaged";
    const std::string out = folder + "/copy";
    std::filesystem::remove(path_of(out));
    {
      std::ofstream file(path_of(in), std::ios::binary | std::ios::trunc);
      file.write(reinterpret_cast<const char*>(damaged.data()), static_cast<std::streamsize>(damaged.size()));
    }
    const std::vector<OsString> operands = {path_of(in).native(),
                                            OsString(targets.crc.begin(), targets.crc.end()),
                                            OsString(targets.md5.begin(), targets.md5.end())};
    Progress progress;
    RunInput input = open_operands(operands, progress, FileLengths::any);
    EXPECT_EQ(write_repaired_copy(input, m, path_of(out).native(), progress), WRITTEN);
    EXPECT_EQ(test::file_bytes(out), intact);
    // What the progress line shows of the copy: written, then read back.
    EXPECT_EQ(progress.stage.load(), Stage::checking);
    EXPECT_EQ(progress.writing.done.load(), c.len);
    EXPECT_EQ(progress.writing.total.load(), c.len);
    EXPECT_EQ(progress.checking.done.load(), c.len);
    EXPECT_EQ(progress.checking.total.load(), c.len);
  }
}

}  // namespace
}  // namespace pairmend
