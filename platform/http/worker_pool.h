// A fixed pool of threads for long-running handlers: jobs run in the order submitted, each on the
// first free worker; when all are busy, further jobs wait for one.
//
// Thread safety: submit() may be called from any number of threads at once. Destruction runs
// the jobs still waiting, then joins the workers; no job may be submitted once it has begun.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace platform::http::detail {

// A fixed pool for long-running handlers.
class WorkerPool {
 public:
  // Starts `n` workers (one when `n` is 0).
  explicit WorkerPool(std::size_t n);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // `fn` must not throw.
  void submit(std::function<void()> fn);

 private:
  void work();

  std::mutex mutex_;
  std::condition_variable cond_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  bool stopping_ = false;
};

}  // namespace platform::http::detail
