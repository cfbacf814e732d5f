#include "vector_store/postgres_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <random>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

#include "postgres/connection.h"
#include "postgres/copy_binary.h"
#include "postgres/pool.h"
#include "postgres/replication.h"
#include "vector_store/fair_shared_mutex.h"
#include "vector_store/file_index.h"
#include "vector_store/local_query.h"
#include "vector_store/local_text_index.h"
#include "vector_store/paging.h"
#include "vector_store/resident_cache.h"
#include "vector_store/rows.h"
#include "vector_store/vector_file.h"
#include "vector_store/write_rules.h"
#include "vector_store/written.h"

// Vectors are stored as native float32 bytes; the format is little-endian.
static_assert(std::endian::native == std::endian::little,
              "the store's vector format is little-endian");

namespace platform::vectors {
namespace pg = platform::postgres;

namespace {

constexpr int PARTITIONS = 8;
// Serialises schema changes between processes starting at once.
constexpr std::int64_t SCHEMA_LOCK_KEY = 0x7665727175696c6c;  // "verquill"
constexpr auto LOCAL_DURABILITY = VectorFile::Durability::cache;
// Versions of removals kept for catching up; a copy further behind is loaded whole.
constexpr std::int64_t CATCH_UP_VERSIONS = 1000;

std::string partitions_of(const std::string& table, const std::string& with = "") {
  std::string sql;
  for (int i = 0; i < PARTITIONS; ++i) {
    sql += "CREATE TABLE " + table + "_p" + std::to_string(i) + " PARTITION OF " + table +
           " FOR VALUES WITH (MODULUS " + std::to_string(PARTITIONS) + ", REMAINDER " +
           std::to_string(i) + ")" + with + ";\n";
  }
  return sql;
}

// Migration 1: collections, the records' texts (chunks) and vectors apart, so that loading a
// collection reads only its vectors, and the documents; all keyed and partitioned by collection.
// A record's `seq` comes from one sequence, taken under the collection's row lock, so that it
// grows in commit order within a collection: the stable order, and the key of the local files.
// Each vector carries the version that wrote it last, and `removals` the records removed by each
// version (kept for the last CATCH_UP_VERSIONS versions, from `catch_up_from` on), so that a
// process whose copy is a few versions behind reads only what changed since.
std::string migration_1() {
  return R"sql(
CREATE TABLE collections (
  id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  name text NOT NULL UNIQUE,
  dimension integer NOT NULL DEFAULT 0,
  version bigint NOT NULL DEFAULT 0,
  records bigint NOT NULL DEFAULT 0,
  catch_up_from bigint NOT NULL DEFAULT 0,
  created_at timestamptz NOT NULL DEFAULT now()
);
CREATE SEQUENCE record_seq;
CREATE TABLE chunks (
  collection bigint NOT NULL,
  seq bigint NOT NULL,
  id text NOT NULL,
  source text,
  document text NOT NULL,
  metadata text NOT NULL,
  PRIMARY KEY (collection, seq),
  UNIQUE (collection, id)
) PARTITION BY HASH (collection);
CREATE INDEX chunks_by_source ON chunks (collection, source) WHERE source IS NOT NULL;
CREATE TABLE vectors (
  collection bigint NOT NULL,
  seq bigint NOT NULL,
  version bigint NOT NULL,
  vector bytea NOT NULL,
  PRIMARY KEY (collection, seq)
) PARTITION BY HASH (collection);
ALTER TABLE vectors ALTER COLUMN vector SET STORAGE MAIN;
CREATE INDEX vectors_by_version ON vectors (collection, version);
CREATE TABLE removals (
  collection bigint NOT NULL,
  seq bigint NOT NULL,
  version bigint NOT NULL,
  PRIMARY KEY (collection, seq)
) PARTITION BY HASH (collection);
CREATE INDEX removals_by_version ON removals (collection, version);
CREATE TABLE documents (
  collection bigint NOT NULL,
  source text NOT NULL,
  format text NOT NULL,
  sha256 text NOT NULL,
  fingerprint text NOT NULL,
  chunks bigint NOT NULL,
  characters bigint NOT NULL,
  ingested_at bigint NOT NULL,
  PRIMARY KEY (collection, source)
) PARTITION BY HASH (collection);
)sql" + partitions_of("chunks") +
         // A row up to a whole page is kept as it is: vectors do not compress, and trying costs
         // as much as writing them. Wider rows (widths above about 2 000) are still taken.
         partitions_of("vectors", " WITH (toast_tuple_target = 8160)") + partitions_of("removals") +
         partitions_of("documents");
}

// Migration 2: documents' texts, apart from their entries so that listing documents never reads
// them, and their originals, kept once per SHA-256 and named by the entries that use them (the
// foreign key turns a removal that would leave an entry without its original into an error).
std::string migration_2() {
  return R"sql(
CREATE TABLE originals (
  sha256 text PRIMARY KEY,
  bytes bytea NOT NULL
);
ALTER TABLE documents ADD COLUMN original text REFERENCES originals (sha256);
CREATE INDEX documents_by_original ON documents (original) WHERE original IS NOT NULL;
CREATE TABLE contents (
  collection bigint NOT NULL,
  source text NOT NULL,
  content text NOT NULL,
  PRIMARY KEY (collection, source)
) PARTITION BY HASH (collection);
)sql" + partitions_of("contents");
}

[[noreturn]] void rethrow(const pg::PgError& e, const std::string& what) {
  if (pg::is_unavailable(e))
    throw StoreUnavailable("database unavailable (" + what + "): " + e.what());
  throw StoreError("database error (" + what + "): " + e.what());
}

// Runs `work`, turning the database's failures into the store's.
template <class Work>
auto guarded(const std::string& what, Work&& work) -> decltype(work()) {
  try {
    return work();
  } catch (const pg::PgError& e) {
    rethrow(e, what);
  }
}

// Array literals for `= ANY($n)`: bound as one parameter, never spliced into the SQL.
std::string int_array(const std::vector<RowKey>& values) {
  std::string out = "{";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ',';
    out += std::to_string(values[i]);
  }
  return out + "}";
}

std::string text_array(const std::vector<const std::string*>& values) {
  std::string out = "{";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ',';
    out += '"';
    for (char c : *values[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out + "}";
}

std::span<const std::byte> as_bytes(const std::vector<float>& v) {
  return std::as_bytes(std::span<const float>(v));
}

// This process's own directory of local vector files inside `parent`, locked while it lives.
// Directories whose lock nobody holds belong to processes that are gone and are removed.
class LocalDirectory {
 public:
  explicit LocalDirectory(const std::filesystem::path& parent) {
    std::filesystem::create_directories(parent);
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(parent, error)) {
      if (!entry.is_directory() || !entry.path().filename().string().starts_with("process-")) {
        continue;
      }
      const int fd = ::open((entry.path() / "lock").c_str(), O_RDWR | O_CLOEXEC);
      if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);  // in use
        continue;
      }
      std::error_code ignored;
      std::filesystem::remove_all(entry.path(), ignored);
      if (fd >= 0) ::close(fd);
    }
    std::string pattern = (parent / "process-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw StoreError("cannot create a directory in " + parent.string() + ": " +
                       std::strerror(errno));
    }
    path_ = pattern;
    lock_fd_ = ::open((path_ / "lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock_fd_ < 0 || ::flock(lock_fd_, LOCK_EX | LOCK_NB) != 0) {
      throw StoreError("cannot lock " + path_.string());
    }
  }
  ~LocalDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
    ::close(lock_fd_);
  }
  LocalDirectory(const LocalDirectory&) = delete;
  LocalDirectory& operator=(const LocalDirectory&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  int lock_fd_ = -1;
};

using Evicted = std::vector<std::unique_ptr<FileIndex>>;

}  // namespace

namespace detail {

struct PgCollectionState final : ResidentCache::Entry {
  PgCollectionState(std::string name, std::int64_t id, ResidentCache& cache,
                    const std::filesystem::path& local)
      : id(id), name(std::move(name)), cache(cache), text(local, id) {}
  ~PgCollectionState() override { cache.remove(*this); }

