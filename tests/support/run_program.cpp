#include "support/run_program.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <algorithm>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <thread>
#else
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <thread>
#endif

namespace pairmend::test {

#ifndef _WIN32

namespace {

void fail(const char* what) { throw std::runtime_error(std::string(what) + ": " + std::strerror(errno)); }

// Reads both pipes to their ends together, so neither can fill up and stall
// the child. Sends signal_after_first_line (when not 0) to the child once a
// whole line has come on stdout.
void drain(int out_fd, int err_fd, std::string& out, std::string& err, pid_t pid, int signal_after_first_line) {
  bool signalled = signal_after_first_line == 0;
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&out, &err};
  int open_count = (out_fd >= 0) + (err_fd >= 0);
  char buf[65536];
  while (open_count > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      fail("poll");
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
        if (!signalled && i == 0 && out.find('\n') != std::string::npos) {
          kill(pid, signal_after_first_line);
          signalled = true;
        }
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
}

// Records in the child why its set-up failed, for the parent to read from
// a close-on-exec pipe, and ends the child. Only async-signal-safe calls:
// the parent may have other threads, whose locks the child inherits held.
[[noreturn]] void child_setup_failed(int report_fd, const char* step) {
  const int code = errno;
  char text[128];
  size_t n = 0;
  for (const char* p = step; *p && n < sizeof text - sizeof code; ++p) text[n++] = *p;
  std::memcpy(text + n, &code, sizeof code);
  (void)!write(report_fd, text, n + sizeof code);
  _exit(127);
}

// Bind-mounts dir over itself read-only in a mount namespace of the
// child's own, and makes sure writes there are refused.
void child_mount_read_only(const std::string& dir, int report_fd) {
  if (unshare(CLONE_NEWNS) != 0) child_setup_failed(report_fd, "unshare(CLONE_NEWNS)");
  // Private, so nothing done here reaches the test's own namespace.
  if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    child_setup_failed(report_fd, "making / private");
  }
  if (mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    child_setup_failed(report_fd, "bind mount");
  }
  if (mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
    child_setup_failed(report_fd, "read-only remount");
  }
  if (access(dir.c_str(), W_OK) == 0 || errno != EROFS) {
    errno = 0;
    child_setup_failed(report_fd, "the mount still takes writes");
  }
}

// For StdoutTo::pipe_with_room: a pipe of one page, filled up to `room`
// bytes from its end. For StdoutTo::unread_pipe: a pipe as it comes.
// Returns how many bytes the pipe holds.
size_t make_unread_pipe(int fds[2], StdoutTo to, size_t room) {
  if (pipe(fds) != 0) fail("pipe");
  if (to == StdoutTo::unread_pipe) {
    const int capacity = fcntl(fds[1], F_GETPIPE_SZ);
    if (capacity < 0) fail("F_GETPIPE_SZ");
    return static_cast<size_t>(capacity);
  }
  const int capacity = fcntl(fds[1], F_SETPIPE_SZ, 4096);
  if (capacity < 0) fail("F_SETPIPE_SZ");
  if (room > static_cast<size_t>(capacity)) throw std::invalid_argument("stdout_room is more than a page");
  // One write, into the one page the pipe has; the program's writes are
  // merged into that page while they fit whole, and block once one does not.
  const std::string fill(static_cast<size_t>(capacity) - room, '#');
  if (!fill.empty() && write(fds[1], fill.data(), fill.size()) != static_cast<ssize_t>(fill.size())) {
    fail("filling the pipe");
  }
  return static_cast<size_t>(capacity);
}

// True while the child's main thread (where the program writes its
// output) sleeps in a write to its stdout. The system answers only for a
// thread that is not running, so the answer is never a write under way.
bool blocked_writing_stdout(int syscall_fd) {
  char text[128];
  const ssize_t n = pread(syscall_fd, text, sizeof text - 1, 0);
  if (n <= 0) return false;
  text[n] = '\0';
  long number = -1;
  unsigned long fd = ~0ul;
  return std::sscanf(text, "%ld 0x%lx", &number, &fd) == 2 && number == SYS_write && fd == STDOUT_FILENO;
}

// Waits until the program is blocked writing to the pipe, or has begun to
// report on stderr, or has ended; takes a copy of what the pipe holds
// without reading it out; and closes the read end. Nothing is ever read, so
// the write that waits for room is the one that fails, however small.
std::string wait_then_close(int out_fd, int err_fd, pid_t pid, size_t capacity, size_t fill) {
  const std::string syscall_path = "/proc/" + std::to_string(pid) + "/syscall";
  const int syscall_fd = open(syscall_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (syscall_fd < 0) fail(("cannot watch the program through " + syscall_path).c_str());
  for (;;) {
    if (blocked_writing_stdout(syscall_fd)) break;
    pollfd err{err_fd, POLLIN, 0};
    const int ready = poll(&err, 1, 2);  // a polling interval, not a deadline
    if (ready < 0 && errno != EINTR) fail("poll");
    if (ready > 0) break;
  }
  close(syscall_fd);
  std::string copy;
  int tee_pipe[2];
  if (pipe(tee_pipe) != 0) fail("pipe");
  if (fcntl(tee_pipe[1], F_SETPIPE_SZ, static_cast<int>(capacity)) < 0) fail("F_SETPIPE_SZ");
  const ssize_t teed = tee(out_fd, tee_pipe[1], capacity, SPLICE_F_NONBLOCK);
  close(tee_pipe[1]);
  if (teed > 0) {
    char buf[4096];
    for (ssize_t n; (n = read(tee_pipe[0], buf, sizeof buf)) > 0;) copy.append(buf, static_cast<size_t>(n));
  }
  close(tee_pipe[0]);
  close(out_fd);
  return copy.size() > fill ? copy.substr(fill) : std::string();
}

}  // namespace

ProgramResult run_pairmend(const std::vector<std::string>& args, const RunOptions& options) {
  int out_pipe[2] = {-1, -1};
  int err_pipe[2];
  int report_pipe[2];
  size_t out_capacity = 0;
  const bool unread = options.stdout_to == StdoutTo::unread_pipe || options.stdout_to == StdoutTo::pipe_with_room;
  if (pipe(err_pipe) != 0) fail("pipe");
  if (pipe2(report_pipe, O_CLOEXEC) != 0) fail("pipe2");
  if (options.stdout_to == StdoutTo::pipe || options.stdout_to == StdoutTo::closed_pipe) {
    if (pipe(out_pipe) != 0) fail("pipe");
  }
  if (unread) out_capacity = make_unread_pipe(out_pipe, options.stdout_to, options.stdout_room);
  if (options.stdout_to == StdoutTo::closed_pipe) {
    close(out_pipe[0]);
    out_pipe[0] = -1;
  }

  std::vector<char*> argv;
  std::string program = PAIRMEND_BINARY;
  argv.push_back(program.data());
  std::vector<std::string> copies = args;
  for (auto& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> environment_copies;
  std::vector<char*> envp;
  if (options.environment) {
    environment_copies = *options.environment;
    for (auto& e : environment_copies) envp.push_back(e.data());
    envp.push_back(nullptr);
  }

  const pid_t pid = fork();
  if (pid < 0) fail("fork");
  if (pid == 0) {
    const int report = report_pipe[1];
    // A program started by a shell or a runner that ignores SIGPIPE or
    // blocks signals would pass that on through exec: the program must
    // meet the defaults, or a test of its own handling proves nothing.
    signal(SIGPIPE, SIG_DFL);
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    int out_fd = out_pipe[1];
    if (options.stdout_to == StdoutTo::dev_full) out_fd = open("/dev/full", O_WRONLY);
    if (options.stdout_to == StdoutTo::read_only) out_fd = open("/dev/null", O_RDONLY);
    if (options.stdout_to == StdoutTo::file) {
      out_fd = open(options.stdout_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    if (out_fd < 0 || dup2(out_fd, STDOUT_FILENO) < 0) child_setup_failed(report, "stdout");
    if (dup2(err_pipe[1], STDERR_FILENO) < 0) child_setup_failed(report, "stderr");
    const int dev_null = open("/dev/null", O_RDONLY);
    if (dev_null < 0 || dup2(dev_null, STDIN_FILENO) < 0) child_setup_failed(report, "stdin");
    if (dev_null > STDERR_FILENO) close(dev_null);
    // Only the standard streams go to the program: a read end of a pipe
    // left open here would keep the pipe from ever losing its reader.
    if (out_pipe[0] >= 0) close(out_pipe[0]);
    if (out_fd > STDERR_FILENO) close(out_fd);
    close(err_pipe[0]);
    if (err_pipe[1] > STDERR_FILENO) close(err_pipe[1]);
    if (options.address_space_limit) {
      const rlimit limit{*options.address_space_limit, *options.address_space_limit};
      if (setrlimit(RLIMIT_AS, &limit) != 0) child_setup_failed(report, "setrlimit(RLIMIT_AS)");
    }
    if (!options.read_only_mount.empty()) child_mount_read_only(options.read_only_mount, report);
    if (options.environment) {
      execve(argv[0], argv.data(), envp.data());
    } else {
      execv(argv[0], argv.data());
    }
    child_setup_failed(report, "exec");
  }
  close(err_pipe[1]);
  close(report_pipe[1]);
  if (out_pipe[1] >= 0) close(out_pipe[1]);

  ProgramResult result;
  {
    // Ends at the exec (close-on-exec) or with the child's report.
    char buf[256];
    std::string report;
    for (ssize_t n; (n = read(report_pipe[0], buf, sizeof buf)) != 0;) {
      if (n > 0) report.append(buf, static_cast<size_t>(n));
      else if (errno != EINTR) break;
    }
    close(report_pipe[0]);
    if (report.size() >= sizeof(int)) {
      int code = 0;
      std::memcpy(&code, report.data() + report.size() - sizeof code, sizeof code);
      result.setup_error = report.substr(0, report.size() - sizeof code);
      if (code != 0) result.setup_error += std::string(": ") + std::strerror(code);
    }
  }
  if (unread && result.setup_error.empty()) {
    const size_t fill = options.stdout_to == StdoutTo::pipe_with_room ? out_capacity - options.stdout_room : 0;
    result.out = wait_then_close(out_pipe[0], err_pipe[0], pid, out_capacity, fill);
    out_pipe[0] = -1;
  }
  drain(out_pipe[0], err_pipe[0], result.out, result.err, pid, options.signal_after_first_line);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) fail("waitpid");
  }
  if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

namespace {

// The thread's side: it may be the only one to write to the FIFO after its
// reader has gone, so SIGPIPE is held off in it alone and the write just fails.
struct FifoWriterThread {
  std::string path;
  std::vector<uint8_t> bytes;
  size_t pause_after = SIZE_MAX;
  std::chrono::milliseconds pause{};
  std::atomic<bool> opened{false};
  bool complete = false;
  std::thread thread;
};

}  // namespace

struct FifoWriter::State : FifoWriterThread {};

FifoWriter::FifoWriter(std::string path, std::vector<uint8_t> bytes, size_t pause_after,
                       std::chrono::milliseconds pause)
    : state_(std::make_unique<State>()) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
  if (mkfifo(path.c_str(), 0600) != 0) fail(("mkfifo " + path).c_str());
  state_->path = std::move(path);
  state_->bytes = std::move(bytes);
  state_->pause_after = pause_after;
  state_->pause = pause;
  State* s = state_.get();
  s->thread = std::thread([s] {
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    int fd;
    do {
      fd = open(s->path.c_str(), O_WRONLY | O_CLOEXEC);  // waits for a reader
    } while (fd < 0 && errno == EINTR);
    s->opened = true;
    if (fd < 0) return;
    std::span<const uint8_t> rest = s->bytes;
    size_t before_pause = std::min(s->pause_after, rest.size());
    while (!rest.empty()) {
      if (before_pause == 0) {
        std::this_thread::sleep_for(s->pause);
        before_pause = rest.size();
      }
      const ssize_t put = write(fd, rest.data(), before_pause);
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) break;
      rest = rest.subspan(static_cast<size_t>(put));
      before_pause -= static_cast<size_t>(put);
    }
    s->complete = rest.empty();
    close(fd);
  });
}

bool FifoWriter::finish() {
  if (!state_->thread.joinable()) return state_->complete;
  if (!state_->opened) {
    // A reader of our own, gone at once: the thread's open returns, and its
    // writes fail for want of a reader.
    const int fd = open(state_->path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) close(fd);
  }
  state_->thread.join();
  return state_->complete;
}

FifoWriter::~FifoWriter() {
  finish();
  std::error_code ignored;
  std::filesystem::remove(state_->path, ignored);
}

bool running_under_wine() { return false; }

namespace {

const std::filesystem::path& temp_dir() {
  static const std::filesystem::path dir = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "pairmend-test-XXXXXX").string();
    if (!mkdtemp(pattern.data())) fail("mkdtemp");
    return std::filesystem::path(pattern);
  }();
  static const struct Cleanup {
    ~Cleanup() {
      std::error_code ignored;
      std::filesystem::remove_all(temp_dir(), ignored);
    }
  } cleanup;
  return dir;
}

