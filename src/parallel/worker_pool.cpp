/*
 * Hands one loop's indices at a time to a fixed set of threads. run publishes the loop's fields
 * under the mutex and wakes the workers, which claim indices from next_ until none is left. The
 * last worker to finish wakes run, which then returns.
 */
#include "parallel/worker_pool.h"

#include <string>
#include <system_error>

#include "platform/fatal.h"
#include "platform/platform.h"
#include "platform/texts.h"

namespace pairmend {

WorkerPool::WorkerPool(unsigned threads) {
  if (threads == 0) threads = 1;
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) {
    try {
      threads_.emplace_back([this, i] { work(i); });
    } catch (const std::system_error& error) {
      // Fewer workers only make the run slower; none at all cannot run it.
      check(!threads_.empty(), no_worker_thread_message(error.what()));
      break;
    }
  }
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mutex_);
    quit_ = true;
  }
  wake_.notify_all();
  for (auto& t : threads_) t.join();
}

void WorkerPool::run(size_t count, const std::function<void(size_t)>& unit) {
  if (count == 0) return;
  std::unique_lock lock(mutex_);
  unit_ = &unit;
  count_ = count;
  next_ = 0;
  // Each worker counts, even one that finds no index left: with 8 workers and 3 units, run still
  // waits for all 8, so none reads unit_ after it returns.
  busy_ = thread_count();
  ++generation_;
  wake_.notify_all();
  done_.wait(lock, [this] { return busy_ == 0; });
  unit_ = nullptr;
}

void WorkerPool::work(unsigned index) {
  set_thread_name("worker-" + std::to_string(index));
  uint64_t seen = 0;
  std::unique_lock lock(mutex_);
  for (;;) {
    // A worker that starts only after the first run was published still joins it: generation_ is
    // 1, seen 0.
    wake_.wait(lock, [&] { return quit_ || generation_ != seen; });
    if (quit_) return;
    seen = generation_;
    const auto* unit = unit_;
    // Claim units one at a time; the lock is held only to take an index.
    while (next_ < count_) {
      const size_t i = next_++;
      lock.unlock();
      (*unit)(i);
      lock.lock();
    }
    if (--busy_ == 0) done_.notify_one();
  }
}

WorkerPool& default_worker_pool() {
  static WorkerPool pool(usable_processor_count());
  return pool;
}

}  // namespace pairmend
