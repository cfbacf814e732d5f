/*
 * Lends connections out and takes them back, with idle_, open_ and the wake-ups of freed_ guarded
 * by one mutex. acquire prefers an idle connection, then opens a new one while there is room, then
 * waits; the Lease's destructor calls give_back, which keeps or drops the connection and wakes a
 * waiter. Slow work on a connection is done with the mutex released.
 */
#include "postgres/pool.h"

#include <stdexcept>

namespace platform::postgres {

ConnectionPool::ConnectionPool(std::string conninfo, std::size_t max_connections,
                               ConnectionOptions options)
    : conninfo_(std::move(conninfo)), max_(max_connections), options_(options) {
  if (max_ == 0) throw std::invalid_argument("a connection pool needs at least one connection");
}

ConnectionPool::ConnectionPool(std::string conninfo, std::size_t max_connections,
                               std::chrono::milliseconds connect_timeout)
    : ConnectionPool(std::move(conninfo), max_connections,
                     ConnectionOptions{.connect_timeout = connect_timeout}) {}

ConnectionPool::~ConnectionPool() = default;

ConnectionPool::Lease ConnectionPool::acquire(std::chrono::milliseconds timeout) {
  // Fixed once, so being woken and losing the connection to another thread does not extend the
  // wait.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(mutex_);
  for (;;) {
    while (!idle_.empty()) {
      std::unique_ptr<Connection> conn = std::move(idle_.back());
      idle_.pop_back();
      if (conn->is_healthy_idle()) return Lease(*this, std::move(conn));
      // Closed by the server while it waited here: its place goes to a new connection.
      --open_;
      // Closing may take time, so it happens unlocked; idle_ and open_ may change meanwhile and
      // are tested again afterwards.
      lock.unlock();
      conn.reset();
      lock.lock();
    }
    if (open_ < max_) {
      // The place is taken before unlocking, so that threads opening at once cannot pass max_:
      // with max_ 2 and open_ 1, the first caller makes it 2 and the next one waits.
      ++open_;
      lock.unlock();
      try {
        return Lease(*this, std::make_unique<Connection>(conninfo_, options_));
      } catch (...) {
        lock.lock();
        --open_;
        freed_.notify_one();
        throw;
      }
    }
    if (!freed_.wait_until(lock, deadline, [&] { return !idle_.empty() || open_ < max_; })) {
      throw PoolTimeout("no PostgreSQL connection free within " + std::to_string(timeout.count()) +
                        " ms (" + std::to_string(max_) + " in use)");
    }
  }
}

// Runs from a destructor and must not throw, so a failed ROLLBACK only marks the connection for
// dropping.
void ConnectionPool::give_back(std::unique_ptr<Connection> conn) noexcept {
  bool keep = conn->is_open();
  if (keep && conn->in_transaction()) {
    // Left inside a transaction (not through Transaction): end it before anyone else sees it.
    try {
      conn->execute_script("ROLLBACK");
    } catch (...) {
      keep = false;
    }
  }
  keep = keep && conn->is_healthy_idle();
  std::unique_lock lock(mutex_);
  if (keep) {
    idle_.push_back(std::move(conn));
  } else {
    --open_;
    lock.unlock();
    conn.reset();
    lock.lock();
  }
  // Either branch leaves room for one caller: an idle connection or a free place.
  freed_.notify_one();
}

std::size_t ConnectionPool::open_connections() const {
  std::lock_guard lock(mutex_);
  return open_;
}

std::size_t ConnectionPool::idle_connections() const {
  std::lock_guard lock(mutex_);
  return idle_.size();
}

bool is_unavailable(const PgError& error) {
  // A PoolTimeout is built from a message alone, so it is recognised by its type.
  if (error.connection_lost() || dynamic_cast<const PoolTimeout*>(&error) != nullptr) return true;
  const std::string& state = error.sqlstate();
  // 08: connection exceptions; 57P01-03: shutting down, crashed, cannot connect now; 57014: a
  // statement cancelled (by the statement timeout); 25006: a read-only transaction (a standby).
  return state.starts_with("08") || state == "57P01" || state == "57P02" || state == "57P03" ||
         state == "57014" || state == "25006";
}

}  // namespace platform::postgres