// Names are bytes on POSIX and pass through unchanged, UTF-8 or not.
std::filesystem::path path_of(const std::string& text) { return std::filesystem::path(text); }
std::string text_of(const std::filesystem::path& path) { return path.string(); }

}  // namespace

#else  // _WIN32

namespace {

[[noreturn]] void fail(const char* what) {
  throw std::runtime_error(std::string(what) + ": Windows error " + std::to_string(::GetLastError()));
}

struct Handle {
  HANDLE h = nullptr;
  Handle() = default;
  explicit Handle(HANDLE handle) : h(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
  Handle(Handle&& other) noexcept : h(other.h) { other.h = nullptr; }
  Handle& operator=(Handle&&) = delete;
  ~Handle() { reset(); }
  void reset() {
    if (h) ::CloseHandle(h);
    h = nullptr;
  }
};

// Reads a pipe to its end. A pipe whose writers have all gone reports its
// end as ERROR_BROKEN_PIPE.
void read_to_end(HANDLE pipe, std::string& sink) {
  char buf[65536];
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(pipe, buf, sizeof buf, &got, nullptr)) return;
    if (got == 0) return;
    sink.append(buf, got);
  }
}

// A pipe whose write end the child inherits.
void child_writes_pipe(Handle& read_end, Handle& write_end) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE r = nullptr;
  HANDLE w = nullptr;
  if (!::CreatePipe(&r, &w, &inherit, 0)) fail("CreatePipe");
  read_end.h = r;
  write_end.h = w;
  if (!::SetHandleInformation(r, HANDLE_FLAG_INHERIT, 0)) fail("SetHandleInformation");
}

