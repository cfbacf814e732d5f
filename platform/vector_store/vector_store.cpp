#include "vector_store/vector_store.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>

#include "text_search/text_index.h"
#include "vector_store/checkpointer.h"
#include "vector_store/connection_pool.h"
#include "vector_store/distance.h"
#include "vector_store/fair_shared_mutex.h"
#include "vector_store/file_index.h"
#include "vector_store/local_query.h"
#include "vector_store/nearest.h"
#include "vector_store/original_files.h"
#include "vector_store/paging.h"
#include "vector_store/resident_cache.h"
#include "vector_store/rows.h"
#include "vector_store/sqlite.h"
#include "vector_store/vector_file.h"
#include "vector_store/vector_index.h"
#include "vector_store/write_rules.h"
#include "vector_store/written.h"

// Vectors are stored as native float32 bytes; the format is little-endian on disk.
static_assert(std::endian::native == std::endian::little,
              "the store's file format is little-endian");

namespace platform::vectors {
namespace detail {

struct CollectionState final : ResidentCache::Entry {
  explicit CollectionState(std::string name, std::int64_t id = 0) : id(id), name(std::move(name)) {}

  const std::string& label() const override { return name; }
  bool try_unload(std::unique_ptr<FileIndex>& out) override {
    std::unique_lock lock(mutex, std::try_to_lock);
    if (!lock.owns_lock()) return false;
    out = std::move(index);
    loaded = false;
    return true;
  }

  // Row id in the collections table, never reused; 0 while the row is being created (under
  // `mutex` held exclusively, so every operation that takes `mutex` sees it set).
  std::atomic<std::int64_t> id;
  const std::string name;

  // Shared by readers; held exclusively while a write commits and its vectors are applied to
  // the index (so that database and index always change together for readers), while the index
  // is loaded, and while the collection is created or deleted. Taken before Engine::write_mutex.
  mutable FairSharedMutex mutex;
  std::atomic<bool> dropped = false;  // deleted, or its creation failed; set under `mutex`
  bool loaded = false;                // the index mirrors the database
  std::unique_ptr<FileIndex> index;   // null while not loaded, or loaded and never written
  // The version whose vector files could not be built (held under `mutex` exclusively); the
  // collection is then searched straight from the database until it is written again.
  std::uint64_t files_failed_version = 0;
  // What the collection's files charge when mapped, as last seen (0: not known yet): a query
  // searches a collection larger than the whole budget from its files without trying to map it.
  std::atomic<std::size_t> file_bytes = 0;

  // Where the last page read ended. Rows only ever grow (new records are appended, replaced
  // ones keep their row), so a write forgets it only when it removes records.
  PageCursor page;

  // The collection's full-text index is complete, and every write keeps it (read under `mutex`,
  // set under it held exclusively). False for a collection written by an earlier version, or
  // whose build was interrupted: it is built at the next search or write.
  bool text_indexed = false;
};

struct Engine {
  Engine(const std::filesystem::path& directory, const std::filesystem::path& file,
         StoreOptions options)
      : files(directory / "vectors"),
        originals(directory / "originals"),
        pool(file, &text_search::prepare_connection),
        checkpointer(file, &text_search::prepare_connection),
        cache(options.cache_bytes, options.log),
        log(std::move(options.log)),
        on_progress(std::move(options.on_progress)) {}

  const std::filesystem::path files;  // the collections' vector files
  const OriginalFiles originals;      // the documents' originals
  ConnectionPool pool;
  Checkpointer checkpointer;  // after pool: stopped before the connections close
  ResidentCache cache;        // before `open`: outlives the states it points to
  const LogHook log;
  const std::function<void(std::string_view, const std::string&)> on_progress;
  // SQLite admits one writer at a time; waiting here is cheaper than its busy-retry loop. Held
  // for one transaction; whoever holds it waits for no other lock.
  std::mutex write_mutex;
  // Guards `open`, which holds every collection of the store (read whole at open). Held only to
  // look up or change the map: never across database work or a wait for another lock.
  std::mutex registry_mutex;
  std::unordered_map<std::string, std::shared_ptr<CollectionState>> open;
};

}  // namespace detail

namespace {

using detail::CollectionState;
using detail::Engine;

constexpr const char* DATABASE_FILE = "vectors.sqlite3";
// 1: collections, records, purges. 2: records carry the source of the document they belong
// to, and each collection has a documents table (older records belong to no document).
// 3: each collection has a version, raised by every write (the key of its vector files).
// 4: documents keep their text (in `contents`) and name their original (the file of that
// SHA-256 in originals/); older documents have neither.
// 5: each collection has a full-text index of its records (text_<id>, see text_table), marked
// complete in `collections.text_index`; older collections get theirs at first use.
constexpr int SCHEMA_VERSION = 5;
// Log size at which a writer finishes the checkpoint itself (see finish_commit).
constexpr std::int64_t WAL_CATCH_UP_BYTES = std::int64_t{96} << 20;
// Records of a deleted collection removed per transaction: short enough that other writers
// barely wait for the single writer slot. Texts are whole documents: fewer of them at a time.
constexpr std::int64_t PURGE_BATCH_ROWS = 512;
constexpr std::int64_t PURGE_BATCH_CONTENTS = 32;
// Rows scored per kernel call when a collection is searched straight from disk.
constexpr std::size_t STREAM_BLOCK_ROWS = 256;
// Records indexed per transaction when a collection's full-text index is built from its
// records: for chunks of 1 000 characters, about a tenth of a second of the single writer slot
// at a time at most (other collections' writes wait no longer than that), and few enough
// commits, each synced, that they add little to the build.
constexpr std::int64_t TEXT_BUILD_BATCH_ROWS = 128;
// `collections.text_index` of a collection whose full-text index is complete. 0: it has none
// (written by an earlier version); below 0: a build that began and has not finished (or never
// will: the process ended), each build marking it one lower than the last.
constexpr std::int64_t TEXT_INDEXED = 1;

// `purges` lists deleted collections whose records are still being removed (see purge).
// `documents` holds one entry per document written by replace_documents; `records.source`
// names the document a record belongs to (NULL: none); `documents.original` the SHA-256 of the
// document's original (NULL: none), which is in use while an entry names it. `contents` holds
// the texts of the documents that have one, apart so that listing documents never reads them.
// Columns added since the first version are added to older databases by initialise_schema,
// before the indexes that use them.
constexpr const char* SCHEMA = R"sql(
  CREATE TABLE IF NOT EXISTS collections (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL UNIQUE,
    dimension INTEGER,
    version INTEGER NOT NULL DEFAULT 0,
    text_index INTEGER NOT NULL DEFAULT 0
  );
  CREATE TABLE IF NOT EXISTS records (
    row INTEGER PRIMARY KEY AUTOINCREMENT,
    collection INTEGER NOT NULL,
    id TEXT NOT NULL,
    document TEXT NOT NULL,
    metadata TEXT NOT NULL,
    vector BLOB NOT NULL,
    source TEXT,
    UNIQUE (collection, id)
  );
  CREATE TABLE IF NOT EXISTS purges (
    collection INTEGER PRIMARY KEY
  );
  CREATE TABLE IF NOT EXISTS documents (
    collection INTEGER NOT NULL,
    source TEXT NOT NULL,
    format TEXT NOT NULL,
    sha256 TEXT NOT NULL,
    fingerprint TEXT NOT NULL,
    chunks INTEGER NOT NULL,
    characters INTEGER NOT NULL,
    ingested_at INTEGER NOT NULL,
    original TEXT,
    PRIMARY KEY (collection, source)
  ) WITHOUT ROWID;
  CREATE TABLE IF NOT EXISTS contents (
    row INTEGER PRIMARY KEY,
    collection INTEGER NOT NULL,
    source TEXT NOT NULL,
    text TEXT NOT NULL,
    UNIQUE (collection, source)
  );
)sql";

constexpr const char* INDEXES = R"sql(
  CREATE INDEX IF NOT EXISTS records_in_order ON records (collection, row);
  CREATE INDEX IF NOT EXISTS records_by_source ON records (collection, source)
    WHERE source IS NOT NULL;
  CREATE INDEX IF NOT EXISTS documents_by_original ON documents (original)
    WHERE original IS NOT NULL;
)sql";