  const std::string& label() const override { return name; }
  bool try_unload(std::unique_ptr<FileIndex>& out) override {
    std::unique_lock lock(mutex, std::try_to_lock);
    if (!lock.owns_lock()) return false;
    out = std::move(index);
    return true;
  }

  const std::int64_t id;  // in the collections table; a collection made again gets another
  const std::string name;
  ResidentCache& cache;

  // Shared by readers; held exclusively while this process writes the collection (until its
  // local files follow), loads it, or drops it.
  mutable FairSharedMutex mutex;
  std::atomic<bool> dropped = false;  // the collection is gone from the database
  // Under `mutex`: the version of the collection that the local files hold (when `files`),
  // their width, and the mapped compact copy when resident.
  bool files = false;
  std::uint64_t version = 0;
  std::size_t dimension = 0;
  std::unique_ptr<FileIndex> index;
  std::atomic<std::size_t> file_bytes = 0;

  // Where the last page read ended, at the version read: a write through any process moves
  // the collection to another version, and the page after it is read afresh.
  PageCursor page;

  // The local full-text index. Searches answer from it without a lock; `text_writer` is held
  // while it is caught up or built (by a search that found it behind), follows a write of this
  // process (taken then only when free: a write never waits for a build), or goes. Taken after
  // `mutex` when both are held (only to drop the index), never before it.
  std::mutex text_writer;
  LocalTextIndex text;
};

struct PgEngine {
  PgEngine(PostgresStoreOptions o, StoreOptions store)
      : options(std::move(o)),
        primary(options.primary_url, options.connections, connection_options(options)),
        local(options.cache_directory),
        cache(store.cache_bytes, store.log),
        log(std::move(store.log)),
        on_progress(std::move(store.on_progress)) {
    for (const auto& url : options.replica_urls) {
      replicas.push_back(std::make_unique<pg::ConnectionPool>(url, options.connections,
                                                              connection_options(options)));
    }
  }

  pg::ConnectionPool::Lease connect_primary() { return primary.acquire(options.acquire_timeout); }

  static pg::ConnectionOptions connection_options(const PostgresStoreOptions& o) {
    return {.connect_timeout = o.connect_timeout, .statement_timeout = o.statement_timeout};
  }

  void report(LogLevel level, const std::string& line) const {
    if (log) log(level, line);
  }
  void progress(std::string_view point, const std::string& collection) const {
    if (on_progress) on_progress(point, collection);
  }

  const PostgresStoreOptions options;
  pg::ConnectionPool primary;
  std::vector<std::unique_ptr<pg::ConnectionPool>> replicas;
  std::atomic<std::size_t> next_replica = 0;
  LocalDirectory local;
  ResidentCache cache;  // before `open`: outlives the states it points to
  const LogHook log;
  const std::function<void(std::string_view, const std::string&)> on_progress;
  // Guards `open`; held only to look up or change the map.
  std::mutex registry_mutex;
  std::unordered_map<std::string, std::shared_ptr<PgCollectionState>> open;
};

}  // namespace detail