Handle open_inheritable(const std::wstring& path, DWORD access, DWORD disposition) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Handle h(::CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, disposition,
                         FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.h) fail("CreateFileW");
  return h;
}

std::wstring program_path() {
  std::wstring path = widen(PAIRMEND_BINARY);
  for (auto& c : path) {
    if (c == L'/') c = L'\\';
  }
  return path;
}


}  // namespace

std::wstring widen(const std::string& text) {
  std::wstring out;
  const auto byte = [&](size_t i) -> unsigned {
    if (i >= text.size()) throw std::invalid_argument("truncated UTF-8 in " + text);
    return static_cast<unsigned char>(text[i]);
  };
  const auto continuation = [&](size_t i) -> unsigned {
    const unsigned b = byte(i);
    if ((b & 0xC0) != 0x80) throw std::invalid_argument("bad UTF-8 continuation in " + text);
    return b & 0x3F;
  };
  for (size_t i = 0; i < text.size();) {
    const unsigned b = byte(i);
    char32_t c = 0;
    if (b < 0x80) {
      c = b, i += 1;
    } else if (b >= 0xC2 && b < 0xE0) {
      c = ((b & 0x1F) << 6) | continuation(i + 1), i += 2;
    } else if (b >= 0xE0 && b < 0xF0) {
      c = ((b & 0x0F) << 12) | (continuation(i + 1) << 6) | continuation(i + 2), i += 3;
      if (c < 0x800) throw std::invalid_argument("overlong UTF-8 in " + text);
    } else if (b >= 0xF0 && b < 0xF5) {
      c = ((b & 0x07) << 18) | (continuation(i + 1) << 12) | (continuation(i + 2) << 6) | continuation(i + 3),
      i += 4;
      if (c < 0x10000 || c > 0x10FFFF) throw std::invalid_argument("bad four-byte UTF-8 in " + text);
    } else {
      throw std::invalid_argument("a byte that starts no UTF-8 sequence in " + text);
    }
    if (c >= 0x10000) {
      out += static_cast<wchar_t>(0xD800 + ((c - 0x10000) >> 10));
      out += static_cast<wchar_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      out += static_cast<wchar_t>(c);  // a surrogate here stays a lone one
    }
  }
  return out;
}

