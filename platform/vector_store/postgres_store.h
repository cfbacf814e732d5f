// The store kept in a PostgreSQL server, shared by any number of processes (service instances)
// on any number of machines. The database is the source of truth: collections, their records
// (text and metadata apart from the vectors, which are 4-byte little-endian floats in a bytea
// kept in the row), their documents and the documents' texts, every table keyed by collection
// and hash-partitioned by it; and the documents' originals, one row per SHA-256 however many
// documents of however many collections use it, written in the transaction of the first
// document that uses it and removed in that of the last. Every write is one transaction that
// also raises the collection's version.
//
// Each process keeps the exact search of the embedded store (file_index.h): a collection is
// loaded into local vector files, in a directory of this process's own, with one binary COPY,
// and its compact copy is mapped within the cache budget. A loaded copy answers only while its
// version is the database's: every question checks it with one small query (and reads the hits'
// texts in the same snapshot), so a write made through any process is seen by the next question
// to every other. Loads go to a read replica when some are given, and only to one that has
// replayed the version the primary holds; otherwise to the primary. A write made through this
// process is applied to its loaded copy at once, without a load.
//
// Full-text searches are answered in the same way by a local index (local_text_index.h: a SQLite
// database in the same directory, with a mirror of the collection's records and the index of
// text_search/text_index.h over it, so that both stores match and rank alike). A search reads the
// collection's version first; an index behind it reads only the records written and removed
// since (or, too far behind, damaged or absent, every record, into a new index), from a replica
// as loads do, holding only that collection's index meanwhile. A write made through this process
// is applied to the index at once when the index holds the version before it.
//
// Replies follow the rules of Collection (vector_store.h) exactly as the embedded store does.
// A server that cannot be reached (down, failing over) or does not answer within the timeouts
// gives StoreUnavailable, a write whose commit was not confirmed included; other failures of
// the server StoreError.
//
// Thread safety: as VectorStore. Several PostgresVectorStore objects (in one process or many)
// may share one database.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "vector_store/vector_store.h"

namespace platform::vectors {

struct PostgresStoreOptions {
  // libpq connection string or URI of the primary (several hosts with
  // target_session_attrs=read-write follow a failover).
  std::string primary_url;
  // Streaming replicas, for loading collections.
  std::vector<std::string> replica_urls;
  // Where this process keeps its local vector files: a directory of its own is made inside and
  // removed when the store closes; those left by processes that ended without closing are
  // removed at open.
  std::filesystem::path cache_directory;
  // Connections per server, and how long an operation waits for one.
  std::size_t connections = 8;
  std::chrono::milliseconds acquire_timeout = std::chrono::seconds(30);
  // How long a connection may take to be made, and a statement to be answered (see
  // platform::postgres::ConnectionOptions): a server that does not answer in time gives
  // StoreUnavailable, and the connection is dropped.
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(5);
  std::chrono::milliseconds statement_timeout = std::chrono::seconds(30);
  // How long a load waits for a replica to replay the primary's position before it reads from
  // the primary instead.
  std::chrono::milliseconds replica_wait = std::chrono::seconds(2);
};

// The schema version this program writes. Start-up creates the schema when the database has none,
// brings an older one up to it (whose documents then have no text and no original), and refuses
// (StoreError) a database whose schema is newer.
inline constexpr int POSTGRES_SCHEMA_VERSION = 2;

namespace detail {
struct PgEngine;
}  // namespace detail

class PostgresVectorStore final : public CollectionStore {
 public:
  // Connects to the primary, creates or checks the schema, and prepares the local directory.
  // StoreUnavailable when the primary cannot be reached; StoreError for a schema it cannot use.
  PostgresVectorStore(PostgresStoreOptions options, StoreOptions store_options = {});
  ~PostgresVectorStore() override;
  PostgresVectorStore(const PostgresVectorStore&) = delete;
  PostgresVectorStore& operator=(const PostgresVectorStore&) = delete;

  std::shared_ptr<Collection> get_or_create_collection(const std::string& name) override;
  std::shared_ptr<Collection> get_collection(const std::string& name) override;
  // Removes the collection and everything it holds in one transaction.
  void delete_collection(const std::string& name) override;
  std::vector<std::string> list_collections() const override;

  CacheStats cache_stats() const override;

 private:
  std::shared_ptr<detail::PgEngine> engine_;
};

}  // namespace platform::vectors
