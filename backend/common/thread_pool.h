#pragma once
// A fixed set of worker threads running tasks from one queue, in the order they were queued,
// with an optional bound on the tasks waiting to start. The one pool type of the service: the
// background jobs, the model calls of a PII analysis and the embeddings made ahead of a ZIP
// ingestion's writes all run on one.
//
// Thread safety: every member may be called from any thread at once, except the destructor,
// which must not run on one of the pool's own workers.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace verquill::common {

// The CPUs this process may use (its affinity mask and cgroup CPU quota), at least 1.
std::size_t available_cpus();

class ThreadPool {
 public:
  using Task = std::function<void()>;

  // Starts `threads` workers (at least one). Throws std::system_error when a thread cannot be
  // started; the workers already started are joined first.
  explicit ThreadPool(std::size_t threads, std::size_t queue_limit = SIZE_MAX);
  // Refuses new tasks, drops those still waiting and joins the workers once their running
  // tasks end.
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Queues `task`. False, and the task is dropped, when `queue_limit` tasks are waiting already
  // or the pool was closed. A task must report its own failures: one that throws is dropped.
  bool try_submit(Task task);
  // Refuses new tasks from now on; the tasks queued still run.
  void close();
  // Waits until no task is waiting or running, or until `deadline`; true when idle.
  bool wait_idle_until(std::chrono::steady_clock::time_point deadline);
  // Tasks waiting to start.
  std::size_t waiting() const;

 private:
  void work();

  const std::size_t queue_limit_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;  // a task was queued, or the pool is going
  std::condition_variable idle_;  // a task ended
  std::deque<Task> queue_;
  std::size_t running_ = 0;
  bool closed_ = false;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace verquill::common
