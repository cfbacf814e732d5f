/*
 * Keeps a full-text index of one collection in SQLite files numbered by generation, of which one
 * at a time is in use. Build fills a new file in one transaction; Changes updates the file in use,
 * or starts one when there is none. A new file is put in use by switch_to after its transaction
 * has committed, and the old one is then removed. A search borrows a connection and reads version
 * and rows in one read transaction. The generation, its inode and the idle connections are guarded
 * by mutex_, but the writer connection is not, so writing calls must not overlap.
 */
#include "vector_store/local_text_index.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <limits>
#include <unordered_map>
#include <utility>

#include "text_search/text_index.h"
#include "vector_store/sqlite.h"

namespace platform::vectors {
namespace {

namespace ts = platform::text_search;

// What the file holds; another number is a file of another program, built again.
constexpr std::int64_t LOCAL_FORMAT = 1;
// Page cache of a connection that searches or follows writes, and of one that builds (KiB).
constexpr int CACHE_KIB = 2048;
constexpr int BUILD_CACHE_KIB = 32768;
// Connections kept open for searches of one collection while unused.
constexpr std::size_t IDLE_CONNECTIONS = 2;
constexpr int BUSY_TIMEOUT_MS = 30'000;

// The last two names must match the records table and its key column in SCHEMA.
const ts::IndexTable TABLE{"words", "records", "seq"};

// mirror_state holds a single row; held_version() refuses a file with none or with two. The source
// column takes no NULL, so a record without a source is stored with an empty text.
constexpr const char* SCHEMA = R"sql(
CREATE TABLE mirror_state (
  format INTEGER NOT NULL,
  collection INTEGER NOT NULL,
  version INTEGER NOT NULL
);
CREATE TABLE records (
  seq INTEGER PRIMARY KEY,
  id TEXT NOT NULL,
  document TEXT NOT NULL,
  metadata TEXT NOT NULL,
  source TEXT NOT NULL
);
)sql";

// Whether a failure of SQLite says that the file cannot be used as it is.
bool is_damage(int code, std::string_view message) {
  // The low byte is the primary code; extended codes add their detail above it. SQLITE_IOERR_READ
  // is 266, and 266 & 0xff gives 10, which is SQLITE_IOERR.
  switch (code & 0xff) {
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_CANTOPEN:
    case SQLITE_IOERR:
    case SQLITE_READONLY:  // the file was moved or replaced under the connection
      return true;
    // This code covers many kinds of error, so the message has to tell a file without its tables
    // from the rest.
    case SQLITE_ERROR:
      return message.find("no such table") != std::string_view::npos;
    default:
      return false;
  }
}

// Call it right after the failure, before another call on the connection replaces its error code
// and message. A null connection is reported as out of memory, which does not count as damage.
[[noreturn]] void fail(sqlite3* db, std::string_view what) {
  const int code = db != nullptr ? sqlite3_extended_errcode(db) : SQLITE_NOMEM;
  const std::string message = db != nullptr ? sqlite3_errmsg(db) : "out of memory";
  throw LocalIndexError("local full-text index: " + std::string(what) + ": " + message,
                        is_damage(code, message));
}

// SQLite takes lengths as int. A size of 2147483648 would become negative in the cast, and SQLite
// reads a negative length as "up to the first zero byte".
int checked_length(std::size_t size) {
  if (size > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    throw LocalIndexError("local full-text index: a text too large", false);
  }
  return static_cast<int>(size);
}

// Tells a file from another put in its place under the same name. A failed stat gives 0, so a file
// that has vanished differs from the inode recorded for it.
std::uint64_t inode_of(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return static_cast<std::uint64_t>(info.st_ino);
}

}  // namespace

// One connection with its statements, used by one thread at a time.
struct LocalTextIndex::Db {
  sqlite3* db = nullptr;
  std::unordered_map<std::string, sqlite3_stmt*> statements;

