// Last words said before an interrupt ends the program, called directly:
// each interrupt ends the program as it would without them, a second one
// ends it at once, an ignored one stays ignored, and one that comes while
// a new file is written waits for the write to finish.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/platform.h"
#include "support/child_process.h"
#include "support/files.h"
#include "support/run_program.h"

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#endif

namespace pairmend {
namespace {

using test::bytes_of;
using test::file_bytes;
using test::names_in;
using test::new_folder;
using test::os_path;
using test::temp_path;

#ifndef _WIN32

// Runs `body` in a child process with its signals at their defaults,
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
  const pid_t pid = test::start_process([&] {
    ::close(ready[0]);
    ::close(err[0]);
    ::dup2(err[1], STDERR_FILENO);
    // Only so that a child whose interrupt went astray fails its case
    // rather than hanging the suite: every case ends well within it.
    ::alarm(120);
    body(ready[1]);
    for (;;) ::pause();
  });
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
  const test::ProcessEnd end = test::wait_for_end(child.pid);
  ::close(child.ready);
  ::close(child.err);
  return {end.signal, err};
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
      EXPECT_EQ(file_bytes(marker), bytes_of("said"));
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
  EXPECT_EQ(file_bytes(marker), bytes_of("said"));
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
  EXPECT_EQ(file_bytes(marker), bytes_of("said"));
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
  EXPECT_EQ(file_bytes(folder + "/state"), bytes_of("state"));
  EXPECT_EQ(said.load(), 0);
}

#endif

}  // namespace
}  // namespace pairmend
