#include "vector_store/connection_pool.h"

namespace platform::vectors {

ConnectionPool::ConnectionPool(std::filesystem::path file, sqlite::Database::Prepare prepare,
                               std::size_t max_idle)
    : file_(std::move(file)), prepare_(prepare), max_idle_(max_idle) {}

ConnectionPool::Lease ConnectionPool::acquire() {
  {
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      auto db = std::move(idle_.back());
      idle_.pop_back();
      return Lease(*this, std::move(db));
    }
  }
  return Lease(*this, std::make_unique<sqlite::Database>(file_, prepare_));
}

void ConnectionPool::give_back(std::unique_ptr<sqlite::Database> db) noexcept {
  if (!db) return;
  std::unique_lock lock(mutex_);
  if (idle_.size() < max_idle_) {
    try {
      idle_.push_back(std::move(db));
    } catch (...) {
      // Out of memory: the connection is closed below instead of kept.
    }
  }
  lock.unlock();
  db.reset();  // closes a connection the pool does not keep, outside the lock
}

}  // namespace platform::vectors