  // A constructor that throws gets no destructor call, so each failure path below closes the
  // connection itself.
  Db(const std::filesystem::path& file, bool create, int cache_kib) {
    sqlite::configure_library();
    // NOMUTEX leaves out SQLite's own locking of the connection, hence one thread at a time.
    // Without CREATE, a missing file is an error instead of a new, empty database.
    const int flags =
        SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | (create ? SQLITE_OPEN_CREATE : 0);
    if (sqlite3_open_v2(file.c_str(), &db, flags, nullptr) != SQLITE_OK) {
      const std::string message = db != nullptr ? sqlite3_errmsg(db) : "out of memory";
      // SQLite can return a handle even when opening fails, and it must still be closed. The
      // message is copied first because it belongs to that handle.
      sqlite3_close_v2(db);
      throw LocalIndexError(
          "local full-text index: open " + file.filename().string() + ": " + message, true);
    }
    try {
      sqlite3_extended_result_codes(db, 1);
      sqlite3_busy_timeout(db, BUSY_TIMEOUT_MS);
      ts::prepare_connection(db);
      // A negative cache_size counts KiB and a positive one pages: -2048 is 2 MiB whatever the
      // page size.
      execute("PRAGMA cache_size=-" + std::to_string(cache_kib));
      // SQLite does not wait for the disk, so a power failure can corrupt the file; version()
      // discards a file it finds damaged.
      execute("PRAGMA synchronous=OFF");
      // Large pages, as the embedded store's: a frequent word's list of rows is read in a few
      // pages instead of many (about a third faster searches for such words).
      if (create) execute("PRAGMA page_size=65536");
      // The log is copied back every 64 pages (4 MiB), and cut back to 8 MiB when it grew.
      execute("PRAGMA wal_autocheckpoint=64");
      execute("PRAGMA journal_size_limit=8388608");
    } catch (const ts::IndexError& e) {
      sqlite3_close_v2(db);
      throw LocalIndexError(std::string("local full-text index: ") + e.what(), false);
    } catch (...) {
      sqlite3_close_v2(db);
      throw;
    }
  }
  ~Db() {
    // The statements go first: sqlite3_close_v2 keeps a connection alive for as long as statements
    // on it are unfinalized.
    for (auto& [sql, statement] : statements) sqlite3_finalize(statement);
    sqlite3_close_v2(db);
  }
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  void execute(const std::string& sql) {
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) fail(db, sql);
  }

  // A cached statement, reset (and its bindings cleared) when it goes out of scope.
  class Statement {
   public:
    Statement(Db& owner, sqlite3_stmt* statement) : owner_(owner), statement_(statement) {}
    // A statement left in mid-read would keep its read open past the transaction, and its bindings
    // may point to text that is about to be freed.
    ~Statement() {
      sqlite3_reset(statement_);
      sqlite3_clear_bindings(statement_);
    }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // Parameters count from 1, while the columns read by integer() and text() count from 0.
    Statement& bind(int index, std::int64_t value) {
      if (sqlite3_bind_int64(statement_, index, value) != SQLITE_OK) fail(owner_.db, "bind");
      return *this;
    }
    Statement& bind(int index, std::string_view text) {
      // Never a null pointer, which SQLite would bind as NULL.
      const char* data = text.data() != nullptr ? text.data() : "";
      // SQLITE_STATIC means that SQLite keeps the pointer without copying, so the text must
      // outlive the last step of the statement.
      if (sqlite3_bind_text(statement_, index, data, checked_length(text.size()), SQLITE_STATIC) !=
          SQLITE_OK) {
        fail(owner_.db, "bind");
      }
      return *this;
    }
    // True when a row is ready, false when the statement has finished. Writes also go through
    // here, and a single call runs them to their end.
    bool step() {
      const int rc = sqlite3_step(statement_);
      if (rc == SQLITE_ROW) return true;
      if (rc == SQLITE_DONE) return false;
      fail(owner_.db, "step");
    }
    std::int64_t integer(int column) const { return sqlite3_column_int64(statement_, column); }
    std::string text(int column) const {
      const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
      // Null stands for a NULL column as well as for a failed allocation; the error code tells the
      // two apart.
      if (data == nullptr) {
        if (sqlite3_errcode(owner_.db) == SQLITE_NOMEM) fail(owner_.db, "read");
        return {};
      }
      // The byte count is asked for after the text, since fetching the text may convert the value
      // and change its length. Using the count keeps zero bytes inside the text.
      return std::string(data, static_cast<std::size_t>(sqlite3_column_bytes(statement_, column)));
    }

   private:
    Db& owner_;
    sqlite3_stmt* statement_;
  };

  // The SQL text is the cache key, so values are bound and not written into it. Two live
  // Statements of one text would share a sqlite3_stmt and the first to end would reset the other,
  // so let one end before preparing the same text again.
  Statement prepare(const std::string& sql) {
    auto it = statements.find(sql);
    if (it == statements.end()) {
      sqlite3_stmt* statement = nullptr;
      if (sqlite3_prepare_v3(db, sql.c_str(), checked_length(sql.size()), SQLITE_PREPARE_PERSISTENT,
                             &statement, nullptr) != SQLITE_OK) {
        fail(db, "prepare");
      }
      it = statements.emplace(sql, statement).first;
    }
    return Statement(*this, it->second);
  }

  // The version the file holds, checked to be of this format and collection; nullopt otherwise.
  std::optional<std::uint64_t> held_version(std::int64_t collection) {
    auto state = prepare("SELECT format, collection, version FROM mirror_state");
    if (!state.step()) return std::nullopt;
    if (state.integer(0) != LOCAL_FORMAT || state.integer(1) != collection) return std::nullopt;
    const std::int64_t version = state.integer(2);
    // A second row makes the state ambiguous. Versions are stored as signed 64-bit numbers, so one
    // above 2^63 - 1 would read back as negative and be refused here.
    if (version < 0 || state.step()) return std::nullopt;
    return static_cast<std::uint64_t>(version);
  }

  // Runs one of the index's functions, its failures as the local index's.
  template <class Work>
  auto guard(std::string_view what, Work&& work) -> decltype(work()) {
    try {
      return work();
    } catch (const ts::IndexError& e) {
      // Whether the file is damaged is judged from the connection's own last error; the exception
      // supplies the message alone.
      const int code = sqlite3_extended_errcode(db);
      throw LocalIndexError("local full-text index: " + std::string(what) + ": " + e.what(),
                            is_damage(code, sqlite3_errmsg(db)));
    }
  }
};

