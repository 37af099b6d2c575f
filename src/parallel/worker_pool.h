// The worker pool: a fixed set of threads (in the program's own pool, one
// per processor the process may use), and an ordered parallel loop on top
// of it. Results are joined in input order, so they are the same for any
// number of threads and any schedule.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace pairmend {

class WorkerPool {
 public:
  explicit WorkerPool(unsigned threads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  unsigned thread_count() const { return static_cast<unsigned>(threads_.size()); }

  // Calls unit(i) for every i below count on the workers, each i once, and
  // returns when all have finished. The calling thread only waits.
  void run(size_t count, const std::function<void(size_t)>& unit);

 private:
  void work(unsigned index);

  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  const std::function<void(size_t)>* unit_ = nullptr;
  size_t count_ = 0;
  size_t next_ = 0;
  unsigned busy_ = 0;
  uint64_t generation_ = 0;
  bool quit_ = false;
};

// The program's pool, started at its first use.
WorkerPool& default_worker_pool();

// Runs task(i) for i below count; task returns a list, and the lists are
// joined in order of i.
template <class T, class Task>
std::vector<T> ordered_parallel_loop(WorkerPool& pool, size_t count, Task task) {
  std::vector<std::vector<T>> parts(count);
  pool.run(count, [&](size_t i) { parts[i] = task(i); });
  size_t total = 0;
  for (const auto& part : parts) total += part.size();
  std::vector<T> joined;
  joined.reserve(total);
  for (auto& part : parts) {
    joined.insert(joined.end(), std::make_move_iterator(part.begin()),
                  std::make_move_iterator(part.end()));
    std::vector<T>().swap(part);
  }
  return joined;
}

}  // namespace pairmend
