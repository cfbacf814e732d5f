#pragma once
// Case collections: each case's chunks live in the vector store collection "case_{case_id}".
// Writes embed the chunk texts first (no database lock is held across a network call), queries
// embed the question and keep the hits within the distance cut-off.
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "backend/common/chunking.h"
#include "backend/common/embeddings.h"
#include "vector_store/vector_store.h"

namespace verquill::core::storage {

using Json = nlohmann::ordered_json;
using common::chunking::prepare_chunks;
using platform::vectors::DocumentInfo;

// Hits farther than this (squared L2) are dropped.
constexpr double DISTANCE_CUTOFF = 0.85;

struct RetrievedChunk {
  std::string text;
  Json metadata;  // case_id, source, chunk_index as stored
};

struct QueryResult {
  std::vector<RetrievedChunk> chunks;  // nearest first
  std::vector<std::string> sources;    // distinct, sorted by code point
};

// Opens the process-wide store on `directory` (created when missing), keeping at most
// VECTOR_CACHE_BYTES of case vectors in memory; its cache events go to the application logger
// at DEBUG. Throws when it cannot.
// With STORE_BACKEND=postgres the store is the database at DATABASE_URL instead, and
// `directory` holds only this instance's local copies of the cases it serves.
void open_store(const std::filesystem::path& directory);
// Closes the store (after every request and job has ended).
void close_store();
platform::vectors::CollectionStore& store_client();
// Connections to the database per server, with STORE_BACKEND=postgres.
inline constexpr std::size_t STORE_CONNECTIONS = 16;

std::string _collection_name(const std::string& case_id);
std::shared_ptr<platform::vectors::Collection> _get_or_create_collection(
    const std::string& case_id);

// The writes of one operation (an upload, a ZIP ingestion) to one case, from the moment the
// operation began. A deletion of the case wins over the writes under way: once the case is
// deleted, every write through a session that began before raises core::CaseDeleted and
// writes nothing, so the collection does not come back. A session that begins after the
// deletion writes as usual.
//
// Thread safety: one session per operation, used from one thread at a time; sessions on one
// case and deletions of it may run on any threads at once.
class CaseWriter {
 public:
  explicit CaseWriter(std::string case_id);
  ~CaseWriter();
  CaseWriter(const CaseWriter&) = delete;
  CaseWriter& operator=(const CaseWriter&) = delete;

  const std::string& case_id() const { return case_id_; }
  // Writes the chunks with their vectors into the case collection (created when missing),
  // replacing those with the same ids, in one transaction; core::CaseDeleted as above.
  void write(const std::vector<std::string>& ids, const std::vector<std::string>& documents,
             const std::vector<Json>& metadatas, const std::vector<std::vector<float>>& vectors);

  // A document's new version: its text's digests and its chunks with their vectors.
  struct Document {
    std::string source;
    std::string format;
    std::string sha256;       // of the text
    std::string fingerprint;  // see document_fingerprint
    std::size_t characters = 0;
    common::chunking::Chunks chunks;
    common::embeddings::Vectors vectors;
    bool append = false;  // added to the chunks the document holds instead of replacing them
  };
  // Writes the documents into the case collection (created when missing) in one transaction:
  // each replaces every chunk of the document's earlier version and its entry in the documents
  // table, stamped with the current time; core::CaseDeleted as above. The chunks and vectors
  // are moved out of `documents`.
  void write_documents(std::vector<Document>& documents);

  struct Case;  // the state that the sessions of one case and its deletion share

 private:
  std::string case_id_;
  std::shared_ptr<Case> case_;
};

// Embeds and writes the chunks (replacing those with the same ids); the number written.
// core::CaseDeleted when the case is deleted while the chunks are embedded.
std::size_t upsert_batch(const std::string& case_id, const std::vector<std::string>& documents,
                         const std::vector<Json>& metadatas, const std::vector<std::string>& ids);
// Stores `content` as the text document `source` (see store_document_text); its chunks.
// A content of more than UPSERT_PART_CHUNKS chunks is embedded and written in parts.
inline constexpr std::size_t UPSERT_PART_CHUNKS = 1024;
std::size_t upsert_content(const std::string& case_id, const std::string& content,
                           const std::string& source);

// The SHA-256 of a document's text, and its fingerprint: the SHA-256 of that digest together
// with the splitter's chunk size and overlap and the embedding function's model. Two versions
// with one fingerprint give the same chunks and the same vectors.
struct DocumentDigest {
  std::string sha256;
  std::string fingerprint;
};
DocumentDigest document_fingerprint(const std::string& text);

// The entry of document `source` in the case's index, or nullopt (no such document, or the
// case has no collection). Creates nothing.
std::optional<DocumentInfo> stored_document(const std::string& case_id, const std::string& source);

struct StoredDocument {
  std::size_t chunks = 0;
  bool unchanged = false;  // the same fingerprint was stored already: nothing was embedded
};
// Stores one document's text under `source`, unless the case holds it with the same
// fingerprint already (then nothing is embedded or written, and its chunk count is given).
// Otherwise it is chunked, embedded and written, replacing every chunk of an earlier version.
// Blank text stores nothing (0 chunks). core::CaseDeleted when the case is deleted meanwhile.
StoredDocument store_document_text(const std::string& case_id, const std::string& source,
                                   const std::string& format, const std::string& text);
// The same through the session `writer` of an operation already under way.
StoredDocument store_document_text(CaseWriter& writer, const std::string& source,
                                   const std::string& format, const std::string& text);

// The documents of the case, sorted by source in code point order; core::CaseNotFound when the
// case has no collection.
std::vector<DocumentInfo> list_documents(const std::string& case_id);

// Removes every chunk of the document and its entry at once; the number of chunks removed.
// core::CaseNotFound when the case has no collection, core::DocumentNotFound when it holds no
// such document.
std::size_t delete_document(const std::string& case_id, const std::string& source);

// A question's embedding, made on first use and then reused, so that one question asked of
// several cases is embedded once. For one request on one thread (not thread-safe).
class QueryEmbedding {
 public:
  explicit QueryEmbedding(std::string question) : question_(std::move(question)) {}
  const std::vector<float>& vector();

 private:
  std::string question_;
  std::optional<std::vector<float>> vector_;
};

// At most k hits within the cut-off; a case without a collection gives nothing (with a warning)
// and embeds nothing.
QueryResult query_case(const std::string& case_id, QueryEmbedding& question, long long k);
QueryResult query_case(const std::string& case_id, const std::string& question, long long k);

// Logs whether the collection was deleted or did not exist; fails only when the store does
// (platform::vectors::StoreError, StoreUnavailable when its server cannot be reached). Writes of
// sessions under way on the case fail from now on (see CaseWriter).
void delete_case_collection(const std::string& case_id);

// One case's {case_id, collection, count} (or its "Not Found" form) when case_id is present and
// not empty; otherwise an array of {name, count} for every collection.
Json describe(const std::optional<std::string>& case_id);

}  // namespace verquill::core::storage