std::string narrow(std::wstring_view text) {
  std::string out;
  const auto put = [&](char32_t c, int continuation_bytes, unsigned lead) {
    out += static_cast<char>(lead | (c >> (6 * continuation_bytes)));
    for (int k = continuation_bytes - 1; k >= 0; --k) out += static_cast<char>(0x80 | ((c >> (6 * k)) & 0x3F));
  };
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<char32_t>(text[i + 1]) - 0xDC00);
      ++i;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      put(c, 1, 0xC0);
    } else if (c < 0x10000) {
      put(c, 2, 0xE0);  // a lone surrogate too
    } else {
      put(c, 3, 0xF0);
    }
  }
  return out;
}

std::wstring windows_command_line(const std::wstring& program, const std::vector<std::wstring>& args) {
  // The program name ends at the closing quote, with no backslash rules:
  // a path holds no quote.
  std::wstring line = L"\"" + program + L"\"";
  for (const auto& arg : args) {
    // Every argument is quoted. Inside quotes, backslashes are literal
    // unless a run of them meets a quote: then 2n of them give n, and one
    // more makes the quote a literal one.
    line += L" \"";
    size_t backslashes = 0;
    for (const wchar_t c : arg) {
      if (c == L'\\') {
        ++backslashes;
        continue;
      }
      if (c == L'"') {
        line.append(2 * backslashes + 1, L'\\');
      } else {
        line.append(backslashes, L'\\');
      }
      backslashes = 0;
      line += c;
    }
    // The closing quote follows: double the run before it.
    line.append(2 * backslashes, L'\\');
    line += L'"';
  }
  return line;
}

