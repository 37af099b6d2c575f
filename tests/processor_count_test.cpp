// How many workers the program starts: no more than the processors it may
// run on, as the affinity mask and a cgroup's CPU quota allow.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/platform.h"

#ifndef _WIN32
#include <dirent.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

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

TEST(UsableProcessorCount, AtLeastOne) { EXPECT_GE(usable_processor_count(), 1u); }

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

size_t thread_count(pid_t pid) {
  DIR* tasks = ::opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
  if (!tasks) return 0;
  size_t n = 0;
  while (const dirent* entry = ::readdir(tasks)) n += entry->d_name[0] != '.';
  ::closedir(tasks);
  return n;
}

// Runs the program on an intact file through `taskset -c cpus` (or
// without it, for an empty list), its standard output a pipe that is read
// only as far as its first bytes. The program then waits in a write while
// its worker pool, which formats the lines, is up: the threads it has then
// are the main thread and the workers. Returns the count once it has been
// steady for a while.
size_t threads_while_printing(const std::string& cpus) {
  const std::vector<uint8_t> intact = test::random_bytes(1 << 20, 11);
  const std::string path = test::write_temp_file("threads-intact", intact);
  const std::string crc = test::crc_hex(test::zlib_crc32(intact));
  const std::string md5 = test::hex_of(test::reference_md5(intact));
  int out[2];
  if (::pipe(out) != 0) return 0;
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::close(out[0]);
    ::close(out[1]);
    std::vector<std::string> args;
    if (!cpus.empty()) args = {"taskset", "-c", cpus};
    for (const std::string& a : {std::string(PAIRMEND_BINARY), path, crc, md5}) args.push_back(a);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  pollfd ready{out[0], POLLIN, 0};
  size_t count = 0;
  if (::poll(&ready, 1, 10000) == 1) {
    // Steady: the same count for 200 ms running, within 5 s.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    size_t last = 0;
    int same = 0;
    while (same < 20 && std::chrono::steady_clock::now() < deadline) {
      const size_t now = thread_count(child);
      same = now == last ? same + 1 : 0;
      last = now;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    count = last;
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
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