namespace {

using detail::PgCollectionState;
using detail::PgEngine;

void ensure_schema(pg::Connection& conn) {
  pg::Transaction transaction(conn);
  conn.execute("SELECT pg_advisory_xact_lock($1)", {SCHEMA_LOCK_KEY});
  conn.execute(
      "CREATE TABLE IF NOT EXISTS schema_migrations (version integer PRIMARY KEY, "
      "applied_at timestamptz NOT NULL DEFAULT now())");
  const auto current =
      conn.execute("SELECT coalesce(max(version), 0) FROM schema_migrations").get_int64(0, 0);
  if (current > POSTGRES_SCHEMA_VERSION) {
    throw StoreError("database schema version " + std::to_string(current) +
                     " is newer than this program supports (" +
                     std::to_string(POSTGRES_SCHEMA_VERSION) + ")");
  }
  const std::vector<std::string> migrations{migration_1(), migration_2()};
  for (auto version = current + 1; version <= POSTGRES_SCHEMA_VERSION; ++version) {
    conn.execute_script(migrations[static_cast<std::size_t>(version - 1)]);
    conn.execute("INSERT INTO schema_migrations (version) VALUES ($1)", {version});
  }
  transaction.commit();
}

// The state held shared; CollectionNotFound once the collection is known to be gone.
std::shared_lock<detail::FairSharedMutex> lock_live(PgCollectionState& state) {
  std::shared_lock lock(state.mutex);
  if (state.dropped) throw CollectionNotFound(state.name);
  return lock;
}

// With the state held exclusively: forgets the local copy and removes its files.
void drop_local(PgEngine& engine, PgCollectionState& state, Evicted& evicted) {
  if (state.index) evicted.push_back(std::move(state.index));
  engine.cache.remove(state);
  VectorFile::remove(engine.local.path(), state.id);
  state.files = false;
}

struct CollectionRow {
  std::uint64_t version = 0;
  std::size_t dimension = 0;
  std::uint64_t catch_up_from = 0;  // a copy at this version or later can catch up
};

// The collection's version and width as `conn` sees them; nullopt once it is gone.
std::optional<CollectionRow> read_row(pg::Connection& conn, std::int64_t id) {
  auto result =
      conn.execute("SELECT version, dimension, catch_up_from FROM collections WHERE id = $1", {id});
  if (result.rows() == 0) return std::nullopt;
  return CollectionRow{static_cast<std::uint64_t>(result.get_int64(0, 0)),
                       static_cast<std::size_t>(result.get_int64(0, 1)),
                       static_cast<std::uint64_t>(result.get_int64(0, 2))};
}

std::optional<CollectionRow> read_row_or_drop(pg::Connection& conn, PgCollectionState& state) {
  auto row = read_row(conn, state.id);
  if (!row) state.dropped = true;
  return row;
}

// A record as a write left it, for the local full-text index: its source nullptr when the
// write left the record's own (upsert).
struct WrittenText {
  RowKey key = 0;
  const std::string* id = nullptr;
  const std::string* document = nullptr;
  const std::string* metadata = nullptr;
  const std::string* source = nullptr;
};

// What a committed write changed, for the local copy and the collection's record count.
struct PgWritten : Written {
  std::int64_t added = 0;          // records new to the collection
  std::vector<WrittenText> texts;  // each record written once, with its last values
};

// Opens a write transaction's work on the collection: takes its row lock (every writer of the
// collection, in any process, waits here), checks or fixes the width.
void begin_write(pg::Connection& conn, PgCollectionState& state, std::size_t width,
                 PgWritten& written) {
  auto result = conn.execute("SELECT version, dimension FROM collections WHERE id = $1 FOR UPDATE",
                             {state.id});
  if (result.rows() == 0) {
    state.dropped = true;
    throw CollectionNotFound(state.name);
  }
  written.version = static_cast<std::uint64_t>(result.get_int64(0, 0)) + 1;
  const auto dimension = static_cast<std::size_t>(result.get_int64(0, 1));
  written.width = dimension;
  if (fixes_width(state.name, dimension, width)) {
    written.width = width;
    written.first = true;
  }
}

// Closes a write transaction's work: the removals it made, for other processes to catch up
// with, and the new version, width and record count. Every CATCH_UP_VERSIONS / 10 versions, the
// removals older than CATCH_UP_VERSIONS versions go.
void finish_write(pg::Connection& conn, const PgCollectionState& state, const PgWritten& written) {
  const auto version = static_cast<std::int64_t>(written.version);
  if (!written.removed.empty()) {
    conn.execute(
        "INSERT INTO removals (collection, seq, version) SELECT $1, unnest($2::bigint[]), $3",
        {state.id, int_array(written.removed), version});
  }
  std::int64_t catch_up_from = 0;
  if (version % (CATCH_UP_VERSIONS / 10) == 0 && version > CATCH_UP_VERSIONS) {
    catch_up_from = version - CATCH_UP_VERSIONS;
    conn.execute("DELETE FROM removals WHERE collection = $1 AND version <= $2",
                 {state.id, catch_up_from});
  }
  conn.execute(
      "UPDATE collections SET version = $2, dimension = $3, records = records + $4, "
      "catch_up_from = greatest(catch_up_from, $5) WHERE id = $1",
      {state.id, version, static_cast<std::int64_t>(written.width),
       written.added - static_cast<std::int64_t>(written.removed.size()), catch_up_from});
}

// Within a write transaction: writes the records, each replacing the one with its id or
// appended; their keys, in order. With a `source`, every record written belongs to that
// document from now on; without one, a replaced record keeps its document and a new one
// belongs to none. New records go in with binary COPY; replaced ones through a temporary table.
std::vector<RowKey> write_rows(pg::Connection& conn, std::int64_t collection,
                               const std::vector<std::string>& ids,
                               const std::vector<std::string>& documents,
                               const std::vector<std::string>& metadatas_json,
                               const std::vector<std::vector<float>>& vectors,
                               const std::string* source, PgWritten& written,
                               const std::unordered_map<std::string, RowKey>* known = nullptr) {
  const std::size_t n = ids.size();
  // Distinct ids in the order of their first appearance, each written with its last values.
  std::unordered_map<std::string_view, std::size_t> slot_of;  // id -> index in `distinct`
  std::vector<std::size_t> distinct;                          // index of the last appearance
  std::vector<std::size_t> slot(n);
  for (std::size_t i = 0; i < n; ++i) {
    auto [it, fresh] = slot_of.try_emplace(ids[i], distinct.size());
    if (fresh) {
      distinct.push_back(i);
    } else {
      distinct[it->second] = i;
    }
    slot[i] = it->second;
  }
  std::vector<const std::string*> names;
  names.reserve(distinct.size());
  for (std::size_t i : distinct) names.push_back(&ids[i]);

  std::vector<RowKey> keys(distinct.size(), 0);
  std::vector<std::size_t> fresh, replaced;  // indexes into `distinct`
  auto split = [&] {
    fresh.clear();
    replaced.clear();
    for (std::size_t s = 0; s < distinct.size(); ++s)
      (keys[s] == 0 ? fresh : replaced).push_back(s);
  };
  auto look_up = [&] {
    std::fill(keys.begin(), keys.end(), 0);
    auto held = conn.execute("SELECT id, seq FROM chunks WHERE collection = $1 AND id = ANY($2)",
                             {collection, text_array(names)});
    for (int r = 0; r < held.rows(); ++r) {
      keys[slot_of.at(held.get_text(r, 0))] = held.get_int64(r, 1);
    }
    split();
  };
  // New records: keys from the sequence, in order, then both tables by binary COPY.
  auto insert_fresh = [&] {
    if (fresh.empty()) return;
    auto seqs = conn.execute("SELECT nextval('record_seq') FROM generate_series(1, $1)",
                             {static_cast<std::int64_t>(fresh.size())});
    std::vector<RowKey> values;
    for (int r = 0; r < seqs.rows(); ++r) values.push_back(seqs.get_int64(r, 0));
    std::sort(values.begin(), values.end());
    for (std::size_t f = 0; f < fresh.size(); ++f) keys[fresh[f]] = values[f];
    conn.copy_in(
        "COPY chunks (collection, seq, id, source, document, metadata) FROM STDIN "
        "(FORMAT binary)",
        [&](pg::CopyWriter& out) {
          for (std::size_t s : fresh) {
            const std::size_t i = distinct[s];
            out.begin_row(6);
            out.add_int64(collection);
            out.add_int64(keys[s]);
            out.add_text(ids[i]);
            if (source) {
              out.add_text(*source);
            } else {
              out.add_null();
            }
            out.add_text(documents[i]);
            out.add_text(metadatas_json[i]);
          }
        });
    conn.copy_in("COPY vectors (collection, seq, version, vector) FROM STDIN (FORMAT binary)",
                 [&](pg::CopyWriter& out) {
                   for (std::size_t s : fresh) {
                     out.begin_row(4);
                     out.add_int64(collection);
                     out.add_int64(keys[s]);
                     out.add_int64(static_cast<std::int64_t>(written.version));
                     out.add_bytes(as_bytes(vectors[distinct[s]]));
                   }
                 });
  };
  bool inserted = false;
  if (known != nullptr) {
    // The ids the document held are known; the others are taken as new without looking each
    // one up, and looked up only when one turns out to be held already (by another document).
    for (std::size_t s = 0; s < distinct.size(); ++s) {
      if (const auto it = known->find(*names[s]); it != known->end()) keys[s] = it->second;
    }
    split();
    conn.execute("SAVEPOINT fresh_records");
    try {
      insert_fresh();
      conn.execute("RELEASE SAVEPOINT fresh_records");
      inserted = true;
    } catch (const pg::PgError& e) {
      if (e.sqlstate() != "23505") throw;  // not a unique violation
      conn.execute("ROLLBACK TO SAVEPOINT fresh_records");
    }
  }
  if (!inserted) {
    look_up();
    insert_fresh();
  }
  written.added += static_cast<std::int64_t>(fresh.size());
  if (!replaced.empty()) {
    conn.execute(
        "CREATE TEMPORARY TABLE IF NOT EXISTS replacing (seq bigint, document text, "
        "metadata text, vector bytea) ON COMMIT DELETE ROWS");
    conn.copy_in("COPY replacing (seq, document, metadata, vector) FROM STDIN (FORMAT binary)",
                 [&](pg::CopyWriter& out) {
                   for (std::size_t s : replaced) {
                     const std::size_t i = distinct[s];
                     out.begin_row(4);
                     out.add_int64(keys[s]);
                     out.add_text(documents[i]);
                     out.add_text(metadatas_json[i]);
                     out.add_bytes(as_bytes(vectors[i]));
                   }
                 });
    if (source) {
      conn.execute(
          "UPDATE chunks c SET document = r.document, metadata = r.metadata, source = $2 "
          "FROM replacing r WHERE c.collection = $1 AND c.seq = r.seq",
          {collection, *source});
    } else {
      conn.execute(
          "UPDATE chunks c SET document = r.document, metadata = r.metadata "
          "FROM replacing r WHERE c.collection = $1 AND c.seq = r.seq",
          {collection});
    }
    conn.execute(
        "UPDATE vectors v SET vector = r.vector, version = $2 FROM replacing r "
        "WHERE v.collection = $1 AND v.seq = r.seq",
        {collection, static_cast<std::int64_t>(written.version)});
  }
  for (std::size_t s = 0; s < distinct.size(); ++s) {
    const std::size_t i = distinct[s];
    written.texts.push_back({keys[s], &ids[i], &documents[i], &metadatas_json[i], source});
  }
  std::vector<RowKey> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = keys[slot[i]];
  return out;
}

// Within a write transaction: takes the row lock of each original that the write makes a
// document use (`taken`, its row made first when absent) or stops using (`dropped`), all in
// SHA-256 order, so that writers never wait for each other in a circle. Whoever removes an
// original takes its lock before looking for documents that use it, so a remover waits for a
// writer that holds it and then sees its document; and a writer that comes after a removal finds
// the row gone and makes it again.
void lock_originals(pg::Connection& conn, const std::vector<const Original*>& taken,
                    const std::vector<std::string>& dropped) {
  std::vector<std::pair<const std::string*, const Original*>> all;
  for (const auto* original : taken) all.emplace_back(&original->sha256, original);
  for (const auto& sha256 : dropped) all.emplace_back(&sha256, nullptr);
  std::sort(all.begin(), all.end(),
            [](const auto& a, const auto& b) { return *a.first < *b.first; });
  for (const auto& [sha256, original] : all) {
    for (int attempt = 0;; ++attempt) {
      if (conn.execute("SELECT 1 FROM originals WHERE sha256 = $1 FOR UPDATE", {*sha256}).rows() ==
              1 ||
          original == nullptr) {
        break;
      }
      if (attempt == 100) throw StoreError("original " + *sha256 + " keeps being removed");
      const std::span<const std::byte> bytes(
          reinterpret_cast<const std::byte*>(original->bytes.data()), original->bytes.size());
      conn.execute("INSERT INTO originals (sha256, bytes) VALUES ($1, $2) ON CONFLICT DO NOTHING",
                   {*sha256, pg::Param::bytes(bytes)});
    }
  }
}

// Within a write transaction that holds their locks (lock_originals): removes the originals among
// `candidates` that no document uses.
void remove_unused_originals(pg::Connection& conn, const std::vector<std::string>& candidates) {
  if (candidates.empty()) return;
  std::vector<const std::string*> names;
  for (const auto& sha256 : candidates) names.push_back(&sha256);
  conn.execute(
      "DELETE FROM originals o WHERE o.sha256 = ANY($1) AND NOT EXISTS (SELECT 1 FROM documents d "
      "WHERE d.original = o.sha256)",
      {text_array(names)});
}

void remove_rows(pg::Connection& conn, std::int64_t collection, const std::vector<RowKey>& rows) {
  if (rows.empty()) return;
  const std::string array = int_array(rows);
  conn.execute("DELETE FROM chunks WHERE collection = $1 AND seq = ANY($2)", {collection, array});
  conn.execute("DELETE FROM vectors WHERE collection = $1 AND seq = ANY($2)", {collection, array});
}

// After a write committed, with the state held exclusively: applies it to the local files when
// they hold the version just before it (and maps them again when resident).
void follow_write(PgEngine& engine, PgCollectionState& state, const Written& written,
                  Evicted& evicted) {
  if (written.width == 0) return;
  const bool follows = written.first || (state.files && state.version + 1 == written.version);
  // A copy already behind (another process wrote meanwhile) stays as it is, at its version: the
  // next question finds it behind and catches it up.
  if (!follows) return;
  try {
    auto file = written.first ? VectorFile::create(engine.local.path(), state.id, written.width,
                                                   LOCAL_DURABILITY)
                              : VectorFile::open(engine.local.path(), state.id, state.version,
                                                 written.width, nullptr, LOCAL_DURABILITY);
    if (!file) {
      drop_local(engine, state, evicted);
      return;
    }
    apply_write(*file, written);
    state.files = true;
    state.version = written.version;
    state.dimension = written.width;
    state.file_bytes = file_index_bytes(file->slots(), written.width);
    if (!state.index) return;
    auto index = std::make_unique<FileIndex>(std::move(file));
    evicted.push_back(std::move(state.index));
    state.index = std::move(index);
    if (!engine.cache.admit(state, state.index->memory_bytes(), evicted)) {
      evicted.push_back(std::move(state.index));
      engine.cache.remove(state);
    }
  } catch (const std::exception& e) {
    drop_local(engine, state, evicted);
    engine.report(LogLevel::warning, "vector store: the local copy of collection " + state.name +
                                         " could not follow a write: " + e.what() +
                                         "; it is loaded again at next use");
  }
}

// With the state's text writer held: the page cache of the local full-text index's writing
// connection freed when the writing is done.
class TextWriting {
 public:
  explicit TextWriting(PgCollectionState& state) : state_(state) {}
  ~TextWriting() { state_.text.release_writer(); }
  TextWriting(const TextWriting&) = delete;
  TextWriting& operator=(const TextWriting&) = delete;