ProgramResult run_pairmend(const std::vector<std::string>& args, const RunOptions& options) {
  if (options.stdout_to == StdoutTo::dev_full) {
    throw std::invalid_argument("Windows has no device whose writes fail as the full disk does");
  }
  if (options.stdout_to == StdoutTo::unread_pipe || options.stdout_to == StdoutTo::pipe_with_room ||
      options.environment || options.signal_after_first_line != 0 ||
      !options.read_only_mount.empty()) {
    throw std::invalid_argument("an option that only POSIX runs have");
  }
  Handle out_read, out_write, err_read, err_write;
  child_writes_pipe(err_read, err_write);
  switch (options.stdout_to) {
    case StdoutTo::pipe: child_writes_pipe(out_read, out_write); break;
    case StdoutTo::closed_pipe:
      child_writes_pipe(out_read, out_write);
      out_read.reset();
      break;
    case StdoutTo::read_only: {
      Handle h = open_inheritable(L"NUL", GENERIC_READ, OPEN_EXISTING);
      std::swap(out_write.h, h.h);
      break;
    }
    case StdoutTo::file: {
      Handle h = open_inheritable(widen(options.stdout_file), GENERIC_WRITE, CREATE_ALWAYS);
      std::swap(out_write.h, h.h);
      break;
    }
    case StdoutTo::dev_full:
    case StdoutTo::unread_pipe:
    case StdoutTo::pipe_with_room: break;
  }
  Handle in = open_inheritable(L"NUL", GENERIC_READ, OPEN_EXISTING);

  std::vector<std::wstring> wide_args;
  for (const auto& a : args) wide_args.push_back(widen(a));
  const std::wstring program = program_path();
  std::wstring line = windows_command_line(program, wide_args);

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in.h;
  startup.hStdOutput = out_write.h;
  startup.hStdError = err_write.h;

  Handle job;
  if (options.address_space_limit) {
    job.h = ::CreateJobObjectW(nullptr, nullptr);
    if (!job.h) fail("CreateJobObjectW");
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_PROCESS_MEMORY | JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    limits.ProcessMemoryLimit = static_cast<SIZE_T>(*options.address_space_limit);
    if (!::SetInformationJobObject(job.h, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
      fail("SetInformationJobObject");
    }
  }

  PROCESS_INFORMATION process{};
  // Suspended, so the job's limit holds before the first instruction.
  // Wine now and then loses a new process while it starts, on a busy
  // machine, and reports ERROR_INTERNAL_ERROR; the program never ran then,
  // so starting it again hides nothing of its own.
  for (int attempt = 1;; ++attempt) {
    if (::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE,
                         CREATE_SUSPENDED | CREATE_NO_WINDOW, nullptr, nullptr, &startup, &process)) {
      break;
    }
    if (attempt == 5 || ::GetLastError() != ERROR_INTERNAL_ERROR || !running_under_wine()) {
      fail("CreateProcessW");
    }
    ::Sleep(100);
  }
  Handle process_handle(process.hProcess);
  Handle thread_handle(process.hThread);
  if (job.h && !::AssignProcessToJobObject(job.h, process.hProcess)) {
    ::TerminateProcess(process.hProcess, 1);
    fail("AssignProcessToJobObject");
  }
  ::ResumeThread(process.hThread);
  // Only the child may hold the write ends now, so the reads end when it does.
  out_write.reset();
  err_write.reset();
  in.reset();

  ProgramResult result;
  std::thread err_reader([&] { read_to_end(err_read.h, result.err); });
  if (out_read.h) read_to_end(out_read.h, result.out);
  err_reader.join();
  ::WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 0;
  if (!::GetExitCodeProcess(process.hProcess, &code)) fail("GetExitCodeProcess");
  result.exit_status = static_cast<int>(code);
  return result;
}