namespace {

// A read transaction that ends with the scope.
class ReadTransaction {
 public:
  // A plain BEGIN takes no snapshot yet. The first read does, and later reads in the transaction
  // see that same state even if a writer commits meanwhile in WAL mode.
  explicit ReadTransaction(sqlite3* db) : db_(db) {
    if (sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) fail(db_, "begin");
  }
  ~ReadTransaction() { sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr); }
  ReadTransaction(const ReadTransaction&) = delete;
  ReadTransaction& operator=(const ReadTransaction&) = delete;

 private:
  sqlite3* db_;
};

// A write transaction, rolled back unless committed.
class WriteTransaction {
 public:
  // IMMEDIATE takes the write lock at once, so waiting for another writer happens here, and what
  // is read afterwards cannot be changed by others before the commit.
  explicit WriteTransaction(sqlite3* db) : db_(db) {
    if (sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
      fail(db_, "begin");
    }
  }
  ~WriteTransaction() {
    if (open_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  WriteTransaction(const WriteTransaction&) = delete;
  WriteTransaction& operator=(const WriteTransaction&) = delete;
  void commit() {
    // A failed commit leaves open_ set, so the destructor rolls the transaction back.
    if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) fail(db_, "commit");
    open_ = false;
  }

 private:
  sqlite3* db_;
  bool open_ = true;
};
}  // namespace

LocalTextIndex::LocalTextIndex(std::filesystem::path directory, std::int64_t collection)
    : directory_(std::move(directory)), collection_(collection) {}

LocalTextIndex::~LocalTextIndex() = default;

// Collection 7 at generation 3 lives in c7.text.3.
std::filesystem::path LocalTextIndex::path_of(std::uint64_t generation) const {
  // Appended step by step: GCC 12 warns (-Wrestrict, a false positive) on "c" + text.
  std::string name = "c";
  name += std::to_string(collection_);
  name += ".text.";
  name += std::to_string(generation);
  return directory_ / name;
}

// The side files go too, because a log or journal left beside a new file of the same name could be
// replayed into it. Missing files and failed removals are ignored.
void LocalTextIndex::remove_files(std::uint64_t generation) const {
  const auto path = path_of(generation);
  std::error_code ignored;
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    std::filesystem::remove(path.string() + suffix, ignored);
  }
}