std::span<const std::byte> as_bytes(std::span<const float> values) {
  return std::as_bytes(values);
}

bool has_column(sqlite::Database& db, std::string_view table, std::string_view column) {
  auto stmt = db.prepare("SELECT 1 FROM pragma_table_info(?1) WHERE name = ?2");
  stmt->bind(1, table);
  stmt->bind(2, column);
  return stmt->step();
}

void initialise_schema(sqlite::Database& db) {
  sqlite::Transaction tx(db);
  std::int64_t version = 0;
  {
    auto stmt = db.prepare("PRAGMA user_version");
    if (stmt->step()) version = stmt->column_int(0);
  }
  if (version > SCHEMA_VERSION) {
    throw StoreError("vector store: database format " + std::to_string(version) +
                     " is newer than this program supports (" + std::to_string(SCHEMA_VERSION) +
                     ")");
  }
  db.execute(SCHEMA);
  if (!has_column(db, "records", "source")) {
    db.execute("ALTER TABLE records ADD COLUMN source TEXT");
  }
  if (!has_column(db, "collections", "version")) {
    db.execute("ALTER TABLE collections ADD COLUMN version INTEGER NOT NULL DEFAULT 0");
  }
  if (!has_column(db, "documents", "original")) {
    db.execute("ALTER TABLE documents ADD COLUMN original TEXT");
  }
  if (!has_column(db, "collections", "text_index")) {
    db.execute("ALTER TABLE collections ADD COLUMN text_index INTEGER NOT NULL DEFAULT 0");
  }
  db.execute(INDEXES);
  if (version < SCHEMA_VERSION) {
    db.execute(("PRAGMA user_version=" + std::to_string(SCHEMA_VERSION)).c_str());
  }
  tx.commit();
}

// The collection's width from the database: nullopt when the collection row is gone, 0 when
// it has never been written.
std::optional<std::size_t> stored_dimension(sqlite::Database& db, std::int64_t collection) {
  auto stmt = db.prepare("SELECT dimension FROM collections WHERE id = ?1");
  stmt->bind(1, collection);
  if (!stmt->step()) return std::nullopt;
  if (stmt->column_is_null(0)) return std::size_t{0};
  return static_cast<std::size_t>(stmt->column_int(0));
}

// The collection's version from the database (0 when the row is gone).
std::uint64_t stored_version(sqlite::Database& db, std::int64_t collection) {
  auto stmt = db.prepare("SELECT version FROM collections WHERE id = ?1");
  stmt->bind(1, collection);
  return stmt->step() ? static_cast<std::uint64_t>(stmt->column_int(0)) : 0;
}

// Within a write transaction: raises the collection's version; the new one.
std::uint64_t next_version(sqlite::Database& db, std::int64_t collection) {
  auto stmt =
      db.prepare("UPDATE collections SET version = version + 1 WHERE id = ?1 RETURNING version");
  stmt->bind(1, collection);
  if (!stmt->step()) throw StoreError("vector store: collection row missing");
  return static_cast<std::uint64_t>(stmt->column_int(0));
}

std::size_t stored_count(sqlite::Database& db, std::int64_t collection) {
  auto stmt = db.prepare("SELECT count(*) FROM records WHERE collection = ?1");
  stmt->bind(1, collection);
  return stmt->step() ? static_cast<std::size_t>(stmt->column_int(0)) : 0;
}

// The collection's full-text index: an FTS5 table over the collection's rows of `records`,
// named by the collection's id (never reused), so that a collection deleted and created again
// starts with a table of its own.
text_search::IndexTable text_table(std::int64_t collection) {
  return {"text_" + std::to_string(collection), "records", "row"};
}

// The collection's `text_index` mark (see TEXT_INDEXED); nullopt when the row is gone.
std::optional<std::int64_t> stored_text_mark(sqlite::Database& db, std::int64_t collection) {
  auto stmt = db.prepare("SELECT text_index FROM collections WHERE id = ?1");
  stmt->bind(1, collection);
  if (!stmt->step()) return std::nullopt;
  return stmt->column_int(0);
}

// Runs work of the full-text index, its failures reported as the store's own.
template <class Work>
auto on_text_index(Work&& work) {
  try {
    return work();
  } catch (const text_search::IndexError& e) {
    throw StoreError(std::string("vector store: full-text index: ") + e.what());
  }
}

// After a commit, with the write mutex still held: the checkpointer copies the log back in the
// background; should it fall behind a steady stream of commits, the writer lets it catch up
// here, so the next transaction can start the log afresh instead of growing it without end.
void finish_commit(Engine& engine, sqlite::Database& db) {
  const std::int64_t wal_bytes = db.wal_bytes();
  if (wal_bytes >= WAL_CATCH_UP_BYTES) {
    try {
      db.checkpoint();
    } catch (const StoreError&) {
      // The commit itself is durable; the background checkpointer tries again later.
    }
  }
  engine.checkpointer.after_commit(wal_bytes);
}

// Runs `work` in one write transaction, with the writer slot held, and commits it.
template <class Work>
auto write_transaction(Engine& engine, Work&& work) {
  std::lock_guard write(engine.write_mutex);
  auto db = engine.pool.acquire();
  sqlite::Transaction tx(*db);
  if constexpr (std::is_void_v<decltype(work(*db))>) {
    work(*db);
    tx.commit();
    finish_commit(engine, *db);
  } else {
    auto result = work(*db);
    tx.commit();
    finish_commit(engine, *db);
    return result;
  }
}

void progress(Engine& engine, std::string_view point, const std::string& collection) {
  if (engine.on_progress) engine.on_progress(point, collection);
}

// Calls `each(row, vector)` for every stored vector of the collection, in row order.
template <class Each>
void for_each_vector(sqlite::Database& db, const CollectionState& state, std::size_t dimension,
                     Each&& each) {
  auto stmt = db.prepare("SELECT row, vector FROM records WHERE collection = ?1 ORDER BY row");
  stmt->bind(1, state.id.load());
  const std::size_t bytes = dimension * sizeof(float);
  while (stmt->step()) {
    const auto blob = stmt->column_blob(1);
    if (blob.size() != bytes) {
      throw StoreError("vector store: a vector of collection " + state.name +
                       " has the wrong size on disk");
    }
    each(stmt->column_int(0), blob.data());
  }
}

// Removes the records of a deleted collection (already gone from `collections`, listed in
// `purges`), a batch per transaction, then its entry in `purges`. No lock is held in between.
void purge(Engine& engine, std::int64_t collection, const std::string& name) {
  for (bool done = false, first = true; !done; first = false) {
    progress(engine, "purge", name);
    done = write_transaction(engine, [&](sqlite::Database& db) {
      // The full-text index goes whole, with the first batch (the records it reads its texts
      // from are gone from every search already).
      if (first) {
        on_text_index([&] { text_search::drop_index(db.handle(), text_table(collection)); });
      }
      bool more = false;
      for (const auto& [table, batch] :
           {std::pair{"records", PURGE_BATCH_ROWS}, std::pair{"contents", PURGE_BATCH_CONTENTS}}) {
        auto stmt =
            db.prepare(std::string("DELETE FROM ") + table + " WHERE row IN (SELECT row FROM " +
                       table + " WHERE collection = ?1 ORDER BY row LIMIT ?2)");
        stmt->bind(1, collection);
        stmt->bind(2, batch);
        stmt->step();
        more = more || db.changes() == batch;
      }
      if (more) return false;
      auto stmt = db.prepare("DELETE FROM purges WHERE collection = ?1");
      stmt->bind(1, collection);
      stmt->step();
      return true;
    });
  }
}

