// A shared mutex under which writers do not starve behind a stream of overlapping readers:
// a writer holds the turnstile while it waits, so readers that come later queue behind it.
//
// Thread safety: a mutex; meets the SharedMutex requirements (std::shared_lock,
// std::unique_lock).
#pragma once

#include <mutex>
#include <shared_mutex>

namespace platform::vectors::detail {

class FairSharedMutex {
 public:
  void lock() {
    std::lock_guard turnstile(turnstile_);
    mutex_.lock();
  }
  bool try_lock() {
    std::unique_lock turnstile(turnstile_, std::try_to_lock);
    return turnstile.owns_lock() && mutex_.try_lock();
  }
  void unlock() { mutex_.unlock(); }
  void lock_shared() {
    { std::lock_guard turnstile(turnstile_); }
    mutex_.lock_shared();
  }
  void unlock_shared() { mutex_.unlock_shared(); }

 private:
  std::mutex turnstile_;
  std::shared_mutex mutex_;
};

}  // namespace platform::vectors::detail
