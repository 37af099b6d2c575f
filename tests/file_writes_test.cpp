// The platform layer's writes, called directly: a new file made of the
// pieces a source hands over, or not made at all, and a small file
// replaced whole, or left as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "platform/platform.h"
#include "support/files.h"
#include "support/reference.h"
#include "support/run_program.h"

#ifdef _WIN32
#include "support/windows_api.h"
#else
#include <sys/stat.h>
#endif

namespace pairmend {
namespace {

using test::bytes_of;
using test::file_bytes;
using test::fs_path;
using test::names_in;
using test::new_folder;
using test::os_path;
using test::random_bytes;
#ifndef _WIN32
using test::mode_of;
#endif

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
  return mode_of(path);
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
    EXPECT_TRUE(file_bytes(path) == data) << c.why;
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

// The names of the temporary files that replace_file would leave.
#ifdef _WIN32
std::string text_of(const std::optional<OsError>& error) { return error ? describe(*error) : "replaced"; }
#endif

std::set<std::string> temporaries_in(const std::string& folder) {
  std::set<std::string> found;
  for (const std::string& name : names_in(folder)) {
    if (name.ends_with(".tmp")) found.insert(name);
  }
  return found;
}

TEST(FreeSpaceForNewFile, TheRoomOfTheFileSystemOfThePathsFolder) {
  // Against std::filesystem::space, which asks the system its own way.
  // Other processes write meanwhile: within 1%, or 64 MiB.
  const std::string folder = new_folder("room");
  const auto room = free_space_for_new_file(os_path(folder + "/copy.img"));
  ASSERT_TRUE(std::holds_alternative<uint64_t>(room)) << describe(std::get<OsError>(room));
  const uint64_t got = std::get<uint64_t>(room);
  const uint64_t expected = std::filesystem::space(fs_path(folder)).available;
  const uint64_t apart = got > expected ? got - expected : expected - got;
  EXPECT_LE(apart, std::max<uint64_t>(expected / 100, uint64_t{64} << 20)) << got << " " << expected;
  EXPECT_GT(got, 0u) << "a test's scratch folder has room";

  const auto missing = free_space_for_new_file(os_path(folder + "/missing/copy.img"));
  ASSERT_TRUE(std::holds_alternative<OsError>(missing));
  EXPECT_EQ(std::get<OsError>(missing).kind, ErrorKind::not_found);
  // A bare name: the current folder's file system, which holds one.
  EXPECT_TRUE(std::holds_alternative<uint64_t>(free_space_for_new_file(os_path("copy.img"))));
}

// Not "ReplaceFile", which <windows.h> makes a macro.
TEST(ReplacingFile, PutsTheNewBytesWholeAndLeavesNothingElse) {
  struct Case {
    std::optional<std::string> old;  // the file there before, if any
    std::string now;
    const char* why;
  };
  const Case cases[] = {
      {std::nullopt, "new state", "a new file"},
      {std::string(100000, 'o'), "shorter", "over a longer file: nothing of it is left"},
      {"short", std::string(300000, 'n'), "over a shorter file"},
      {"something", "", "emptied"},
  };
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const std::string folder = new_folder("replace-" + std::to_string(number++));
    const std::string path = folder + "/state";
    if (c.old) {
      test::write_temp_file("replace-" + std::to_string(number - 1) + "/state", bytes_of(*c.old));
#ifndef _WIN32
      ::chmod(path.c_str(), 0644);
#endif
    }
    ASSERT_EQ(replace_file(os_path(path), bytes_of(c.now)), std::nullopt);
    EXPECT_TRUE(file_bytes(path) == bytes_of(c.now));
    EXPECT_EQ(names_in(folder), std::set<std::string>{"state"});
#ifndef _WIN32
    EXPECT_EQ(mode_of(path), 0600u) << "the user's alone";
#endif
  }
}

TEST(ReplacingFile, FailureLeavesTheOldContentAndNoTemporaryFile) {
  const std::string folder = new_folder("replace-fails");
  // A folder where the file would go: the temporary file is made and
  // written, and only the rename fails.
  const std::string taken = folder + "/taken";
  std::filesystem::create_directory(fs_path(taken));
  std::optional<OsError> error = replace_file(os_path(taken), bytes_of("state"));
  EXPECT_NE(error, std::nullopt);
  EXPECT_TRUE(is_folder(os_path(taken)));
  EXPECT_EQ(temporaries_in(folder), std::set<std::string>{});

  // No folder to make the temporary file in.
  error = replace_file(os_path(folder + "/missing/state"), bytes_of("state"));
  ASSERT_NE(error, std::nullopt);
  EXPECT_EQ(error->kind, ErrorKind::not_found) << describe(*error);
  EXPECT_EQ(names_in(folder), std::set<std::string>{"taken"});

  // A read-only file: a rename replaces it on Linux, where only the
  // folder's permissions count; Windows refuses to (Wine does not), and
  // then keeps it whole.
  const std::string read_only = folder + "/read-only";
  test::write_temp_file("replace-fails/read-only", bytes_of("old"));
  std::filesystem::permissions(fs_path(read_only), std::filesystem::perms::owner_read);
  error = replace_file(os_path(read_only), bytes_of("new"));
#ifdef _WIN32
  EXPECT_EQ(file_bytes(read_only), bytes_of(error ? "old" : "new")) << text_of(error);
#else
  EXPECT_EQ(error, std::nullopt) << describe(*error);
  EXPECT_EQ(file_bytes(read_only), bytes_of("new"));
#endif
  EXPECT_EQ(temporaries_in(folder), std::set<std::string>{});
  std::filesystem::permissions(fs_path(read_only), std::filesystem::perms::owner_write,
                               std::filesystem::perm_options::add);
}

}  // namespace
}  // namespace pairmend