void report(const Engine& engine, LogLevel level, const std::string& line) {
  if (engine.log) engine.log(level, line);
}

// Whether any document of any collection uses the original.
bool original_in_use(sqlite::Database& db, const std::string& sha256) {
  auto stmt = db.prepare("SELECT 1 FROM documents WHERE original = ?1 LIMIT 1");
  stmt->bind(1, sha256);
  return stmt->step();
}

// After the commit that stopped using them (or the rollback of a write that put them in place):
// removes the files of the originals among `candidates` that no document uses, under the writer
// lock, so that a write of one of them, in any thread or process, either comes first and keeps
// it or comes after and puts it back. A failure is reported; what it leaves is removed at the
// next open.
void remove_unused_originals(Engine& engine, const std::vector<std::string>& candidates) noexcept {
  if (candidates.empty()) return;
  try {
    write_transaction(engine, [&](sqlite::Database& db) {
      for (const auto& sha256 : candidates) {
        if (!original_in_use(db, sha256) && !engine.originals.remove(sha256)) {
          report(engine, LogLevel::warning,
                 "vector store: the unused original " + sha256 +
                     " could not be removed; it is removed when the store is next opened");
        }
      }
    });
  } catch (const std::exception& e) {
    report(engine, LogLevel::warning,
           "vector store: unused originals not removed (" + std::string(e.what()) +
               "); they are removed when the store is next opened");
  }
}

// At open: removes the originals that no document uses (the process ended between a commit and
// their removal) and the staging files of writes that never finished.
void sweep_originals(Engine& engine) {
  try {
    const std::size_t removed = write_transaction(engine, [&](sqlite::Database& db) {
      std::unordered_set<std::string> used;
      auto stmt = db.prepare("SELECT DISTINCT original FROM documents WHERE original IS NOT NULL");
      while (stmt->step()) used.insert(stmt->column_text(0));
      return engine.originals.sweep(
          [&](const std::string& sha256) { return used.contains(sha256); });
    });
    if (removed > 0) {
      report(engine, LogLevel::debug,
             "vector store: removed " + std::to_string(removed) +
                 " files of originals that nothing uses or whose writing never finished");
    }
  } catch (const std::exception& e) {
    report(engine, LogLevel::warning,
           "vector store: unused originals not removed at open: " + std::string(e.what()));
  }
}

}  // namespace

CollectionNotFound::CollectionNotFound(const std::string& name)
    : std::runtime_error("Collection " + name + " does not exist."), collection_(name) {}

DimensionMismatch::DimensionMismatch(std::size_t expected, std::size_t actual,
                                     const std::string& what)
    : std::invalid_argument(what), expected_(expected), actual_(actual) {}

// ---------------------------------------------------------------------------------------------
// Collection

namespace {

using Evicted = std::vector<std::unique_ptr<FileIndex>>;

// The state held shared; throws CollectionNotFound once dropped (waits for a creation under way).
std::shared_lock<detail::FairSharedMutex> lock_live(CollectionState& state) {
  std::shared_lock lock(state.mutex);
  if (state.dropped) throw CollectionNotFound(state.name);
  return lock;
}

// Builds the collection's vector files from the database, as of `version`. Called with the
// state held exclusively, so that no write changes the collection meanwhile.
std::unique_ptr<VectorFile> build_files(Engine& engine, sqlite::Database& db,
                                        const CollectionState& state, std::size_t dimension,
                                        std::uint64_t version);

// With the state held exclusively: the collection's vector files as of the database's version,
// opened, or built when they do not match; nullptr when they cannot be built (reported once per
// version: the collection is then searched straight from the database).
std::unique_ptr<VectorFile> current_files(Engine& engine, sqlite::Database& db,
                                          CollectionState& state, std::size_t dimension) {
  const std::uint64_t version = stored_version(db, state.id);
  std::string why;
  if (auto file = VectorFile::open(engine.files, state.id, version, dimension, &why)) return file;
  if (state.files_failed_version == version && version != 0) return nullptr;
  report(engine, LogLevel::debug,
         "vector store: building the vector files of collection " + state.name + " (" + why + ")");
  try {
    return build_files(engine, db, state, dimension, version);
  } catch (const StoreError& e) {
    state.files_failed_version = version;
    VectorFile::remove(engine.files, state.id);
    report(engine, LogLevel::warning,
           "vector store: the vector files of collection " + state.name +
               " could not be built: " + e.what() + "; it is searched in the database instead");
    return nullptr;
  }
}

// Maps the collection's vector files when the cache can make room for them, building them first
// when they do not match the database; false when it cannot (the collection is then searched
// from its files, or from the database when they could not be built). Holds only the
// collection's own lock. The indexes evicted to make room are freed before the new one is
// mapped.
bool load_if_room(Engine& engine, CollectionState& state) {
  std::unique_lock lock(state.mutex);
  if (state.dropped) throw CollectionNotFound(state.name);
  if (state.loaded) return true;
  auto db = engine.pool.acquire();
  const auto dimension = stored_dimension(*db, state.id);
  if (!dimension) throw CollectionNotFound(state.name);
  if (*dimension == 0) {
    state.loaded = true;  // never written: nothing to hold
    return true;
  }
  progress(engine, "load", state.name);
  auto file = current_files(engine, *db, state, *dimension);
  if (!file) return false;
  const std::size_t bytes = file_index_bytes(file->slots(), *dimension);
  state.file_bytes = bytes;
  {
    Evicted evicted;
    if (!engine.cache.admit(state, bytes, evicted)) return false;
  }
  try {
    auto index = std::make_unique<FileIndex>(std::move(file));
    const std::size_t rows = index->size();
    state.index = std::move(index);
    state.loaded = true;
    engine.cache.loaded(state, rows);
  } catch (...) {
    engine.cache.remove(state);
    throw;
  }
  return true;
}

std::unique_ptr<VectorFile> build_files(Engine& engine, sqlite::Database& db,
                                        const CollectionState& state, std::size_t dimension,
                                        std::uint64_t version) {
  auto file = VectorFile::create(engine.files, state.id, dimension);
  std::vector<float> vector(dimension);
  for_each_vector(db, state, dimension, [&](RowKey row, const std::byte* blob) {
    std::memcpy(vector.data(), blob, vector.size() * sizeof(float));
    file->upsert(row, vector);
  });
  file->commit(version);
  return file;
}

// The k nearest by a scan of the vectors as they are read from disk, a block at a time: the
// same kernel and the same selection as the in-memory scan, so the same neighbours with the
// same distances in the same order. Called with the state held.
std::vector<Neighbour> search_streaming(sqlite::Database& db, const CollectionState& state,
                                        std::span<const float> query, std::size_t k,
                                        std::size_t dimension) {
  NearestK nearest(k);
  std::vector<float> block(STREAM_BLOCK_ROWS * dimension);
  std::vector<RowKey> keys(STREAM_BLOCK_ROWS);
  std::vector<float> distances(STREAM_BLOCK_ROWS);
  std::size_t rows = 0;
  auto score = [&] {
    squared_l2_rows(query.data(), block.data(), rows, dimension, distances.data());
    for (std::size_t i = 0; i < rows; ++i) nearest.offer(distances[i], keys[i]);
    rows = 0;
  };
  for_each_vector(db, state, dimension, [&](RowKey row, const std::byte* blob) {
    std::memcpy(block.data() + rows * dimension, blob, dimension * sizeof(float));
    keys[rows] = row;
    if (++rows == STREAM_BLOCK_ROWS) score();
  });
  if (rows > 0) score();
  return std::move(nearest).take();
}

// The current row of a statement, for the mappings of rows.h.
struct StatementRow {
  const sqlite::Statement& stmt;
  std::string text(int column) const { return stmt.column_text(column); }
  std::int64_t integer(int column) const { return stmt.column_int(column); }
};

std::vector<QueryHit> fetch_hits(sqlite::Database& db, const CollectionState& state,
                                 const std::vector<Neighbour>& neighbours) {
  return hits_of(neighbours, [&](RowKey key) {
    auto stmt = db.prepare("SELECT id, document, metadata FROM records WHERE row = ?1");
    stmt->bind(1, key);
    if (!stmt->step()) {
      throw StoreError("query: record of collection " + state.name + " missing on disk");
    }
    return record_from(StatementRow{*stmt}, 0);
  });
}

}  // namespace