// Generation 0 means that no index is in use, which gives an empty path.
std::filesystem::path LocalTextIndex::file() const {
  std::lock_guard lock(mutex_);
  return generation_ == 0 ? std::filesystem::path{} : path_of(generation_);
}

std::unique_ptr<LocalTextIndex::Db> LocalTextIndex::open_generation(std::uint64_t generation,
                                                                    bool create) const {
  return std::make_unique<Db>(path_of(generation), create, CACHE_KIB);
}

// A connection to the generation in use for a search (nullptr when there is none), after
// checking that its file is still the one built.
std::unique_ptr<LocalTextIndex::Db> LocalTextIndex::acquire(std::uint64_t& generation) const {
  std::uint64_t inode = 0;
  {
    std::lock_guard lock(mutex_);
    // Set before anything can throw, so that the caller can tell which generation a failure
    // belongs to.
    generation = generation_;
    inode = inode_;
    if (generation == 0) return nullptr;
  }
  // The path is checked because an open connection would go on reading a file that has been
  // unlinked, without an error. The lock is not held during this file system call.
  if (inode_of(path_of(generation)) != inode) {
    throw LocalIndexError("local full-text index: its file is gone or was replaced", true);
  }
  {
    std::lock_guard lock(mutex_);
    // The generation may have changed while the lock was free, and idle connections belong to the
    // generation now in use.
    if (generation == generation_ && !idle_.empty()) {
      auto db = std::move(idle_.back());
      idle_.pop_back();
      return db;
    }
  }
  // If the index was switched in between, the old file may be gone and opening fails as damage.
  // That error carries the old generation, which discard() then ignores.
  return open_generation(generation, false);
}

// A connection to a replaced generation is closed, not kept, so that the idle list never mixes
// files.
void LocalTextIndex::give_back(std::unique_ptr<Db> db, std::uint64_t generation) const noexcept {
  std::unique_lock lock(mutex_);
  if (generation == generation_ && idle_.size() < IDLE_CONNECTIONS) {
    try {
      idle_.push_back(std::move(db));
    } catch (...) {
      // Out of memory: closed below instead of kept.
    }
  }
  lock.unlock();
  db.reset();  // closed outside the lock
}

// Adds the generation searched to a failure, so that discard(generation) can drop that file and
// spare one built since.
std::optional<LocalTextIndex::Answer> LocalTextIndex::search(std::uint64_t at_least,
                                                             const text_search::QueryNode& query,
                                                             std::size_t limit, std::size_t offset,
                                                             double skip_common_above) const {
  std::uint64_t generation = 0;
  try {
    return search(generation, at_least, query, limit, offset, skip_common_above);
  } catch (const LocalIndexError& e) {
    throw LocalIndexError(e.what(), e.damaged(), generation);
  }
}

// Gives nullopt when there is no index or when it is older than `at_least`. If the search throws,
// its connection is closed instead of going back to the idle list.
std::optional<LocalTextIndex::Answer> LocalTextIndex::search(std::uint64_t& generation,
                                                             std::uint64_t at_least,
                                                             const text_search::QueryNode& query,
                                                             std::size_t limit, std::size_t offset,
                                                             double skip_common_above) const {
  auto db = acquire(generation);
  if (!db) return std::nullopt;
  std::optional<Answer> answer;
  {
    // The version and the records are read from one snapshot, so they agree. The transaction must
    // end before the connection is given back, or the next search could not begin its own.
    ReadTransaction transaction(db->db);
    const auto version = db->held_version(collection_);
    if (!version) {
      throw LocalIndexError("local full-text index: its file holds no version of the collection",
                            true);
    }
    if (*version >= at_least) {
      answer.emplace();
      answer->version = *version;
      ts::SearchOptions options;
      // The matches are asked for from the best one on and the page is cut out below: offset 20
      // and limit 10 ask for 30 and return entries 20 to 29. A sum that would overflow is capped
      // at SIZE_MAX.
      options.limit = limit > SIZE_MAX - offset ? SIZE_MAX : offset + limit;
      options.skip_common_above = skip_common_above;
      auto found = db->guard("search", [&] { return ts::search(db->db, TABLE, query, options); });
      answer->result.total = found.total;
      answer->result.sources = std::move(found.sources);
      // An offset past the last match leaves the hits empty but keeps the total.
      for (std::size_t i = offset; i < found.best.size(); ++i) {
        auto& match = found.best[i];
        auto record = db->prepare("SELECT id, document, metadata FROM records WHERE seq = ?1");
        record.bind(1, match.row);
        if (!record.step()) {
          throw LocalIndexError("local full-text index: an indexed record is missing", true);
        }
        answer->result.hits.push_back(
            {record.text(0), record.text(1), record.text(2), std::move(match.source), match.score});
      }
    }
  }
  give_back(std::move(db), generation);
  return answer;
}

