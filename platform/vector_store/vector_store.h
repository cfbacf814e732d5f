// Embedded persistent vector store: named collections of records (id, document text, opaque
// metadata JSON text, float32 vector), kept durably in one SQLite database (WAL mode) inside a
// directory, with exact squared-L2 nearest-neighbour search. A collection's documents (records
// written together under one source) may also keep their full text, in a table of its own, and
// the file they came from.
//
// The database is the source of truth. Beside it, in `vectors/`, each collection's vectors are
// also kept in files laid out for the search (vector_file.h): a compact int8 copy that is
// scanned first, and the float32 vectors that re-rank the candidates it cannot rule out, so
// that answers are exactly those of a float32 scan (file_index.h). The files follow every write
// and are keyed by the collection's version; files that do not match the database (a crash
// between the two, a truncated or foreign file) are built again from it.
//
// Documents' originals are files in `originals/` (originals/ab/abcdef..., named by their SHA-256),
// one copy however many documents of however many collections use it. Each is written to a
// staging file and synced first, renamed in place within the transaction that refers to it
// (before it commits), and removed after the commit that drops its last user; the rename and the
// removal both run under the database's writer lock, so that a write of the same file by another
// thread or process never loses it. Files that nothing refers to (the process ended between a
// commit and the removal) are removed when the store is next opened.
//
// Each collection's records are also kept in a full-text index (text_search/text_index.h), an
// FTS5 table of the same database that reads its texts from the records themselves: every write
// changes it in the transaction that changes them.
//
// A collection's compact copy is mapped into memory on first query and stays there within a
// byte budget shared by all collections (the collection used least recently is evicted to make
// room, and mapped again when next queried); a collection larger than the whole budget is
// searched by reading its files in blocks, with the same results.
//
// Thread safety: a VectorStore and its Collection handles may be used from any number of
// threads at once. Reads run concurrently; writes are serialised; a reader sees a write
// either not at all or completely. Work on one collection (loading it, writing it, deleting it)
// never holds a lock that another collection's operations need: only the database's single
// writer slot is shared, and it is held for one transaction at a time. Open one VectorStore per
// directory per process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "text_search/query.h"

namespace platform::vectors {

struct Record {
  std::string id;
  std::string document;
  std::string metadata_json;  // opaque JSON text, stored and returned as given
};

// One document of a collection: the records written together under its source by
// Collection::replace_documents, described by an entry in the collection's documents table. The
// store keeps the entry and the records in the same transaction, so that after a crash the two
// still agree: `chunks` is always the number of records the document holds.
struct DocumentInfo {
  std::string source;       // the document's name within the collection
  std::string format;       // as given, e.g. "text"
  std::string sha256;       // as given: the digest of the document's content
  std::string fingerprint;  // as given: what decides whether a new version differs
  std::size_t chunks = 0;   // records of the document (set by the store)
  std::size_t characters = 0;
  std::int64_t ingested_at_ms = 0;  // milliseconds since the Unix epoch, UTC
  // The SHA-256 of the file the document came from (see Original), empty when it has none. Set
  // by the store from DocumentRecords::original; ignored when given.
  std::string original_sha256 = {};
};

// The file a document came from, as it was uploaded.
struct Original {
  std::string sha256;  // 64 lower-case hex digits: the SHA-256 of `bytes` (checked by the store)
  std::string bytes;
};

// A document's new version for Collection::replace_documents: its entry and all its records.
struct DocumentRecords {
  DocumentInfo info;
  std::vector<std::string> ids;
  std::vector<std::string> documents;
  std::vector<std::string> metadatas_json;
  std::vector<std::vector<float>> vectors;
  // The document's full text (valid UTF-8 without NUL characters), read back by
  // Collection::document_content. Without `append`: the new version's text (nullopt: it has
  // none). With `append`: nullopt keeps the text the entry has, a value replaces it.
  std::optional<std::string> content;
  // The file the document came from, under the same rules as `content`.
  std::optional<Original> original;
  // False: these records are the whole new version (the document's other records go). True:
  // they are added to the records the document holds (a long document written in parts); the
  // entry is still rewritten, its chunks counting all of them.
  bool append = false;
};

struct QueryHit {
  std::string id;
  std::string document;
  std::string metadata_json;
  float distance;  // squared L2
};

// A record that a full-text search matched.
struct TextHit {
  std::string id;
  std::string document;
  std::string metadata_json;
  std::string source;  // the document it belongs to (empty: none)
  double score = 0;    // BM25 within its collection, higher is better
};

struct TextSearch {
  std::size_t total = 0;             // records matched
  std::vector<std::string> sources;  // the distinct documents they belong to, sorted
  std::vector<TextHit> hits;         // the page asked for, best first
};

// A failure of the underlying database (I/O, corruption, lock timeout).
class StoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The database server cannot be reached (down, restarting, failing over): the operation did
// not happen, or, for a write whose commit was not confirmed, may or may not have happened.
// Worth retrying later.
class StoreUnavailable : public StoreError {
 public:
  using StoreError::StoreError;
};

class CollectionNotFound : public std::runtime_error {
 public:
  explicit CollectionNotFound(const std::string& name);
  const std::string& collection() const { return collection_; }