 private:
  PgCollectionState& state_;
};

// After a write committed: applies it to the local full-text index when the index holds the
// version just before it (a new index for the collection's first write). An index already
// behind, or busy being caught up or following another write, is left for the next search.
void follow_text(PgEngine& engine, PgCollectionState& state, const PgWritten& written) {
  std::unique_lock lock(state.text_writer, std::try_to_lock);
  if (!lock.owns_lock() || state.dropped) return;
  const TextWriting writing(state);
  try {
    const std::uint64_t from = written.version - 1;
    const auto held = state.text.version();
    if (held ? *held != from : !written.first) return;
    auto changes = state.text.changes(from);
    for (RowKey key : written.removed) changes.remove(key);
    for (const auto& t : written.texts) {
      changes.put(t.key, *t.id, *t.document, *t.metadata,
                  t.source ? std::optional<std::string_view>(*t.source) : std::nullopt);
    }
    changes.commit(written.version);
  } catch (const std::exception& e) {
    // Undone whole: the index still holds the version before, and the next search catches it
    // up; one found damaged goes, to be built again.
    if (const auto* local = dynamic_cast<const LocalIndexError*>(&e); local && local->damaged()) {
      state.text.discard();
    }
    engine.report(LogLevel::warning, "vector store: the local full-text index of collection " +
                                         state.name + " could not follow a write: " + e.what() +
                                         "; it is brought up to date at next search");
  }
}

// Runs one write transaction on the collection with `work(conn, written)`, then lets the local
// copy follow. Returns what `work` returns.
template <class Work>
auto write_transaction(PgEngine& engine, PgCollectionState& state, std::size_t width, Work&& work) {
  Evicted evicted;  // freed last, once no lock is held
  std::unique_lock lock(state.mutex);
  if (state.dropped) throw CollectionNotFound(state.name);
  PgWritten written;
  auto out = guarded("writing collection " + state.name, [&] {
    auto conn = engine.connect_primary();
    pg::Transaction transaction(*conn);
    begin_write(*conn, state, width, written);
    auto result = work(*conn, written);
    if (result) finish_write(*conn, state, written);
    transaction.commit();
    return result;
  });
  if (out) follow_write(engine, state, written, evicted);
  lock.unlock();
  evicted.clear();
  // Outside the collection's lock: its questions, and this process's next write of it, need not
  // wait for the words to be indexed.
  if (out) follow_text(engine, state, written);
  return out;
}

// New local files, or the local files brought forward, at `version`.
struct Loaded {
  std::unique_ptr<VectorFile> file;
  std::uint64_t version = 0;
  std::optional<std::uint64_t> from;  // caught up from this version (else read whole)
  std::size_t changed = 0, removed = 0;
};

// Copies the vectors of the collection written after version `after` (all of them for 0),
// nearest key first, into `file`.
void copy_vectors(PgCollectionState& state, pg::Connection& conn, std::size_t dimension,
                  std::uint64_t after, VectorFile& file, std::size_t& rows) {
  const std::size_t bytes = dimension * sizeof(float);
  std::vector<float> vector(dimension);
  // COPY takes no parameters; both numbers are this store's own integers, never outside input.
  std::string sql =
      "COPY (SELECT seq, vector FROM vectors WHERE collection = " + std::to_string(state.id);
  if (after > 0) sql += " AND version > " + std::to_string(after);
  sql += " ORDER BY seq) TO STDOUT (FORMAT binary)";
  conn.copy_out(sql, [&](const pg::CopyRow& r) {
    const auto blob = r.get_bytes(1);
    if (blob.size() != bytes) {
      throw StoreError("collection " + state.name + ": a vector of " + std::to_string(blob.size()) +
                       " bytes, expected " + std::to_string(bytes));
    }
    std::memcpy(vector.data(), blob.data(), bytes);
    file.upsert(r.get_int64(0), vector);
    ++rows;
  });
}

// Within a read transaction: whole collections are read in key order straight from the primary
// key's index. Right after a bulk write (before the statistics catch up) the planner would
// otherwise sort the whole collection, on disk.
void read_in_key_order(pg::Connection& conn) {
  conn.execute("SET LOCAL enable_sort = off");
  conn.execute("SET LOCAL enable_bitmapscan = off");
}

// Reads the collection from `conn` in one snapshot (a repeatable-read transaction that also reads
// its version): when the local files hold version `since` and the database still keeps what
// changed after it, only the changes are read and applied to them; otherwise every vector is
// read, with one binary COPY, into new files. nullopt when that server does not yet hold version
// `at_least`.
std::optional<Loaded> read_vectors(PgEngine& engine, PgCollectionState& state, pg::Connection& conn,
                                   std::uint64_t at_least, std::optional<std::uint64_t> since) {
  pg::Transaction transaction(conn, pg::Isolation::repeatable_read);
  read_in_key_order(conn);
  const auto row = read_row(conn, state.id);
  if (!row || row->version < at_least) return std::nullopt;
  Loaded out;
  out.version = row->version;
  if (since && *since >= row->catch_up_from && *since > 0) {
    out.file = VectorFile::open(engine.local.path(), state.id, *since, row->dimension, nullptr,
                                LOCAL_DURABILITY);
  }
  if (out.file) {
    try {
      auto gone = conn.execute(
          "SELECT seq FROM removals WHERE collection = $1 AND version > $2 ORDER BY seq",
          {state.id, static_cast<std::int64_t>(*since)});
      for (int r = 0; r < gone.rows(); ++r) out.removed += out.file->remove(gone.get_int64(r, 0));
      copy_vectors(state, conn, row->dimension, *since, *out.file, out.changed);
      out.from = since;
    } catch (const StoreError& e) {
      // Changes the files cannot take: they are read whole instead.
      out = Loaded{};
      out.version = row->version;
      engine.report(LogLevel::debug, "vector store: " + state.name + ": cannot catch up (" +
                                         e.what() + "); reading it whole");
    }
  }
  if (!out.file) {
    VectorFile::remove(engine.local.path(), state.id);
    out.file = VectorFile::create(engine.local.path(), state.id, row->dimension, LOCAL_DURABILITY);
    copy_vectors(state, conn, row->dimension, 0, *out.file, out.changed);
  }
  transaction.commit();
  out.file->commit(out.version);
  if (out.file->wants_compaction()) out.file->compact();
  return out;
}

// Runs `read(conn)` on a replica that has replayed version `at_least` of the collection (waiting
// a while for one that has not), or else on the primary; `read` gives nullopt when the server
// it reads does not hold that version yet. The result, with the name of the server that gave it.
template <class Read>
auto read_from_a_server(PgEngine& engine, PgCollectionState& state, std::uint64_t at_least,
                        const std::string& doing, Read&& read)
    -> std::pair<typename std::invoke_result_t<Read&, pg::Connection&>::value_type, std::string> {
  if (!engine.replicas.empty()) {
    const std::size_t n = engine.next_replica++ % engine.replicas.size();
    const std::string name = "replica " + std::to_string(n + 1);
    try {
      auto replica = engine.replicas[n]->acquire(engine.options.acquire_timeout);
      auto done = read(*replica);
      if (!done) {
        // Behind: wait for it to replay what the primary has written so far.
        pg::Lsn target;
        {
          auto primary = engine.connect_primary();
          target = pg::current_wal_lsn(*primary);
        }
        if (pg::wait_for_replay(*replica, target, engine.options.replica_wait)) {
          done = read(*replica);
        }
      }
      if (done) return {std::move(*done), name};
      engine.report(LogLevel::debug, "vector store: " + state.name + ": " + name +
                                         " has not replayed version " + std::to_string(at_least) +
                                         "; " + doing + " from the primary");
    } catch (const pg::PgError& e) {
      engine.report(LogLevel::warning, "vector store: " + state.name + ": " + name + " failed (" +
                                           e.what() + "); " + doing + " from the primary");
    }
  }
  auto primary = engine.connect_primary();
  auto done = read(*primary);
  if (!done) {
    state.dropped = true;
    throw CollectionNotFound(state.name);
  }
  return {std::move(*done), "the primary"};
}

// With the state held exclusively and its index unmapped: local files of the collection at
// version `at_least` or later, read from a replica that has replayed that far, or from the
// primary; caught up from the files it has when it can.
std::unique_ptr<VectorFile> load_files(PgEngine& engine, PgCollectionState& state,
                                       std::uint64_t at_least) {
  std::optional<std::uint64_t> since;
  if (state.files) since = state.version;
  state.files = false;  // until they are whole again
  auto [done, from] = read_from_a_server(
      engine, state, at_least, "loading",
      [&](pg::Connection& conn) { return read_vectors(engine, state, conn, at_least, since); });
  if (done.from) {
    engine.report(LogLevel::debug, "vector store: " + state.name + ": caught up from version " +
                                       std::to_string(*done.from) + " to " +
                                       std::to_string(done.version) + " (" +
                                       std::to_string(done.changed) + " vectors written, " +
                                       std::to_string(done.removed) + " removed) from " + from);
  } else {
    engine.report(LogLevel::debug, "vector store: " + state.name + ": loaded " +
                                       std::to_string(done.file->live()) + " vectors at version " +
                                       std::to_string(done.version) + " from " + from);
  }
  return std::move(done.file);
}

// What reading the collection into its local full-text index did.
struct TextLoaded {
  std::uint64_t version = 0;
  std::optional<std::uint64_t> from;  // caught up from this version (else built whole)
  std::size_t written = 0, removed = 0;
};

// With the state's text writer held: brings the local full-text index to the collection's
// version on `conn`, in one snapshot (a repeatable-read transaction that also reads the
// version). From version `since`, when the database still keeps what changed after it, only the
// records written since (their vectors carry the version that wrote them) and those removed are
// read; otherwise every record, into a new index. nullopt when that server does not yet hold
// version `at_least`.
std::optional<TextLoaded> read_texts(PgCollectionState& state, pg::Connection& conn,
                                     std::uint64_t at_least, std::optional<std::uint64_t> since) {
  pg::Transaction transaction(conn, pg::Isolation::repeatable_read);
  read_in_key_order(conn);
  const auto row = read_row(conn, state.id);
  if (!row || row->version < at_least) return std::nullopt;
  TextLoaded out;
  out.version = row->version;
  const std::string collection = std::to_string(state.id);
  auto source_of = [](const pg::CopyRow& r, int field) {
    return r.is_null(field) ? std::string_view{} : r.get_text(field);
  };
  const bool catches_up =
      since.has_value() && *since > 0 && *since >= row->catch_up_from && *since < row->version;
  if (catches_up) {
    auto changes = state.text.changes(*since);
    auto gone = conn.execute("SELECT seq FROM removals WHERE collection = $1 AND version > $2",
                             {state.id, static_cast<std::int64_t>(*since)});
    for (int r = 0; r < gone.rows(); ++r) out.removed += changes.remove(gone.get_int64(r, 0));
    // COPY takes no parameters; both numbers are this store's own integers. In no order: asked
    // for key order with sorts off, the planner walks every vector of the collection by its key
    // instead of the few that the version's index finds.
    conn.copy_out(
        "COPY (SELECT c.seq, c.id, c.source, c.document, c.metadata FROM vectors v JOIN chunks c "
        "ON c.collection = v.collection AND c.seq = v.seq WHERE v.collection = " +
            collection + " AND c.collection = " + collection + " AND v.version > " +
            std::to_string(*since) + ") TO STDOUT (FORMAT binary)",
        [&](const pg::CopyRow& r) {
          changes.put(r.get_int64(0), r.get_text(1), r.get_text(3), r.get_text(4), source_of(r, 2));
          ++out.written;
        });
    changes.commit(row->version);
    out.from = since;
  } else {
    auto build = state.text.build();
    conn.copy_out(
        "COPY (SELECT seq, id, source, document, metadata FROM chunks WHERE collection = " +
            collection + " ORDER BY seq) TO STDOUT (FORMAT binary)",
        [&](const pg::CopyRow& r) {
          build.add({r.get_int64(0), r.get_text(1), r.get_text(3), r.get_text(4), source_of(r, 2)});
        });
    out.written = build.added();
    build.commit(row->version);
  }
  transaction.commit();
  return out;
}

// Brings the local full-text index to version `at_least` at least, from a replica that has
// replayed that far or from the primary, catching it up when it can. Holds only the
// collection's text writer.
void catch_up_text(PgEngine& engine, PgCollectionState& state, std::uint64_t at_least) {
  std::lock_guard lock(state.text_writer);
  if (state.dropped) throw CollectionNotFound(state.name);
  const TextWriting writing(state);
  auto since = state.text.version();
  if (since && *since >= at_least) return;  // brought along meanwhile
  engine.progress("text index", state.name);
  const auto started = std::chrono::steady_clock::now();
  guarded("indexing collection " + state.name, [&] {
    // A server that holds what the index holds, too: its snapshot never goes back.
    const std::uint64_t target = std::max(at_least, since.value_or(0));
    auto [done, from] = read_from_a_server(
        engine, state, target, "reading",
        [&](pg::Connection& conn) { return read_texts(state, conn, target, since); });
    const std::string line = "vector store: " + state.name + ": full-text index ";
    if (done.from) {
      engine.report(LogLevel::debug, line + "caught up from version " + std::to_string(*done.from) +
                                         " to " + std::to_string(done.version) + " (" +
                                         std::to_string(done.written) + " written, " +
                                         std::to_string(done.removed) + " removed) from " + from);
    } else {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - started)
                          .count();
      engine.report(LogLevel::info, line + "built at version " + std::to_string(done.version) +
                                        " (" + std::to_string(done.written) + " records) from " +
                                        from + " in " + std::to_string(ms) + " ms");
    }
  });
}

