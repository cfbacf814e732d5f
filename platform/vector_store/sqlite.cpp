#include "vector_store/sqlite.h"

#include <sqlite3.h>

#include <limits>
#include <mutex>

#include "vector_store/vector_store.h"

namespace platform::vectors::sqlite {
namespace {

// How long a statement keeps retrying for a lock held by another connection before it fails as
// busy.
constexpr int BUSY_TIMEOUT_MS = 30'000;

// The message belongs to the connection's latest call, so this must run before any other call on
// it.
[[noreturn]] void fail(sqlite3* db, std::string_view what) {
  std::string message(what);
  message += ": ";
  message += db != nullptr ? sqlite3_errmsg(db) : "out of memory";
  throw StoreError(message);
}

void check(sqlite3* db, int rc, std::string_view what) {
  if (rc != SQLITE_OK) fail(db, what);
}

// SQLite takes these lengths as int, and a negative one means text up to its terminator; a size
// above 2147483647 is refused rather than wrapped.
int checked_length(std::size_t size) {
  if (size > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    throw StoreError("value too large for the database");
  }
  return static_cast<int>(size);
}

}  // namespace

// The explicit length lets the text lack a terminator. A failed prepare leaves stmt_ null, so the
// throw leaks nothing.
Statement::Statement(sqlite3* db, std::string_view sql) : db_(db) {
  check(db_,
        sqlite3_prepare_v3(db_, sql.data(), checked_length(sql.size()), SQLITE_PREPARE_PERSISTENT,
                           &stmt_, nullptr),
        "prepare");
}

Statement::~Statement() {
  sqlite3_finalize(stmt_);
}

void Statement::bind(int index, std::int64_t value) {
  check(db_, sqlite3_bind_int64(stmt_, index, value), "bind");
}

void Statement::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's buffer may go away before
  // step().
  check(db_,
        sqlite3_bind_text(stmt_, index, text.data(), checked_length(text.size()), SQLITE_TRANSIENT),
        "bind");
}

void Statement::bind_blob(int index, std::span<const std::byte> bytes) {
  check(
      db_,
      sqlite3_bind_blob(stmt_, index, bytes.data(), checked_length(bytes.size()), SQLITE_TRANSIENT),
      "bind");
}

void Statement::bind_null(int index) {
  check(db_, sqlite3_bind_null(stmt_, index), "bind");
}

bool Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  fail(db_, "step");
}

