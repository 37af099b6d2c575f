// The general facilities under the stages: the hash map, the worker pool,
// fatal stops from worker threads, and the out-of-memory abort.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <random>

#include "platform/fatal.h"
#include "search/hash_map.h"
#include "parallel/worker_pool.h"

namespace pairmend {
namespace {

TEST(HashMap32, AgreesWithStdMapUnderInsertReplaceAndGrowth) {
  // Starts small so that it has to grow; keys include the free-slot marker
  // 0xFFFFFFFF and 0, and many repeats, to exercise replacement.
  HashMap32 map(4);
  std::map<uint32_t, uint16_t> reference;
  std::mt19937 gen(7);
  for (int i = 0; i < 20000; ++i) {
    uint32_t key = gen() % 5000 * 0x10001u;
    if (i % 97 == 0) key = 0xFFFFFFFFu;
    if (i % 89 == 0) key = 0;
    const auto value = static_cast<uint16_t>(gen());
    map.insert_or_assign(key, value);
    reference[key] = value;
  }
  EXPECT_EQ(map.size(), reference.size());
  for (const auto& [key, value] : reference) EXPECT_EQ(map.find(key), value) << key;
  for (uint32_t probe = 1; probe < 5000; probe += 7) {
    const uint32_t absent = probe * 0x10001u + 1;
    EXPECT_EQ(map.find(absent), std::nullopt) << absent;
  }
}

TEST(HashMap32, MarkerKeyAbsentUntilInserted) {
  HashMap32 map(16);
  EXPECT_EQ(map.find(0xFFFFFFFFu), std::nullopt);
  map.insert_or_assign(0xFFFFFFFFu, 3);
  map.insert_or_assign(0xFFFFFFFFu, 4);
  EXPECT_EQ(map.size(), 1u);
  EXPECT_EQ(map.find(0xFFFFFFFFu), 4);
}

// Uneven work per index, so that units finish out of order.
std::vector<uint64_t> uneven_task(size_t i) {
  std::vector<uint64_t> out;
  for (size_t k = 0; k < (i * 7919) % 13; ++k) out.push_back(i * 100 + k);
  return out;
}

TEST(WorkerPool, OrderedLoopJoinsInIndexOrderForAnyThreadCount) {
  std::vector<uint64_t> expected;
  for (size_t i = 0; i < 500; ++i) {
    const auto part = uneven_task(i);
    expected.insert(expected.end(), part.begin(), part.end());
  }
  for (const unsigned threads : {1u, 2u, 7u}) {
    WorkerPool pool(threads);
    EXPECT_EQ(ordered_parallel_loop<uint64_t>(pool, 500, uneven_task), expected) << threads;
    // The pool serves call after call.
    EXPECT_EQ(ordered_parallel_loop<uint64_t>(pool, 0, uneven_task), std::vector<uint64_t>{});
    EXPECT_EQ(ordered_parallel_loop<uint64_t>(pool, 500, uneven_task), expected) << threads;
  }
}

TEST(WorkerPool, EveryUnitRunsOnce) {
  WorkerPool pool(4);
  std::vector<std::atomic<int>> hits(1000);
  pool.run(hits.size(), [&](size_t i) { hits[i].fetch_add(1); });
  for (const auto& h : hits) EXPECT_EQ(h.load(), 1);
}

using FatalStopDeathTest = ::testing::Test;

// GoogleTest matches with POSIX regular expressions on Linux and with its own
// simple ones on Windows, which know no bracket classes but have \\d; POSIX
// has no \\d. Neither form of a digit run matches a line feed, so the
// patterns pin the diagnostic line by line.
#if defined(GTEST_USES_SIMPLE_RE) && GTEST_USES_SIMPLE_RE
#define DIGIT "\\d"
#define WORKER_OF_EIGHT "\\d"
#else
#define WORKER_OF_EIGHT "[0-7]"
#define DIGIT "[0-9]"
#endif
#define DIGITS DIGIT "+"
#define NOTE_LINE "note: for a backtrace, break on pairmend::fatal_stop in a debugger\n"

TEST(FatalStopDeathTest, StopInWorkerNamesTheWorkerAndEndsTheProgram) {
  EXPECT_EXIT(
      {
        WorkerPool pool(1);
        pool.run(1, [](size_t) { fatal_stop("stopped in a task"); });
      },
      ::testing::ExitedWithCode(FATAL_EXIT_STATUS),
      "^\nthread 'worker-0' \\(" DIGITS "\\) stopped at tests/platform_test\\.cpp:" DIGITS ":" DIGITS ":\n"
      "stopped in a task\n" NOTE_LINE "$");
}

TEST(FatalStopDeathTest, ManyThreadsStoppingWriteOneWholeDiagnostic) {
  EXPECT_EXIT(
      {
        WorkerPool pool(8);
        pool.run(64, [](size_t i) { fatal_stop("task " + std::to_string(i)); });
      },
      ::testing::ExitedWithCode(FATAL_EXIT_STATUS),
      "^\nthread 'worker-" WORKER_OF_EIGHT "' \\(" DIGITS "\\) stopped at tests/platform_test\\.cpp:" DIGITS ":" DIGITS
      ":\ntask " DIGITS "\n" NOTE_LINE "$");
}

TEST(FatalStopDeathTest, EqualityFailureShowsBothSides) {
  EXPECT_EXIT(check_eq(65535, 65536), ::testing::ExitedWithCode(FATAL_EXIT_STATUS),
              "\nthread 'main' .*\nassertion `left == right` failed\n  left: 65535\n right: 65536\n");
}

}  // namespace
}  // namespace pairmend
