// The worker pool: every unit runs once, and the ordered loop joins the
// results in index order whatever the number of threads.
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "parallel/worker_pool.h"

namespace pairmend {
namespace {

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

}  // namespace
}  // namespace pairmend
