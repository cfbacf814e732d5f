/*
 * Runs tasks on threads that loop in work(): try_submit queues under mutex_ and signals wake_, a
 * worker takes the front task, runs it unlocked and signals idle_. That mutex also guards the
 * running count and two flags: closed_ only refuses new tasks, while stopping_ ends the workers
 * even with tasks queued.
 */
#include "backend/common/thread_pool.h"

#include <algorithm>

#include "system/cpus.h"

namespace verquill::common {

std::size_t available_cpus() {
  return platform::system::usable_cpus();
}

ThreadPool::ThreadPool(std::size_t threads, std::size_t queue_limit) : queue_limit_(queue_limit) {
  threads_.reserve(std::max<std::size_t>(threads, 1));
  try {
    for (std::size_t i = 0; i < std::max<std::size_t>(threads, 1); ++i) {
      threads_.emplace_back([this] { work(); });
    }
  } catch (...) {
    {
      // A constructor that throws gets no destructor call, and destroying a joinable std::thread
      // ends the process, so the workers already started are stopped and joined here.
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_) t.join();
    throw;
  }
}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    stopping_ = true;
    queue_.clear();
  }
  wake_.notify_all();
  for (auto& t : threads_) t.join();
}

bool ThreadPool::try_submit(Task task) {
  {
    std::lock_guard lock(mutex_);
    if (closed_ || queue_.size() >= queue_limit_) return false;
    queue_.push_back(std::move(task));
  }
  wake_.notify_one();
  return true;
}

void ThreadPool::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
}

bool ThreadPool::wait_idle_until(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  return idle_.wait_until(lock, deadline, [this] { return queue_.empty() && running_ == 0; });
}

std::size_t ThreadPool::waiting() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

void ThreadPool::work() {
  for (;;) {
    Task task;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      task = std::move(queue_.front());
      queue_.pop_front();
      // Counted under the same lock as the pop; otherwise wait_idle_until could see an empty queue
      // and miss this task.
      ++running_;
    }
    try {
      task();
    } catch (...) {
      // Tasks report their own failures; the worker lives on.
    }
    {
      std::lock_guard lock(mutex_);
      --running_;
    }
    idle_.notify_all();
  }
}

}  // namespace verquill::common
