// Processes a test starts of its own, beside run_pairmend: the built
// program under another launcher or on a terminal, or this test program
// itself doing one thing in a process of its own. run_pairmend starts its
// children through the same calls.
#pragma once

#include <string>
#include <vector>

#ifdef _WIN32
#include "support/windows_api.h"
#else
#include <sys/types.h>
#include <unistd.h>
#endif

namespace pairmend::test {

#ifdef _WIN32

// CreateProcessW. Wine now and then loses a new process while it starts,
// on a busy machine, and reports ERROR_INTERNAL_ERROR; nothing ran then,
// so there, and only there, the start is tried again, five times at the
// most. False, with GetLastError telling why, where it did not start.
bool create_process(const wchar_t* program, std::wstring& command_line, DWORD flags,
                    STARTUPINFOW& startup, PROCESS_INFORMATION& process);

#else

// How a child process ended: its exit status, or -1 and the signal that
// ended it.
struct ProcessEnd {
  int exit_status = -1;
  int signal = 0;
};

// Puts the calling process's signals as a program started from a
// terminal has them: SIGINT, SIGTERM, SIGHUP and SIGPIPE at their
// defaults and none blocked. A shell's background job, or a runner,
// starts with some ignored or blocked, which a child keeps through exec,
// and a test of the program's own handling would prove nothing then.
// Async-signal-safe: for a child between fork and exec.
void default_signals();

// Forks. The child puts its signals at their defaults, runs `body`, and
// ends with status 127 if `body` returns (an exec that failed). Throws
// where there is no child.
template <class Body>
pid_t start_process(Body body);

// The child's end, waited for through any interruption.
ProcessEnd wait_for_end(pid_t pid);

// Ends the child at once, as a crash would, and waits until it is gone.
void kill_and_wait(pid_t pid);

// An argument vector for exec: the words, and the null-ended pointers to
// them that exec takes. Made before the fork, so that the child allocates
// nothing.
class ExecArgs {
 public:
  explicit ExecArgs(std::vector<std::string> words);
  ExecArgs(const ExecArgs&) = delete;
  ExecArgs& operator=(const ExecArgs&) = delete;
  char* const* get() const { return pointers_.data(); }

 private:
  std::vector<std::string> words_;
  std::vector<char*> pointers_;
};

[[noreturn]] void fork_failed();

template <class Body>
pid_t start_process(Body body) {
  const pid_t pid = ::fork();
  if (pid < 0) fork_failed();
  if (pid == 0) {
    default_signals();
    body();
    ::_exit(127);
  }
  return pid;
}

#endif

}  // namespace pairmend::test
