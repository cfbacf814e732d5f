#pragma once
// The case store: the one owner of the cases kept in the vector store. Every read and write of a
// case goes through it, so the naming of collections, the form of stored chunk metadata, the
// documents table and the rule for a case that does not exist live here only.
//
// Words, used the same way throughout the service:
// - a *case* is what the client names with a case_id; its chunks live in the collection
//   "case_{case_id}" (_collection_name);
// - a *document* is one stored source of a case with its entry in the case's documents table
//   (format, digests, chunk count, time ingested);
// - a *chunk* is a piece of a document's text with its id, its metadata and its vector.
//
// A case that does not exist has no collection. query_case and search treat it as empty; read_case,
// list_documents and delete_document raise core::CaseNotFound; describe answers its "Not Found"
// form; delete_case_collection logs that it did not exist. A database that cannot be reached
// raises core::DatabaseUnavailable from any member.
//
// Thread safety: every member may be called from any thread at once. A CaseWriter session
// belongs to one operation and is used from one thread at a time.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "backend/cases/chunk.h"
#include "backend/common/embeddings.h"
#include "text_search/query.h"
#include "text_search/text_index.h"

namespace platform::vectors {
class Collection;
class CollectionStore;
}  // namespace platform::vectors

namespace verquill::settings {
struct Settings;
}

namespace verquill::cases {

using Json = nlohmann::ordered_json;
using common::embeddings::Vectors;

// Hits farther than this (squared L2) are dropped.
constexpr double DISTANCE_CUTOFF = 0.85;
// Connections to the database per server, with STORE_BACKEND=postgres.
inline constexpr std::size_t STORE_CONNECTIONS = 16;

// A chunk read back from a case.
struct RetrievedChunk {
  std::string text;
  ChunkMetadata metadata;
};

struct QueryResult {
  std::vector<RetrievedChunk> chunks;  // nearest first
  std::vector<std::string> ids;        // the chunks' ids, in the same order
  std::vector<std::string> sources;    // distinct, sorted by code point
};

// A chunk that a full-text search matched, with its BM25 score within its case (higher is
// better).
struct MatchedChunk {
  RetrievedChunk chunk;
  std::string id;
  double score = 0;
};

// A full-text search of one case.
struct CaseSearch {
  std::size_t total = 0;             // chunks matched
  std::vector<std::string> sources;  // the distinct documents they belong to, in code point order
  std::vector<MatchedChunk> hits;    // the page asked for, best first (equal scores in the
                                     // case's stable order)
};

// What a query matched in one chunk: the page of the first matched word (the chunk's first
// page when the query matched no word of it, say by source alone; nullopt for a chunk without
// pages) and a snippet of the chunk's text around it, the matched words marked.
struct MatchInChunk {
  std::optional<std::size_t> page;
  platform::text_search::Snippet snippet;
};
MatchInChunk match_in_chunk(const platform::text_search::QueryNode& query,
                            const RetrievedChunk& chunk);

// A document's entry in its case's documents table.
struct DocumentEntry {
  std::string source;
  std::string format;
  std::string sha256;       // of the document's text
  std::string fingerprint;  // what its chunks and vectors were made from (see the pipeline)
  std::size_t chunks = 0;
  std::size_t characters = 0;
  std::int64_t ingested_at_ms = 0;  // milliseconds since the epoch, UTC
  std::string original_sha256;      // of the file kept as its original; empty: none is kept
};

// A file a document came from, as it was uploaded.
struct OriginalFile {
  std::string sha256;  // hex, of `bytes`
  std::string bytes;
};

// A document's new version: its entry's fields, and its chunks with their vectors.
struct DocumentVersion {
  std::string source;
  std::string format;
  std::string sha256;
  std::string fingerprint;  // empty: the version is not complete yet (written in parts)
  std::size_t characters = 0;
  Chunks chunks;
  Vectors vectors;
  bool append = false;  // added to the chunks the document holds instead of replacing them
  // Its whole text and the file it came from, kept with its entry. Unset in a version that
  // replaces: the entry has none; in one that is appended: the entry keeps what it has.
  std::optional<std::string> content;
  std::optional<OriginalFile> original;
};

// What a case held of each document when an ingestion began, by source.
class StoredFingerprints {
 public:
  void add(std::string source, std::string fingerprint, std::size_t chunks);
  // The chunk count of the document when the case holds it with this very fingerprint (it would
  // be chunked and embedded into what is stored already), nullopt otherwise.
  std::optional<std::size_t> unchanged_chunks(const std::string& source,
                                              const std::string& fingerprint) const;