// Puts a finished file in use and removes the one before it. The file must already be committed,
// since searches may open it as soon as the lock is released.
void LocalTextIndex::switch_to(std::uint64_t generation) {
  const std::uint64_t inode = inode_of(path_of(generation));
  std::vector<std::unique_ptr<Db>> closing;
  std::uint64_t old = 0;
  {
    std::lock_guard lock(mutex_);
    old = generation_;
    generation_ = generation;
    inode_ = inode;
    // The idle connections are moved out here and closed after the lock is released, so that
    // closing them does not hold up searches.
    closing.swap(idle_);
  }
  // Changes::commit() has already installed the writer of its new file, which stays. After a
  // build, a writer still on the old file is closed.
  if (writer_generation_ != generation) {
    writer_.reset();
    writer_generation_ = 0;
  }
  closing.clear();
  // A search still running on the old file can finish, as its open connection keeps the unlinked
  // file readable; give_back() then closes it.
  if (old != 0 && old != generation) remove_files(old);
}

void LocalTextIndex::discard() {
  discard(0);
}

// Zero drops whichever generation is in use. Another number drops that generation alone: a failure
// reported for generation 3 leaves generation 4 in place.
void LocalTextIndex::discard(std::uint64_t generation) {
  std::vector<std::unique_ptr<Db>> closing;
  std::uint64_t old = 0;
  {
    std::lock_guard lock(mutex_);
    if (generation != 0 && generation != generation_) return;
    old = generation_;
    generation_ = 0;
    inode_ = 0;
    closing.swap(idle_);
  }
  writer_.reset();
  writer_generation_ = 0;
  closing.clear();
  if (old != 0) remove_files(old);
}

// The connection for writing, opened on first use and kept until the generation changes. Call it
// when an index is in use, as version() and changes() check beforehand.
LocalTextIndex::Db& LocalTextIndex::writer() {
  std::uint64_t generation = 0;
  std::uint64_t inode = 0;
  {
    std::lock_guard lock(mutex_);
    generation = generation_;
    inode = inode_;
  }
  if (inode_of(path_of(generation)) != inode) {
    // This connection may still be open on the file that was replaced, so it must not be used
    // again.
    writer_.reset();
    throw LocalIndexError("local full-text index: its file is gone or was replaced", true);
  }
  if (!writer_ || writer_generation_ != generation) {
    writer_.reset();
    writer_ = open_generation(generation, false);
    writer_generation_ = generation;
  }
  return *writer_;
}

// Frees what memory SQLite can give up, mainly cached pages, and keeps the connection open for the
// next write.
void LocalTextIndex::release_writer() {
  if (writer_) sqlite3_db_release_memory(writer_->db);
}

// Gives the version held, or discards a file that is damaged or holds no valid version and gives
// nullopt. Other failures, such as a lock not obtained in time, are passed on and leave the file
// in place.
std::optional<std::uint64_t> LocalTextIndex::version() {
  {
    std::lock_guard lock(mutex_);
    if (generation_ == 0) return std::nullopt;
  }
  try {
    if (auto version = writer().held_version(collection_)) return version;
  } catch (const LocalIndexError& e) {
    if (!e.damaged()) throw;
  }
  discard();
  return std::nullopt;
}

// The writing side of Changes: a transaction on the index in use, or on a new file made for it.
struct LocalTextIndex::Changes::Session {
  LocalTextIndex& owner;
  std::unique_ptr<Db> fresh;  // a new file, in use from the commit on
  std::uint64_t fresh_generation = 0;
  Db* db = nullptr;
  std::optional<WriteTransaction> transaction;