bool running_under_wine() {
  static const bool wine = [] {
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
  }();
  return wine;
}

namespace {

const std::filesystem::path& temp_dir() {
  static const std::filesystem::path dir = [] {
    // The process id and a tick count: unique among the tests running at once.
    for (unsigned attempt = 0;; ++attempt) {
      const auto candidate = std::filesystem::temp_directory_path() /
                             ("pairmend-test-" + std::to_string(::GetCurrentProcessId()) + "-" +
                              std::to_string(::GetTickCount64() + attempt));
      if (::CreateDirectoryW(candidate.c_str(), nullptr)) return candidate;
      if (::GetLastError() != ERROR_ALREADY_EXISTS || attempt > 100) fail("CreateDirectoryW");
    }
  }();
  static const struct Cleanup {
    ~Cleanup() {
      std::error_code ignored;
      std::filesystem::remove_all(temp_dir(), ignored);
    }
  } cleanup;
  return dir;
}

// Tests name files in UTF-8; the file system names them in UTF-16.
std::filesystem::path path_of(const std::string& text) { return std::filesystem::path(widen(text)); }

std::string text_of(const std::filesystem::path& path) { return narrow(path.native()); }

}  // namespace

#endif  // _WIN32

std::string temp_path(const std::string& name) { return text_of(temp_dir() / path_of(name)); }

std::string write_temp_file(const std::string& name, std::span<const uint8_t> bytes) {
  const std::string path = temp_path(name);
#ifdef _WIN32
  // Straight to CreateFileW: the C runtime would refuse a name that is not
  // valid UTF-16, which tests of such names need.
  Handle file(::CreateFileW(widen(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                            nullptr));
  if (!file.h) fail(("cannot create " + path).c_str());
  for (std::span<const uint8_t> rest = bytes; !rest.empty();) {
    DWORD put = 0;
    const auto want = static_cast<DWORD>(std::min<size_t>(rest.size(), size_t{1} << 30));
    if (!::WriteFile(file.h, rest.data(), want, &put, nullptr)) fail(("cannot write " + path).c_str());
    rest = rest.subspan(put);
  }
  return path;
#else
  std::ofstream file(path_of(path), std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!file) throw std::runtime_error("cannot write " + path);
  return path;
#endif
}

// The message of a fatal diagnostic, after checking the diagnostic's frame:
// a leading line feed; "thread 'NAME' (ID) stopped at FILE:LINE:COLUMN:"
// with a repository-relative file; the message; a closing line that points
// to a debugger.
std::string diagnostic_message(const ProgramResult& r, const std::string& thread) {
  const std::string& e = r.err;
  const std::string head = "\nthread '" + thread + "' (";
  const size_t first_end = e.find('\n', 1);
  const size_t note = e.rfind("\nnote: ");
  if (e.rfind(head, 0) != 0 || first_end == std::string::npos || note == std::string::npos ||
      note < first_end || e.back() != '\n') {
    ADD_FAILURE() << "not a fatal diagnostic:\n" << e;
    return {};
  }
  const std::string first = e.substr(head.size(), first_end - head.size());
  // "ID) stopped at src/....cpp:LINE:COLUMN:"
  const size_t id_end = first.find(") stopped at src/");
  EXPECT_NE(id_end, std::string::npos) << first;
  EXPECT_GT(id_end, 0u) << first;
  EXPECT_EQ(first.find_first_not_of("0123456789"), id_end) << "thread id: " << first;
  EXPECT_NE(first.find(".cpp:"), std::string::npos) << first;
  EXPECT_EQ(first.back(), ':') << first;
  EXPECT_NE(e.find("debugger", note), std::string::npos) << "closing line: " << e.substr(note);
  EXPECT_EQ(e.find('\n', note + 1), e.size() - 1) << "the closing line is the last";
  return e.substr(first_end + 1, note - first_end - 1);
}

std::string read_error_message(const std::string& path, const std::string& error) {
  return "required result was an error: cannot read '" + path + "': " + error;
}

std::string hex_of(std::span<const uint8_t> bytes) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string text;
  for (const uint8_t b : bytes) {
    text += DIGITS[b >> 4];
    text += DIGITS[b & 0xF];
  }
  return text;
}

std::string crc_hex(uint32_t crc) {
  char text[9];
  std::snprintf(text, sizeof text, "%08x", crc);
  return text;
}

}  // namespace pairmend::test