// A collection of the embedded store.
class SqliteCollection final : public Collection {
 public:
  SqliteCollection(std::shared_ptr<Engine> engine, std::shared_ptr<CollectionState> state)
      : engine_(std::move(engine)), state_(std::move(state)) {}

  const std::string& name() const override;
  std::size_t count() const override;
  void upsert(const std::vector<std::string>& ids, const std::vector<std::string>& documents,
              const std::vector<std::string>& metadatas_json,
              const std::vector<std::vector<float>>& vectors) override;
  void replace_documents(const std::vector<DocumentRecords>& documents) override;
  std::vector<DocumentInfo> documents() const override;
  std::optional<DocumentInfo> document(const std::string& source) const override;
  std::optional<std::size_t> delete_document(const std::string& source) override;
  std::optional<std::string> document_content(const std::string& source, std::size_t start,
                                              std::size_t length) const override;
  std::optional<Original> document_original(const std::string& source) const override;
  std::vector<QueryHit> query(std::span<const float> query_vector, std::size_t k) const override;
  std::vector<Record> get(std::size_t limit, std::size_t offset) const override;
  std::vector<Record> get_by_ids(const std::vector<std::string>& ids) const override;
  std::size_t dimension() const override;
  TextSearch search_text(const text_search::QueryNode& query, std::size_t limit, std::size_t offset,
                         double skip_common_above) const override;

 private:
  std::shared_ptr<Engine> engine_;
  std::shared_ptr<CollectionState> state_;
};

const std::string& SqliteCollection::name() const {
  return state_->name;
}

std::size_t SqliteCollection::count() const {
  const auto lock = lock_live(*state_);
  if (state_->loaded) return state_->index ? state_->index->size() : 0;
  auto db = engine_->pool.acquire();
  return stored_count(*db, state_->id);
}

std::size_t SqliteCollection::dimension() const {
  const auto lock = lock_live(*state_);
  if (state_->loaded) return state_->index ? state_->index->dimension() : 0;
  auto db = engine_->pool.acquire();
  const auto dimension = stored_dimension(*db, state_->id);
  if (!dimension) throw CollectionNotFound(state_->name);
  return *dimension;
}

namespace {

// Within a write transaction: fixes the collection's width on its first write, or checks the
// batch's width against it, and raises the collection's version; records both in `written`.
void fix_dimension(sqlite::Database& db, const CollectionState& state, std::int64_t collection,
                   std::size_t width, Written& written) {
  const auto dimension = stored_dimension(db, collection);
  if (!dimension) throw CollectionNotFound(state.name);
  written.version = next_version(db, collection);
  written.width = *dimension;
  if (fixes_width(state.name, *dimension, width)) {
    auto stmt = db.prepare("UPDATE collections SET dimension = ?2 WHERE id = ?1");
    stmt->bind(1, collection);
    stmt->bind(2, to_sql_int(width));
    stmt->step();
    written.width = width;
    written.first = true;
  }
}

// Within a write transaction: keeps the collection's full-text index in step with the records
// the transaction writes. A record is indexed with its text and its document's source (empty
// for a record of no document), and unindexed with exactly those. When the index is not
// complete (see build_text_index), nothing is done: the index is built from the records as
// they are then.
class TextIndexWrites {
 public:
  TextIndexWrites(sqlite::Database& db, std::int64_t collection)
      : db_(db.handle()),
        table_(text_table(collection)),
        on_(stored_text_mark(db, collection) == TEXT_INDEXED) {}

  // Whether the index is kept: false tells the collection to build it again at next use.
  bool on() const { return on_; }

  void added(RowKey row, std::string_view text, std::string_view source) {
    if (on_) on_text_index([&] { text_search::index_row(db_, table_, row, text, source); });
  }
  void removed(RowKey row, std::string_view text, std::string_view source) {
    if (on_) on_text_index([&] { text_search::unindex_row(db_, table_, row, text, source); });
  }
  void replaced(RowKey row, std::string_view old_text, std::string_view old_source,
                std::string_view text, std::string_view source) {
    if (old_text == text && old_source == source) return;  // the same words at the same row
    removed(row, old_text, old_source);
    added(row, text, source);
  }