// Brings the local copy to the database's version (catching up or loading it when it is behind)
// and maps it when the cache can make room. Holds only the collection's own lock.
void load(PgEngine& engine, PgCollectionState& state) {
  Evicted evicted;
  std::unique_lock lock(state.mutex);
  if (state.dropped) {
    drop_local(engine, state, evicted);
    throw CollectionNotFound(state.name);
  }
  guarded("loading collection " + state.name, [&] {
    std::optional<CollectionRow> row;
    {
      auto conn = engine.connect_primary();
      row = read_row_or_drop(*conn, state);
    }
    if (!row) {
      drop_local(engine, state, evicted);
      throw CollectionNotFound(state.name);
    }
    if (row->dimension == 0) return;
    std::unique_ptr<VectorFile> file;
    if (!state.files || state.version < row->version) {
      engine.progress("load", state.name);
      if (state.index) evicted.push_back(std::move(state.index));  // its files change now
      engine.cache.remove(state);
      try {
        file = load_files(engine, state, row->version);
      } catch (...) {
        drop_local(engine, state, evicted);
        throw;
      }
      state.files = true;
      state.version = file->version();
      state.dimension = file->dimension();
      state.file_bytes = file_index_bytes(file->slots(), file->dimension());
    }
    if (state.index) return;
    const std::size_t bytes = state.file_bytes;
    if (!engine.cache.admit(state, bytes, evicted)) return;  // searched from its files
    if (!file) {
      file = VectorFile::open(engine.local.path(), state.id, state.version, state.dimension,
                              nullptr, LOCAL_DURABILITY);
    }
    if (!file) {
      engine.cache.remove(state);
      state.files = false;
      return;
    }
    state.index = std::make_unique<FileIndex>(std::move(file));
    engine.cache.loaded(state, state.index->size());
  });
  lock.unlock();
  evicted.clear();
}

