// How many workers the program starts: no more than the processors it may
// run on, as the affinity mask and a cgroup's CPU quota allow.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/platform.h"

#ifndef _WIN32
#include <dirent.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>
#include <utility>
#include <vector>

#include "support/child_process.h"
#include "support/reference.h"
#include "support/run_program.h"
#include "support/sanitizer.h"
#endif

namespace pairmend {
namespace {

TEST(CpuMaxProcessors, Table) {
  struct Case {
    const char* text;
    std::optional<unsigned> expected;
    const char* why;
  };
  const Case cases[] = {
      {"max 100000\n", std::nullopt, "no quota"},
      {"200000 100000\n", 2u, "two processors' worth"},
      {"150000 100000\n", 2u, "a part of a processor counts as one"},
      {"50000 100000\n", 1u, "less than one processor is still one"},
      {"100000 100000", 1u, "no line feed"},
      {"0 100000\n", 1u, "a zero quota"},
      {"400000 0\n", std::nullopt, "no period"},
      {"", std::nullopt, "empty"},
      {"200000\n", std::nullopt, "no period given"},
      {"200000 100000 7\n", std::nullopt, "more than two fields"},
      {"-1 100000\n", std::nullopt, "a negative quota"},
  };
  for (const auto& c : cases) EXPECT_EQ(cpu_max_processors(c.text), c.expected) << c.why;
}

TEST(CpuListProcessors, Table) {
  struct Case {
    const char* text;
    std::optional<unsigned> expected;
    const char* why;
  };
  const Case cases[] = {
      {"0-3\n", 4u, "a range"},
      {"5\n", 1u, "one processor"},
      {"0-3,8,10-11\n", 7u, "ranges and single processors"},
      {"0-63,128-191", 128u, "no line feed, past 64"},
      {"\n", std::nullopt, "an empty list: the cgroup has no cpuset of its own"},
      {"", std::nullopt, "empty"},
      {"3-1\n", std::nullopt, "a range that ends before it begins"},
      {"0-3,\n", std::nullopt, "a comma at the end"},
      {"0-\n", std::nullopt, "a range without its end"},
      {"0 1\n", std::nullopt, "a space"},
      {"a-b\n", std::nullopt, "no number"},
  };
  for (const auto& c : cases) EXPECT_EQ(cpu_list_processors(c.text), c.expected) << c.why;
}

#ifndef _WIN32

// The processors this test may run on, lowest first.
std::vector<int> allowed_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  }
  return cpus;
}

TEST(UsableProcessorCount, FollowsTheAffinityMask) {
  const std::vector<int> cpus = allowed_processors();
  ASSERT_FALSE(cpus.empty());
  cpu_set_t saved;
  ASSERT_EQ(::sched_getaffinity(0, sizeof saved, &saved), 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpus.front(), &one);
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  const unsigned pinned = usable_processor_count();
  ASSERT_EQ(::sched_setaffinity(0, sizeof saved, &saved), 0);
  EXPECT_EQ(pinned, 1u);
  EXPECT_LE(usable_processor_count(), cpus.size());
}

// The host's processors are those a process here could be given: no
// binding of this one changes them, and none that it has is beyond them.
TEST(HostProcessorCount, WhateverTheAffinityMask) {
  const std::vector<int> cpus = allowed_processors();
  ASSERT_FALSE(cpus.empty());
  const unsigned host = host_processor_count();
  cpu_set_t saved;
  ASSERT_EQ(::sched_getaffinity(0, sizeof saved, &saved), 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpus.back(), &one);
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  const unsigned pinned = host_processor_count();
  ASSERT_EQ(::sched_setaffinity(0, sizeof saved, &saved), 0);
  EXPECT_EQ(pinned, host);
  EXPECT_GE(host, usable_processor_count());
  EXPECT_LE(host, static_cast<unsigned>(::sysconf(_SC_NPROCESSORS_ONLN)));
}

// The system call that thread `tid` of process `pid` sleeps in, and its
// first argument; nothing while the thread runs or once it is gone. The
// system answers only for a thread that is not running.
std::optional<std::pair<long, unsigned long>> sleeping_in(pid_t pid, const std::string& tid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + tid + "/syscall");
  long number = -1;
  std::string first;
  if (!(in >> number >> first)) return std::nullopt;  // "running"
  return std::pair{number, std::stoul(first, nullptr, 16)};
}

// The threads of `pid` once its main thread sleeps in a write to standard
// output and every other thread sleeps in a futex (a worker waiting for
// work); 0 when the process ends first. From that point on no thread
// starts or ends, whatever the machine's speed: the main thread starts
// them all, and joins those that end, before it writes the lines.
size_t threads_once_writing(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  for (;;) {
    siginfo_t ended{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &ended, WEXITED | WNOHANG | WNOWAIT) != 0 ||
        ended.si_pid != 0) {
      return 0;
    }
    size_t count = 0;
    bool still = true;
    DIR* folder = ::opendir(tasks.c_str());
    if (!folder) return 0;
    while (const dirent* entry = ::readdir(folder)) {
      if (entry->d_name[0] == '.') continue;
      ++count;
      const bool main = entry->d_name == std::to_string(pid);
      const auto call = sleeping_in(pid, entry->d_name);
      still = still && call &&
              (main ? call->first == SYS_write && call->second == STDOUT_FILENO
                    : call->first == SYS_futex);
    }
    ::closedir(folder);
    if (still) return count;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));  // an interval, not a deadline
  }
}

// Runs the program on an intact file through `taskset -c cpus` (or
// without it, for an empty list), its standard output a pipe that is
// never read. The program then waits in a write while its worker pool,
// which formats the lines, is up: the threads it has then are the main
// thread and the workers.
size_t threads_while_printing(const std::string& cpus) {
  const std::vector<uint8_t> intact = test::random_bytes(1 << 20, 11);
  const std::string path = test::write_temp_file("threads-intact", intact);
  const std::string crc = test::crc_hex(test::zlib_crc32(intact));
  const std::string md5 = test::hex_of(test::reference_md5(intact));
  int out[2];
  if (::pipe(out) != 0) return 0;
  std::vector<std::string> args;
  if (!cpus.empty()) args = {"taskset", "-c", cpus};
  for (const std::string& a : {std::string(PAIRMEND_BINARY), path, crc, md5}) args.push_back(a);
  const test::ExecArgs argv(std::move(args));
  const pid_t child = test::start_process([&] {
    ::dup2(out[1], STDOUT_FILENO);
    ::close(out[0]);
    ::close(out[1]);
    ::execvp(argv.get()[0], argv.get());
  });
  ::close(out[1]);
  const size_t count = threads_once_writing(child);
  test::kill_and_wait(child);
  ::close(out[0]);
  return count;
}

TEST(WorkerThreads, OnePerProcessorOfTheMask) {
  if (test::THREAD_SANITIZED) GTEST_SKIP() << "ThreadSanitizer runs a thread of its own in the program";
  const std::vector<int> cpus = allowed_processors();
  ASSERT_FALSE(cpus.empty());
  EXPECT_EQ(threads_while_printing(std::to_string(cpus.front())), 2u)
      << "under taskset -c " << cpus.front() << ": the main thread and one worker";
  EXPECT_EQ(threads_while_printing(""), 1 + usable_processor_count())
      << "the main thread and a worker per usable processor";
}

#endif

}  // namespace
}  // namespace pairmend
