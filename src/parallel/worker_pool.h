// The worker pool: one thread per logical processor, and two ordered
// parallel operations on top of it. Results are joined in input order, so
// they are the same for any number of threads and any schedule.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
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

// Takes the list over and keeps keep(item) for every item that yields a
// value, in list order. Items go out in contiguous runs claimed one at a
// time, so a few costly items do not hold up the rest.
template <class Out, class In, class Keep>
std::vector<Out> ordered_parallel_filter(WorkerPool& pool, std::vector<In>&& items, Keep keep) {
  std::vector<In> owned = std::move(items);
  const size_t n = owned.size();
  const size_t per_run = std::max<size_t>(1, n / (size_t{pool.thread_count()} * 64));
  const size_t runs = (n + per_run - 1) / per_run;
  std::vector<std::vector<Out>> parts(runs);
  pool.run(runs, [&](size_t r) {
    const size_t end = std::min(n, (r + 1) * per_run);
    for (size_t i = r * per_run; i < end; ++i) {
      if (std::optional<Out> out = keep(owned[i])) parts[r].push_back(std::move(*out));
    }
  });
  std::vector<In>().swap(owned);
  std::vector<Out> joined;
  for (auto& part : parts) {
    joined.insert(joined.end(), std::make_move_iterator(part.begin()),
                  std::make_move_iterator(part.end()));
  }
  return joined;
}

}  // namespace pairmend