// One row of a result, for the mappings of rows.h.
struct ResultRow {
  const pg::Result& result;
  int row;
  std::string text(int column) const { return result.get_text(row, column); }
  std::int64_t integer(int column) const { return result.get_int64(row, column); }
};

class PgCollection final : public Collection {
 public:
  PgCollection(std::shared_ptr<PgEngine> engine, std::shared_ptr<PgCollectionState> state)
      : engine_(std::move(engine)), state_(std::move(state)) {}

  const std::string& name() const override { return state_->name; }

  std::size_t count() const override {
    return read_column("SELECT records FROM collections WHERE id = $1", "counting");
  }

  std::size_t dimension() const override {
    return read_column("SELECT dimension FROM collections WHERE id = $1", "reading");
  }

  // Answered by the local full-text index once it holds the version the database has now (read
  // first, as questions do): brought there first when it is behind, built again when damaged.
  TextSearch search_text(const text_search::QueryNode& query, std::size_t limit, std::size_t offset,
                         double skip_common_above) const override {
    PgEngine& engine = *engine_;
    PgCollectionState& state = *state_;
    if (state.dropped) throw CollectionNotFound(state.name);
    const auto row = guarded("searching collection " + state.name, [&] {
      auto conn = engine.connect_primary();
      return read_row_or_drop(*conn, state);
    });
    if (!row) {
      std::lock_guard lock(state.text_writer);
      state.text.discard();
      throw CollectionNotFound(state.name);
    }
    if (row->dimension == 0) return {};
    // Rounds: answered, or brought up to date and answered at the next; a few more should
    // the index be found damaged, or be dropped by a write that could not follow, meanwhile.
    constexpr int ROUNDS = 4;
    for (int round = 0; round < ROUNDS; ++round) {
      try {
        if (auto answer =
                state.text.search(row->version, query, limit, offset, skip_common_above)) {
          return std::move(answer->result);
        }
        catch_up_text(engine, state, row->version);
      } catch (const LocalIndexError& e) {
        if (!e.damaged() || round + 1 == ROUNDS) throw;
        engine.report(LogLevel::warning, "vector store: the local full-text index of collection " +
                                             state.name + " is damaged (" + e.what() +
                                             "); it is built again");
        std::lock_guard lock(state.text_writer);
        state.text.discard(e.generation());
      }
    }
    throw StoreError("vector store: the local full-text index of collection " + state.name +
                     " did not reach version " + std::to_string(row->version));
  }

  void upsert(const std::vector<std::string>& ids, const std::vector<std::string>& documents,
              const std::vector<std::string>& metadatas_json,
              const std::vector<std::vector<float>>& vectors) override {
    const std::size_t width = checked_width(ids, documents, metadatas_json, vectors);
    (void)lock_live(*state_);
    if (width == 0) return;
    write_transaction(*engine_, *state_, width, [&](pg::Connection& conn, PgWritten& written) {
      const auto keys =
          write_rows(conn, state_->id, ids, documents, metadatas_json, vectors, nullptr, written);
      for (std::size_t i = 0; i < keys.size(); ++i)
        written.upserted.emplace_back(keys[i], &vectors[i]);
      return true;
    });
  }

  void replace_documents(const std::vector<DocumentRecords>& documents) override {
    const std::size_t width = checked_width(documents);
    (void)lock_live(*state_);
    if (documents.empty()) return;
    write_transaction(*engine_, *state_, width, [&](pg::Connection& conn, PgWritten& written) {
      const std::int64_t collection = state_->id;
      // The originals the entries name before the write; the collection's row lock (taken by
      // begin_write) keeps them as they are until it commits.
      std::vector<std::string> held(documents.size());
      {
        std::vector<const std::string*> sources;
        for (const auto& d : documents) sources.push_back(&d.info.source);
        auto r = conn.execute(
            "SELECT source, coalesce(original, '') FROM documents WHERE collection = $1 AND "
            "source = ANY($2)",
            {collection, text_array(sources)});
        std::unordered_map<std::string, std::string> by_source;
        for (int i = 0; i < r.rows(); ++i) by_source.emplace(r.get_text(i, 0), r.get_text(i, 1));
        for (std::size_t n = 0; n < documents.size(); ++n) {
          if (const auto it = by_source.find(documents[n].info.source); it != by_source.end()) {
            held[n] = it->second;
          }
        }
      }
      const auto dropped = originals_dropped(documents, held);
      std::vector<const Original*> taken;
      for (const auto& d : documents) {
        if (d.original && std::none_of(taken.begin(), taken.end(), [&](const Original* o) {
              return o->sha256 == d.original->sha256;
            })) {
          taken.push_back(&*d.original);
        }
      }
      lock_originals(conn, taken, dropped);
      for (std::size_t n = 0; n < documents.size(); ++n) {
        const auto& d = documents[n];
        std::unordered_map<std::string, RowKey> before;
        {
          auto held =
              conn.execute("SELECT id, seq FROM chunks WHERE collection = $1 AND source = $2",
                           {collection, d.info.source});
          for (int r = 0; r < held.rows(); ++r)
            before.emplace(held.get_text(r, 0), held.get_int64(r, 1));
        }
        const auto keys = write_rows(conn, collection, d.ids, d.documents, d.metadatas_json,
                                     d.vectors, &d.info.source, written, &before);
        for (std::size_t i = 0; i < keys.size(); ++i) {
          written.upserted.emplace_back(keys[i], &d.vectors[i]);
        }
        const auto change = change_of(d, std::move(before));
        remove_rows(conn, collection, change.dropped);
        written.removed.insert(written.removed.end(), change.dropped.begin(), change.dropped.end());
        const std::string original = original_after(d, held[n]);
        conn.execute(
            "INSERT INTO documents (collection, source, format, sha256, fingerprint, chunks, "
            "characters, ingested_at, original) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9) "
            "ON CONFLICT (collection, source) DO UPDATE SET format = excluded.format, "
            "sha256 = excluded.sha256, fingerprint = excluded.fingerprint, "
            "chunks = excluded.chunks, characters = excluded.characters, "
            "ingested_at = excluded.ingested_at, original = excluded.original",
            {collection, d.info.source, d.info.format, d.info.sha256, d.info.fingerprint,
             static_cast<std::int64_t>(change.chunks), static_cast<std::int64_t>(d.info.characters),
             d.info.ingested_at_ms, original.empty() ? pg::Param(nullptr) : pg::Param(original)});
        if (keeps_content(d)) continue;
        if (d.content) {
          conn.execute(
              "INSERT INTO contents (collection, source, content) VALUES ($1, $2, $3) "
              "ON CONFLICT (collection, source) DO UPDATE SET content = excluded.content",
              {collection, d.info.source, *d.content});
        } else {
          conn.execute("DELETE FROM contents WHERE collection = $1 AND source = $2",
                       {collection, d.info.source});
        }
      }
      remove_unused_originals(conn, dropped);
      return true;
    });
  }

