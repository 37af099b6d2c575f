// How far a long stage has got, for the progress line on a terminal. The
// stage sets the total once and adds to `done` as pieces finish; another
// thread reads both at any time. Relaxed order is enough: the figures are
// shown, never acted on.
#pragma once

#include <atomic>
#include <cstdint>

namespace pairmend {

struct WorkCounter {
  std::atomic<uint64_t> done{0};
  std::atomic<uint64_t> total{0};  // 0 while unknown

  void set_total(uint64_t n) { total.store(n, std::memory_order_relaxed); }
  void add(uint64_t n) { done.fetch_add(n, std::memory_order_relaxed); }
  void set_done(uint64_t n) { done.store(n, std::memory_order_relaxed); }
};

// Adds to the counter where there is one.
inline void count_work(WorkCounter* counter, uint64_t n) {
  if (counter) counter->add(n);
}

}  // namespace pairmend
