#include "vector_store/vector_store.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>

#include "vector_store/checkpointer.h"
#include "vector_store/connection_pool.h"
#include "vector_store/sqlite.h"
#include "vector_store/vector_index.h"

// Vectors are stored as native float32 bytes; the format is little-endian on disk.
static_assert(std::endian::native == std::endian::little,
              "the store's file format is little-endian");

namespace platform::vectors {
namespace detail {

struct Engine {
  explicit Engine(const std::filesystem::path& file) : pool(file), checkpointer(file) {}

  ConnectionPool pool;
  Checkpointer checkpointer;  // after pool: stopped before the connections close
  // SQLite admits one writer at a time; waiting here is cheaper than its busy-retry loop.
  std::mutex write_mutex;
  // Guards `open` and the creation and deletion of collections. Taken before write_mutex.
  std::mutex registry_mutex;
  std::unordered_map<std::string, std::shared_ptr<CollectionState>> open;
};

// A shared mutex under which writers do not starve behind a stream of overlapping readers:
// a writer holds the turnstile while it waits, so readers that come later queue behind it.
class FairSharedMutex {
 public:
  void lock() {
    std::lock_guard turnstile(turnstile_);
    mutex_.lock();
  }
  void unlock() { mutex_.unlock(); }
  void lock_shared() {
    { std::lock_guard turnstile(turnstile_); }
    mutex_.lock_shared();
  }
  void unlock_shared() { mutex_.unlock_shared(); }

 private:
  std::mutex turnstile_;
  std::shared_mutex mutex_;
};

struct CollectionState {
  CollectionState(std::int64_t id, std::string name) : id(id), name(std::move(name)) {}

  const std::int64_t id;  // row id in the collections table, never reused
  const std::string name;

  // Shared by readers; held exclusively while a write commits and its vectors are applied to
  // the index, so that database and index always change together for readers.
  mutable FairSharedMutex mutex;
  bool dropped = false;
  bool loaded = false;                 // the index mirrors the database
  std::unique_ptr<VectorIndex> index;  // null while loaded and never written

