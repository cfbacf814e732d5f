// Copies committed write-ahead-log pages back into the database file on a thread of its own,
// so that writers only pay for syncing the log and neither they nor readers wait for the
// (much larger) checkpoint writes.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <thread>

#include "vector_store/sqlite.h"

namespace platform::vectors {

class Checkpointer {
 public:
  // `prepare` as for sqlite::Database.
  explicit Checkpointer(const std::filesystem::path& file,
                        sqlite::Database::Prepare prepare = nullptr);
  ~Checkpointer();  // stops the thread; SQLite checkpoints what is left when the last connection
                    // closes
  Checkpointer(const Checkpointer&) = delete;
  Checkpointer& operator=(const Checkpointer&) = delete;

  // Called after a commit with the size of the log: wakes the thread once the log is large.
  void after_commit(std::int64_t wal_bytes);

 private:
  void run();

  sqlite::Database db_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool requested_ = false;
  bool stopping_ = false;
  std::thread thread_;  // last: starts after everything it uses exists
};

}  // namespace platform::vectors
