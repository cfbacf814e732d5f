#pragma once
// Running one model call per piece of work on a pool of MAX_LLM_WORKERS threads that lives for
// one analysis.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "backend/advisors/pii/corpus.h"

namespace verquill::advisors::pii {

// Runs step(i) for i = 0..count-1 on at most MAX_LLM_WORKERS threads, started in index order.
// on_result(i, result) is called on the calling thread as the steps finish, in completion order.
// The first failure in completion order stops the collecting; it is raised once every step that
// was submitted has run to its end (the pool is always joined before this returns or raises).
template <class Result, class Step, class OnResult>
void run_in_completion_order(std::size_t count, Step step, OnResult on_result) {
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
    std::vector<std::jthread> workers;  // joined when this block ends, however it ends
    const std::size_t threads = std::min(count, MAX_LLM_WORKERS);
    workers.reserve(threads);
    for (std::size_t t = 0; t < threads; ++t) {
      workers.emplace_back([&] {
        for (;;) {
          std::size_t index = 0;
          {
            std::lock_guard lock(mutex);
            if (next >= count) return;
            index = next++;
          }
          Completion done{index, std::nullopt, nullptr};
          try {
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
        break;
      }
      on_result(done.index, std::move(*done.result));
    }
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace verquill::advisors::pii
