// The threads that run the server's event loop and its short handlers. A short handler runs on
// the loop thread that read its request, with no hand-over, as long as another loop thread stays
// free to serve the loop; otherwise it waits in line for the next thread that finishes a
// handler. When a handler has waited in line for a moment (some handlers are slow), a watchdog
// starts another thread for it, up to the maximum, so slow handlers never hold up short
// requests for long.
//
// Thread safety: run_handler() and failure() may be called from any thread; start(), join() and
// setting on_failure from the owner's thread (on_failure before start()).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

namespace platform::http::detail {

class LoopThreads {
 public:
  using Warn = std::function<void(const std::string&)>;

  // At least 2 threads, at most max(2, `max_threads`); `warn` hears of a thread that cannot be
  // started.
  LoopThreads(boost::asio::io_context& io, std::size_t max_threads, Warn warn);
  ~LoopThreads();
  LoopThreads(const LoopThreads&) = delete;
  LoopThreads& operator=(const LoopThreads&) = delete;

  // Starts max(2, `initial`) loop threads (no more than the maximum) and the watchdog; throws
  // std::runtime_error when not even 2 can be started.
  void start(std::size_t initial);

  // Runs `fn` (which must not throw) now on this thread, or later on another loop thread.
  void run_handler(std::function<void()> fn);

  // Waits for every loop thread (once the event loop has stopped) and the watchdog to end; no
  // thread is started after.
  void join();

  // The first failure that escaped the event loop, if any.
  std::exception_ptr failure();
  // Called on the loop thread from which a failure escaped.
  std::function<void()> on_failure;

 private:
  // How long a handler may wait in line before another thread is started for it.
  static constexpr auto PATIENCE = std::chrono::milliseconds(50);

  struct Waiting {
    std::function<void()> fn;
    std::chrono::steady_clock::time_point since;
  };

  // Runs `fn` (counted busy), then whatever waits in line.
  void run_and_drain(std::function<void()> fn);
  void watch();
  // Starts a loop thread, which first runs `first` (already counted busy) when given.
  bool spawn_locked(std::function<void()> first);
  void loop();

  boost::asio::io_context& io_;
  const std::size_t max_threads_;
  Warn warn_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<std::thread> threads_;
  std::thread watchdog_;
  std::deque<Waiting> waiting_;
  std::size_t busy_ = 0;
  bool joined_ = false;
  std::exception_ptr failure_;
};

}  // namespace platform::http::detail
