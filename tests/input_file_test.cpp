// The platform layer's reading, called directly: a file opened once and
// read from its start more than once, a read that starts partway into it,
// what the OS tells of it, a pipe read to its end, a small file read
// whole up to a most, and the blocks that reads go into.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <span>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "platform/platform.h"
#include "support/files.h"
#include "support/os_text.h"
#include "support/reference.h"
#include "support/run_program.h"

#ifdef _WIN32
#include "support/windows_api.h"
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace pairmend {
namespace {

using test::fs_path;
using test::new_folder;
using test::os_path;
using test::random_bytes;
using test::temp_path;

InputFile open_or_fail(const std::string& path) {
  auto opened = open_input_file(os_path(path));
  if (auto* file = std::get_if<InputFile>(&opened)) return std::move(*file);
  ADD_FAILURE() << "cannot open " << path << ": " << describe(std::get<OsError>(opened));
  return InputFile{};
}

FileFacts facts_or_fail(const InputFile& file) {
  auto facts = file_facts(file);
  if (auto* got = std::get_if<FileFacts>(&facts)) return *got;
  ADD_FAILURE() << "no facts: " << describe(std::get<OsError>(facts));
  return {};
}

// Reads with read_some until it gives 0, asking for `wants` in turn.
std::vector<uint8_t> read_in_pieces(InputFile& file, std::span<const uint64_t> wants) {
  std::vector<uint8_t> bytes;
  std::vector<uint8_t> buffer(*std::max_element(wants.begin(), wants.end()));
  for (size_t call = 0;; ++call) {
    const uint64_t want = wants[call % wants.size()];
    auto read = read_some(file, buffer.data(), want);
    if (auto* error = std::get_if<OsError>(&read)) {
      ADD_FAILURE() << "read_some: " << describe(*error);
      return bytes;
    }
    const uint64_t got = std::get<uint64_t>(read);
    EXPECT_LE(got, want);
    if (got == 0) return bytes;
    bytes.insert(bytes.end(), buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(got));
  }
}

std::vector<uint8_t> rest_or_fail(InputFile& file, const FileFacts& facts) {
  auto read = read_rest_of_file(file, facts);
  if (auto* bytes = std::get_if<FileBytes>(&read)) {
    EXPECT_EQ(bytes->kept.known, facts.kept.known);
    EXPECT_EQ(bytes->kept.bits, facts.kept.bits);
    return {bytes->view().begin(), bytes->view().end()};
  }
  ADD_FAILURE() << "read_rest_of_file: " << describe(std::get<OsError>(read));
  return {};
}

// What a file made read-only keeps: its permission bits, or on Windows
// the read-only attribute.
#ifdef _WIN32
constexpr uint32_t READ_ONLY_KEPT = FILE_ATTRIBUTE_READONLY;
#else
constexpr uint32_t READ_ONLY_KEPT = 0444;
#endif

// Makes the file read-only while it lives, so that what it keeps is not
// what any new file has anyway; writable again after, for the temporary
// folder's removal (Windows removes no read-only file).
struct ReadOnlyWhileAlive {
  std::filesystem::path path;
  explicit ReadOnlyWhileAlive(const std::string& utf8) : path(fs_path(utf8)) {
    using std::filesystem::perms;
    std::filesystem::permissions(path, perms::owner_read | perms::group_read | perms::others_read);
  }
  ~ReadOnlyWhileAlive() {
    std::filesystem::permissions(path, std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::add);
  }
};

TEST(OpenInputFile, RefusesWhatIsNoFileByKind) {
  const std::string folder = new_folder("open-a-folder");
  struct Case {
    std::string path;
    ErrorKind kind;
    int code;
    const char* why;
  };
  const Case cases[] = {
      {temp_path("no-such-file"), ErrorKind::not_found, test::FILE_NOT_FOUND.code, "a missing file"},
      {folder, ErrorKind::is_a_directory, test::IS_A_DIRECTORY.code, "a folder"},
  };
  for (const Case& c : cases) {
    auto opened = open_input_file(os_path(c.path));
    const auto* error = std::get_if<OsError>(&opened);
    ASSERT_NE(error, nullptr) << c.why;
    EXPECT_EQ(error->kind, c.kind) << c.why << ": " << describe(*error);
    EXPECT_EQ(error->code, c.code) << c.why;
  }
}

TEST(InputFile, ReadInPiecesToItsEndThenRewoundAndReadAgain) {
  const std::vector<uint8_t> bytes = random_bytes(300 * 1024 + 7, 31);
  const std::string path = test::write_temp_file("reread.bin", bytes);
  const ReadOnlyWhileAlive read_only(path);
  InputFile file = open_or_fail(path);

  const FileFacts facts = facts_or_fail(file);
  EXPECT_TRUE(facts.rereadable);
  EXPECT_EQ(facts.size, bytes.size());
  EXPECT_TRUE(facts.kept.known);
  EXPECT_EQ(facts.kept.bits, READ_ONLY_KEPT);

  // Uneven pieces, some past the end of what is left.
  const uint64_t wants[] = {1, 4095, 65536, 3, 100000, 7};
  EXPECT_TRUE(read_in_pieces(file, wants) == bytes) << "first pass";
  uint8_t byte = 0;
  auto after_end = read_some(file, &byte, 1);
  ASSERT_TRUE(std::holds_alternative<uint64_t>(after_end));
  EXPECT_EQ(std::get<uint64_t>(after_end), 0u) << "still at the end";

  ASSERT_EQ(rewind_input_file(file), std::nullopt);
  EXPECT_TRUE(read_in_pieces(file, wants) == bytes) << "second pass";

  // The rest after part of it was read, then the whole after a rewind.
  ASSERT_EQ(rewind_input_file(file), std::nullopt);
  std::vector<uint8_t> buffer(1000);
  auto part = read_some(file, buffer.data(), 1000);
  ASSERT_TRUE(std::holds_alternative<uint64_t>(part));
  const auto read_first = static_cast<ptrdiff_t>(std::get<uint64_t>(part));
  const std::vector<uint8_t> rest(bytes.begin() + read_first, bytes.end());
  EXPECT_TRUE(rest_or_fail(file, facts) == rest) << "the rest";
  ASSERT_EQ(rewind_input_file(file), std::nullopt);
  EXPECT_TRUE(rest_or_fail(file, facts) == bytes) << "whole";
}

TEST(ReadSome, MoreThanOneCallMovesIsCutDownNotReadAsNothing) {
  // 4 GiB does not fit in the DWORD a Windows read takes. The buffer
  // must have room for the piece it is cut down to (Windows checks the
  // whole of it), not for the whole want: the file is far smaller.
  const uint64_t want = uint64_t{1} << 32;
  const MemoryBlock buffer = allocate_block(uint64_t{1} << 30);
  if (!buffer) GTEST_SKIP() << "no room for a 1 GiB buffer";
  const std::vector<uint8_t> bytes = random_bytes(70000, 36);
  InputFile file = open_or_fail(test::write_temp_file("big-want.bin", bytes));
  auto read = read_some(file, buffer.get(), want);
  ASSERT_TRUE(std::holds_alternative<uint64_t>(read)) << describe(std::get<OsError>(read));
  const uint64_t got = std::get<uint64_t>(read);
  EXPECT_GT(got, 0u);
  ASSERT_LE(got, bytes.size());
  EXPECT_TRUE(std::equal(buffer.get(), buffer.get() + got, bytes.begin()));
}

TEST(AllocateBlock, EveryBlockStartsAPageAndHoldsItsSize) {
  // Small blocks come from the heap and large ones from the OS: both
  // start a page, where a file's read into them is fastest; each byte can
  // be written and read back.
  const uint64_t mib = uint64_t{1} << 20;
  for (const uint64_t size : {uint64_t{1}, uint64_t{4112}, mib, 4 * mib - 1, 4 * mib, 5 * mib + 3}) {
    const MemoryBlock block = allocate_block(size);
    ASSERT_TRUE(block) << size;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block.get()) % BLOCK_ALIGNMENT, 0u) << size;
    const std::vector<uint8_t> bytes = random_bytes(static_cast<size_t>(size), 40);
    std::copy(bytes.begin(), bytes.end(), block.get());
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), block.get())) << size;
  }
}