 private:
  std::map<std::string, std::pair<std::string, std::size_t>> entries_;
};

class CaseStore;

// The writes of one operation (an upload, a ZIP ingestion) to one case, from the moment the
// operation began. A deletion of the case wins over the writes under way: once the case is
// deleted, every write through a session that began before raises core::CaseDeleted and
// writes nothing, so the collection does not come back. A session that begins after the
// deletion writes as usual.
class CaseWriter {
 public:
  CaseWriter(CaseStore& store, std::string case_id);
  ~CaseWriter();
  CaseWriter(const CaseWriter&) = delete;
  CaseWriter& operator=(const CaseWriter&) = delete;

  const std::string& case_id() const { return case_id_; }
  // Writes the chunks with their vectors into the case collection (created when missing),
  // replacing those with the same ids, in one transaction; core::CaseDeleted as above.
  void write(const Chunks& chunks, const Vectors& vectors);
  // Writes the documents into the case collection (created when missing) in one transaction:
  // each replaces every chunk of the document's earlier version and its entry in the documents
  // table, stamped with the current time (or adds to them, see DocumentVersion::append);
  // core::CaseDeleted as above. The chunks and vectors are moved out of `documents`.
  void write_documents(std::vector<DocumentVersion>& documents);

  struct Case;  // the state that the sessions of one case and its deletion share

 private:
  CaseStore& store_;
  std::string case_id_;
  std::shared_ptr<Case> case_;
};

// A case opened to be read whole, chunk after chunk in the store's order.
class CaseReader {
 public:
  explicit CaseReader(std::shared_ptr<platform::vectors::Collection> collection);
  std::size_t count() const;
  // At most `limit` chunks from position `offset`; fewer at the end.
  std::vector<RetrievedChunk> page(std::size_t limit, std::size_t offset) const;

 private:
  std::shared_ptr<platform::vectors::Collection> collection_;
};

// A question's embedding, made on first use and then reused, so that one question asked of
// several cases is embedded once. For one request on one thread (not thread-safe).
class QueryEmbedding {
 public:
  QueryEmbedding(const common::embeddings::EmbeddingFunction& function, std::string question)
      : function_(function), question_(std::move(question)) {}
  const std::vector<float>& vector();

 private:
  const common::embeddings::EmbeddingFunction& function_;
  std::string question_;
  std::optional<std::vector<float>> vector_;
};

class CaseStore {
 public:
  // The store over `store`, its chunks embedded by `embedding` (both must outlive it).
  CaseStore(std::unique_ptr<platform::vectors::CollectionStore> store,
            const common::embeddings::EmbeddingFunction& embedding);
  ~CaseStore();
  CaseStore(const CaseStore&) = delete;
  CaseStore& operator=(const CaseStore&) = delete;

  // The vector store as the service sees it (its unreachable database as
  // core::DatabaseUnavailable), and the embedding function its chunks are embedded with.
  platform::vectors::CollectionStore& store_client() const;
  const common::embeddings::EmbeddingFunction& embedding_function() const { return embedding_; }

  static std::string _collection_name(const std::string& case_id);

  // Embeds and writes the chunks (replacing those with the same ids); the number written.
  // core::CaseDeleted when the case is deleted while the chunks are embedded.
  std::size_t upsert_batch(const std::string& case_id, const Chunks& chunks);

