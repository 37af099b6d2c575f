// The platform layer's folders, called directly: the user's state folder,
// a name joined to a folder, folders made on the way to a path, and the
// regular files a folder holds with their times.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "support/files.h"
#include "support/run_program.h"
#include "support/scoped_variable.h"

#ifdef _WIN32
#include "support/windows_api.h"
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace pairmend {
namespace {

using test::bytes_of;
using test::file_bytes;
using test::fs_path;
using test::names_in;
using test::new_folder;
using test::os_path;
using test::ScopedVariable;
using test::utf8_of;
#ifndef _WIN32
using test::mode_of;
#endif

#ifndef _WIN32

// The table pins the order of choice: an absolute XDG_STATE_HOME wins even with HOME unset, an
// empty or relative one is passed over for HOME with "/.local/state" added, and no absolute path
// in either gives nullopt. A trailing slash in either variable must not double: "/home/u/" still
// gives "/home/u/.local/state/pairmend".
TEST(UserStateFolder, FromXdgStateHomeWhereAbsoluteElseFromHome) {
  struct Case {
    const char* xdg_state_home;  // null: unset
    const char* home;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"/x/state", "/home/u", "/x/state/pairmend"},
      {"/x/state/", "/home/u", "/x/state/pairmend"},
      {"/x/state", nullptr, "/x/state/pairmend"},
      {"relative/state", "/home/u", "/home/u/.local/state/pairmend"},
      {"", "/home/u", "/home/u/.local/state/pairmend"},
      {nullptr, "/home/u", "/home/u/.local/state/pairmend"},
      {nullptr, "/home/u/", "/home/u/.local/state/pairmend"},
      {nullptr, "", std::nullopt},
      {nullptr, nullptr, std::nullopt},
      {"relative/state", "relative/home", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("XDG_STATE_HOME=") + (c.xdg_state_home ? c.xdg_state_home : "(unset)") +
                 " HOME=" + (c.home ? c.home : "(unset)"));
    // Both variables are set up for each case, null included, so that values from the environment
    // the tests were started in cannot decide the result.
    const ScopedVariable state("XDG_STATE_HOME", c.xdg_state_home);
    const ScopedVariable home("HOME", c.home);
    EXPECT_EQ(user_state_folder("pairmend"), c.expected);
  }
}

#else

TEST(UserStateFolder, InLocalAppData) {
  const std::optional<OsString> folder = user_state_folder("pairmend");
  ASSERT_TRUE(folder.has_value());
  // An assertion and not an expectation: the substr below subtracts 9 from the size, which would
  // wrap round on a shorter string.
  ASSERT_TRUE(folder->ends_with(L"\\pairmend")) << test::narrow(*folder);
  // Nine characters are the backslash and the eight letters of "pairmend", so what is left is the
  // parent folder without a separator at its end.
  const OsString above = folder->substr(0, folder->size() - 9);
  EXPECT_TRUE(is_folder(above)) << test::narrow(above);
  // Where the environment tells the folder too, the two agree.
  if (const wchar_t* local = _wgetenv(L"LOCALAPPDATA"); local && *local) {
    // The comparison ignores case (the TRUE), as two spellings of a Windows path may differ in
    // case alone; -1 says that each string ends at its null.
    EXPECT_EQ(::CompareStringOrdinal(above.c_str(), -1, local, -1, TRUE), CSTR_EQUAL)
        << test::narrow(above) << " and " << test::narrow(local);
  }
}

#endif

TEST(PathJoin, PutsOneSeparatorBetween) {
  struct Case {
    std::string folder;
    std::string expected;
  };
  const Case cases[] = {
      {"state", "state/name"},
      {"state/", "state/name"},
      {"", "name"},
      {"/", "/name"},
#ifdef _WIN32
      {"C:", "C:name"},
      {"C:\\", "C:\\name"},
      {"state\\", "state\\name"},
#endif
  };
  for (const Case& c : cases) {
    // A copy, since on Windows the table's "/" is replaced where the join itself adds the
    // separator: "state" then expects "state\name", while "state/" keeps "state/name" and "C:"
    // keeps "C:name", which has no separator.
    std::string expected = c.expected;
#ifdef _WIN32
    // Windows's own separator, where one is added.
    if (!c.folder.empty() && c.folder.back() != '/' && c.folder.back() != '\\' && c.folder.back() != ':') {
      expected = c.folder + "\\name";
    }
#endif
    EXPECT_EQ(utf8_of(path_join(os_path(c.folder), "name")), expected) << c.folder;
  }
}

// The cases share one tree and depend on their order: the first makes a, a/b and a/b/c, the second
// finds them all there and must still succeed, and the third, with a slash at its end, has just
// a/b/d left to make.
TEST(CreateFolders, MakesEveryMissingFolderAndLeavesExistingOnes) {
  const std::string root = new_folder("folders");
  // Given mode 0755 explicitly, whatever the umask, so that it differs from the 0700 expected of
  // new folders and a change to it would show.
  const std::string existing = root + "/existing";
  std::filesystem::create_directory(fs_path(existing));
#ifndef _WIN32
  ::chmod(existing.c_str(), 0755);
#endif
  struct Case {
    std::string path;
    std::vector<std::string> made;  // the folders it makes, outermost first
  };
  const Case cases[] = {
      {root + "/a/b/c", {root + "/a", root + "/a/b", root + "/a/b/c"}},
      {root + "/a/b/c", {}},
      {root + "/a/b/d/", {root + "/a/b/d"}},
      {existing, {}},
      {existing + "/e", {existing + "/e"}},
#ifdef _WIN32
      {root + "\\f\\g", {root + "/f", root + "/f/g"}},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // nullopt means success here, also where there was nothing to make.
    EXPECT_EQ(create_folders(os_path(c.path)), std::nullopt);
    EXPECT_TRUE(is_folder(os_path(c.path)));
#ifndef _WIN32
    // Checks the folders between as well as the last one: for "/a/b/c" a mode of 0700 on c alone
    // would not be enough.
    for (const std::string& made : c.made) EXPECT_EQ(mode_of(made), 0700u) << made;
#endif
  }
#ifndef _WIN32
  EXPECT_EQ(mode_of(existing), 0755u) << "an existing folder is left as it is";
#endif
}

TEST(CreateFolders, FileInTheWayIsAnError) {
  const std::string root = new_folder("folders-blocked");
  const std::string file = test::write_temp_file("folders-blocked/file", bytes_of("x"));
  // The file stands as the last name, as the parent of the last name, and two levels up. All three
  // must give already_exists, though POSIX mkdir itself reports "not a directory" for a path below
  // a file.
  for (const std::string& path : {file, file + "/below", file + "/below/further"}) {
    SCOPED_TRACE(path);
    const std::optional<OsError> error = create_folders(os_path(path));
    // Must stop the test on failure, because the next line dereferences the error.
    ASSERT_NE(error, std::nullopt);
    EXPECT_EQ(error->kind, ErrorKind::already_exists) << describe(*error);
  }
  EXPECT_EQ(file_bytes(file), bytes_of("x"));
  // The failed calls must leave nothing behind, so the blocking file is still the one name in the
  // folder.
  EXPECT_EQ(names_in(root), std::set<std::string>{"file"});
}

// Sets the file's last change to `seconds` since 1970.
void set_modified(const std::string& path, int64_t seconds) {
#ifdef _WIN32
  // FILETIME counts steps of 100 ns from 1601, hence ten million per second plus the distance from
  // 1601 to 1970. For 31'536'000 seconds this gives 116'760'096'000'000'000.
  const uint64_t ticks = static_cast<uint64_t>(seconds) * 10'000'000 + 116'444'736'000'000'000;
  // FILETIME holds the low 32 bits first, then the high 32; the first cast drops the upper half on
  // purpose.
  const FILETIME time{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  // FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW open a folder, which FolderFiles needs for
  // "a folder"; FILE_WRITE_ATTRIBUTES is the access SetFileTime requires.
  const HANDLE file = ::CreateFileW(os_path(path).c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ,
                                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  // An expectation, so that the handle is still closed after a failure. The null pointers leave
  // the creation and access times alone.
  EXPECT_TRUE(::SetFileTime(file, nullptr, nullptr, &time));
  ::CloseHandle(file);
#else
  // utimensat takes the access time first and the modification time second; both get the same
  // whole second.
  const timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
#endif
}

int64_t seconds_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST(FolderFiles, RegularFilesWithTheirTimes) {
  const std::string folder = new_folder("listed");
  // Taken before and after the write, so the time of "fresh" is bracketed however long the write
  // takes.
  const int64_t before = seconds_now();
  test::write_temp_file("listed/fresh", bytes_of("1"));
  const int64_t after = seconds_now();
  // 2020-09-13 and 1971-01-01: exact on either system's clock.
  const std::map<std::string, int64_t> set_times = {{"old", 1'600'000'000}, {"older", 31'536'000}};
  for (const auto& [name, time] : set_times) {
    // The time is set after the content is written, since writing would move it to the present
    // again.
    set_modified(test::write_temp_file("listed/" + name, bytes_of(name)), time);
  }
  std::filesystem::create_directory(fs_path(folder + "/a folder"));
  // The folder gets the same time as "old", so it has a valid time and must be left out for being
  // a folder.
  set_modified(folder + "/a folder", 1'600'000'000);
#ifndef _WIN32
  // Links are not the files they point to.
  ASSERT_EQ(::symlink((folder + "/old").c_str(), (folder + "/link").c_str()), 0);
#endif

  std::map<std::string, int64_t> listed;
  for (const FolderFile& file : folder_files(os_path(folder))) listed[utf8_of(file.name)] = file.modified;
  // Checked before the lookups below, because operator[] adds a missing name with time 0 and would
  // change the size.
  ASSERT_EQ(listed.size(), 3u) << "only the three files";
  for (const auto& [name, time] : set_times) EXPECT_EQ(listed[name], time) << name;
  ASSERT_TRUE(listed.contains("fresh"));
  // The file system's clock may round a little either way.
  EXPECT_GE(listed["fresh"], before - 2);
  EXPECT_LE(listed["fresh"], after + 2);

  // A folder that does not exist gives an empty list, the same as one without files.
  EXPECT_TRUE(folder_files(os_path(folder + "/missing")).empty());
}

// The separator itself is dropped, and one at the end counts as the last: "a/b/" gives "a/b". With
// no separator, or with the only one at the very start, there is no folder to name and the result
// is nullopt.
TEST(PathFolder, IsAllBeforeTheLastSeparator) {
  struct Case {
    std::string path;
    std::optional<std::string> folder;
  };
  const Case cases[] = {
      {"state/job.sweep", "state"},
      {"/home/u/.local/state/pairmend/job.sweep", "/home/u/.local/state/pairmend"},
      {"a/b/", "a/b"},
      {"job.sweep", std::nullopt},
      {"/job.sweep", std::nullopt},  // the root, which is there already
      {"", std::nullopt},
#ifdef _WIN32
      {"C:\\state\\job.sweep", "C:\\state"},
      {"state/sub\\job.sweep", "state/sub"},
      {"state\\sub/job.sweep", "state\\sub"},
#else
      {"state\\job.sweep", std::nullopt},  // a backslash is part of a name
      {"a\\b/job.sweep", "a\\b"},
#endif
  };
  for (const Case& c : cases) {
    const std::optional<OsString> folder = path_folder(os_path(c.path));
    // Converted back to UTF-8 so that one table serves both systems; the explicit optional gives
    // both branches of the conditional a common type.
    EXPECT_EQ(folder ? std::optional<std::string>(utf8_of(*folder)) : std::nullopt, c.folder)
        << c.path;
  }
}

// Only the part of the path after its last separator is kept, so "in/sub/a.iso" goes to
// "out/a.iso.repaired". On Windows a drive's colon ends the dropped part too, as "C:a.iso" shows,
// and a folder of "D:" is joined without a separator.
TEST(PathInFolder, TheLastNameWithTheSuffixInTheFolder) {
  struct Case {
    // Held as OsString, unlike the tables above, so each system has its own literals and the
    // result is compared without conversion.
    OsString folder, path, expected;
  };
#ifdef _WIN32
  const Case cases[] = {
      {L"out", L"a.iso", L"out\\a.iso.repaired"},
      {L"out", L"in\\sub/a.iso", L"out\\a.iso.repaired"},
      {L"out\\", L"C:\\in\\a.iso", L"out\\a.iso.repaired"},
      {L"out/", L"C:a.iso", L"out/a.iso.repaired"},
      {L"D:", L"in\\a.iso", L"D:a.iso.repaired"},
  };
#else
  const Case cases[] = {
      {"out", "a.iso", "out/a.iso.repaired"},
      {"out", "in/sub/a.iso", "out/a.iso.repaired"},
      {"out/", "/in/a.iso", "out/a.iso.repaired"},
      {"/", "in/a.iso", "/a.iso.repaired"},
      {"out", "in\\a.iso", "out/in\\a.iso.repaired"},  // a backslash is part of a name
  };
#endif
  for (const Case& c : cases) {
    EXPECT_EQ(path_in_folder(c.folder, c.path, ".repaired"), c.expected);
  }
}

}  // namespace
}  // namespace pairmend
