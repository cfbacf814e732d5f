/*
 * Workers share one queue under a mutex, sleep on a condition variable while it is empty, and run
 * each job outside the lock.
 */
#include "http/worker_pool.h"

#include <utility>

namespace platform::http::detail {

WorkerPool::WorkerPool(std::size_t n) {
  if (n == 0) n = 1;
  for (std::size_t i = 0; i < n; ++i) threads_.emplace_back([this] { work(); });
}

WorkerPool::~WorkerPool() {
  {
    // Set under the mutex so that no worker can miss the wake-up between testing the condition and
    // going to sleep.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  cond_.notify_all();
  for (auto& t : threads_) t.join();
}

void WorkerPool::submit(std::function<void()> fn) {
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(fn));
  }
  cond_.notify_one();
}

void WorkerPool::work() {
  for (;;) {
    std::function<void()> fn;
    {
      std::unique_lock lock(mutex_);
      cond_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      // An empty queue here means the pool is stopping; while jobs remain, workers keep taking
      // them.
      if (jobs_.empty()) return;
      fn = std::move(jobs_.front());
      jobs_.pop_front();
    }
    fn();
  }
}

}  // namespace platform::http::detail