 private:
  std::string collection_;
};

class DimensionMismatch : public std::invalid_argument {
 public:
  DimensionMismatch(std::size_t expected, std::size_t actual, const std::string& what);
  std::size_t expected() const { return expected_; }
  std::size_t actual() const { return actual_; }

 private:
  std::size_t expected_;
  std::size_t actual_;
};

enum class LogLevel { debug, info, warning };
using LogHook = std::function<void(LogLevel, const std::string& line)>;

struct StoreOptions {
  // Bytes that loaded collections may keep in memory in all: their mapped compact copies and
  // their keys (file_index_bytes() per collection).
  std::size_t cache_bytes = SIZE_MAX;
  // Receives the store's log lines: cache hits, misses, loads, evictions, searches (with the
  // candidates they re-ranked) and vector files built at debug level; a collection's full-text
  // index built (the start, and the end with its time) at info level;
  // failures that the store recovers from by itself at warning level. May be called from any
  // thread, holding no lock that another collection's operations need.
  LogHook log;
  // Called at fixed points of long operations, with no lock of the store held except, for
  // "load", "files" and "text index", the collection's own: "load" before a collection's vectors
  // are read into memory, "files" after a write is committed and before the collection's vector
  // files follow it, "purge" before each batch of a deleted collection's records is removed from
  // disk, "text index" before each batch of records indexed while a collection's full-text index
  // is built (the PostgreSQL store: before its local index is caught up or built). For
  // instrumentation and tests; it may block. An exception thrown from it ends the operation: a
  // load fails; the vector files are dropped, to be built again at next use; a purge stops and is
  // finished when the store is next opened; a build of the full-text index stops (a search fails
  // with the exception, a write goes ahead without the index), to start again at the next search
  // or write.
  std::function<void(std::string_view point, const std::string& collection)> on_progress;
};

struct CacheStats {
  std::size_t budget_bytes = 0;
  std::size_t resident_bytes = 0;
  std::size_t resident_collections = 0;
  std::uint64_t hits = 0;       // queries served from memory
  std::uint64_t misses = 0;     // queries that loaded or streamed the collection first
  std::uint64_t streamed = 0;   // of the misses, those searched by streaming from disk
  std::uint64_t evictions = 0;  // collections unloaded to make room for another
  // Searches of the compact records (every query but those answered from the database itself),
  // the live vectors they scored, and the candidates they re-ranked with float32 vectors.
  std::uint64_t searches = 0;
  std::uint64_t scanned = 0;
  std::uint64_t reranked = 0;
};

namespace detail {
struct Engine;
}  // namespace detail

// Handle on one collection. Cheap to copy around as a shared_ptr; stays valid after the
// store that made it is destroyed. Once the collection is deleted, every operation on the
// handle throws CollectionNotFound. Every store (the embedded one below, or one kept in a
// database server, postgres_store.h) gives the same answers under the same rules.
class Collection {
 public:
  virtual ~Collection() = default;

  virtual const std::string& name() const = 0;
  virtual std::size_t count() const = 0;

  // Writes the records in one durable transaction: when it returns, they are on disk.
  // A record whose id is already present is replaced (document, metadata, vector) and keeps
  // its place in the stable order; new ids are appended in the order given (a later duplicate
  // within the batch replaces an earlier one). All vectors must share one width, which the
  // first upsert fixes for the collection (DimensionMismatch otherwise, nothing written).
  // The four sequences must be of equal length and vectors finite (std::invalid_argument).
  // An empty batch writes nothing. A replaced record that belongs to a document (see
  // replace_documents) stays that document's; a new one belongs to none.
  virtual void upsert(const std::vector<std::string>& ids,
                      const std::vector<std::string>& documents,
                      const std::vector<std::string>& metadatas_json,
                      const std::vector<std::vector<float>>& vectors) = 0;