 private:
  sqlite3* db_;
  text_search::IndexTable table_;
  bool on_;
};

// Within a write transaction: writes the records, each replacing the one with its id or
// appended, and keeps the full-text index with them; their row keys, in order. With a `source`,
// every record written belongs to that document from now on; without one, a replaced record
// keeps the document it belonged to and a new one belongs to none.
std::vector<RowKey> write_rows(sqlite::Database& db, std::int64_t collection,
                               const std::vector<std::string>& ids,
                               const std::vector<std::string>& documents,
                               const std::vector<std::string>& metadatas_json,
                               const std::vector<std::vector<float>>& vectors,
                               const std::string* source, TextIndexWrites& text) {
  // Look-up, then a plain UPDATE by row id or a plain INSERT: unlike INSERT .. ON CONFLICT,
  // neither needs a statement journal, which would copy every touched page once more.
  const std::size_t n = ids.size();
  std::vector<RowKey> keys(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::optional<RowKey> existing;
    std::string old_text, old_source;  // what the index holds for the existing record
    {
      auto find = text.on()
                      ? db.prepare(
                            "SELECT row, document, coalesce(source, '') FROM records "
                            "WHERE collection = ?1 AND id = ?2")
                      : db.prepare("SELECT row FROM records WHERE collection = ?1 AND id = ?2");
      find->bind(1, collection);
      find->bind(2, ids[i]);
      if (find->step()) {
        existing = find->column_int(0);
        if (text.on()) {
          old_text = find->column_text(1);
          old_source = find->column_text(2);
        }
      }
    }
    if (existing) {
      auto update =
          source
              ? db.prepare(
                    "UPDATE records SET document = ?2, metadata = ?3, vector = ?4, source = ?5 "
                    "WHERE row = ?1")
              : db.prepare(
                    "UPDATE records SET document = ?2, metadata = ?3, vector = ?4 WHERE row = ?1");
      update->bind(1, *existing);
      update->bind(2, documents[i]);
      update->bind(3, metadatas_json[i]);
      update->bind_blob(4, as_bytes(vectors[i]));
      if (source) update->bind(5, *source);
      update->step();
      keys[i] = *existing;
      text.replaced(*existing, old_text, old_source, documents[i], source ? *source : old_source);
    } else {
      auto insert = db.prepare(
          "INSERT INTO records (collection, id, document, metadata, vector, source) "
          "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
      insert->bind(1, collection);
      insert->bind(2, ids[i]);
      insert->bind(3, documents[i]);
      insert->bind(4, metadatas_json[i]);
      insert->bind_blob(5, as_bytes(vectors[i]));
      if (source) {
        insert->bind(6, *source);
      } else {
        insert->bind_null(6);
      }
      insert->step();
      keys[i] = db.last_insert_rowid();
      text.added(keys[i], documents[i], source ? std::string_view(*source) : std::string_view());
    }
  }
  return keys;
}

// Within a write transaction: the SHA-256 of the original that the document's entry names
// (empty: none, or no entry).
std::string held_original(sqlite::Database& db, std::int64_t collection,
                          const std::string& source) {
  auto stmt = db.prepare("SELECT original FROM documents WHERE collection = ?1 AND source = ?2");
  stmt->bind(1, collection);
  stmt->bind(2, source);
  return stmt->step() && !stmt->column_is_null(0) ? stmt->column_text(0) : std::string();
}

// Within a write transaction: the document's text as its new version leaves it.
void write_content(sqlite::Database& db, std::int64_t collection, const DocumentRecords& d) {
  if (keeps_content(d)) return;
  if (d.content) {
    auto stmt = db.prepare(
        "INSERT INTO contents (collection, source, text) VALUES (?1, ?2, ?3) "
        "ON CONFLICT (collection, source) DO UPDATE SET text = excluded.text");
    stmt->bind(1, collection);
    stmt->bind(2, d.info.source);
    stmt->bind(3, *d.content);
    stmt->step();
  } else {
    auto stmt = db.prepare("DELETE FROM contents WHERE collection = ?1 AND source = ?2");
    stmt->bind(1, collection);
    stmt->bind(2, d.info.source);
    stmt->step();
  }
}

// After a write committed, with the state held exclusively: brings the collection's vector
// files to the write's version, and maps them again when the collection is loaded. Files that
// did not reflect the version before the write are left as they are, to be built again at the
// next load; files that cannot follow are removed, for the same.
void update_files(Engine& engine, CollectionState& state, const Written& written,
                  Evicted& evicted) {
  auto unload = [&] {
    if (state.index) evicted.push_back(std::move(state.index));
    if (state.loaded) {
      state.loaded = false;
      engine.cache.remove(state);
    }
  };
  if (written.width == 0) return;
  try {
    progress(engine, "files", state.name);
    auto file = written.first ? VectorFile::create(engine.files, state.id, written.width)
                              : VectorFile::open(engine.files, state.id, written.version - 1,
                                                 written.width, nullptr);
    if (!file) {
      unload();  // only if the files went away under it: mapped again once built
      return;
    }
    apply_write(*file, written);
    state.file_bytes = file_index_bytes(file->slots(), written.width);
    if (!state.loaded) return;
    auto index = std::make_unique<FileIndex>(std::move(file));
    if (state.index) evicted.push_back(std::move(state.index));
    state.index = std::move(index);
    if (!engine.cache.admit(state, state.index->memory_bytes(), evicted)) unload();
  } catch (const std::exception& e) {
    unload();
    VectorFile::remove(engine.files, state.id);
    report(engine, LogLevel::warning,
           "vector store: the vector files of collection " + state.name +
               " could not follow a write: " + e.what() + "; they are built again at next use");
  }
}

// With the state held exclusively: builds the collection's full-text index from its records,
// dropping whatever an earlier build left. The build runs in batches, one short transaction
// each, so that other collections' writes go through in between (this collection's operations
// wait for the lock); its first transaction marks the collection with a build of its own
// (below 0), and its last, which has indexed the last records, marks it complete. A build that
// stops (the process ends) leaves a mark below 0, and the next one starts afresh. Should another
// process write the collection or start a build of its own meanwhile, the build starts again in
// one transaction, which nothing can come between.
void build_text_index(Engine& engine, CollectionState& state) {
  const std::int64_t collection = state.id;
  const auto table = text_table(collection);
  std::size_t records = 0;
  {
    auto db = engine.pool.acquire();
    records = stored_count(*db, collection);
  }
  std::string what = "the full-text index of collection " + state.name;
  report(engine, LogLevel::info,
         "vector store: building " + what + " (" + std::to_string(records) + " records)");
  const auto started = std::chrono::steady_clock::now();
  for (std::int64_t batch = TEXT_BUILD_BATCH_ROWS;; batch = INT64_MAX) {
    std::int64_t mark = 0;
    std::uint64_t version = 0;
    RowKey after = 0;
    bool done = false, overtaken = false;
    for (bool first = true; !done && !overtaken; first = false) {
      progress(engine, "text index", state.name);
      write_transaction(engine, [&](sqlite::Database& db) {
        const auto now = stored_text_mark(db, collection);
        if (!now) throw CollectionNotFound(state.name);
        if (first) {
          if (*now == TEXT_INDEXED) {  // another process built it meanwhile
            done = true;
            return;
          }
          on_text_index([&] {
            text_search::drop_index(db.handle(), table);
            text_search::create_index(db.handle(), table);
          });
          mark = std::min<std::int64_t>(*now, 0) - 1;
          version = stored_version(db, collection);
        } else if (*now != mark || stored_version(db, collection) != version) {
          overtaken = true;
          return;
        }
        std::int64_t rows = 0;
        {
          auto stmt = db.prepare(
              "SELECT row, document, coalesce(source, '') FROM records "
              "WHERE collection = ?1 AND row > ?2 ORDER BY row LIMIT ?3");
          stmt->bind(1, collection);
          stmt->bind(2, after);
          stmt->bind(3, batch);
          while (stmt->step()) {
            after = stmt->column_int(0);
            const std::string document = stmt->column_text(1);
            const std::string source = stmt->column_text(2);
            on_text_index(
                [&] { text_search::index_row(db.handle(), table, after, document, source); });
            ++rows;
          }
        }
        done = rows < batch;
        auto stmt = db.prepare("UPDATE collections SET text_index = ?2 WHERE id = ?1");
        stmt->bind(1, collection);
        stmt->bind(2, done ? TEXT_INDEXED : mark);
        stmt->step();
      });
    }
    if (done) break;
    report(engine, LogLevel::warning,
           "vector store: another process wrote collection " + state.name + " while " + what +
               " was built; building it again in one transaction");
  }
  state.text_indexed = true;
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  report(engine, LogLevel::info,
         "vector store: built " + what + " (" + std::to_string(records) + " records) in " +
             std::to_string(elapsed.count()) + " ms");
}

// Before a write, with the state held exclusively: builds the collection's full-text index when
// it has none. Should that fail, the write goes ahead without it (the index is built at the
// next search, which reports the failure).
void text_index_before_write(Engine& engine, CollectionState& state) {
  if (state.text_indexed) return;
  try {
    build_text_index(engine, state);
  } catch (const std::exception& e) {
    report(engine, LogLevel::warning,
           "vector store: the full-text index of collection " + state.name +
               " could not be built: " + e.what() + "; it is built again at the next search");
  }
}

}  // namespace

void SqliteCollection::upsert(const std::vector<std::string>& ids,
                              const std::vector<std::string>& documents,
                              const std::vector<std::string>& metadatas_json,
                              const std::vector<std::vector<float>>& vectors) {
  const std::size_t width = checked_width(ids, documents, metadatas_json, vectors);
  (void)lock_live(*state_);
  if (width == 0) return;
  const std::size_t n = ids.size();

  Evicted evicted;  // freed last, once no lock is held
  std::unique_lock lock(state_->mutex);
  if (state_->dropped) throw CollectionNotFound(state_->name);
  text_index_before_write(*engine_, *state_);
  const std::int64_t collection = state_->id;
  Written written;
  bool text_kept = true;
  const auto keys = write_transaction(*engine_, [&](sqlite::Database& db) {
    fix_dimension(db, *state_, collection, width, written);
    TextIndexWrites text(db, collection);
    text_kept = text.on();
    return write_rows(db, collection, ids, documents, metadatas_json, vectors, nullptr, text);
  });
  if (!text_kept) state_->text_indexed = false;

  // Committed; readers still wait, so they see the index change together with the database.
  for (std::size_t i = 0; i < n; ++i) written.upserted.emplace_back(keys[i], &vectors[i]);
  update_files(*engine_, *state_, written, evicted);
}

void SqliteCollection::replace_documents(const std::vector<DocumentRecords>& documents) {
  const std::size_t width = checked_width(documents);
  (void)lock_live(*state_);
  if (documents.empty()) return;

  // The originals are written out before any lock is taken, and put in place within the
  // transaction (under the writer lock, which their removal takes too).
  std::vector<const Original*> originals;
  for (const auto& d : documents) {
    if (!d.original || std::any_of(originals.begin(), originals.end(), [&](const Original* o) {
          return o->sha256 == d.original->sha256;
        })) {
      continue;
    }
    originals.push_back(&*d.original);
  }
  auto staged = engine_->originals.stage_all(originals);

  Evicted evicted;  // freed last, once no lock is held
  std::unique_lock lock(state_->mutex);
  if (state_->dropped) throw CollectionNotFound(state_->name);
  text_index_before_write(*engine_, *state_);
  const std::int64_t collection = state_->id;
  struct Applied {
    std::vector<std::vector<RowKey>> keys;  // per document, per record
    std::vector<RowKey> removed;
    std::vector<std::string> dropped;  // originals the new versions stop using
    bool text_kept = true;
  };
  Written written;
  std::vector<std::string> published;
  auto write = [&](sqlite::Database& db) {
    fix_dimension(db, *state_, collection, width, written);
    TextIndexWrites text(db, collection);
    for (const Original* original : originals) published.push_back(original->sha256);
    engine_->originals.publish_all(originals, staged);
    Applied out;
    out.text_kept = text.on();
    std::vector<std::string> held;
    for (const auto& d : documents) held.push_back(held_original(db, collection, d.info.source));
    out.dropped = originals_dropped(documents, held);
    for (std::size_t n = 0; n < documents.size(); ++n) {
      const auto& d = documents[n];
      std::unordered_map<std::string, RowKey> before;
      {
        auto held = db.prepare("SELECT id, row FROM records WHERE collection = ?1 AND source = ?2");
        held->bind(1, collection);
        held->bind(2, d.info.source);
        while (held->step()) before.emplace(held->column_text(0), held->column_int(1));
      }
      out.keys.push_back(write_rows(db, collection, d.ids, d.documents, d.metadatas_json, d.vectors,
                                    &d.info.source, text));
      const auto change = change_of(d, std::move(before));
      for (const RowKey row : change.dropped) {
        std::string old_text, old_source;
        {
          auto remove = db.prepare(
              "DELETE FROM records WHERE row = ?1 RETURNING document, coalesce(source, '')");
          remove->bind(1, row);
          if (remove->step()) {
            old_text = remove->column_text(0);
            old_source = remove->column_text(1);
          }
        }
        text.removed(row, old_text, old_source);
        out.removed.push_back(row);
      }
      auto entry = db.prepare(
          "INSERT INTO documents (collection, source, format, sha256, fingerprint, chunks, "
          "characters, ingested_at, original) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9) "
          "ON CONFLICT (collection, source) DO UPDATE SET format = excluded.format, "
          "sha256 = excluded.sha256, fingerprint = excluded.fingerprint, "
          "chunks = excluded.chunks, characters = excluded.characters, "
          "ingested_at = excluded.ingested_at, original = excluded.original");
      entry->bind(1, collection);
      entry->bind(2, d.info.source);
      entry->bind(3, d.info.format);
      entry->bind(4, d.info.sha256);
      entry->bind(5, d.info.fingerprint);
      entry->bind(6, to_sql_int(change.chunks));
      entry->bind(7, to_sql_int(d.info.characters));
      entry->bind(8, d.info.ingested_at_ms);
      if (const std::string original = original_after(d, held[n]); original.empty()) {
        entry->bind_null(9);
      } else {
        entry->bind(9, original);
      }
      entry->step();
      write_content(db, collection, d);
    }
    return out;
  };
  std::optional<Applied> done;
  try {
    done.emplace(write_transaction(*engine_, write));
  } catch (...) {
    // Rolled back: the originals put in place for it may be used by nothing.
    remove_unused_originals(*engine_, published);
    throw;
  }
  const Applied& applied = *done;

  // Committed; readers still wait, so they see the index change together with the database.
  if (!applied.text_kept) state_->text_indexed = false;
  if (!applied.removed.empty()) state_->page.forget();
  written.removed = applied.removed;
  for (std::size_t d = 0; d < documents.size(); ++d) {
    for (std::size_t i = 0; i < applied.keys[d].size(); ++i) {
      written.upserted.emplace_back(applied.keys[d][i], &documents[d].vectors[i]);
    }
  }
  update_files(*engine_, *state_, written, evicted);
  remove_unused_originals(*engine_, applied.dropped);
}

std::vector<DocumentInfo> SqliteCollection::documents() const {
  const auto lock = lock_live(*state_);
  auto db = engine_->pool.acquire();
  auto stmt = db->prepare(std::string(DOCUMENT_COLUMNS) + "WHERE collection = ?1 ORDER BY source");
  stmt->bind(1, state_->id.load());
  std::vector<DocumentInfo> out;
  while (stmt->step()) out.push_back(document_from(StatementRow{*stmt}));
  return out;
}

std::optional<DocumentInfo> SqliteCollection::document(const std::string& source) const {
  const auto lock = lock_live(*state_);
  auto db = engine_->pool.acquire();
  auto stmt = db->prepare(std::string(DOCUMENT_COLUMNS) + "WHERE collection = ?1 AND source = ?2");
  stmt->bind(1, state_->id.load());
  stmt->bind(2, source);
  if (!stmt->step()) return std::nullopt;
  return document_from(StatementRow{*stmt});
}

std::optional<std::size_t> SqliteCollection::delete_document(const std::string& source) {
  (void)lock_live(*state_);
  std::unique_lock lock(state_->mutex);
  if (state_->dropped) throw CollectionNotFound(state_->name);
  text_index_before_write(*engine_, *state_);
  const std::int64_t collection = state_->id;
  Written written;
  bool text_kept = true;
  std::string original;  // the one the document used
  const auto removed =
      write_transaction(*engine_, [&](sqlite::Database& db) -> std::optional<std::vector<RowKey>> {
        original = held_original(db, collection, source);
        {
          auto entry = db.prepare("DELETE FROM documents WHERE collection = ?1 AND source = ?2");
          entry->bind(1, collection);
          entry->bind(2, source);
          entry->step();
        }
        if (db.changes() == 0) return std::nullopt;
        {
          auto text = db.prepare("DELETE FROM contents WHERE collection = ?1 AND source = ?2");
          text->bind(1, collection);
          text->bind(2, source);
          text->step();
        }
        fix_dimension(db, *state_, collection, 0, written);
        TextIndexWrites text(db, collection);
        text_kept = text.on();
        std::vector<RowKey> rows;
        std::vector<std::string> texts;
        {
          auto remove = db.prepare(
              "DELETE FROM records WHERE collection = ?1 AND source = ?2 RETURNING row, document");
          remove->bind(1, collection);
          remove->bind(2, source);
          while (remove->step()) {
            rows.push_back(remove->column_int(0));
            texts.push_back(remove->column_text(1));
          }
        }
        for (std::size_t i = 0; i < rows.size(); ++i) text.removed(rows[i], texts[i], source);
        return rows;
      });
  if (!removed) return std::nullopt;
  if (!text_kept) state_->text_indexed = false;
  // Committed; readers still wait, so they see the index change together with the database.
  if (!removed->empty()) state_->page.forget();
  written.removed = *removed;
  Evicted evicted;
  update_files(*engine_, *state_, written, evicted);
  if (!original.empty()) remove_unused_originals(*engine_, {original});
  lock.unlock();
  evicted.clear();  // freed once no lock is held
  return removed->size();
}

std::vector<QueryHit> SqliteCollection::query(std::span<const float> query_vector,
                                              std::size_t k) const {
  CollectionState& state = *state_;
  Engine& engine = *engine_;
  auto answer = [&](int round) -> std::optional<std::vector<QueryHit>> {
    if (state.loaded) {
      const FileIndex* index = state.index.get();
      if (index == nullptr) return std::vector<QueryHit>{};
      check_query(state.name, query_vector, index->dimension());
      const auto found = search_resident(*index, query_vector, k);
      report_search(engine.cache, state, found, round);
      auto db = engine.pool.acquire();
      return fetch_hits(*db, state, found.neighbours);
    }
    auto db = engine.pool.acquire();
    const auto dimension = stored_dimension(*db, state.id);
    if (!dimension) throw CollectionNotFound(state.name);
    if (*dimension == 0) return std::vector<QueryHit>{};
    check_query(state.name, query_vector, *dimension);
    // Not mapped in time: searched from disk, its vector files read a block at a time, or the
    // database itself when they could not be built.
    if (!search_from_files(state.file_bytes, engine.cache, round)) return std::nullopt;
    const std::uint64_t version = stored_version(*db, state.id);
    if (const auto found =
            search_streamed(VectorFile::open(engine.files, state.id, version, *dimension, nullptr),
                            query_vector, k)) {
      report_search(engine.cache, state, *found, round);
      return fetch_hits(*db, state, found->neighbours);
    }
    if (round == 0) return std::nullopt;
    auto neighbours = search_streaming(*db, state, query_vector, k, *dimension);
    engine.cache.streamed(state, exact_index_bytes(stored_count(*db, state.id), *dimension));
    return fetch_hits(*db, state, neighbours);
  };
  // Loads it, or when it cannot be held, builds its files for the next round to read.
  return run_query(
      query_vector, k, [&] { return lock_live(state); }, answer,
      [&] { load_if_room(engine, state); });
}

std::vector<Record> SqliteCollection::get(std::size_t limit, std::size_t offset) const {
  const auto lock = lock_live(*state_);
  return read_page(state_->page, limit, offset, 0, [&](const PageRequest& page, auto&& emit) {
    auto db = engine_->pool.acquire();
    auto stmt = page.after ? db->prepare(
                                 "SELECT row, id, document, metadata FROM records WHERE "
                                 "collection = ?1 AND row > ?3 ORDER BY row LIMIT ?2")
                           : db->prepare(
                                 "SELECT row, id, document, metadata FROM records WHERE "
                                 "collection = ?1 ORDER BY row LIMIT ?2 OFFSET ?3");
    stmt->bind(1, state_->id);
    stmt->bind(2, page.limit);
    stmt->bind(3, page.after ? *page.after : page.offset);
    while (stmt->step()) emit(stmt->column_int(0), record_from(StatementRow{*stmt}, 1));
  });
}

std::vector<Record> SqliteCollection::get_by_ids(const std::vector<std::string>& ids) const {
  const auto lock = lock_live(*state_);
  auto db = engine_->pool.acquire();
  std::vector<Record> out;
  for (const auto& id : ids) {
    auto stmt =
        db->prepare("SELECT id, document, metadata FROM records WHERE collection = ?1 AND id = ?2");
    stmt->bind(1, state_->id.load());
    stmt->bind(2, id);
    if (stmt->step()) out.push_back(record_from(StatementRow{*stmt}, 0));
  }
  return out;
}

TextSearch SqliteCollection::search_text(const text_search::QueryNode& query, std::size_t limit,
                                         std::size_t offset, double skip_common_above) const {
  CollectionState& state = *state_;
  auto lock = lock_live(state);
  if (!state.text_indexed) {
    lock.unlock();
    {
      std::unique_lock building(state.mutex);
      if (state.dropped) throw CollectionNotFound(state.name);
      if (!state.text_indexed) build_text_index(*engine_, state);
    }
    lock = lock_live(state);
  }
  auto db = engine_->pool.acquire();
  // The index and the records are read in one snapshot, taken by the first read below; from
  // then on no write needs to wait for this search (it is not seen).
  sqlite::ReadSnapshot snapshot(*db);
  const auto dimension = stored_dimension(*db, state.id);
  if (!dimension) throw CollectionNotFound(state.name);
  lock.unlock();
  if (*dimension == 0) return {};

  text_search::SearchOptions options;
  options.limit = limit > SIZE_MAX - offset ? SIZE_MAX : offset + limit;
  options.skip_common_above = skip_common_above;
  auto found = on_text_index(
      [&] { return text_search::search(db->handle(), text_table(state.id), query, options); });
  TextSearch out;
  out.total = found.total;
  out.sources = std::move(found.sources);
  for (std::size_t i = offset; i < found.best.size(); ++i) {
    auto& match = found.best[i];
    auto stmt = db->prepare("SELECT id, document, metadata FROM records WHERE row = ?1");
    stmt->bind(1, match.row);
    if (!stmt->step()) {
      throw StoreError("vector store: a record that the full-text index of collection " +
                       state.name + " names is missing");
    }
    Record record = record_from(StatementRow{*stmt}, 0);
    out.hits.push_back({std::move(record.id), std::move(record.document),
                        std::move(record.metadata_json), std::move(match.source), match.score});
  }
  return out;
}

std::optional<std::string> SqliteCollection::document_content(const std::string& source,
                                                              std::size_t start,
                                                              std::size_t length) const {
  // substr() takes its numbers as 32-bit integers; no text SQLite holds is that long.
  constexpr std::size_t LIMIT = INT32_MAX;
  const auto lock = lock_live(*state_);
  auto db = engine_->pool.acquire();
  // substr() counts characters (code points) in text, from 1.
  auto stmt = db->prepare(
      "SELECT substr(text, ?3, ?4) FROM contents WHERE collection = ?1 AND source = ?2");
  stmt->bind(1, state_->id.load());
  stmt->bind(2, source);
  stmt->bind(3, to_sql_int(std::min(start, LIMIT - 1) + 1));
  stmt->bind(4, to_sql_int(std::min(length, LIMIT)));
  if (!stmt->step()) return std::nullopt;
  return stmt->column_text(0);
}

std::optional<Original> SqliteCollection::document_original(const std::string& source) const {
  const auto lock = lock_live(*state_);
  // No write of this process can change the document meanwhile; one of another process can,
  // between the two reads: then the entry is read again.
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::string sha256;
    {
      auto db = engine_->pool.acquire();
      sha256 = held_original(*db, state_->id, source);
    }
    if (sha256.empty()) return std::nullopt;
    if (auto bytes = engine_->originals.read(sha256)) return Original{sha256, std::move(*bytes)};
  }
  throw StoreError("vector store: the original of document " + source + " of collection " +
                   state_->name + " is missing");
}