  explicit Session(LocalTextIndex& owner) : owner(owner) {}
  ~Session() {
    // Order matters: the transaction rolls back while its connection is still open, and a new file
    // is closed before it is removed. After a commit `fresh` is empty, so the file stays.
    transaction.reset();
    if (fresh) {
      fresh.reset();
      owner.remove_files(fresh_generation);
    }
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // The record's text and source, when the index holds it.
  std::optional<std::pair<std::string, std::string>> held(RowKey key) {
    auto r = db->prepare("SELECT document, source FROM records WHERE seq = ?1");
    r.bind(1, key);
    if (!r.step()) return std::nullopt;
    return std::pair{r.text(0), r.text(1)};
  }
};

LocalTextIndex::Changes::Changes(std::unique_ptr<Session> session) : session_(std::move(session)) {}
LocalTextIndex::Changes::~Changes() = default;

// Starts a set of changes to an index at version `from`. With no index in use it creates an empty
// one labelled with that version, which stays invisible to searches until the commit.
LocalTextIndex::Changes LocalTextIndex::changes(std::uint64_t from) {
  auto session = std::make_unique<Changes::Session>(*this);
  bool none = false;
  {
    std::lock_guard lock(mutex_);
    none = generation_ == 0;
    if (none) session->fresh_generation = next_generation_++;
  }
  if (none) {
    // Files left under this number would otherwise be opened with their old contents.
    remove_files(session->fresh_generation);
    session->fresh = open_generation(session->fresh_generation, true);
    Db& db = *session->fresh;
    // Set outside a transaction, as SQLite cannot switch to WAL within one. The page size, set
    // when the connection was opened, has to come earlier still, because WAL mode fixes it.
    db.execute("PRAGMA journal_mode=WAL");
    db.execute(SCHEMA);
    db.guard("create", [&] { ts::create_index(db.db, TABLE); });
    db.prepare("INSERT INTO mirror_state (format, collection, version) VALUES (?1, ?2, ?3)")
        .bind(1, LOCAL_FORMAT)
        .bind(2, collection_)
        .bind(3, static_cast<std::int64_t>(from))
        .step();
    session->db = &db;
  } else {
    session->db = &writer();
  }
  session->transaction.emplace(session->db->db);
  // Read under the write lock, so the version cannot move between this check and the commit. An
  // invalid state compares unequal too and is refused.
  const auto held = session->db->held_version(collection_);
  if (held != from) {
    throw LocalIndexError("local full-text index: not at version " + std::to_string(from), false);
  }
  return Changes(std::move(session));
}

bool LocalTextIndex::Changes::remove(RowKey key) {
  Session& s = *session_;
  const auto old = s.held(key);
  if (!old) return false;
  // Unindexing takes the text and source as they were indexed, so they are read from the record
  // before it is deleted.
  s.db->guard("unindex", [&] { ts::unindex_row(s.db->db, TABLE, key, old->first, old->second); });
  s.db->prepare("DELETE FROM records WHERE seq = ?1").bind(1, key).step();
  return true;
}

// Inserts or replaces one record. Without a `source`, a record already held keeps its stored one,
// and a new record gets an empty one.
void LocalTextIndex::Changes::put(RowKey key, std::string_view id, std::string_view document,
                                  std::string_view metadata,
                                  std::optional<std::string_view> source) {
  Session& s = *session_;
  const auto old = s.held(key);
  // Declared outside the branch because the indexing at the end reads it as well, after the update
  // has used it.
  std::string kept;
  if (old) {
    s.db->guard("unindex", [&] { ts::unindex_row(s.db->db, TABLE, key, old->first, old->second); });
    if (!source) kept = old->second;
    s.db->prepare(
            "UPDATE records SET id = ?2, document = ?3, metadata = ?4, source = ?5 "
            "WHERE seq = ?1")
        .bind(1, key)
        .bind(2, id)
        .bind(3, document)
        .bind(4, metadata)
        .bind(5, source ? *source : std::string_view(kept))
        .step();
  } else {
    s.db->prepare(
            "INSERT INTO records (seq, id, document, metadata, source) "
            "VALUES (?1, ?2, ?3, ?4, ?5)")
        .bind(1, key)
        .bind(2, id)
        .bind(3, document)
        .bind(4, metadata)
        .bind(5, source ? *source : std::string_view{})
        .step();
  }
  // Comes last: the old text has been unindexed and the record already holds the new one.
  s.db->guard("index", [&] {
    ts::index_row(s.db->db, TABLE, key, document, source ? *source : std::string_view(kept));
  });
}

void LocalTextIndex::Changes::commit(std::uint64_t version) {
  Session& s = *session_;
  // The version is written in the same transaction as the rows, so a reader never sees the rows of
  // one version under the number of another.
  s.db->prepare("UPDATE mirror_state SET version = ?1")
      .bind(1, static_cast<std::int64_t>(version))
      .step();
  s.transaction->commit();
  s.transaction.reset();
  if (s.fresh) {
    // Handed over before the switch, which would otherwise find a writer of another generation and
    // close it. It also empties `fresh`, so the session no longer removes the file.
    s.owner.writer_ = std::move(s.fresh);
    s.owner.writer_generation_ = s.fresh_generation;
    s.owner.switch_to(s.fresh_generation);
  }
  // Ends the session; remove(), put() and commit() must not be called on this object afterwards.
  session_.reset();
}

// The writing side of Build: a new file, filled in one transaction without a journal (a build
// that fails is removed whole).
struct LocalTextIndex::Build::Session {
  LocalTextIndex& owner;
  std::uint64_t generation = 0;
  std::unique_ptr<Db> db;
  std::optional<WriteTransaction> transaction;