  // Writes new versions of documents in one durable transaction. For each document, its records
  // are upserted as by upsert() (same id: replaced in place, keeping its place in the stable
  // order; new ids appended) and belong to the document from then on; the records that the
  // document held before and that the new version lacks are removed; and its entry becomes
  // `info` with `chunks` set to the number of its records. The rules of upsert() on lengths,
  // widths and values apply to every document (nothing written when one breaks them), and two
  // documents of one call must not share a source (std::invalid_argument). Each document's text
  // and original follow the rules of DocumentRecords; a content that is not valid UTF-8 or holds
  // a NUL, or an original whose sha256 is not the lower-case hex SHA-256 of its bytes, is refused
  // the same way (std::invalid_argument, nothing written). An original that no document uses any
  // more once the write is committed goes.
  virtual void replace_documents(const std::vector<DocumentRecords>& documents) = 0;

  // Every document's entry, sorted by source (byte order, which is code point order for UTF-8).
  // Records written by upsert() belong to no document and are not listed.
  virtual std::vector<DocumentInfo> documents() const = 0;
  // The entry of the document named `source`, or nullopt.
  virtual std::optional<DocumentInfo> document(const std::string& source) const = 0;
  // Removes the document's records, entry and text in one durable transaction (and its original,
  // when no other document uses it); the number of records removed, or nullopt (nothing changed)
  // when there is no such document.
  virtual std::optional<std::size_t> delete_document(const std::string& source) = 0;

  // The code points [start, start + length) of the document's text: fewer where the text ends,
  // none when `start` is at or past its end. nullopt when there is no document `source` or it
  // has no text. Only the span asked for is read back from the database.
  virtual std::optional<std::string> document_content(const std::string& source,
                                                      std::size_t start = 0,
                                                      std::size_t length = SIZE_MAX) const = 0;
  // The file document `source` came from, or nullopt when there is no such document or it has
  // none.
  virtual std::optional<Original> document_original(const std::string& source) const = 0;

  // The k records nearest to query_vector by squared L2, nearest first; equal distances in the
  // stable order. Exact. Fewer than k when the collection holds fewer records; empty when the
  // collection has never been written. DimensionMismatch for a query of another width.
  virtual std::vector<QueryHit> query(std::span<const float> query_vector, std::size_t k) const = 0;

  // Up to `limit` records in the stable (insertion) order, skipping the first `offset`.
  virtual std::vector<Record> get(std::size_t limit, std::size_t offset) const = 0;
  // The records whose ids are among `ids`, in the order of `ids` (one per entry, so an id given
  // twice comes twice); ids the collection does not hold are left out.
  virtual std::vector<Record> get_by_ids(const std::vector<std::string>& ids) const = 0;

  // The width fixed by the first upsert, or 0 while the collection has never been written.
  virtual std::size_t dimension() const = 0;

  // Full-text search of the records' texts (text_search/text_index.h for the meaning and the
  // ranking): every record matched is counted, and `limit` of them from `offset` on, best first
  // (equal scores in the stable order), are returned. Every write keeps the index in its own
  // transaction. A collection written by an earlier version of the store has its index built
  // at its first search or write, with a log line; that holds this collection's operations
  // only. Empty for a collection never written. `skip_common_above` as in
  // text_search::SearchOptions.
  virtual TextSearch search_text(const text_search::QueryNode& query, std::size_t limit,
                                 std::size_t offset, double skip_common_above = 1.0) const = 0;
};

// What every store offers: named collections, created on first use.
class CollectionStore {
 public:
  virtual ~CollectionStore() = default;

  virtual std::shared_ptr<Collection> get_or_create_collection(const std::string& name) = 0;
  // CollectionNotFound.
  virtual std::shared_ptr<Collection> get_collection(const std::string& name) = 0;
  // CollectionNotFound. The collection is gone once this returns.
  virtual void delete_collection(const std::string& name) = 0;
  virtual std::vector<std::string> list_collections() const = 0;  // creation order

  virtual CacheStats cache_stats() const = 0;
};

// The embedded store: one SQLite database in a directory, with the vector files beside it.
class VectorStore final : public CollectionStore {
 public:
  // Creates the directory when absent and opens (or creates) the store's database in it, then
  // finishes removing the records of collections whose deletion was interrupted, and removes
  // the originals that no document uses.
  explicit VectorStore(const std::filesystem::path& directory, StoreOptions options = {});
  ~VectorStore();
  VectorStore(const VectorStore&) = delete;
  VectorStore& operator=(const VectorStore&) = delete;

  std::shared_ptr<Collection> get_or_create_collection(const std::string& name) override;
  std::shared_ptr<Collection> get_collection(const std::string& name) override;
  // The collection is gone once this returns, and with it the originals that only its documents
  // used. Its records and texts are removed from disk in short transactions that let other
  // collections' writes through in between; should that fail, it is reported through the log
  // hook and finished at the next open.
  void delete_collection(const std::string& name) override;
  std::vector<std::string> list_collections() const override;

  CacheStats cache_stats() const override;

 private:
  std::shared_ptr<detail::Engine> engine_;
};

}  // namespace platform::vectors