// ---------------------------------------------------------------------------------------------
// VectorStore

namespace {

// Removes the vector files of collections that no longer exist (their deletion was interrupted)
// and those left half-written.
void remove_stray_files(Engine& engine) {
  std::unordered_map<std::int64_t, bool> known;
  for (const auto& [name, state] : engine.open) known.emplace(state->id.load(), true);
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(engine.files, error)) {
    const std::string name = entry.path().filename().string();
    const std::int64_t id = VectorFile::id_of(name);
    if (id == 0) continue;
    if (!known.contains(id) || name.ends_with(".new")) {
      std::error_code ignored;
      std::filesystem::remove(entry.path(), ignored);
    }
  }
}

// Waits for a creation under way; false when the collection is gone (deleted, or its creation
// failed).
bool wait_created(CollectionState& state) {
  if (state.id.load() != 0 && !state.dropped) return true;
  std::shared_lock lock(state.mutex);
  return !state.dropped;
}

std::shared_ptr<CollectionState> find_open(Engine& engine, const std::string& name) {
  std::lock_guard registry(engine.registry_mutex);
  const auto it = engine.open.find(name);
  return it == engine.open.end() ? nullptr : it->second;
}

void forget(Engine& engine, const std::shared_ptr<CollectionState>& state) {
  std::lock_guard registry(engine.registry_mutex);
  if (auto it = engine.open.find(state->name); it != engine.open.end() && it->second == state) {
    engine.open.erase(it);
  }
}

}  // namespace

