/*
 * Runs the event loop on several threads and decides for each handler whether it runs at once or
 * queues. A thread that finishes a handler takes the next one from waiting_, and the watchdog
 * starts a thread for one that has waited too long. Both sides share busy_, waiting_ and threads_
 * under mutex_; handlers themselves run with the mutex released.
 */
#include "http/loop_threads.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace platform::http::detail {

LoopThreads::LoopThreads(boost::asio::io_context& io, std::size_t max_threads, Warn warn)
    : io_(io), max_threads_(std::max<std::size_t>(2, max_threads)), warn_(std::move(warn)) {}

LoopThreads::~LoopThreads() {
  join();
}

void LoopThreads::start(std::size_t initial) {
  std::lock_guard lock(mutex_);
  while (threads_.size() < std::min(std::max<std::size_t>(2, initial), max_threads_)) {
    if (!spawn_locked(nullptr)) break;
  }
  if (threads_.size() < 2) throw std::runtime_error("cannot start the server's threads");
  watchdog_ = std::thread([this] { watch(); });
}

void LoopThreads::run_handler(std::function<void()> fn) {
  {
    std::lock_guard lock(mutex_);
    // Keeps one thread free for the loop: of 4 threads with 2 busy, 3 >= 4 fails and the handler
    // runs here; with 3 busy it queues.
    if (busy_ + 1 >= threads_.size()) {
      waiting_.push_back({std::move(fn), std::chrono::steady_clock::now()});
      // Only the first entry needs a wake-up: the watchdog sleeps without a timeout only while the
      // line is empty.
      if (waiting_.size() == 1) wake_.notify_all();
      return;
    }
    ++busy_;
  }
  run_and_drain(std::move(fn));
}

void LoopThreads::join() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    // The threads are joined outside the lock because they take mutex_ to finish their handlers.
    threads.swap(threads_);
    joined_ = true;
  }
  wake_.notify_all();
  if (watchdog_.joinable()) watchdog_.join();
  for (auto& t : threads) t.join();
}

std::exception_ptr LoopThreads::failure() {
  std::lock_guard lock(mutex_);
  return failure_;
}

void LoopThreads::run_and_drain(std::function<void()> fn) {
  for (;;) {
    fn();
    std::lock_guard lock(mutex_);
    if (waiting_.empty()) {
      --busy_;
      return;
    }
    // busy_ stays as it is: this thread's count passes to the next handler.
    fn = std::move(waiting_.front().fn);
    waiting_.pop_front();
  }
}

void LoopThreads::watch() {
  std::unique_lock lock(mutex_);
  while (!joined_) {
    if (waiting_.empty()) {
      wake_.wait(lock, [&] { return joined_ || !waiting_.empty(); });
      continue;
    }
    const auto waited = std::chrono::steady_clock::now() - waiting_.front().since;
    if (waited >= PATIENCE && threads_.size() < max_threads_) {
      auto fn = std::move(waiting_.front().fn);
      waiting_.pop_front();
      ++busy_;
      if (!spawn_locked(std::move(fn))) {
        --busy_;
        wake_.wait_for(lock, std::chrono::milliseconds(100));  // try again later
      }
      continue;
    }
    wake_.wait_for(lock, PATIENCE);
  }
}

bool LoopThreads::spawn_locked(std::function<void()> first) {
  if (joined_) return false;
  try {
    threads_.emplace_back([this, first = std::move(first)]() mutable {
      if (first) run_and_drain(std::move(first));
      loop();
    });
    return true;
  } catch (const std::exception& e) {
    if (warn_) warn_(std::string("Cannot start another server thread: ") + e.what());
    return false;
  }
}

void LoopThreads::loop() {
  try {
    io_.run();
  } catch (...) {
    {
      std::lock_guard lock(mutex_);
      if (!failure_) failure_ = std::current_exception();
    }
    if (on_failure) on_failure();
  }
}

}  // namespace platform::http::detail
