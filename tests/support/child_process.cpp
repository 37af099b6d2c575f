// Starting and ending the tests' own child processes.
#include "support/child_process.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "support/run_program.h"

#ifndef _WIN32
#include <sys/wait.h>

#include <csignal>
#endif

namespace pairmend::test {

#ifdef _WIN32

bool create_process(const wchar_t* program, std::wstring& command_line, DWORD flags,
                    STARTUPINFOW& startup, PROCESS_INFORMATION& process) {
  for (int attempt = 1;; ++attempt) {
    // CreateProcessW may write into the command line, so it gets the string's own buffer. TRUE
    // lets the child inherit the inheritable handles.
    if (::CreateProcessW(program, command_line.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr,
                         &startup, &process)) {
      return true;
    }
    // Kept at once, because the calls made before returning may replace the thread's last error;
    // it is put back for the caller.
    const DWORD error = ::GetLastError();
    if (attempt == 5 || error != ERROR_INTERNAL_ERROR || !running_under_wine()) {
      ::SetLastError(error);
      return false;
    }
    ::Sleep(100);
  }
}

#else

void default_signals() {
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) ::signal(signal_number, SIG_DFL);
  // Unblocking comes after the defaults are set, so a signal already pending meets its default
  // action.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

void fork_failed() { throw std::runtime_error(std::string("fork: ") + std::strerror(errno)); }

ProcessEnd wait_for_end(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw std::runtime_error(std::string("waitpid: ") + std::strerror(errno));
  }
  // Only one of the two fields is filled: exit status 3 gives 3 and 0, a death by SIGKILL gives -1
  // and 9.
  ProcessEnd end;
  if (WIFEXITED(status)) end.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) end.signal = WTERMSIG(status);
  return end;
}

void kill_and_wait(pid_t pid) {
  ::kill(pid, SIGKILL);
  // Nothing to throw for: it is called from destructors.
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// The pointers are taken after the words have moved into the member, and they point into those
// strings, so words_ must not change afterwards.
ExecArgs::ExecArgs(std::vector<std::string> words) : words_(std::move(words)) {
  for (std::string& word : words_) pointers_.push_back(word.data());
  pointers_.push_back(nullptr);
}

#endif

}  // namespace pairmend::test
