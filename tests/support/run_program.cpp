#include "support/run_program.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace pairmend::test {

namespace {

void fail(const char* what) { throw std::runtime_error(std::string(what) + ": " + std::strerror(errno)); }

// Reads both pipes to their ends together, so neither can fill up and stall the child.
void drain(int out_fd, int err_fd, std::string& out, std::string& err) {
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
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
}

}  // namespace

ProgramResult run_pairmend(const std::vector<std::string>& args, const RunOptions& options) {
  int out_pipe[2] = {-1, -1};
  int err_pipe[2];
  if (pipe(err_pipe) != 0) fail("pipe");
  if (options.stdout_to != StdoutTo::dev_full && pipe(out_pipe) != 0) fail("pipe");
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

  const pid_t pid = fork();
  if (pid < 0) fail("fork");
  if (pid == 0) {
    int out_fd = out_pipe[1];
    if (options.stdout_to == StdoutTo::dev_full) out_fd = open("/dev/full", O_WRONLY);
    dup2(out_fd, STDOUT_FILENO);
    dup2(err_pipe[1], STDERR_FILENO);
    const int dev_null = open("/dev/null", O_RDONLY);
    dup2(dev_null, STDIN_FILENO);
    if (options.address_space_limit) {
      const rlimit limit{*options.address_space_limit, *options.address_space_limit};
      setrlimit(RLIMIT_AS, &limit);
    }
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(err_pipe[1]);
  if (out_pipe[1] >= 0) close(out_pipe[1]);

  ProgramResult result;
  drain(out_pipe[0], err_pipe[0], result.out, result.err);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) fail("waitpid");
  }
  if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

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

}  // namespace

std::string temp_path(const std::string& name) { return (temp_dir() / name).string(); }

std::string write_temp_file(const std::string& name, std::span<const uint8_t> bytes) {
  const std::string path = temp_path(name);
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!file) throw std::runtime_error("cannot write " + path);
  return path;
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
