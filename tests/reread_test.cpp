// The file read twice, in process: the first read's length and CRC-32, the
// sweep over the second read in chunks small enough that a file of a few
// KiB spans many, and the fatal stops for a file that changes between the
// reads or while the second one runs, or whose second read fails.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include "engine/outcome.h"
#include "engine/run_input.h"
#include "engine/search.h"
#include "engine/texts.h"
#include "platform/texts.h"
#include "support/damaged_file.h"
#include "support/os_text.h"
#include "support/reference.h"
#include "support/run_program.h"
#include "support/stop_patterns.h"

namespace pairmend::test {
namespace {

std::filesystem::path path_of(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::vector<OsString> operands_of(const DamagedFile& d) {
  return {path_of(d.path).native(), OsString(d.crc.begin(), d.crc.end()),
          OsString(d.md5.begin(), d.md5.end())};
}

RunInput first_read(const std::vector<OsString>& operands) {
  Progress progress;
  return open_operands(operands, progress);
}

// Every stage of the search of one process, as pairmend runs them.
SearchResult search_whole(RunInput& input, const PassLayout& layout) {
  Progress progress;
  Search search(input, progress, {}, layout);
  SearchResult result;
  result.candidates = search.count();
  result.crc_already_right = search.crc_already_right();
  result.matches = search.confirm(nullptr);
  result.file_md5 = search.file_md5();
  return result;
}

// Chunks of one block to a few, checkpoints of one block or more.
const PassLayout SMALL_LAYOUTS[] = {{64, 64, 1}, {128, 64, 2}, {320, 64, 3}, {1024, 256, 8}};

TEST(Reread, RepairFoundWhereverTheChunksFall) {
  struct Case {
    const char* why;
    size_t len;
    uint64_t offset;
  };
  const Case cases[] = {
      {"the repair in the first block", 5000, 2},
      {"in a chunk's last word", 4096 + 10, 1022},
      {"in the tail's partial block", 4000 + 42, 4000 + 40},
      {"the file's last pair", 2050, 2048},
  };
  for (const Case& c : cases) {
    const DamagedFile d =
        write_damaged("reread.bin", random_bytes(c.len, c.len), c.offset, 0x5a01);
    for (const PassLayout& layout : SMALL_LAYOUTS) {
      SCOPED_TRACE(::testing::Message() << c.why << ", chunks of " << layout.chunk_bytes);
      RunInput input = first_read(operands_of(d));
      EXPECT_EQ(input.infile.length, c.len);
      EXPECT_EQ(input.infile.crc, zlib_crc32(d.damaged));
      const SearchResult result = search_whole(input, layout);
      ASSERT_EQ(result.matches.size(), 1u);
      const Match& m = result.matches[0];
      EXPECT_EQ(m.offset, c.offset);
      EXPECT_EQ(m.found[0], d.damaged[c.offset]);
      EXPECT_EQ(m.corrected[0], d.intact[c.offset]);
      EXPECT_EQ(m.corrected[1], d.intact[c.offset + 1]);
      EXPECT_EQ(result.file_md5, reference_md5(d.damaged));
    }
  }
}

using RereadDeathTest = ::testing::Test;

TEST(RereadDeathTest, FileChangedBetweenTheReadsStops) {
  // Each change after the first read: another length, other bytes (whose
  // time of change is set back, so that only the CRC-32 can tell), or
  // only the time of change.
  const DamagedFile d = write_damaged("between.bin", random_bytes(6000, 4), 1000, 0x0101);
  const std::string message = changed_stop();
  struct Change {
    const char* why;
    std::vector<uint8_t> bytes;
    bool keep_time;
  };
  std::vector<uint8_t> longer = d.damaged;
  longer.insert(longer.end(), {1, 2});
  std::vector<uint8_t> other = d.damaged;
  other.at(3000) ^= 0x40;
  const Change changes[] = {
      {"two bytes appended", longer, false},
      {"one byte other, its time of change set back", other, true},
      {"the same bytes written again, a later time of change", d.damaged, false},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.why);
    const auto path = path_of(d.path);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(d.damaged.data()),
                                                static_cast<std::streamsize>(d.damaged.size()));
    std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() -
                                               std::chrono::hours(1));
    const auto before = std::filesystem::last_write_time(path);
    EXPECT_EXIT(
        {
          RunInput input = first_read(operands_of(d));
          {
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(change.bytes.data()),
                      static_cast<std::streamsize>(change.bytes.size()));
          }
          if (change.keep_time) std::filesystem::last_write_time(path, before);
          search_whole(input, {256, 64, 2});
        },
        ::testing::ExitedWithCode(101), message);
  }
}

TEST(RereadDeathTest, FileChangedWhileTheSweepRunsStops) {
  // The sweep reads in chunks of 64 bytes, at most two ahead: a byte
  // changed near the end while the confirmation starts is read later
  // (its time of change set back, so that only the CRC-32 can tell).
  const DamagedFile d = write_damaged("during.bin", random_bytes(64 * 1024, 5), 100, 0x0101);
  const auto path = path_of(d.path);
  EXPECT_EXIT(
      {
        RunInput input = first_read(operands_of(d));
        const auto before = std::filesystem::last_write_time(path);
        Progress progress;
        Search search(input, progress, {}, {64, 64, 2});
        search.count();
        {
          std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
          out.seekp(64 * 1024 - 10);
          out.put('\x7f');
        }
        std::filesystem::last_write_time(path, before);
        search.confirm(nullptr);
        search.file_md5();
      },
      ::testing::ExitedWithCode(101), changed_stop());
}

#ifndef _WIN32
TEST(RereadDeathTest, ReadErrorInTheSweepIsTheFirstReadsStop) {
  // The second read meets an error of the OS part way: the file's
  // descriptor replaced by a folder's, whose read fails with EISDIR, as
  // the first read of a folder would.
  const DamagedFile d = write_damaged("fails.bin", random_bytes(64 * 1024, 6), 100, 0x0101);
  const std::string folder = std::filesystem::path(d.path).parent_path().string();
  EXPECT_EXIT(
      {
        RunInput input = first_read(operands_of(d));
        Progress progress;
        Search search(input, progress, {}, {64, 64, 2});
        search.count();
        const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
        ::dup2(dir, static_cast<int>(input.infile.file.handle()));
        search.confirm(nullptr);
        search.file_md5();
      },
      ::testing::ExitedWithCode(101),
      plain(read_error_message(d.path, IS_A_DIRECTORY.rendered(false))));
}
#endif

}  // namespace
}  // namespace pairmend::test