TEST(FileFacts, AskedAnewFollowTheFilesChanges) {
  const std::vector<uint8_t> bytes = random_bytes(5000, 32);
  const std::string path = test::write_temp_file("facts.bin", bytes);
  const auto path_fs = fs_path(path);
  const auto now = std::filesystem::last_write_time(path_fs);
  InputFile file = open_or_fail(path);

  // Whole hours apart, which every file system's times tell apart.
  std::filesystem::last_write_time(path_fs, now - std::chrono::hours(1));
  const int64_t hour_ago = facts_or_fail(file).modified;
  std::filesystem::last_write_time(path_fs, now - std::chrono::hours(2));
  const int64_t two_hours_ago = facts_or_fail(file).modified;
  EXPECT_NE(two_hours_ago, hour_ago);
  std::filesystem::last_write_time(path_fs, now - std::chrono::hours(1));
  EXPECT_EQ(facts_or_fail(file).modified, hour_ago) << "the same time gives the same value";

  // Grown by another writer while open.
  {
    std::ofstream more(path_fs, std::ios::binary | std::ios::app);
    more.write("12345", 5);
  }
  EXPECT_EQ(facts_or_fail(file).size, bytes.size() + 5);
}

// A pipe whose other end a thread feeds with bytes, then closes.
class FedPipe {
 public:
  explicit FedPipe(std::vector<uint8_t> bytes);
  // The read end is closed first, so that a writer still waiting fails
  // rather than waits for ever.
  ~FedPipe() {
    reader = InputFile{};
    writer_.join();
  }
  InputFile reader;

 private:
  std::thread writer_;
};

