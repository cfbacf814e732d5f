#pragma once
// Running one model call per piece of work on a pool of MAX_LLM_WORKERS threads that lives for
// one analysis.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <stop_token>

#include "backend/advisors/pii/corpus.h"
#include "backend/common/thread_pool.h"
#include "backend/core/errors.h"

namespace verquill::advisors::pii {

// Runs step(i) for i = 0..count-1 on at most MAX_LLM_WORKERS threads, started in index order.
// on_result(i, result) is called on the calling thread as the steps finish, in completion order.
// The first failure in completion order stops the collecting; it is raised once every step that
// was started has run to its end (the pool is always joined before this returns or raises).
// Once `stop` is requested no further step starts, and core::ServiceStopping is raised.
template <class Result, class Step, class OnResult>
void run_in_completion_order(const std::stop_token& stop, std::size_t count, Step step,
                             OnResult on_result) {
  struct Completion {
    std::size_t index;
    std::optional<Result> result;
    std::exception_ptr failure;
  };
  std::mutex mutex;
  std::condition_variable finished;
  std::deque<Completion> completions;
  std::size_t next = 0;  // guarded by mutex
  std::exception_ptr failure;
  {
    const std::size_t threads = std::min(count, MAX_LLM_WORKERS);
    common::ThreadPool pool(threads);  // joined when this block ends, however it ends
    for (std::size_t t = 0; t < threads; ++t) {
      pool.try_submit([&] {
        for (;;) {
          std::size_t index = 0;
          {
            std::lock_guard lock(mutex);
            if (next >= count) return;
            index = next++;
          }
          Completion done{index, std::nullopt, nullptr};
          try {
            core::throw_if_stopping(stop);
            done.result.emplace(step(index));
          } catch (...) {
            done.failure = std::current_exception();
          }
          std::lock_guard lock(mutex);
          completions.push_back(std::move(done));
          finished.notify_one();
        }
      });
    }
    for (std::size_t collected = 0; collected < count; ++collected) {
      std::unique_lock lock(mutex);
      finished.wait(lock, [&] { return !completions.empty(); });
      Completion done = std::move(completions.front());
      completions.pop_front();
      lock.unlock();
      if (done.failure) {
        failure = done.failure;
        // The steps not started yet are not needed any more.
        std::lock_guard stop_starting(mutex);
        next = count;
        break;
      }
      on_result(done.index, std::move(*done.result));
    }
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace verquill::advisors::pii
