#include "vector_store/checkpointer.h"

#include <chrono>

namespace platform::vectors {
namespace {

// Start copying once the log holds this much; writers keep appending meanwhile.
constexpr std::int64_t CHECKPOINT_BYTES = 32 << 20;
// While readers still use old pages, the rest is copied on a later attempt.
constexpr std::chrono::milliseconds RETRY_DELAY{50};

}  // namespace

Checkpointer::Checkpointer(const std::filesystem::path& file, sqlite::Database::Prepare prepare)
    : db_(file, prepare), thread_([this] { run(); }) {}

Checkpointer::~Checkpointer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void Checkpointer::after_commit(std::int64_t wal_bytes) {
  if (wal_bytes < CHECKPOINT_BYTES) return;
  {
    std::lock_guard lock(mutex_);
    requested_ = true;
  }
  wake_.notify_one();
}

void Checkpointer::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return requested_ || stopping_; });
    if (stopping_) return;
    requested_ = false;
    lock.unlock();
    bool retry = false;
    try {
      retry = !db_.checkpoint();  // readers still on older pages: copy the rest a bit later
    } catch (...) {
      // The commits are durable in the log already; the next large commit tries again.
    }
    lock.lock();
    if (retry) {
      wake_.wait_for(lock, RETRY_DELAY, [this] { return stopping_; });
      requested_ = true;
    }
  }
}

}  // namespace platform::vectors