// Bindings survive a reset, so they are cleared separately. The reset's result only repeats an
// error that step() has already thrown.
void Statement::reset() noexcept {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

std::int64_t Statement::column_int(int index) const {
  return sqlite3_column_int64(stmt_, index);
}

bool Statement::column_is_null(int index) const {
  return sqlite3_column_type(stmt_, index) == SQLITE_NULL;
}

std::string Statement::column_text(int index) const {
  // The text is fetched before its length, because the fetch may convert the value and change its
  // size.
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  const int size = sqlite3_column_bytes(stmt_, index);
  // SQL NULL reads as an empty string; column_is_null() tells the two apart.
  if (text == nullptr) {
    if (sqlite3_errcode(db_) == SQLITE_NOMEM) fail(db_, "read text");
    return {};
  }
  return std::string(text, static_cast<std::size_t>(size));
}

std::span<const std::byte> Statement::column_blob(int index) const {
  const auto* data = static_cast<const std::byte*>(sqlite3_column_blob(stmt_, index));
  const int size = sqlite3_column_bytes(stmt_, index);
  // A zero-length blob also comes back as a null pointer, so only a non-zero size or a lack of
  // memory is an error.
  if (data == nullptr) {
    if (size != 0 || sqlite3_errcode(db_) == SQLITE_NOMEM) fail(db_, "read blob");
    return {};
  }
  return {data, static_cast<std::size_t>(size)};
}

void configure_library() {
  static std::once_flag once;
  std::call_once(once, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
}

Database::Database(const std::filesystem::path& file, Prepare setup) {
  configure_library();
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(file.c_str(), &db_, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string message = "open " + file.string() + ": " +
                          (db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc));
    sqlite3_close_v2(db_);
    throw StoreError(message);
  }
  try {
    check(db_, sqlite3_busy_timeout(db_, BUSY_TIMEOUT_MS), "busy timeout");
    sqlite3_extended_result_codes(db_, 1);
    if (setup != nullptr) setup(db_);
    // Large pages: a record (a 6 KiB vector at width 1536 plus its texts) fits in one page
    // instead of an overflow chain, so a commit writes a few large log frames instead of
    // hundreds of small ones. Takes effect only when the file is created.
    execute("PRAGMA page_size=65536");
    execute("PRAGMA journal_mode=WAL");
    // FULL: the log is synced at every commit, so a committed transaction survives a power cut.
    execute("PRAGMA synchronous=FULL");
    execute("PRAGMA wal_autocheckpoint=0");
    // A log that grew during a burst of writes is cut back to this size once it is reused.
    execute("PRAGMA journal_size_limit=67108864");
    sqlite3_wal_hook(db_, &Database::on_wal_commit, this);
    auto page_size = prepare("PRAGMA page_size");
    if (page_size->step()) page_size_ = page_size->column_int(0);
  } catch (...) {
    sqlite3_close_v2(db_);
    throw;
  }
}

Database::~Database() {
  statements_.clear();  // statements must be finalised before the connection closes
  sqlite3_close_v2(db_);
}

void Database::execute(const char* sql) {
  char* error = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &error) != SQLITE_OK) {
    std::string message = std::string("execute: ") + (error != nullptr ? error : "unknown error");
    sqlite3_free(error);
    throw StoreError(message);
  }
}

// The same text yields the same Statement, so two handles for one text must not be alive together:
// the end of one resets the other. A text that fails to prepare is not cached.
ScopedStatement Database::prepare(std::string_view sql) {
  auto it = statements_.find(std::string(sql));
  if (it == statements_.end()) {
    it = statements_.emplace(std::string(sql), std::make_unique<Statement>(db_, sql)).first;
  }
  return ScopedStatement(*it->second);
}

std::int64_t Database::last_insert_rowid() const {
  return sqlite3_last_insert_rowid(db_);
}

std::int64_t Database::changes() const {
  return sqlite3_changes64(db_);
}

bool Database::checkpoint() {
  int log_pages = 0;
  int copied = 0;
  check(db_,
        sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, &log_pages, &copied),
        "checkpoint");
  // A reader on an old snapshot can hold the copy back: 7 of 10 pages copied gives false.
  return copied >= log_pages;
}

int Database::on_wal_commit(void* self, sqlite3*, const char*, int pages) {
  static_cast<Database*>(self)->wal_pages_ = pages;
  // Another result would make the commit report an error although it has taken effect.
  return SQLITE_OK;
}

Transaction::Transaction(Database& db) : db_(db) {
  // Takes the write lock at once, so waiting for another writer happens here and not at the first
  // write. If it throws, no rollback follows.
  db_.execute("BEGIN IMMEDIATE");
}

Transaction::~Transaction() {
  if (!open_) return;
  try {
    db_.execute("ROLLBACK");
  } catch (...) {
    // Nothing more can be done: SQLite rolls the transaction back when the connection closes.
  }
}

void Transaction::commit() {
  db_.execute("COMMIT");
  // Reached only when COMMIT succeeded; after a failure the destructor still rolls back.
  open_ = false;
}

ReadSnapshot::ReadSnapshot(Database& db) : db_(db) {
  db_.execute("BEGIN");
}

ReadSnapshot::~ReadSnapshot() {
  // Nothing was written: either ends the read; the connection must not go back to its pool
  // still inside a transaction.
  for (const char* end : {"COMMIT", "ROLLBACK"}) {
    try {
      db_.execute(end);
      return;
    } catch (...) {
    }
  }
}

}  // namespace platform::vectors::sqlite
