// The platform layer's calls for state that outlives a run, called
// directly: a read that starts partway into a file, the user's state
// folder, folders made on the way to it, small files read whole and
// replaced whole, a folder's files, a lock one process at a time holds,
// and last words said before an interrupt ends the program.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "platform/platform.h"
#include "support/reference.h"
#include "support/run_program.h"

#ifdef _WIN32
#include "support/windows_api.h"
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#endif

namespace pairmend {
namespace {

using test::random_bytes;
using test::temp_path;

using test::os_path;

using test::utf8_of;

using test::fs_path;

std::vector<uint8_t> contents(const std::string& path) {
  std::ifstream in(fs_path(path), std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

std::set<std::string> names_in(const std::string& folder) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(fs_path(folder))) {
    names.insert(utf8_of(entry.path().filename().native()));
  }
  return names;
}

// A new, empty folder for one case.
std::string new_folder(const std::string& name) {
  const std::string folder = temp_path(name);
  std::filesystem::create_directories(fs_path(folder));
  return folder;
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

#ifndef _WIN32

// Sets or unsets an environment variable while it lives, then puts back
// what was there.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedVariable() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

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
    const ScopedVariable state("XDG_STATE_HOME", c.xdg_state_home);
    const ScopedVariable home("HOME", c.home);
    EXPECT_EQ(user_state_folder("pairmend"), c.expected);
  }
}

#else

TEST(UserStateFolder, InLocalAppData) {
  const std::optional<OsString> folder = user_state_folder("pairmend");
  ASSERT_TRUE(folder.has_value());
  ASSERT_TRUE(folder->ends_with(L"\\pairmend")) << test::narrow(*folder);
  const OsString above = folder->substr(0, folder->size() - 9);
  EXPECT_TRUE(is_folder(above)) << test::narrow(above);
  // Where the environment tells the folder too, the two agree.
  if (const wchar_t* local = _wgetenv(L"LOCALAPPDATA"); local && *local) {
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
    EXPECT_EQ(folder ? std::optional<std::string>(utf8_of(*folder)) : std::nullopt, c.folder)
        << c.path;
  }
}

#ifndef _WIN32
mode_t mode_of(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 07777;
}
#endif

TEST(CreateFolders, MakesEveryMissingFolderAndLeavesExistingOnes) {
  const std::string root = new_folder("folders");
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
    EXPECT_EQ(create_folders(os_path(c.path)), std::nullopt);
    EXPECT_TRUE(is_folder(os_path(c.path)));
#ifndef _WIN32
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
  for (const std::string& path : {file, file + "/below", file + "/below/further"}) {
    SCOPED_TRACE(path);
    const std::optional<OsError> error = create_folders(os_path(path));
    ASSERT_NE(error, std::nullopt);
    EXPECT_EQ(error->kind, ErrorKind::already_exists) << describe(*error);
  }
  EXPECT_EQ(contents(file), bytes_of("x"));
  EXPECT_EQ(names_in(root), std::set<std::string>{"file"});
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
    EXPECT_TRUE(contents(path) == bytes_of(c.now));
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
  EXPECT_EQ(contents(read_only), bytes_of(error ? "old" : "new")) << text_of(error);
#else
  EXPECT_EQ(error, std::nullopt) << describe(*error);
  EXPECT_EQ(contents(read_only), bytes_of("new"));
#endif
  EXPECT_EQ(temporaries_in(folder), std::set<std::string>{});
  std::filesystem::permissions(fs_path(read_only), std::filesystem::perms::owner_write,
                               std::filesystem::perm_options::add);
}

// Sets the file's last change to `seconds` since 1970.
void set_modified(const std::string& path, int64_t seconds) {
#ifdef _WIN32
  const uint64_t ticks = static_cast<uint64_t>(seconds) * 10'000'000 + 116'444'736'000'000'000;
  const FILETIME time{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  const HANDLE file = ::CreateFileW(os_path(path).c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ,
                                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(::SetFileTime(file, nullptr, nullptr, &time));
  ::CloseHandle(file);
#else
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
  const int64_t before = seconds_now();
  test::write_temp_file("listed/fresh", bytes_of("1"));
  const int64_t after = seconds_now();
  // 2020-09-13 and 1971-01-01: exact on either system's clock.
  const std::map<std::string, int64_t> set_times = {{"old", 1'600'000'000}, {"older", 31'536'000}};
  for (const auto& [name, time] : set_times) {
    set_modified(test::write_temp_file("listed/" + name, bytes_of(name)), time);
  }
  std::filesystem::create_directory(fs_path(folder + "/a folder"));
  set_modified(folder + "/a folder", 1'600'000'000);
#ifndef _WIN32
  // Links are not the files they point to.
  ASSERT_EQ(::symlink((folder + "/old").c_str(), (folder + "/link").c_str()), 0);
#endif

  std::map<std::string, int64_t> listed;
  for (const FolderFile& file : folder_files(os_path(folder))) listed[utf8_of(file.name)] = file.modified;
  ASSERT_EQ(listed.size(), 3u) << "only the three files";
  for (const auto& [name, time] : set_times) EXPECT_EQ(listed[name], time) << name;
  ASSERT_TRUE(listed.contains("fresh"));
  // The file system's clock may round a little either way.
  EXPECT_GE(listed["fresh"], before - 2);
  EXPECT_LE(listed["fresh"], after + 2);

  EXPECT_TRUE(folder_files(os_path(folder + "/missing")).empty());
}

FileLock lock_or_fail(const std::string& path) {
  auto lock = try_lock_file(os_path(path));
  if (auto* held = std::get_if<FileLock>(&lock)) return std::move(*held);
  ADD_FAILURE() << "try_lock_file: " << describe(std::get<OsError>(lock));
  return FileLock{};
}

TEST(TryLockFile, OneHolderAtATimeInOneProcess) {
  const std::string folder = new_folder("lock-here");
  const std::string path = folder + "/lock";
  {
    FileLock first = lock_or_fail(path);
    EXPECT_TRUE(first.held());
    EXPECT_TRUE(path_exists(os_path(path))) << "made where missing";
    EXPECT_FALSE(lock_or_fail(path).held()) << "while the first lives";
    EXPECT_FALSE(lock_or_fail(path).held()) << "a failed try takes nothing away";
    FileLock moved = std::move(first);
    EXPECT_TRUE(moved.held());
    EXPECT_FALSE(first.held());  // NOLINT(bugprone-use-after-move): what a move leaves
    EXPECT_FALSE(lock_or_fail(path).held()) << "the moved lock still holds";
  }
  EXPECT_TRUE(lock_or_fail(path).held()) << "once the first is gone";
  EXPECT_TRUE(path_exists(os_path(path))) << "left behind";

  auto missing = try_lock_file(os_path(folder + "/missing/lock"));
  ASSERT_TRUE(std::holds_alternative<OsError>(missing));
  EXPECT_EQ(std::get<OsError>(missing).kind, ErrorKind::not_found);
}

// Another process that takes the lock of a file and holds it until it is
// ended abruptly.
class LockHolder {
 public:
  explicit LockHolder(const std::string& path);
  ~LockHolder() { end(); }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;
  // Whether it took the lock: 'y' it did, 'n' it did not, 0 no word.
  char word() const { return word_; }
  // Kills it, as a crash would, and waits until it is gone.
  void end();

 private:
  char word_ = 0;
#ifdef _WIN32
  HANDLE process_ = nullptr;
#else
  pid_t pid_ = -1;
#endif
};

#ifdef _WIN32

// The variable that makes this program a LockHolder's process: it holds
// the lock of the file it names, says whether on standard output, and
// waits to be ended. Looked at before main, so the tests never start.
constexpr wchar_t HOLD_LOCK_VARIABLE[] = L"PAIRMEND_TEST_HOLD_LOCK";

const bool lock_holder_checked = [] {
  wchar_t path[32768];
  if (::GetEnvironmentVariableW(HOLD_LOCK_VARIABLE, path, 32768) == 0) return true;
  auto lock = try_lock_file(path);
  const char word = std::holds_alternative<FileLock>(lock) && std::get<FileLock>(lock).held() ? 'y' : 'n';
  DWORD put = 0;
  ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), &word, 1, &put, nullptr);
  ::Sleep(INFINITE);
  return true;
}();

LockHolder::LockHolder(const std::string& path) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE read_end = nullptr, write_end = nullptr;
  if (!::CreatePipe(&read_end, &write_end, &inherit, 0)) return;
  ::SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  wchar_t self[32768];
  ::GetModuleFileNameW(nullptr, self, 32768);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = write_end;
  startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
  std::wstring line = L"\"" + std::wstring(self) + L"\"";
  ::SetEnvironmentVariableW(HOLD_LOCK_VARIABLE, os_path(path).c_str());
  PROCESS_INFORMATION process{};
  // Wine now and then loses a new process while it starts, on a busy
  // machine, and reports ERROR_INTERNAL_ERROR; nothing ran then.
  for (int attempt = 1; attempt <= 5; ++attempt) {
    if (::CreateProcessW(self, line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                         nullptr, &startup, &process)) {
      break;
    }
    if (::GetLastError() != ERROR_INTERNAL_ERROR) break;
    ::Sleep(100);
  }
  ::SetEnvironmentVariableW(HOLD_LOCK_VARIABLE, nullptr);
  ::CloseHandle(write_end);
  if (process.hProcess) {
    process_ = process.hProcess;
    ::CloseHandle(process.hThread);
    DWORD got = 0;
    if (!::ReadFile(read_end, &word_, 1, &got, nullptr) || got != 1) word_ = 0;
  }
  ::CloseHandle(read_end);
}

void LockHolder::end() {
  if (!process_) return;
  ::TerminateProcess(process_, 9);
  ::WaitForSingleObject(process_, INFINITE);
  ::CloseHandle(process_);
  process_ = nullptr;
}

#else

LockHolder::LockHolder(const std::string& path) {
  int ends[2];
  if (::pipe(ends) != 0) return;
  pid_ = ::fork();
  if (pid_ == 0) {
    ::close(ends[0]);
    auto lock = try_lock_file(path);
    const char word = std::holds_alternative<FileLock>(lock) && std::get<FileLock>(lock).held() ? 'y' : 'n';
    (void)!::write(ends[1], &word, 1);
    for (;;) ::pause();
  }
  ::close(ends[1]);
  if (pid_ > 0 && ::read(ends[0], &word_, 1) != 1) word_ = 0;
  ::close(ends[0]);
}

void LockHolder::end() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

#endif

TEST(TryLockFile, HeldByAnotherProcessUntilItDies) {
  const std::string path = new_folder("lock-there") + "/lock";
  {
    LockHolder other(path);
    ASSERT_EQ(other.word(), 'y') << "the other process took the lock";
    EXPECT_FALSE(lock_or_fail(path).held()) << "while the other process holds it";
    other.end();
    EXPECT_TRUE(lock_or_fail(path).held()) << "once it is killed";
  }
  FileLock mine = lock_or_fail(path);
  ASSERT_TRUE(mine.held());
  LockHolder other(path);
  EXPECT_EQ(other.word(), 'n') << "the other process, while this one holds it";
}

#ifndef _WIN32

// Runs `body` in a child process with SIGINT, SIGTERM and SIGHUP at
// their defaults (a shell's background job starts with some ignored),
// its stderr a pipe; `body` writes a byte to `ready` once the parent may
// go on. The child never returns from `body` by itself.
struct Child {
  pid_t pid = -1;
  int ready = -1;  // read end
  int err = -1;    // read end of its stderr
};

template <class Body>
Child start_child(Body body) {
  int ready[2], err[2];
  if (::pipe(ready) != 0 || ::pipe(err) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    ::close(err[0]);
    ::dup2(err[1], STDERR_FILENO);
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) ::signal(signal_number, SIG_DFL);
    // Only so that a child whose interrupt went astray fails its case
    // rather than hanging the suite: every case ends well within it.
    ::alarm(120);
    body(ready[1]);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  ::close(err[1]);
  return {pid, ready[0], err[0]};
}

char read_byte(int fd) {
  char byte = 0;
  return ::read(fd, &byte, 1) == 1 ? byte : 0;
}

// Waits for the child's end: the signal that killed it (0 if none) and
// all it wrote to stderr.
std::pair<int, std::string> wait_child(const Child& child) {
  std::string err;
  char buffer[4096];
  for (ssize_t got; (got = ::read(child.err, buffer, sizeof buffer)) > 0;) {
    err.append(buffer, static_cast<size_t>(got));
  }
  int status = 0;
  ::waitpid(child.pid, &status, 0);
  ::close(child.ready);
  ::close(child.err);
  return {WIFSIGNALED(status) ? WTERMSIG(status) : 0, err};
}

// Last words that leave a mark in `marker` and on stderr.
std::function<void()> marking(const std::string& marker) {
  return [marker] {
    const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    (void)!::write(fd, "said", 4);
    ::close(fd);
    (void)!::write(STDERR_FILENO, "last words\n", 11);
  };
}

std::string signal_name(int signal_number) {
  return signal_number == SIGINT ? "SIGINT" : signal_number == SIGTERM ? "SIGTERM" : "SIGHUP";
}

TEST(RunBeforeInterruptEnds, SaidThenTheProgramEndsByTheInterrupt) {
  enum class Wipe { none, installed_before, installed_after };
  constexpr size_t WIDTH = 30;
  static const std::atomic<size_t> status_width{WIDTH};
  int number = 0;
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    for (const Wipe wipe : {Wipe::none, Wipe::installed_before, Wipe::installed_after}) {
      SCOPED_TRACE(signal_name(signal_number) + ", status line wipe " +
                   (wipe == Wipe::none               ? "not installed"
                    : wipe == Wipe::installed_before ? "installed first"
                                                     : "installed after"));
      const std::string marker = temp_path("said-" + std::to_string(number++));
      const Child child = start_child([&](int ready) {
        if (wipe == Wipe::installed_before) wipe_line_on_interrupt(status_width);
        run_before_interrupt_ends(marking(marker));
        if (wipe == Wipe::installed_after) wipe_line_on_interrupt(status_width);
        (void)!::write(ready, "r", 1);
      });
      ASSERT_EQ(read_byte(child.ready), 'r');
      ::kill(child.pid, signal_number);
      const auto [ended_by, err] = wait_child(child);
      EXPECT_EQ(ended_by, signal_number) << "ended by the interrupt, as without last words";
      EXPECT_EQ(contents(marker), bytes_of("said"));
      // The wipe, for the interrupts it was for, after the last words.
      const bool wiped = wipe != Wipe::none && signal_number != SIGHUP;
      EXPECT_EQ(err, "last words\n" + (wiped ? "\r" + std::string(WIDTH, ' ') + "\r" : ""));
    }
  }
}

TEST(RunBeforeInterruptEnds, SecondInterruptEndsTheProgramAtOnce) {
  const std::pair<int, int> cases[] = {
      {SIGINT, SIGTERM}, {SIGTERM, SIGINT}, {SIGINT, SIGINT}, {SIGHUP, SIGTERM}};
  for (const auto& [first, second] : cases) {
    SCOPED_TRACE(signal_name(first) + " then " + signal_name(second));
    // Last words that never end, once they have said they began.
    const Child child = start_child([](int ready) {
      run_before_interrupt_ends([ready] {
        (void)!::write(ready, "b", 1);
        for (;;) ::pause();
      });
      (void)!::write(ready, "r", 1);
    });
    ASSERT_EQ(read_byte(child.ready), 'r');
    ::kill(child.pid, first);
    ASSERT_EQ(read_byte(child.ready), 'b');
    ::kill(child.pid, second);
    EXPECT_EQ(wait_child(child).first, second);
  }
}

TEST(RunBeforeInterruptEnds, IgnoredInterruptStaysIgnored) {
  const std::string marker = temp_path("said-ignored");
  const Child child = start_child([&](int ready) {
    ::signal(SIGINT, SIG_IGN);
    run_before_interrupt_ends(marking(marker));
    struct sigaction now{};
    ::sigaction(SIGINT, nullptr, &now);
    (void)!::write(ready, now.sa_handler == SIG_IGN ? "i" : "h", 1);
  });
  ASSERT_EQ(read_byte(child.ready), 'i') << "SIGINT still ignored";
  // An ignored signal is dropped as it is sent: the SIGTERM after it is
  // the first interrupt the child sees.
  ::kill(child.pid, SIGINT);
  ::kill(child.pid, SIGTERM);
  const auto [ended_by, err] = wait_child(child);
  EXPECT_EQ(ended_by, SIGTERM);
  EXPECT_EQ(err, "last words\n");
  EXPECT_EQ(contents(marker), bytes_of("said"));
}

TEST(RunBeforeInterruptEnds, InterruptHeldByWriteNewFileComesAfterIt) {
  // The interrupt arrives while write_new_file works: the file is not
  // made, its temporary file is removed, and only then are the last words
  // said and the program ended.
  const std::string folder = new_folder("held-interrupt");
  const std::string marker = temp_path("said-held");
  const Child child = start_child([&](int ready) {
    run_before_interrupt_ends(marking(marker));
    (void)!::write(ready, "r", 1);
    const std::vector<uint8_t> bytes(1000, 7);
    bool first = true;
    const std::optional<OsError> error = write_new_file(
        folder + "/new", bytes.size(), [&]() -> std::variant<std::span<const uint8_t>, OsError> {
          if (!first) return std::span<const uint8_t>{};
          first = false;
          ::raise(SIGINT);  // delivered to this thread before raise returns
          return std::span<const uint8_t>(bytes);
        });
    const std::string said = error ? "write failed: " + describe(*error) + "\n" : "written\n";
    (void)!::write(STDERR_FILENO, said.data(), said.size());
  });
  ASSERT_EQ(read_byte(child.ready), 'r');
  const auto [ended_by, err] = wait_child(child);
  EXPECT_EQ(ended_by, SIGINT);
  // The write comes to its end before the last words, and the program
  // does not go on past the interrupt to report it.
  EXPECT_EQ(err, "last words\n");
  EXPECT_EQ(contents(marker), bytes_of("said"));
  EXPECT_EQ(names_in(folder), std::set<std::string>{}) << "neither the file nor its temporary file";
}

#else

// Wine cannot send this process a console event of its own: what is
// checked is that the handler, once installed, stays out of the way.
TEST(RunBeforeInterruptEnds, InstalledHandlerLeavesTheProgramAsItWas) {
  static std::atomic<int> said{0};
  run_before_interrupt_ends([] { ++said; });
  const std::string folder = new_folder("after-install");
  EXPECT_EQ(replace_file(os_path(folder + "/state"), bytes_of("state")), std::nullopt);
  EXPECT_EQ(console_write(Stream::err, ""), std::nullopt);
  EXPECT_EQ(contents(folder + "/state"), bytes_of("state"));
  EXPECT_EQ(said.load(), 0);
}

#endif

}  // namespace
}  // namespace pairmend
