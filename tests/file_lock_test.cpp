// The platform layer's file lock, called directly: one holder at a time
// in this process, and against another process until that one dies.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <variant>

#include "platform/platform.h"
#include "support/child_process.h"
#include "support/files.h"
#include "support/run_program.h"

#ifdef _WIN32
#include "support/windows_api.h"
#else
#include <unistd.h>
#endif

namespace pairmend {
namespace {

using test::names_in;
using test::new_folder;
using test::os_path;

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

TEST(TryLockFile, RemovedByItsHolderAlone) {
  const std::string path = new_folder("lock-removed") + "/lock";
  FileLock first = lock_or_fail(path);
  {
    FileLock waiting = lock_or_fail(path);
    ASSERT_FALSE(waiting.held());
    waiting.remove();
    EXPECT_TRUE(path_exists(os_path(path))) << "a lock not held removes nothing";
  }
  first.remove();
  EXPECT_FALSE(first.held()) << "let go";
  EXPECT_FALSE(path_exists(os_path(path))) << "and its file removed";
  FileLock second = lock_or_fail(path);
  EXPECT_TRUE(second.held()) << "the path is free";
  EXPECT_TRUE(path_exists(os_path(path))) << "made again";
  first.remove();
  EXPECT_TRUE(path_exists(os_path(path))) << "a lock let go removes no more";
}

TEST(TryLockFile, TheFilesOfTheLocksHeldGoAtTheProcesssEnd) {
  // As a fatal stop or an interrupt ends the process, without destructors.
  const std::string folder = new_folder("lock-ends");
  FileLock a = lock_or_fail(folder + "/a");
  FileLock b = lock_or_fail(folder + "/b");
  lock_or_fail(folder + "/c");  // let go at once: not held at the end
  remove_held_lock_files();
  EXPECT_TRUE(a.held() && b.held()) << "held until the process is gone";
#ifndef _WIN32
  // Linux frees the names at once (Windows once the process's handles
  // close): a lock taken on one meanwhile keeps its file, whatever becomes
  // of the one before.
  EXPECT_EQ(names_in(folder), std::set<std::string>{"c"});
  FileLock again = lock_or_fail(folder + "/a");
  EXPECT_TRUE(again.held());
  a.remove();
  EXPECT_EQ(names_in(folder), (std::set<std::string>{"a", "c"}));
  again.remove();
#endif
  a = FileLock();
  b = FileLock();
  EXPECT_EQ(names_in(folder), std::set<std::string>{"c"}) << "once the locks are let go";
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
  test::create_process(self, line, CREATE_NO_WINDOW, startup, process);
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
  pid_ = test::start_process([&] {
    ::close(ends[0]);
    auto lock = try_lock_file(path);
    const char word = std::holds_alternative<FileLock>(lock) && std::get<FileLock>(lock).held() ? 'y' : 'n';
    (void)!::write(ends[1], &word, 1);
    for (;;) ::pause();
  });
  ::close(ends[1]);
  if (::read(ends[0], &word_, 1) != 1) word_ = 0;
  ::close(ends[0]);
}

void LockHolder::end() {
  if (pid_ <= 0) return;
  test::kill_and_wait(pid_);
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

}  // namespace
}  // namespace pairmend