  std::vector<DocumentInfo> documents() const override {
    return read("listing documents", [&](pg::Connection& conn, std::uint64_t) {
      auto r = conn.execute(
          std::string(DOCUMENT_COLUMNS) + "WHERE collection = $1 ORDER BY source COLLATE \"C\"",
          {state_->id});
      std::vector<DocumentInfo> out;
      for (int i = 0; i < r.rows(); ++i) out.push_back(document_from(ResultRow{r, i}));
      return out;
    });
  }

  std::optional<DocumentInfo> document(const std::string& source) const override {
    return read("reading a document",
                [&](pg::Connection& conn, std::uint64_t) -> std::optional<DocumentInfo> {
                  auto r = conn.execute(
                      std::string(DOCUMENT_COLUMNS) + "WHERE collection = $1 AND source = $2",
                      {state_->id, source});
                  if (r.rows() == 0) return std::nullopt;
                  return document_from(ResultRow{r, 0});
                });
  }

  std::optional<std::size_t> delete_document(const std::string& source) override {
    (void)lock_live(*state_);
    std::optional<std::size_t> removed;
    write_transaction(*engine_, *state_, 0, [&](pg::Connection& conn, PgWritten& written) {
      auto entry = conn.execute(
          "DELETE FROM documents WHERE collection = $1 AND source = $2 RETURNING original",
          {state_->id, source});
      if (entry.rows() == 0) return false;
      conn.execute("DELETE FROM contents WHERE collection = $1 AND source = $2",
                   {state_->id, source});
      if (!entry.is_null(0, 0)) {
        const std::vector<std::string> original{entry.get_text(0, 0)};
        lock_originals(conn, {}, original);
        remove_unused_originals(conn, original);
      }
      auto rows =
          conn.execute("DELETE FROM chunks WHERE collection = $1 AND source = $2 RETURNING seq",
                       {state_->id, source});
      for (int r = 0; r < rows.rows(); ++r) written.removed.push_back(rows.get_int64(r, 0));
      std::sort(written.removed.begin(), written.removed.end());
      if (!written.removed.empty()) {
        conn.execute("DELETE FROM vectors WHERE collection = $1 AND seq = ANY($2)",
                     {state_->id, int_array(written.removed)});
      }
      removed = written.removed.size();
      return true;
    });
    return removed;
  }

  std::vector<QueryHit> query(std::span<const float> query_vector, std::size_t k) const override {
    PgEngine& engine = *engine_;
    PgCollectionState& state = *state_;
    auto answer = [&](int round) {
      return guarded(
          "querying collection " + state.name, [&]() -> std::optional<std::vector<QueryHit>> {
            if (!state.files) {
              // No local copy: a collection never written answers nothing, others are loaded.
              auto conn = engine.connect_primary();
              const auto row = read_row_or_drop(*conn, state);
              if (!row) throw CollectionNotFound(state.name);
              if (row->dimension == 0) return std::vector<QueryHit>{};
              check_query(state.name, query_vector, row->dimension);
              return std::nullopt;
            }
            check_query(state.name, query_vector, state.dimension);
            std::optional<CopySearch> found;
            if (state.index) {
              found = search_resident(*state.index, query_vector, k);
            } else if (search_from_files(state.file_bytes, engine.cache, round)) {
              found = search_streamed(VectorFile::open(engine.local.path(), state.id, state.version,
                                                       state.dimension, nullptr, LOCAL_DURABILITY),
                                      query_vector, k);
            }
            if (!found) return std::nullopt;  // mapped or read first
            // Answered only if the copy searched is the database's version: the version and the
            // hits' texts come from one statement, so from one snapshot.
            auto out = fetch_hits(engine, found->neighbours);
            if (!out) return std::nullopt;
            report_search(engine.cache, state, *found, round);
            return out;
          });
    };
    return run_query(
        query_vector, k, [&] { return lock_live(state); }, answer, [&] { load(engine, state); });
  }

  std::optional<std::string> document_content(const std::string& source, std::size_t start,
                                              std::size_t length) const override {
    // substring() counts characters (code points in a UTF-8 database) from 1, in int4.
    constexpr std::size_t LIMIT = INT32_MAX;
    const auto from = static_cast<std::int64_t>(std::min(start, LIMIT - 1) + 1);
    const auto count = static_cast<std::int64_t>(std::min(length, LIMIT));
    return read("reading a document's text",
                [&](pg::Connection& conn, std::uint64_t) -> std::optional<std::string> {
                  auto r = conn.execute(
                      "SELECT substring(content FROM $3::integer FOR $4::integer) FROM contents "
                      "WHERE collection = $1 AND source = $2",
                      {state_->id, source, from, count});
                  if (r.rows() == 0) return std::nullopt;
                  return r.get_text(0, 0);
                });
  }