  explicit Session(LocalTextIndex& owner) : owner(owner) {}
  ~Session() {
    // There is no connection before the file is opened or after a commit, and then nothing is
    // removed.
    if (!db) return;
    transaction.reset();
    db.reset();
    owner.remove_files(generation);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
};

LocalTextIndex::Build::Build(std::unique_ptr<Session> session) : session_(std::move(session)) {}
LocalTextIndex::Build::~Build() = default;

// Starts a new file beside the index in use, which goes on answering searches until
// Build::commit() switches over.
LocalTextIndex::Build LocalTextIndex::build() {
  auto session = std::make_unique<Build::Session>(*this);
  {
    std::lock_guard lock(mutex_);
    session->generation = next_generation_++;
  }
  remove_files(session->generation);
  session->db = std::make_unique<Db>(path_of(session->generation), true, BUILD_CACHE_KIB);
  Db& db = *session->db;
  // Must come before the transaction, within which the journal mode cannot change.
  db.execute("PRAGMA journal_mode=OFF");
  session->transaction.emplace(db.db);
  db.execute(SCHEMA);
  db.guard("create", [&] { ts::create_index(db.db, TABLE); });
  return Build(std::move(session));
}

// Each key may be added once: unlike Changes::put(), a second insert of the same key violates the
// primary key and throws.
void LocalTextIndex::Build::add(const MirrorRow& row) {
  Db& db = *session_->db;
  db.prepare(
        "INSERT INTO records (seq, id, document, metadata, source) VALUES (?1, ?2, ?3, ?4, ?5)")
      .bind(1, row.key)
      .bind(2, row.id)
      .bind(3, row.document)
      .bind(4, row.metadata)
      .bind(5, row.source)
      .step();
  db.guard("index", [&] { ts::index_row(db.db, TABLE, row.key, row.document, row.source); });
  ++added_;
}

void LocalTextIndex::Build::commit(std::uint64_t version) {
  Session& s = *session_;
  Db& db = *s.db;
  // Until this row is written the file holds no version, so held_version() would refuse it.
  db.prepare("INSERT INTO mirror_state (format, collection, version) VALUES (?1, ?2, ?3)")
      .bind(1, LOCAL_FORMAT)
      .bind(2, s.owner.collection_)
      .bind(3, static_cast<std::int64_t>(version))
      .step();
  s.transaction->commit();
  s.transaction.reset();
  // The mode can change now that the transaction is over. WAL is recorded in the file, so
  // connections opened later use it as well.
  db.execute("PRAGMA journal_mode=WAL");
  // Closes the connection with the large build cache before the file is put in use. The empty
  // pointer also tells the session's destructor to leave the file alone.
  s.db.reset();
  s.owner.switch_to(s.generation);
  session_.reset();
}

}  // namespace platform::vectors