VectorStore::VectorStore(const std::filesystem::path& directory, StoreOptions options) {
  std::filesystem::create_directories(directory);
  engine_ = std::make_shared<Engine>(directory, directory / DATABASE_FILE, std::move(options));
  std::vector<std::int64_t> unfinished;
  {
    auto db = engine_->pool.acquire();
    initialise_schema(*db);
    auto collections = db->prepare("SELECT id, name, text_index FROM collections");
    while (collections->step()) {
      const std::string name = collections->column_text(1);
      auto state = std::make_shared<CollectionState>(name, collections->column_int(0));
      state->text_indexed = collections->column_int(2) == TEXT_INDEXED;
      engine_->open.emplace(name, std::move(state));
    }
    auto purges = db->prepare("SELECT collection FROM purges ORDER BY collection");
    while (purges->step()) unfinished.push_back(purges->column_int(0));
  }
  remove_stray_files(*engine_);
  for (const std::int64_t collection : unfinished) {
    try {
      // Appending to a named string sidesteps a false -Wrestrict of GCC 12 on literal + string.
      std::string label = "deleted collection #";
      label += std::to_string(collection);
      purge(*engine_, collection, label);
    } catch (const std::exception& e) {
      report(*engine_, LogLevel::warning,
             "vector store: removing the records of a deleted collection stopped again: " +
                 std::string(e.what()));
    }
  }
  sweep_originals(*engine_);
}

