// The platform layer's files, called directly: a file opened once and
// read from its start more than once, what the OS tells of it, a pipe read
// to its end, and a new file made of the pieces a source hands over, or
// not made at all.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <stdexcept>
#include <span>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "platform/platform.h"
#include "support/os_text.h"
#include "support/reference.h"
#include "support/run_program.h"

#ifdef _WIN32
#include "support/windows_api.h"
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace pairmend {
namespace {

using test::random_bytes;
using test::temp_path;

using test::os_path;

using test::fs_path;

std::vector<uint8_t> contents(const std::string& path) {
  std::ifstream in(fs_path(path), std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::set<std::string> names_in(const std::string& folder) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(fs_path(folder))) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// A new, empty folder for one case.
std::string new_folder(const std::string& name) {
  const std::string folder = temp_path(name);
  std::filesystem::create_directory(fs_path(folder));
  return folder;
}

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

// A source that hands over `data` cut at `sizes`, then an empty piece,
// or `error` where one is given.
PieceSource source_of(std::span<const uint8_t> data, std::vector<size_t> sizes,
                      std::optional<OsError> error = std::nullopt) {
  return [data, sizes, error, at = size_t{0}, next = size_t{0}]() mutable
         -> std::variant<std::span<const uint8_t>, OsError> {
    if (next == sizes.size()) {
      if (error) return *error;
      return std::span<const uint8_t>{};
    }
    const std::span<const uint8_t> piece = data.subspan(at, sizes[next++]);
    at += piece.size();
    return piece;
  };
}

size_t total(const std::vector<size_t>& sizes) {
  size_t sum = 0;
  for (const size_t size : sizes) sum += size;
  return sum;
}

// The attributes of `kept` that a new file shows: through the umask on
// Linux (0666 where they are not known), on Windows read-only and hidden.
uint32_t expected_attributes(const KeptAttributes& kept) {
#ifdef _WIN32
  return kept.known ? kept.bits : 0;
#else
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return (kept.known ? kept.bits : 0666) & ~mask;
#endif
}

uint32_t attributes_of(const std::string& path) {
#ifdef _WIN32
  const DWORD attributes = ::GetFileAttributesW(os_path(path).c_str());
  return attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN);
#else
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0xFFFFFFFF;
#endif
}

#ifdef _WIN32
constexpr KeptAttributes SOME_KEPT = {FILE_ATTRIBUTE_HIDDEN, true};
constexpr KeptAttributes MORE_KEPT = {FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN, true};
#else
constexpr KeptAttributes SOME_KEPT = {0600, true};
constexpr KeptAttributes MORE_KEPT = {0640, true};
#endif

TEST(WriteNewFile, MadeOfThePiecesInOrderWithTheKeptAttributes) {
  struct Case {
    std::vector<size_t> sizes;
    KeptAttributes kept;
    const char* why;
  };
  const Case cases[] = {
      {{}, {}, "no piece: an empty file, attributes not known"},
      {{1}, SOME_KEPT, "one byte"},
      {{4096, 1, 65535, 3, 200000, 17}, MORE_KEPT, "pieces of several sizes"},
      {{9 << 20, 5}, SOME_KEPT, "a piece over 8 MiB, which Linux writes in several calls"},
  };
  int number = 0;
  for (const Case& c : cases) {
    const std::string folder = new_folder("write-" + std::to_string(number++));
    const std::string path = folder + "/new.bin";
    const std::vector<uint8_t> data = random_bytes(total(c.sizes), 34);
    const std::optional<OsError> error =
        write_new_file(os_path(path), data.size(), source_of(data, c.sizes), c.kept);
    ASSERT_EQ(error, std::nullopt) << c.why << ": " << describe(*error);
    EXPECT_EQ(names_in(folder), std::set<std::string>{"new.bin"}) << c.why << ": nothing else left";
    EXPECT_TRUE(contents(path) == data) << c.why;
    EXPECT_EQ(attributes_of(path), expected_attributes(c.kept)) << c.why;
    EXPECT_EQ(remove_file(os_path(path)), std::nullopt) << c.why;
  }
}

TEST(WriteNewFile, WrongSizeOrSourceErrorLeavesNothing) {
  const OsError invalid_input{ErrorKind::invalid_input, 0, {}};
  const OsError source_error{ErrorKind::storage_full, 28, "the source's own words"};
  struct Case {
    std::vector<size_t> sizes;
    uint64_t size;
    std::optional<OsError> source_fails;  // after the pieces, instead of the end
    OsError expected;
    const char* why;
  };
  const Case cases[] = {
      {{1000, 1000}, 3000, {}, invalid_input, "ends early"},
      {{}, 10, {}, invalid_input, "ends before its first byte"},
      {{1000, 1000}, 1999, {}, invalid_input, "a byte too many in the last piece"},
      {{1000, 1000, 1}, 2000, {}, invalid_input, "a piece past the size"},
      {{}, 0, source_error, source_error, "an error at once, for an empty file"},
      {{}, 1000, source_error, source_error, "an error before any piece"},
      {{600, 400}, 1000, source_error, source_error, "an error where the end was due"},
      {{600}, 1000, source_error, source_error, "an error midway"},
  };
  int number = 0;
  for (const Case& c : cases) {
    const std::string folder = new_folder("write-fails-" + std::to_string(number++));
    const std::vector<uint8_t> data = random_bytes(total(c.sizes), 35);
    const std::optional<OsError> error = write_new_file(
        os_path(folder + "/new.bin"), c.size, source_of(data, c.sizes, c.source_fails), MORE_KEPT);
    ASSERT_NE(error, std::nullopt) << c.why;
    EXPECT_EQ(error->kind, c.expected.kind) << c.why;
    EXPECT_EQ(error->code, c.expected.code) << c.why;
    EXPECT_EQ(error->message, c.expected.message) << c.why;
    EXPECT_EQ(names_in(folder), std::set<std::string>{})
        << c.why << ": neither the file nor a temporary one";
  }
}

}  // namespace
}  // namespace pairmend
