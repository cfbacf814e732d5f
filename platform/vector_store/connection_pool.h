// Hands out SQLite connections to one database file, one thread per connection at a time.
// Connections are opened on demand and kept for reuse, so each thread that touches the store
// concurrently works on a connection of its own (WAL lets their reads run beside a writer).
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "vector_store/sqlite.h"

namespace platform::vectors {

class ConnectionPool {
 public:
  // At most `max_idle` connections are kept open while unused; `prepare` runs on each new one
  // (see sqlite::Database).
  explicit ConnectionPool(std::filesystem::path file, sqlite::Database::Prepare prepare = nullptr,
                          std::size_t max_idle = 8);

  // A connection on loan; it goes back to the pool when the lease ends.
  class Lease {
   public:
    Lease(ConnectionPool& pool, std::unique_ptr<sqlite::Database> db)
        : pool_(&pool), db_(std::move(db)) {}
    ~Lease() { pool_->give_back(std::move(db_)); }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;

    sqlite::Database& operator*() const { return *db_; }
    sqlite::Database* operator->() const { return db_.get(); }

   private:
    ConnectionPool* pool_;
    std::unique_ptr<sqlite::Database> db_;
  };

  Lease acquire();

 private:
  void give_back(std::unique_ptr<sqlite::Database> db) noexcept;

  std::filesystem::path file_;
  sqlite::Database::Prepare prepare_;
  std::size_t max_idle_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<sqlite::Database>> idle_;
};

}  // namespace platform::vectors
