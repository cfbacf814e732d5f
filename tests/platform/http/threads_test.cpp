// The server's threads: the pool for long-running handlers runs every job, as many at once as it
// has workers; the loop threads run a short handler on the thread that asked when another is
// free, start more threads for handlers that wait, up to their maximum, and report a failure
// that escapes the event loop.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "http/loop_threads.h"
#include "http/worker_pool.h"

namespace {

using namespace std::chrono_literals;
using platform::http::detail::LoopThreads;
using platform::http::detail::WorkerPool;

// Jobs that block until released, counting how many have begun.
class Gate {
 public:
  void enter() {
    std::unique_lock lock(mutex_);
    ++entered_;
    cond_.notify_all();
    cond_.wait(lock, [&] { return open_; });
  }
  // True when `n` jobs have begun within `timeout`.
  bool wait_entered(int n, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mutex_);
    return cond_.wait_for(lock, timeout, [&] { return entered_ >= n; });
  }
  int entered() {
    std::lock_guard lock(mutex_);
    return entered_;
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    cond_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cond_;
  int entered_ = 0;
  bool open_ = false;
};

TEST(HttpWorkerPool, RunsEveryJobIncludingThoseStillWaitingAtDestruction) {
  struct Case {
    std::size_t workers;
    int jobs;
  };
  for (const auto& c : std::vector<Case>{{0, 50}, {1, 50}, {4, 500}}) {
    SCOPED_TRACE(std::to_string(c.workers) + " workers");
    std::atomic<int> ran{0};
    {
      WorkerPool pool(c.workers);
      std::vector<std::thread> submitters;
      for (int t = 0; t < 2; ++t) {
        submitters.emplace_back([&] {
          for (int i = 0; i < c.jobs / 2; ++i) {
            pool.submit([&] {
              std::this_thread::sleep_for(10us);
              ++ran;
            });
          }
        });
      }
      for (auto& t : submitters) t.join();
    }
    EXPECT_EQ(ran.load(), c.jobs / 2 * 2);
  }
}

TEST(HttpWorkerPool, RunsAsManyJobsAtOnceAsItHasWorkers) {
  Gate gate;
  WorkerPool pool(3);
  for (int i = 0; i < 4; ++i) pool.submit([&] { gate.enter(); });
  EXPECT_TRUE(gate.wait_entered(3));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(gate.entered(), 3);  // the fourth waits for a free worker
  gate.open();
  EXPECT_TRUE(gate.wait_entered(4));
}

// An event loop kept running by a work guard, served by loop threads.
struct Loop {
  explicit Loop(std::size_t max_threads) : threads(io, max_threads, {}) {}
  ~Loop() {
    io.stop();
    threads.join();
  }
  // Runs `fn` as a handler started from a loop thread.
  void handler(std::function<void()> fn) {
    boost::asio::post(io, [this, fn = std::move(fn)]() mutable { threads.run_handler(fn); });
  }

  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard =
      boost::asio::make_work_guard(io);
  LoopThreads threads;
};

TEST(HttpLoopThreads, ShortHandlerRunsOnTheThreadThatAsked) {
  Loop loop(8);
  loop.threads.start(2);
  std::promise<bool> same_thread;
  boost::asio::post(loop.io, [&] {
    const auto asked = std::this_thread::get_id();
    loop.threads.run_handler(
        [&, asked] { same_thread.set_value(std::this_thread::get_id() == asked); });
  });
  auto result = same_thread.get_future();
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(result.get());
}

TEST(HttpLoopThreads, WaitingHandlersGetMoreThreadsUpToTheMaximum) {
  struct Case {
    std::size_t max_threads;
    int handlers;
    int at_once;  // one loop thread is always kept for the loop
  };
  for (const auto& c : std::vector<Case>{{2, 3, 1}, {3, 3, 2}, {4, 3, 3}, {8, 5, 5}}) {
    SCOPED_TRACE(std::to_string(c.max_threads) + " threads at most");
    Gate gate;
    Loop loop(c.max_threads);
    loop.threads.start(2);
    for (int i = 0; i < c.handlers; ++i) loop.handler([&] { gate.enter(); });
    EXPECT_TRUE(gate.wait_entered(c.at_once));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(gate.entered(), c.at_once);
    gate.open();
    // The handlers that waited in line run as the others finish.
    EXPECT_TRUE(gate.wait_entered(c.handlers));
  }
}

TEST(HttpLoopThreads, ReportsAFailureThatEscapesTheLoop) {
  Loop loop(4);
  std::promise<void> failed;
  loop.threads.on_failure = [&] { failed.set_value(); };
  loop.threads.start(2);
  EXPECT_FALSE(loop.threads.failure());
  boost::asio::post(loop.io, [] { throw std::runtime_error("boom"); });
  ASSERT_EQ(failed.get_future().wait_for(10s), std::future_status::ready);
  const auto failure = loop.threads.failure();
  ASSERT_TRUE(failure);
  try {
    std::rethrow_exception(failure);
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "boom");
  }
  // The other loop thread still serves the loop.
  std::promise<void> served;
  boost::asio::post(loop.io, [&] { served.set_value(); });
  EXPECT_EQ(served.get_future().wait_for(10s), std::future_status::ready);
}

}  // namespace
