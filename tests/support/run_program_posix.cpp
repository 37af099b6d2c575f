// run_pairmend and the temporary files on POSIX: fork and exec, pipes
// polled together, FIFOs.
#include "support/run_program.h"
#include "support/child_process.h"
#include "support/run_program_os.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace pairmend::test {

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

// A copy of what the unread pipe holds past its `fill`, which stays in it.
std::string pipe_contents(int out_fd, size_t capacity, size_t fill) {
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
  return copy.size() > fill ? copy.substr(fill) : std::string();
}

// Sends `signal_number` once the program's first write is in the unread
// pipe, unless it reports on stderr or ends before. Its next write waits
// for room, so it cannot end by itself before the signal lands.
void signal_once_written(int out_fd, int err_fd, pid_t pid, size_t fill, int signal_number) {
  for (;;) {
    int held = 0;
    if (ioctl(out_fd, FIONREAD, &held) != 0) fail("FIONREAD");
    if (static_cast<size_t>(held) > fill) {
      kill(pid, signal_number);
      return;
    }
    pollfd err{err_fd, POLLIN, 0};
    const int ready = poll(&err, 1, 2);  // a polling interval, not a deadline
    if (ready < 0 && errno != EINTR) fail("poll");
    if (ready > 0) return;
  }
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
  std::string copy = pipe_contents(out_fd, capacity, fill);
  close(out_fd);
  return copy;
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

  std::vector<std::string> words = {PAIRMEND_BINARY};
  words.insert(words.end(), args.begin(), args.end());
  const ExecArgs argv(std::move(words));
  const ExecArgs envp(options.environment.value_or(std::vector<std::string>{}));

  const pid_t pid = start_process([&] {
    const int report = report_pipe[1];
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
      execve(argv.get()[0], argv.get(), envp.get());
    } else {
      execv(argv.get()[0], argv.get());
    }
    child_setup_failed(report, "exec");
  });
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
  // An unread pipe and a signal: the pipe is left as it is until the
  // program has ended.
  const bool held = unread && options.signal_after_first_line != 0;
  const size_t fill = options.stdout_to == StdoutTo::pipe_with_room ? out_capacity - options.stdout_room : 0;
  if (held && result.setup_error.empty()) {
    signal_once_written(out_pipe[0], err_pipe[0], pid, fill, options.signal_after_first_line);
  } else if (unread && result.setup_error.empty()) {
    result.out = wait_then_close(out_pipe[0], err_pipe[0], pid, out_capacity, fill);
    out_pipe[0] = -1;
  }
  drain(held ? -1 : out_pipe[0], err_pipe[0], result.out, result.err, pid,
        held ? 0 : options.signal_after_first_line);
  const ProcessEnd end = wait_for_end(pid);
  if (held) {
    result.out = pipe_contents(out_pipe[0], out_capacity, fill);
    close(out_pipe[0]);
  }
  result.exit_status = end.exit_status;
  result.signal = end.signal;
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
  std::mutex mutex;
  std::condition_variable wake;
  bool resumed = false;  // under mutex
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
        std::unique_lock lock(s->mutex);
        s->wake.wait_for(lock, s->pause, [s] { return s->resumed; });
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

void FifoWriter::resume() {
  {
    std::lock_guard lock(state_->mutex);
    state_->resumed = true;
  }
  state_->wake.notify_all();
}

bool FifoWriter::finish() {
  if (!state_->thread.joinable()) return state_->complete;
  resume();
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

std::filesystem::path os::make_temp_dir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "pairmend-test-XXXXXX").string();
  if (!mkdtemp(pattern.data())) fail("mkdtemp");
  return std::filesystem::path(pattern);
}

// Names are bytes on POSIX and pass through unchanged, UTF-8 or not.
std::filesystem::path os::path_of(const std::string& text) { return std::filesystem::path(text); }
std::string os::text_of(const std::filesystem::path& path) { return path.string(); }

std::string write_temp_file(const std::string& name, std::span<const uint8_t> bytes) {
  const std::string path = temp_path(name);
  std::ofstream file(os::path_of(path), std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!file) throw std::runtime_error("cannot write " + path);
  return path;
}

}  // namespace pairmend::test