VectorStore::~VectorStore() = default;

std::shared_ptr<Collection> VectorStore::get_or_create_collection(const std::string& name) {
  for (;;) {
    std::shared_ptr<CollectionState> state = find_open(*engine_, name);
    std::unique_lock<detail::FairSharedMutex> creating;
    if (!state) {
      // Locked before anyone else can see it, so that others wait for the creation to end; and
      // before the registry, the order in which a delete takes the two.
      auto fresh = std::make_shared<CollectionState>(name);
      creating = std::unique_lock(fresh->mutex);
      std::lock_guard registry(engine_->registry_mutex);
      state = engine_->open.try_emplace(name, fresh).first->second;
      if (state != fresh) creating = {};  // another thread was first
    }
    if (!creating) {
      if (wait_created(*state))
        return std::make_shared<SqliteCollection>(engine_, std::move(state));
      continue;  // deleted meanwhile: look again
    }
    try {
      state->id = write_transaction(*engine_, [&](sqlite::Database& db) {
        {
          // ON CONFLICT: another process may have created it meanwhile. A new collection has
          // its full-text index from the start.
          auto stmt = db.prepare(
              "INSERT INTO collections (name, text_index) VALUES (?1, ?2) ON CONFLICT DO NOTHING");
          stmt->bind(1, name);
          stmt->bind(2, TEXT_INDEXED);
          stmt->step();
        }
        const bool created = db.changes() == 1;
        std::int64_t id = 0;
        {
          auto stmt = db.prepare("SELECT id, text_index FROM collections WHERE name = ?1");
          stmt->bind(1, name);
          if (!stmt->step()) throw StoreError("vector store: collection " + name + " not created");
          id = stmt->column_int(0);
          state->text_indexed = stmt->column_int(1) == TEXT_INDEXED;
        }
        if (created) {
          on_text_index([&] { text_search::create_index(db.handle(), text_table(id)); });
        }
        return id;
      });
    } catch (...) {
      state->dropped = true;
      forget(*engine_, state);
      throw;
    }
    return std::make_shared<SqliteCollection>(engine_, std::move(state));
  }
}

std::shared_ptr<Collection> VectorStore::get_collection(const std::string& name) {
  auto state = find_open(*engine_, name);
  if (!state || !wait_created(*state)) throw CollectionNotFound(name);
  return std::make_shared<SqliteCollection>(engine_, std::move(state));
}

void VectorStore::delete_collection(const std::string& name) {
  const auto state = find_open(*engine_, name);
  if (!state) throw CollectionNotFound(name);
  std::unique_ptr<FileIndex> index;  // freed last, once no lock is held
  std::int64_t collection = 0;
  std::vector<std::string> originals;  // those its documents used
  {
    // Waits for this collection's readers and writers only.
    std::unique_lock lock(state->mutex);
    if (state->dropped) throw CollectionNotFound(name);
    collection = state->id;
    const bool existed = write_transaction(*engine_, [&](sqlite::Database& db) {
      auto stmt = db.prepare("DELETE FROM collections WHERE id = ?1");
      stmt->bind(1, collection);
      stmt->step();
      if (db.changes() == 0) return false;
      auto used = db.prepare(
          "SELECT DISTINCT original FROM documents WHERE collection = ?1 AND original IS NOT NULL");
      used->bind(1, collection);
      while (used->step()) originals.push_back(used->column_text(0));
      auto entries = db.prepare("DELETE FROM documents WHERE collection = ?1");
      entries->bind(1, collection);
      entries->step();
      auto pending = db.prepare("INSERT INTO purges (collection) VALUES (?1)");
      pending->bind(1, collection);
      pending->step();
      return true;
    });
    state->dropped = true;
    state->loaded = false;
    index = std::move(state->index);
    engine_->cache.remove(*state);
    forget(*engine_, state);
    if (!existed) throw CollectionNotFound(name);
  }
  index.reset();
  VectorFile::remove(engine_->files, collection);
  remove_unused_originals(*engine_, originals);
  try {
    purge(*engine_, collection, name);
  } catch (const std::exception& e) {
    report(*engine_, LogLevel::warning,
           "vector store: removing the records of deleted collection " + name +
               " stopped: " + e.what() + "; the store finishes it when next opened");
  }
}

std::vector<std::string> VectorStore::list_collections() const {
  auto db = engine_->pool.acquire();
  auto stmt = db->prepare("SELECT name FROM collections ORDER BY id");
  std::vector<std::string> names;
  while (stmt->step()) names.push_back(stmt->column_text(0));
  return names;
}

CacheStats VectorStore::cache_stats() const {
  return engine_->cache.stats();
}

}  // namespace platform::vectors
