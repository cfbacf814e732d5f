// Thin RAII layer over the SQLite C API used by the vector store: connections, cached
// prepared statements with bound parameters, and transactions. Every failure throws
// StoreError. A Database is used by one thread at a time (see ConnectionPool).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

struct sqlite3;
struct sqlite3_stmt;

namespace platform::vectors::sqlite {

class Database;

// The SQLite library's settings for the whole process, made before its first connection is
// opened (every connection the stores open calls this; later calls do nothing): no memory
// statistics, whose one global mutex every allocation of every connection takes, so that
// full-text searches on eight threads ran at half the speed they run without it. Without effect
// when something else in the process started SQLite first.
void configure_library();

// One prepared statement, kept by its Database for reuse.
class Statement {
 public:
  Statement(sqlite3* db, std::string_view sql);
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Parameters are numbered from 1, as in SQLite.
  void bind(int index, std::int64_t value);
  void bind(int index, std::string_view text);
  void bind_blob(int index, std::span<const std::byte> bytes);
  void bind_null(int index);

  // Runs one step; true when a row is available.
  bool step();
  void reset() noexcept;

  // Columns are numbered from 0, as in SQLite.
  std::int64_t column_int(int index) const;
  bool column_is_null(int index) const;
  std::string column_text(int index) const;
  std::span<const std::byte> column_blob(int index) const;  // valid until the next step or reset

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

// A cached statement in use; resets it (and clears its bindings) when it goes out of scope,
// so that a half-read statement never keeps a read snapshot open.
class ScopedStatement {
 public:
  explicit ScopedStatement(Statement& statement) : statement_(&statement) {}
  ~ScopedStatement() { statement_->reset(); }
  ScopedStatement(const ScopedStatement&) = delete;
  ScopedStatement& operator=(const ScopedStatement&) = delete;

  Statement* operator->() const { return statement_; }
  Statement& operator*() const { return *statement_; }

 private:
  Statement* statement_;
};

class Database {
 public:
  // What the owner sets up on each new connection before any statement runs on it (functions,
  // tokenizers); it may throw.
  using Prepare = void (*)(sqlite3* db);

  // Opens (creating when absent) the database file, runs `setup` on the connection when given,
  // and applies the connection settings: WAL journal, synchronous=FULL, a busy timeout, and no
  // automatic checkpoints (the owner runs checkpoint() away from the writers, see Checkpointer).
  explicit Database(const std::filesystem::path& file, Prepare setup = nullptr);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Runs SQL text without parameters (schema and pragmas only).
  void execute(const char* sql);

  // The statement for this SQL text, prepared on first use and kept for the connection's life.
  ScopedStatement prepare(std::string_view sql);

  std::int64_t changes() const;
  std::int64_t last_insert_rowid() const;

  // The connection itself, for modules that work on it directly (the full-text index); valid
  // for the Database's life.
  sqlite3* handle() const { return db_; }

  // Size of the write-ahead log after this connection's last commit.
  std::int64_t wal_bytes() const { return std::int64_t{wal_pages_} * page_size_; }

  // Copies committed log pages back into the database file without waiting for readers or
  // writers; true when the whole log was copied.
  bool checkpoint();

 private:
  static int on_wal_commit(void* self, sqlite3* db, const char* name, int pages);

  sqlite3* db_ = nullptr;
  std::unordered_map<std::string, std::unique_ptr<Statement>> statements_;
  int wal_pages_ = 0;
  std::int64_t page_size_ = 0;
};

// BEGIN IMMEDIATE ... COMMIT; rolls back unless commit() returned.
class Transaction {
 public:
  explicit Transaction(Database& db);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  void commit();

 private:
  Database& db_;
  bool open_ = true;
};

// BEGIN ... COMMIT without writing: every read between them sees one snapshot of the database
// (taken at the first read), whatever commits meanwhile. Ends when it goes out of scope.
class ReadSnapshot {
 public:
  explicit ReadSnapshot(Database& db);
  ~ReadSnapshot();
  ReadSnapshot(const ReadSnapshot&) = delete;
  ReadSnapshot& operator=(const ReadSnapshot&) = delete;

 private:
  Database& db_;
};

}  // namespace platform::vectors::sqlite