#ifdef _WIN32
FedPipe::FedPipe(std::vector<uint8_t> bytes) {
  HANDLE read_end = nullptr, write_end = nullptr;
  if (!::CreatePipe(&read_end, &write_end, nullptr, 0)) throw std::runtime_error("CreatePipe");
  reader = InputFile(reinterpret_cast<intptr_t>(read_end));
  writer_ = std::thread([write_end, bytes = std::move(bytes)] {
    std::span<const uint8_t> rest = bytes;
    DWORD put = 0;
    while (!rest.empty() &&
           ::WriteFile(write_end, rest.data(), static_cast<DWORD>(rest.size()), &put, nullptr)) {
      rest = rest.subspan(put);
    }
    ::CloseHandle(write_end);
  });
}
#else
FedPipe::FedPipe(std::vector<uint8_t> bytes) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
  reader = InputFile(ends[0]);
  writer_ = std::thread([write_end = ends[1], bytes = std::move(bytes)] {
    std::span<const uint8_t> rest = bytes;
    for (ssize_t put; !rest.empty() && (put = ::write(write_end, rest.data(), rest.size())) > 0;) {
      rest = rest.subspan(static_cast<size_t>(put));
    }
    ::close(write_end);
  });
}
#endif

TEST(InputFile, PipeIsNotRereadableAndIsReadToItsEnd) {
  // A reader that gives up would otherwise end the test by SIGPIPE.
  platform_init();
  // More than the pipe holds at once, on either system.
  const std::vector<uint8_t> bytes = random_bytes(300 * 1024 + 3, 33);
  FedPipe pipe(bytes);
  const FileFacts facts = facts_or_fail(pipe.reader);
  EXPECT_FALSE(facts.rereadable);
  EXPECT_EQ(facts.size, 0u);
  EXPECT_TRUE(rest_or_fail(pipe.reader, facts) == bytes);
  uint8_t byte = 0;
  auto after_end = read_some(pipe.reader, &byte, 1);
  ASSERT_TRUE(std::holds_alternative<uint64_t>(after_end));
  EXPECT_EQ(std::get<uint64_t>(after_end), 0u) << "the writer has closed: the end";
}

TEST(SeekInputFile, ReadsFromTheOffsetToTheEnd) {
  const std::vector<uint8_t> bytes = random_bytes(200 * 1024 + 13, 41);
  InputFile file;
  {
    auto opened = open_input_file(os_path(test::write_temp_file("seek.bin", bytes)));
    ASSERT_TRUE(std::holds_alternative<InputFile>(opened)) << describe(std::get<OsError>(opened));
    file = std::move(std::get<InputFile>(opened));
  }
  // In an order that goes back as well as forward, and past the end.
  const uint64_t offsets[] = {100000, 0, bytes.size() - 1, 1, bytes.size(), bytes.size() + 4096, 65536};
  for (const uint64_t offset : offsets) {
    SCOPED_TRACE(offset);
    ASSERT_EQ(seek_input_file(file, offset), std::nullopt);
    std::vector<uint8_t> rest;
    std::vector<uint8_t> buffer(70000);
    for (;;) {
      auto read = read_some(file, buffer.data(), buffer.size());
      ASSERT_TRUE(std::holds_alternative<uint64_t>(read)) << describe(std::get<OsError>(read));
      const auto got = static_cast<ptrdiff_t>(std::get<uint64_t>(read));
      if (got == 0) break;
      rest.insert(rest.end(), buffer.begin(), buffer.begin() + got);
    }
    const auto from = static_cast<ptrdiff_t>(std::min<uint64_t>(offset, bytes.size()));
    EXPECT_TRUE(rest == std::vector<uint8_t>(bytes.begin() + from, bytes.end()));
  }
}

TEST(ReadSmallFile, WholeUpToTheMostAndNoFurther) {
  const std::string folder = new_folder("small");
  struct Case {
    size_t size;
    size_t most;
    bool fits;
  };
  const Case cases[] = {
      {0, 0, true},        {1, 0, false},           {0, 10, true},
      {10, 10, true},      {11, 10, false},         {200000, 200000, true},
      {200001, 200000, false}, {3000000, 200000, false}, {5, SIZE_MAX, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " bytes, at most " + std::to_string(c.most));
    const std::vector<uint8_t> bytes = random_bytes(c.size, 42);
    const std::string path = test::write_temp_file("small/" + std::to_string(c.size), bytes);
    auto read = read_small_file(os_path(path), c.most);
    if (c.fits) {
      ASSERT_TRUE(std::holds_alternative<std::vector<uint8_t>>(read)) << describe(std::get<OsError>(read));
      EXPECT_TRUE(std::get<std::vector<uint8_t>>(read) == bytes);
    } else {
      ASSERT_TRUE(std::holds_alternative<OsError>(read));
      EXPECT_EQ(std::get<OsError>(read).kind, ErrorKind::invalid_input);
    }
  }
  auto missing = read_small_file(os_path(folder + "/missing"), 100);
  ASSERT_TRUE(std::holds_alternative<OsError>(missing));
  EXPECT_EQ(std::get<OsError>(missing).kind, ErrorKind::not_found);
  EXPECT_TRUE(std::holds_alternative<OsError>(read_small_file(os_path(folder), 100))) << "a folder";
}

}  // namespace
}  // namespace pairmend