  // Where the last page read ended, so that reading page after page continues from the last
  // row instead of skipping `offset` rows again. Rows only ever grow (new records are appended,
  // replaced ones keep their row), so a position in the stable order never moves.
  std::mutex page_mutex;
  std::size_t page_next_offset = 0;
  std::int64_t page_last_row = 0;
  bool page_known = false;
};

}  // namespace detail

namespace {

using detail::CollectionState;
using detail::Engine;

constexpr const char* DATABASE_FILE = "vectors.sqlite3";
constexpr int SCHEMA_VERSION = 1;
// Log size at which a writer finishes the checkpoint itself (see finish_commit).
constexpr std::int64_t WAL_CATCH_UP_BYTES = std::int64_t{96} << 20;

constexpr const char* SCHEMA = R"sql(
  CREATE TABLE IF NOT EXISTS collections (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL UNIQUE,
    dimension INTEGER
  );
  CREATE TABLE IF NOT EXISTS records (
    row INTEGER PRIMARY KEY AUTOINCREMENT,
    collection INTEGER NOT NULL,
    id TEXT NOT NULL,
    document TEXT NOT NULL,
    metadata TEXT NOT NULL,
    vector BLOB NOT NULL,
    UNIQUE (collection, id)
  );
  CREATE INDEX IF NOT EXISTS records_in_order ON records (collection, row);
)sql";

std::span<const std::byte> as_bytes(std::span<const float> values) {
  return std::as_bytes(values);
}

std::int64_t to_sql_int(std::size_t value) {
  constexpr auto MAX = static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(std::min(value, MAX));
}

bool all_finite(std::span<const float> values) {
  float sum = 0.0f;  // inf - inf and NaN both give NaN; one branch for the whole vector
  for (float v : values) sum += v - v;
  return sum == 0.0f;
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

// Fills the index from the database. Called with the state held exclusively.
void load(Engine& engine, CollectionState& state) {
  auto db = engine.pool.acquire();
  const auto dimension = stored_dimension(*db, state.id);
  if (!dimension) throw CollectionNotFound(state.name);
  if (*dimension == 0) {
    state.index.reset();
    state.loaded = true;
    return;
  }
  auto index = make_exact_index(*dimension);
  {
    auto stmt = db->prepare("SELECT count(*) FROM records WHERE collection = ?1");
    stmt->bind(1, state.id);
    if (stmt->step()) index->reserve(static_cast<std::size_t>(stmt->column_int(0)));
  }
  auto stmt = db->prepare("SELECT row, vector FROM records WHERE collection = ?1 ORDER BY row");
  stmt->bind(1, state.id);
  const std::size_t bytes = *dimension * sizeof(float);
  std::vector<float> vector(*dimension);
  while (stmt->step()) {
    const auto blob = stmt->column_blob(1);
    if (blob.size() != bytes) {
      throw StoreError("vector store: a vector of collection " + state.name +
                       " has the wrong size on disk");
    }
    std::memcpy(vector.data(), blob.data(), bytes);
    index->upsert(stmt->column_int(0), vector);
  }
  state.index = std::move(index);
  state.loaded = true;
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

// The state held shared, with its index loaded; throws CollectionNotFound once dropped.
std::shared_lock<detail::FairSharedMutex> lock_loaded(Engine& engine, CollectionState& state) {
  for (;;) {
    {
      std::shared_lock lock(state.mutex);
      if (state.dropped) throw CollectionNotFound(state.name);
      if (state.loaded) return lock;
    }
    std::unique_lock lock(state.mutex);
    if (state.dropped) throw CollectionNotFound(state.name);
    if (!state.loaded) load(engine, state);
  }
}

std::shared_lock<detail::FairSharedMutex> lock_live(CollectionState& state) {
  std::shared_lock lock(state.mutex);
  if (state.dropped) throw CollectionNotFound(state.name);
  return lock;
}

}  // namespace

Collection::Collection(std::shared_ptr<detail::Engine> engine,
                       std::shared_ptr<detail::CollectionState> state)
    : engine_(std::move(engine)), state_(std::move(state)) {}

const std::string& Collection::name() const {
  return state_->name;
}

std::size_t Collection::count() const {
  const auto lock = lock_live(*state_);
  if (state_->loaded) return state_->index ? state_->index->size() : 0;
  auto db = engine_->pool.acquire();
  auto stmt = db->prepare("SELECT count(*) FROM records WHERE collection = ?1");
  stmt->bind(1, state_->id);
  return stmt->step() ? static_cast<std::size_t>(stmt->column_int(0)) : 0;
}

std::size_t Collection::dimension() const {
  const auto lock = lock_live(*state_);
  if (state_->loaded) return state_->index ? state_->index->dimension() : 0;
  auto db = engine_->pool.acquire();
  const auto dimension = stored_dimension(*db, state_->id);
  if (!dimension) throw CollectionNotFound(state_->name);
  return *dimension;
}

void Collection::upsert(const std::vector<std::string>& ids,
                        const std::vector<std::string>& documents,
                        const std::vector<std::string>& metadatas_json,
                        const std::vector<std::vector<float>>& vectors) {
  const std::size_t n = ids.size();
  if (documents.size() != n || metadatas_json.size() != n || vectors.size() != n) {
    throw std::invalid_argument(
        "upsert: " + std::to_string(n) + " ids, " + std::to_string(documents.size()) +
        " documents, " + std::to_string(metadatas_json.size()) + " metadatas and " +
        std::to_string(vectors.size()) + " vectors; the four must be of equal length");
  }
  (void)lock_live(*state_);
  if (n == 0) return;

  const std::size_t width = vectors.front().size();
  if (width == 0) throw std::invalid_argument("upsert: vectors must not be empty");
  for (std::size_t i = 0; i < n; ++i) {
    if (vectors[i].size() != width) {
      throw DimensionMismatch(width, vectors[i].size(),
                              "upsert: vector " + std::to_string(i) + " has width " +
                                  std::to_string(vectors[i].size()) +
                                  ", the first vector of the batch has width " +
                                  std::to_string(width));
    }
    if (!all_finite(vectors[i])) {
      throw std::invalid_argument("upsert: vector " + std::to_string(i) +
                                  " holds a value that is not finite");
    }
  }

  std::lock_guard write(engine_->write_mutex);
  auto db = engine_->pool.acquire();
  sqlite::Transaction tx(*db);
  const auto dimension = stored_dimension(*db, state_->id);
  if (!dimension) throw CollectionNotFound(state_->name);
  if (*dimension == 0) {
    auto stmt = db->prepare("UPDATE collections SET dimension = ?2 WHERE id = ?1");
    stmt->bind(1, state_->id);
    stmt->bind(2, to_sql_int(width));
    stmt->step();
  } else if (*dimension != width) {
    throw DimensionMismatch(*dimension, width,
                            "upsert: vectors of width " + std::to_string(width) +
                                " do not fit collection " + state_->name + " of width " +
                                std::to_string(*dimension));
  }

  // Look-up, then a plain UPDATE by row id or a plain INSERT: unlike INSERT .. ON CONFLICT,
  // neither needs a statement journal, which would copy every touched page once more.
  std::vector<RowKey> keys(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::optional<RowKey> existing;
    {
      auto find = db->prepare("SELECT row FROM records WHERE collection = ?1 AND id = ?2");
      find->bind(1, state_->id);
      find->bind(2, ids[i]);
      if (find->step()) existing = find->column_int(0);
    }
    if (existing) {
      auto update = db->prepare(
          "UPDATE records SET document = ?2, metadata = ?3, vector = ?4 WHERE row = ?1");
      update->bind(1, *existing);
      update->bind(2, documents[i]);
      update->bind(3, metadatas_json[i]);
      update->bind_blob(4, as_bytes(vectors[i]));
      update->step();
      keys[i] = *existing;
    } else {
      auto insert = db->prepare(
          "INSERT INTO records (collection, id, document, metadata, vector) "
          "VALUES (?1, ?2, ?3, ?4, ?5)");
      insert->bind(1, state_->id);
      insert->bind(2, ids[i]);
      insert->bind(3, documents[i]);
      insert->bind(4, metadatas_json[i]);
      insert->bind_blob(5, as_bytes(vectors[i]));
      insert->step();
      keys[i] = db->last_insert_rowid();
    }
  }

  {
    std::unique_lock lock(state_->mutex);
    if (state_->dropped) throw CollectionNotFound(state_->name);
    tx.commit();
    if (state_->loaded) {
      try {
        if (!state_->index) state_->index = make_exact_index(width);
        for (std::size_t i = 0; i < n; ++i) state_->index->upsert(keys[i], vectors[i]);
      } catch (...) {
        // The write is on disk; rebuild the index from there on next use.
        state_->index.reset();
        state_->loaded = false;
      }
    }
  }
  finish_commit(*engine_, *db);
}

std::vector<QueryHit> Collection::query(std::span<const float> query_vector, std::size_t k) const {
  const auto lock = lock_loaded(*engine_, *state_);
  const VectorIndex* index = state_->index.get();
  if (k == 0 || index == nullptr) return {};
  if (query_vector.size() != index->dimension()) {
    throw DimensionMismatch(index->dimension(), query_vector.size(),
                            "query: vector of width " + std::to_string(query_vector.size()) +
                                " for collection " + state_->name + " of width " +
                                std::to_string(index->dimension()));
  }
  if (!all_finite(query_vector)) {
    throw std::invalid_argument("query: the vector holds a value that is not finite");
  }

  const auto neighbours = index->search(query_vector, k);
  std::vector<QueryHit> hits;
  hits.reserve(neighbours.size());
  auto db = engine_->pool.acquire();
  for (const Neighbour& neighbour : neighbours) {
    auto stmt = db->prepare("SELECT id, document, metadata FROM records WHERE row = ?1");
    stmt->bind(1, neighbour.key);
    if (!stmt->step()) {
      throw StoreError("query: record of collection " + state_->name + " missing on disk");
    }
    hits.push_back(
        {stmt->column_text(0), stmt->column_text(1), stmt->column_text(2), neighbour.distance});
  }
  return hits;
}

std::vector<Record> Collection::get(std::size_t limit, std::size_t offset) const {
  const auto lock = lock_live(*state_);
  std::vector<Record> records;
  if (limit == 0) return records;
  std::optional<std::int64_t> after_row;
  {
    std::lock_guard page_lock(state_->page_mutex);
    if (state_->page_known && state_->page_next_offset == offset) after_row = state_->page_last_row;
  }
  auto db = engine_->pool.acquire();
  auto stmt = after_row
                  ? db->prepare(
                        "SELECT row, id, document, metadata FROM records WHERE collection = ?1 "
                        "AND row > ?3 ORDER BY row LIMIT ?2")
                  : db->prepare(
                        "SELECT row, id, document, metadata FROM records WHERE collection = ?1 "
                        "ORDER BY row LIMIT ?2 OFFSET ?3");
  stmt->bind(1, state_->id);
  stmt->bind(2, to_sql_int(limit));
  if (after_row) {
    stmt->bind(3, *after_row);
  } else {
    stmt->bind(3, to_sql_int(offset));
  }
  std::int64_t last_row = 0;
  while (stmt->step()) {
    last_row = stmt->column_int(0);
    records.push_back({stmt->column_text(1), stmt->column_text(2), stmt->column_text(3)});
  }
  if (!records.empty()) {
    std::lock_guard page_lock(state_->page_mutex);
    state_->page_next_offset = offset + records.size();
    state_->page_last_row = last_row;
    state_->page_known = true;
  }
  return records;
}

// ---------------------------------------------------------------------------------------------
// VectorStore

VectorStore::VectorStore(const std::filesystem::path& directory) {
  std::filesystem::create_directories(directory);
  engine_ = std::make_shared<Engine>(directory / DATABASE_FILE);
  auto db = engine_->pool.acquire();
  initialise_schema(*db);
}

VectorStore::~VectorStore() = default;

namespace {

std::shared_ptr<CollectionState> find_collection(Engine& engine, sqlite::Database& db,
                                                 const std::string& name) {
  if (auto it = engine.open.find(name); it != engine.open.end()) return it->second;
  auto stmt = db.prepare("SELECT id FROM collections WHERE name = ?1");
  stmt->bind(1, name);
  if (!stmt->step()) return nullptr;
  auto state = std::make_shared<CollectionState>(stmt->column_int(0), name);
  engine.open.emplace(name, state);
  return state;
}

}  // namespace

std::shared_ptr<Collection> VectorStore::get_or_create_collection(const std::string& name) {
  std::lock_guard registry(engine_->registry_mutex);
  auto db = engine_->pool.acquire();
  if (auto state = find_collection(*engine_, *db, name)) {
    return std::make_shared<Collection>(engine_, std::move(state));
  }
  std::lock_guard write(engine_->write_mutex);
  sqlite::Transaction tx(*db);
  {
    // Another process may have created it since the look-up above.
    auto stmt = db->prepare("INSERT INTO collections (name) VALUES (?1) ON CONFLICT DO NOTHING");
    stmt->bind(1, name);
    stmt->step();
  }
  auto state = find_collection(*engine_, *db, name);
  tx.commit();
  return std::make_shared<Collection>(engine_, std::move(state));
}

std::shared_ptr<Collection> VectorStore::get_collection(const std::string& name) {
  std::lock_guard registry(engine_->registry_mutex);
  auto db = engine_->pool.acquire();
  auto state = find_collection(*engine_, *db, name);
  if (!state) throw CollectionNotFound(name);
  return std::make_shared<Collection>(engine_, std::move(state));
}

void VectorStore::delete_collection(const std::string& name) {
  std::lock_guard registry(engine_->registry_mutex);
  std::lock_guard write(engine_->write_mutex);
  auto db = engine_->pool.acquire();
  sqlite::Transaction tx(*db);
  std::int64_t id = 0;
  {
    auto stmt = db->prepare("SELECT id FROM collections WHERE name = ?1");
    stmt->bind(1, name);
    if (!stmt->step()) throw CollectionNotFound(name);
    id = stmt->column_int(0);
  }
  {
    auto stmt = db->prepare("DELETE FROM records WHERE collection = ?1");
    stmt->bind(1, id);
    stmt->step();
  }
  {
    auto stmt = db->prepare("DELETE FROM collections WHERE id = ?1");
    stmt->bind(1, id);
    stmt->step();
  }
  if (auto it = engine_->open.find(name); it != engine_->open.end()) {
    CollectionState& state = *it->second;
    std::unique_lock lock(state.mutex);
    tx.commit();
    state.dropped = true;
    state.loaded = false;
    state.index.reset();
    engine_->open.erase(it);
  } else {
    tx.commit();
  }
  finish_commit(*engine_, *db);
}

std::vector<std::string> VectorStore::list_collections() const {
  auto db = engine_->pool.acquire();
  auto stmt = db->prepare("SELECT name FROM collections ORDER BY id");
  std::vector<std::string> names;
  while (stmt->step()) names.push_back(stmt->column_text(0));
  return names;
}

}  // namespace platform::vectors