  // The fingerprints of every document of the case (none when the case has no collection), or
  // only of `sources`.
  StoredFingerprints fingerprints(const std::string& case_id) const;
  StoredFingerprints fingerprints(const std::string& case_id,
                                  const std::vector<std::string>& sources) const;

  // The documents of the case, sorted by source in code point order; core::CaseNotFound when the
  // case has no collection.
  std::vector<DocumentEntry> list_documents(const std::string& case_id) const;
  // Removes every chunk of the document and its entry at once; the number of chunks removed.
  // core::CaseNotFound when the case has no collection, core::DocumentNotFound when it holds no
  // such document.
  std::size_t delete_document(const std::string& case_id, const std::string& source);

  // The document's entry; core::CaseNotFound when the case has no collection,
  // core::DocumentNotFound when it holds no such document.
  DocumentEntry document(const std::string& case_id, const std::string& source) const;
  // Code points [start, start + length) of the document's kept text (fewer at its end), or
  // nullopt when no text is kept for it (stored by an earlier version); errors as document().
  std::optional<std::string> document_text(const std::string& case_id, const std::string& source,
                                           std::size_t start = 0,
                                           std::size_t length = SIZE_MAX) const;
  // The file kept as the document's original, or nullopt when none is; errors as document().
  std::optional<OriginalFile> document_original(const std::string& case_id,
                                                const std::string& source) const;
  // The chunks among `ids` that the case holds, in the order of `ids`; none when the case has
  // no collection.
  std::vector<RetrievedChunk> chunks_by_ids(const std::string& case_id,
                                            const std::vector<std::string>& ids) const;

  // At most k hits within the cut-off; a case without a collection gives nothing (with a
  // warning) and embeds nothing.
  QueryResult query_case(const std::string& case_id, QueryEmbedding& question, long long k) const;
  QueryResult query_case(const std::string& case_id, const std::string& question,
                         long long k) const;

  // The full-text search of a case (text_search/text_index.h for what the query means and how
  // hits are ranked): every chunk matched is counted, `limit` of them from `offset` on are
  // returned. A case without a collection is empty. `skip_common_above` as in
  // text_search::SearchOptions.
  CaseSearch search(const std::string& case_id, const platform::text_search::QueryNode& query,
                    std::size_t limit, std::size_t offset, double skip_common_above = 1.0) const;

  // The case, to be read whole; core::CaseNotFound when it has no collection.
  CaseReader read_case(const std::string& case_id) const;

  // Logs whether the collection was deleted or did not exist. Writes of sessions under way on
  // the case fail from now on (see CaseWriter).
  void delete_case_collection(const std::string& case_id);

  // One case's {case_id, collection, count} (or its "Not Found" form) when case_id is present and
  // not empty; otherwise an array of {name, count} for every collection.
  Json describe(const std::optional<std::string>& case_id) const;

 private:
  friend class CaseWriter;
  std::shared_ptr<platform::vectors::Collection> _get_or_create_collection(
      const std::string& case_id);
  // The case's collection, or null when it has none.
  std::shared_ptr<platform::vectors::Collection> existing(const std::string& case_id) const;

  std::unique_ptr<platform::vectors::CollectionStore> store_;
  const common::embeddings::EmbeddingFunction& embedding_;
  // The cases with write sessions under way. An entry lives as long as a session holds it; a
  // deletion takes it out, so sessions that begin afterwards share a fresh one.
  std::mutex cases_mutex_;
  std::map<std::string, std::weak_ptr<CaseWriter::Case>> cases_;
};

// The vector store that the settings name: SQLite under `directory` (created when missing), or,
// with STORE_BACKEND=postgres, the database at DATABASE_URL with this instance's local copies of
// the cases under `directory`. Keeps at most VECTOR_CACHE_BYTES of case vectors in memory; its
// cache events go to the application logger at DEBUG. Throws when it cannot be opened.
std::unique_ptr<platform::vectors::CollectionStore> open_vector_store(
    const settings::Settings& settings, const std::filesystem::path& directory);

}  // namespace verquill::cases