  std::optional<Original> document_original(const std::string& source) const override {
    return read("reading a document's original",
                [&](pg::Connection& conn, std::uint64_t) -> std::optional<Original> {
                  auto r = conn.execute(
                      "SELECT o.sha256, o.bytes FROM documents d JOIN originals o ON o.sha256 = "
                      "d.original WHERE d.collection = $1 AND d.source = $2",
                      {state_->id, source}, pg::ResultFormat::binary);
                  if (r.rows() == 0) return std::nullopt;
                  const auto bytes = r.get_bytes(0, 1);
                  return Original{
                      r.get_text(0, 0),
                      std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size())};
                });
  }

  std::vector<Record> get_by_ids(const std::vector<std::string>& ids) const override {
    return read("reading records", [&](pg::Connection& conn, std::uint64_t) {
      std::vector<Record> out;
      if (ids.empty()) return out;
      std::vector<const std::string*> names;
      for (const auto& id : ids) names.push_back(&id);
      auto r = conn.execute(
          "SELECT id, document, metadata FROM chunks WHERE collection = $1 AND id = ANY($2)",
          {state_->id, text_array(names)});
      std::unordered_map<std::string, int> row_of;
      for (int i = 0; i < r.rows(); ++i) row_of.emplace(r.get_text(i, 0), i);
      for (const auto& id : ids) {
        if (const auto it = row_of.find(id); it != row_of.end()) {
          out.push_back(record_from(ResultRow{r, it->second}, 0));
        }
      }
      return out;
    });
  }

  std::vector<Record> get(std::size_t limit, std::size_t offset) const override {
    return read("reading records", [&](pg::Connection& conn, std::uint64_t version) {
      const std::int64_t collection = state_->id;
      return read_page(
          state_->page, limit, offset, version, [&](const PageRequest& page, auto&& emit) {
            auto r = page.after ? conn.execute(
                                      "SELECT seq, id, document, metadata FROM chunks WHERE "
                                      "collection = $1 AND seq > $3 ORDER BY seq LIMIT $2",
                                      {collection, page.limit, *page.after})
                                : conn.execute(
                                      "SELECT seq, id, document, metadata FROM chunks WHERE "
                                      "collection = $1 ORDER BY seq LIMIT $2 OFFSET $3",
                                      {collection, page.limit, page.offset});
            for (int i = 0; i < r.rows(); ++i) {
              emit(r.get_int64(i, 0), record_from(ResultRow{r, i}, 1));
            }
          });
    });
  }

 private:
  // Runs a read on the primary; CollectionNotFound when the collection is gone.
  template <class Work>
  auto read(const std::string& what, Work&& work) const
      -> decltype(work(std::declval<pg::Connection&>(), std::uint64_t{})) {
    const auto lock = lock_live(*state_);
    return guarded(what + " of collection " + state_->name, [&] {
      auto conn = engine_->connect_primary();
      pg::Transaction transaction(*conn, pg::Isolation::repeatable_read);
      const auto row = read_row_or_drop(*conn, *state_);
      if (!row) throw CollectionNotFound(state_->name);
      auto out = work(*conn, row->version);
      transaction.commit();
      return out;
    });
  }

  std::size_t read_column(const char* sql, const std::string& what) const {
    const auto lock = lock_live(*state_);
    return guarded(what + " collection " + state_->name, [&] {
      auto conn = engine_->connect_primary();
      auto r = conn->execute(sql, {state_->id});
      if (r.rows() == 0) {
        state_->dropped = true;
        throw CollectionNotFound(state_->name);
      }
      return static_cast<std::size_t>(r.get_int64(0, 0));
    });
  }

  // The hits' texts, when the collection is still at the version of the local copy; nullopt
  // when it has moved on (the copy is then brought up to date and searched again).
  std::optional<std::vector<QueryHit>> fetch_hits(PgEngine& engine,
                                                  const std::vector<Neighbour>& neighbours) const {
    std::vector<RowKey> keys;
    for (const auto& n : neighbours) keys.push_back(n.key);
    auto conn = engine.connect_primary();
    // The collection as a parameter on both sides, so that only its partition is read.
    conn->prepare("verquill_hits",
                  "SELECT c.version, t.seq, t.id, t.document, t.metadata FROM collections c "
                  "LEFT JOIN chunks t ON t.collection = $1 AND t.seq = ANY($2::bigint[]) "
                  "WHERE c.id = $1");
    auto r = conn->execute_prepared("verquill_hits", {state_->id, int_array(keys)});
    if (r.rows() == 0) {
      state_->dropped = true;
      throw CollectionNotFound(state_->name);
    }
    if (static_cast<std::uint64_t>(r.get_int64(0, 0)) != state_->version) return std::nullopt;
    std::unordered_map<RowKey, int> row_of;
    for (int i = 0; i < r.rows(); ++i) {
      if (!r.is_null(i, 1)) row_of.emplace(r.get_int64(i, 1), i);
    }
    return hits_of(neighbours, [&](RowKey key) {
      const auto it = row_of.find(key);
      if (it == row_of.end()) {
        throw StoreError("query: record of collection " + state_->name + " missing");
      }
      return record_from(ResultRow{r, it->second}, 2);
    });
  }

  std::shared_ptr<PgEngine> engine_;
  std::shared_ptr<PgCollectionState> state_;
};

// Marks a state whose collection is gone and drops its local copy, once its operations under way
// have finished.
void retire(PgEngine& engine, PgCollectionState& state) {
  Evicted evicted;  // freed after the lock
  std::unique_lock lock(state.mutex);
  state.dropped = true;
  drop_local(engine, state, evicted);
  std::lock_guard text(state.text_writer);
  state.text.discard();
}

// The state of collection `name` with database id `id`, made or reused; a state of the same
// name with another id belongs to a collection deleted meanwhile (by any process) and goes.
std::shared_ptr<PgCollectionState> state_for(PgEngine& engine, const std::string& name,
                                             std::int64_t id) {
  std::shared_ptr<PgCollectionState> stale;
  std::shared_ptr<PgCollectionState> state;
  {
    std::lock_guard lock(engine.registry_mutex);
    auto& slot = engine.open[name];
    if (slot && slot->id == id && !slot->dropped) return slot;
    stale = std::move(slot);
    slot = std::make_shared<PgCollectionState>(name, id, engine.cache, engine.local.path());
    state = slot;
  }
  if (stale) retire(engine, *stale);
  return state;
}

void forget(PgEngine& engine, const std::string& name) {
  std::shared_ptr<PgCollectionState> state;
  {
    std::lock_guard lock(engine.registry_mutex);
    const auto it = engine.open.find(name);
    if (it == engine.open.end()) return;
    state = std::move(it->second);
    engine.open.erase(it);
  }
  retire(engine, *state);
}

}  // namespace

PostgresVectorStore::PostgresVectorStore(PostgresStoreOptions options, StoreOptions store_options) {
  if (options.cache_directory.empty()) {
    throw std::invalid_argument("postgres store: a local cache directory is required");
  }
  engine_ = guarded("connecting", [&] {
    auto engine = std::make_shared<PgEngine>(std::move(options), std::move(store_options));
    auto conn = engine->connect_primary();
    ensure_schema(*conn);
    return engine;
  });
}

PostgresVectorStore::~PostgresVectorStore() = default;

std::shared_ptr<Collection> PostgresVectorStore::get_or_create_collection(const std::string& name) {
  const std::int64_t id = guarded("creating collection " + name, [&] {
    auto conn = engine_->connect_primary();
    for (;;) {
      auto made = conn->execute(
          "INSERT INTO collections (name) VALUES ($1) ON CONFLICT (name) DO NOTHING RETURNING id",
          {name});
      if (made.rows() == 1) return made.get_int64(0, 0);
      auto found = conn->execute("SELECT id FROM collections WHERE name = $1", {name});
      if (found.rows() == 1) return found.get_int64(0, 0);
      // Deleted between the two: make it again.
    }
  });
  return std::make_shared<PgCollection>(engine_, state_for(*engine_, name, id));
}

std::shared_ptr<Collection> PostgresVectorStore::get_collection(const std::string& name) {
  const auto id = guarded("reading collection " + name, [&]() -> std::optional<std::int64_t> {
    auto conn = engine_->connect_primary();
    auto found = conn->execute("SELECT id FROM collections WHERE name = $1", {name});
    if (found.rows() == 0) return std::nullopt;
    return found.get_int64(0, 0);
  });
  if (!id) {
    forget(*engine_, name);
    throw CollectionNotFound(name);
  }
  return std::make_shared<PgCollection>(engine_, state_for(*engine_, name, *id));
}

void PostgresVectorStore::delete_collection(const std::string& name) {
  std::shared_ptr<PgCollectionState> state;
  {
    std::lock_guard lock(engine_->registry_mutex);
    if (const auto it = engine_->open.find(name); it != engine_->open.end()) state = it->second;
  }
  // This process's writes to it finish first; none begins until it is gone.
  std::unique_lock<detail::FairSharedMutex> hold;
  if (state) hold = std::unique_lock(state->mutex);
  const bool deleted = guarded("deleting collection " + name, [&] {
    auto conn = engine_->connect_primary();
    pg::Transaction transaction(*conn);
    auto gone = conn->execute("DELETE FROM collections WHERE name = $1 RETURNING id", {name});
    if (gone.rows() == 0) return false;
    const std::int64_t id = gone.get_int64(0, 0);
    std::vector<std::string> originals;
    {
      auto used = conn->execute(
          "SELECT DISTINCT original FROM documents WHERE collection = $1 AND original IS NOT NULL",
          {id});
      for (int i = 0; i < used.rows(); ++i) originals.push_back(used.get_text(i, 0));
    }
    lock_originals(*conn, {}, originals);
    for (const char* table : {"chunks", "vectors", "removals", "documents", "contents"}) {
      conn->execute(std::string("DELETE FROM ") + table + " WHERE collection = $1", {id});
    }
    remove_unused_originals(*conn, originals);
    transaction.commit();
    return true;
  });
  if (hold) hold.unlock();
  forget(*engine_, name);
  if (!deleted) throw CollectionNotFound(name);
}

std::vector<std::string> PostgresVectorStore::list_collections() const {
  return guarded("listing collections", [&] {
    auto conn = engine_->connect_primary();
    auto r = conn->execute("SELECT name FROM collections ORDER BY id");
    std::vector<std::string> names;
    for (int i = 0; i < r.rows(); ++i) names.push_back(r.get_text(i, 0));
    return names;
  });
}

CacheStats PostgresVectorStore::cache_stats() const {
  return engine_->cache.stats();
}

}  // namespace platform::vectors
