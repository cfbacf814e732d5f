#include "system/allocator.h"

#include <malloc.h>
#include <pthread.h>
#include <signal.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <stop_token>

namespace platform::system {
namespace {

// Every `period`, gives the arenas' free pages back when they hold more than `kept` bytes free.
void trim_arenas(std::stop_token stop, std::chrono::milliseconds period, std::size_t kept) {
  pthread_setname_np(pthread_self(), "malloc-trim");
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  while (true) {
    wake.wait_for(lock, stop, period, [] { return false; });  // a stop ends the wait early
    if (stop.stop_requested()) return;
    if (mallinfo2().fordblks > kept) malloc_trim(0);
  }
}

}  // namespace

BoundAllocator bound_allocator(const AllocatorBounds& bounds) {
  bool applied = true;
  if (!std::getenv("MALLOC_ARENA_MAX")) {
    applied = mallopt(M_ARENA_MAX, bounds.arenas) == 1 && applied;
  }
  if (!std::getenv("MALLOC_MMAP_THRESHOLD_")) {
    applied = mallopt(M_MMAP_THRESHOLD, static_cast<int>(bounds.mmap_threshold)) == 1 && applied;
  }
  std::jthread trimmer;
  if (!std::getenv("MALLOC_TRIM_THRESHOLD_") && bounds.trim_period.count() > 0) {
    // Started with every signal blocked, so that signals meant for the program's own handling
    // never land on this thread.
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    trimmer = std::jthread(trim_arenas, bounds.trim_period, bounds.free_kept);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
  }
  return BoundAllocator(applied, std::move(trimmer));
}

}  // namespace platform::system
