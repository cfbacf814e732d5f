// A small fixed-size pool of PostgreSQL connections to one server. Connections are opened
// lazily, up to a maximum, and kept for reuse; a caller borrows one as a Lease and it goes back
// when the lease ends. A connection found broken (lost by libpq, given up after its server did
// not answer in time, closed by the server while idle, or left inside a transaction it cannot
// roll back) is dropped instead of being handed out again, which frees its place for a fresh
// one.
//
// Thread safety: a ConnectionPool may be used from any number of threads at once. A Lease, and
// the connection it gives, belong to one thread at a time. The pool must outlive its leases.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "postgres/connection.h"

namespace platform::postgres {

// No connection became free within the time given to ConnectionPool::acquire.
class PoolTimeout : public PgError {
 public:
  using PgError::PgError;
};

// Whether a failure means the server cannot be reached or cannot take the work now: the
// connection is lost, given up or cannot be made, no pooled connection became free, the server
// is starting or stopping, it cancelled a statement that ran past the statement timeout, or it
// is a standby refusing writes (after a failover). Worth retrying later, perhaps on another
// server; other failures are not.
bool is_unavailable(const PgError& error);

class ConnectionPool {
 public:
  // Connections are opened with `options`: every call on a leased connection is bounded by its
  // timeouts, and one given up (its server stopped answering) is dropped when it comes back.
  ConnectionPool(std::string conninfo, std::size_t max_connections, ConnectionOptions options);
  // The default options with another connect timeout.
  ConnectionPool(std::string conninfo, std::size_t max_connections,
                 std::chrono::milliseconds connect_timeout = std::chrono::seconds(10));
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  class Lease {
   public:
    Lease(Lease&& other) noexcept
        : pool_(std::exchange(other.pool_, nullptr)), conn_(std::move(other.conn_)) {}
    Lease& operator=(Lease&&) = delete;
    Lease(const Lease&) = delete;
    ~Lease() {
      if (pool_ != nullptr) pool_->give_back(std::move(conn_));
    }

    Connection& operator*() const { return *conn_; }
    Connection* operator->() const { return conn_.get(); }

   private:
    friend class ConnectionPool;
    Lease(ConnectionPool& pool, std::unique_ptr<Connection> conn)
        : pool_(&pool), conn_(std::move(conn)) {}
    ConnectionPool* pool_;
    std::unique_ptr<Connection> conn_;
  };

  // A connection, waiting up to `timeout` for one to be free; throws PoolTimeout when none is,
  // or PgError when a new connection cannot be opened.
  Lease acquire(std::chrono::milliseconds timeout);

  std::size_t max_connections() const { return max_; }
  std::size_t open_connections() const;  // leased and idle
  std::size_t idle_connections() const;

 private:
  void give_back(std::unique_ptr<Connection> conn) noexcept;

  const std::string conninfo_;
  const std::size_t max_;
  const ConnectionOptions options_;
  mutable std::mutex mutex_;
  std::condition_variable freed_;
  std::vector<std::unique_ptr<Connection>> idle_;
  std::size_t open_ = 0;  // connections that exist or are being opened
};

}  // namespace platform::postgres
