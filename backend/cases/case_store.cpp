/*
 * Keeps each case's chunks, vectors and documents in a collection of its own, and answers reads,
 * similarity queries and text searches from it. Calls go through ServiceStore and
 * ServiceCollection, which turn the store's unavailability into the service's own error. Writes go
 * through CaseWriter: sessions on one case share a Case, whose mutex orders their writes against
 * the case's deletion and whose flag keeps a session from bringing a deleted collection back. A
 * session therefore has to be opened before slow work, such as embedding, that leads up to its
 * write. Reads look a collection up without creating it.
 */
#include "backend/cases/case_store.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <stdexcept>

#include "backend/core/errors.h"
#include "backend/logging.h"
#include "backend/settings.h"
#include "text_splitter/utf8.h"
#include "vector_store/postgres_store.h"
#include "vector_store/vector_store.h"

namespace verquill::cases {
namespace {

namespace vs = platform::vectors;

// ---------------------------------------------------------------------------------------------
// Chunk metadata as stored: {"case_id", "source", "chunk_index"}, and where the chunk came from
// ("char_start", "char_end", "page_start", "page_end") when it is known.

std::string metadata_json(const ChunkMetadata& metadata) {
  // Unknown fields are left out rather than written as null, and parse_metadata reads their
  // absence as unknown. dump() throws on a string that is not valid UTF-8, so such a source fails
  // here, before the store is called.
  Json out;
  out["case_id"] = metadata.case_id;
  if (metadata.source) out["source"] = *metadata.source;
  if (metadata.chunk_index) out["chunk_index"] = *metadata.chunk_index;
  if (metadata.char_start) out["char_start"] = *metadata.char_start;
  if (metadata.char_end) out["char_end"] = *metadata.char_end;
  if (metadata.page_start) out["page_start"] = *metadata.page_start;
  if (metadata.page_end) out["page_end"] = *metadata.page_end;
  return out.dump();
}

// Only non-negative integers count: -1, 2.0 and "3" all give nullopt, as a missing field does, so
// one odd field does not spoil the rest of the metadata.
std::optional<std::size_t> count_field(const Json& object, const char* name) {
  const auto it = object.find(name);
  if (it == object.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::size_t>();
}

// Any stored metadata, including what earlier versions and other writers stored: none at all,
// an empty map, a map without a source, a source that is no text (kept as its JSON).
ChunkMetadata parse_metadata(std::string_view json) {
  ChunkMetadata out;
  if (json.empty()) return out;
  // With exceptions off, malformed JSON parses to a discarded value. The is_object() test turns
  // that away along with null, arrays and plain numbers, and the caller gets empty metadata.
  const auto parsed = Json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_object()) return out;
  if (const auto it = parsed.find("case_id"); it != parsed.end() && it->is_string()) {
    out.case_id = it->get<std::string>();
  }
  if (const auto it = parsed.find("source"); it != parsed.end()) {
    // A source of 7 becomes the text "7", so the chunk still has something to be listed under.
    out.source = it->is_string() ? it->get<std::string>() : it->dump();
  }
  // Each field is read by itself first; the checks below then judge the character pair and the
  // page pair separately. With char_start 120, char_end 80, page_start 2 and page_end 3, the
  // characters are dropped and the pages stay. Equal ends are kept: pages 2 to 2 are a single
  // page.
  out.chunk_index = count_field(parsed, "chunk_index");
  out.char_start = count_field(parsed, "char_start");
  out.char_end = count_field(parsed, "char_end");
  out.page_start = count_field(parsed, "page_start");
  out.page_end = count_field(parsed, "page_end");
  // A span that does not hold together is no provenance at all.
  if (!out.char_start || !out.char_end || *out.char_end < *out.char_start) {
    out.char_start.reset();
    out.char_end.reset();
  }
  if (!out.page_start || !out.page_end || *out.page_end < *out.page_start) {
    out.page_start.reset();
    out.page_end.reset();
  }
  return out;
}

// Takes the info by value so that its strings can be moved on; callers hand over records they no
// longer need.
DocumentEntry entry_of(vs::DocumentInfo info) {
  return {std::move(info.source),
          std::move(info.format),
          std::move(info.sha256),
          std::move(info.fingerprint),
          info.chunks,
          info.characters,
          info.ingested_at_ms,
          std::move(info.original_sha256)};
}

// ---------------------------------------------------------------------------------------------
// The store as the rest of the service sees it: failures to reach its database are the
// service's own DatabaseUnavailable (logged with the store's detail).

template <class Work>
auto unavailable_as_domain_error(Work&& work) -> decltype(work()) {
  // Only StoreUnavailable is translated. Other exceptions pass through unchanged, and callers
  // depend on that: existing() has to see CollectionNotFound, and search() has to see QueryError.
  // The decltype return type lets the same wrapper serve work that returns nothing.
  try {
    return work();
  } catch (const vs::StoreUnavailable& e) {
    logging::app().warn("Store unavailable: {}", e.what());
    throw core::DatabaseUnavailable();
  }
}

// Forwards each call to the wrapped collection, with the database calls run inside
// unavailable_as_domain_error. A method added to vs::Collection needs the same wrapping here, or
// its StoreUnavailable would reach callers untranslated.
class ServiceCollection final : public vs::Collection {
 public:
  explicit ServiceCollection(std::shared_ptr<vs::Collection> inner) : inner_(std::move(inner)) {}
  const std::string& name() const override { return inner_->name(); }
  std::size_t count() const override {
    return unavailable_as_domain_error([&] { return inner_->count(); });
  }
  void upsert(const std::vector<std::string>& ids, const std::vector<std::string>& documents,
              const std::vector<std::string>& metadatas_json,
              const std::vector<std::vector<float>>& vectors) override {
    unavailable_as_domain_error([&] { inner_->upsert(ids, documents, metadatas_json, vectors); });
  }
  void replace_documents(const std::vector<vs::DocumentRecords>& documents) override {
    unavailable_as_domain_error([&] { inner_->replace_documents(documents); });
  }
  std::vector<vs::DocumentInfo> documents() const override {
    return unavailable_as_domain_error([&] { return inner_->documents(); });
  }
  std::optional<vs::DocumentInfo> document(const std::string& source) const override {
    return unavailable_as_domain_error([&] { return inner_->document(source); });
  }
  std::optional<std::size_t> delete_document(const std::string& source) override {
    return unavailable_as_domain_error([&] { return inner_->delete_document(source); });
  }
  std::optional<std::string> document_content(const std::string& source, std::size_t start,
                                              std::size_t length) const override {
    return unavailable_as_domain_error(
        [&] { return inner_->document_content(source, start, length); });
  }
  std::optional<vs::Original> document_original(const std::string& source) const override {
    return unavailable_as_domain_error([&] { return inner_->document_original(source); });
  }
  std::vector<vs::QueryHit> query(std::span<const float> query_vector,
                                  std::size_t k) const override {
    return unavailable_as_domain_error([&] { return inner_->query(query_vector, k); });
  }
  std::vector<vs::Record> get(std::size_t limit, std::size_t offset) const override {
    return unavailable_as_domain_error([&] { return inner_->get(limit, offset); });
  }
  std::vector<vs::Record> get_by_ids(const std::vector<std::string>& ids) const override {
    return unavailable_as_domain_error([&] { return inner_->get_by_ids(ids); });
  }
  std::size_t dimension() const override {
    return unavailable_as_domain_error([&] { return inner_->dimension(); });
  }
  vs::TextSearch search_text(const platform::text_search::QueryNode& query, std::size_t limit,
                             std::size_t offset, double skip_common_above) const override {
    return unavailable_as_domain_error(
        [&] { return inner_->search_text(query, limit, offset, skip_common_above); });
  }

 private:
  std::shared_ptr<vs::Collection> inner_;
};

// Wraps the store itself, and also each collection it hands out, since a collection obtained while
// the database was up can still fail on a later call.
class ServiceStore final : public vs::CollectionStore {
 public:
  explicit ServiceStore(std::unique_ptr<vs::CollectionStore> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<vs::Collection> get_or_create_collection(const std::string& name) override {
    return wrap(
        unavailable_as_domain_error([&] { return inner_->get_or_create_collection(name); }));
  }
  std::shared_ptr<vs::Collection> get_collection(const std::string& name) override {
    return wrap(unavailable_as_domain_error([&] { return inner_->get_collection(name); }));
  }
  void delete_collection(const std::string& name) override {
    unavailable_as_domain_error([&] { inner_->delete_collection(name); });
  }
  std::vector<std::string> list_collections() const override {
    return unavailable_as_domain_error([&] { return inner_->list_collections(); });
  }
  vs::CacheStats cache_stats() const override { return inner_->cache_stats(); }

 private:
  // The wrapper shares ownership of the inner collection, so a caller may keep the result for as
  // long as it needs. Two lookups of one name give two wrappers; compare names, not pointers.
  static std::shared_ptr<vs::Collection> wrap(std::shared_ptr<vs::Collection> inner) {
    return std::make_shared<ServiceCollection>(std::move(inner));
  }
  std::unique_ptr<vs::CollectionStore> inner_;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Fingerprints

void StoredFingerprints::add(std::string source, std::string fingerprint, std::size_t chunks) {
  // A second entry for the same source replaces the first, so the last one added counts.
  entries_.insert_or_assign(std::move(source), std::make_pair(std::move(fingerprint), chunks));
}

// Gives the stored chunk count when the fingerprint matches, so a caller can skip the document and
// still report its size. With "a.pdf" stored as fingerprint "f1" and 12 chunks, asking with "f1"
// gives 12, while "f2" or an unknown source gives nullopt.
std::optional<std::size_t> StoredFingerprints::unchanged_chunks(
    const std::string& source, const std::string& fingerprint) const {
  const auto it = entries_.find(source);
  // A document cut short (written in parts, not finished) holds no fingerprint: never unchanged.
  if (it == entries_.end() || it->second.first.empty() || it->second.first != fingerprint) {
    return std::nullopt;
  }
  return it->second.second;
}

// ---------------------------------------------------------------------------------------------
// Write sessions

struct CaseWriter::Case {
  std::mutex write;      // held by a session's write, and by the case's deletion
  bool deleted = false;  // guarded by `write`
};

// Joins the case's current Case or starts a new one. Lookup and creation happen under one hold of
// cases_mutex_; otherwise two sessions starting together could each make a Case and their writes
// would no longer exclude each other.
CaseWriter::CaseWriter(CaseStore& store, std::string case_id)
    : store_(store), case_id_(std::move(case_id)) {
  std::lock_guard lock(store_.cases_mutex_);
  auto& entry = store_.cases_[case_id_];
  // Null both for an entry operator[] has just made and for one whose sessions have all gone;
  // either way a fresh Case takes its place.
  case_ = entry.lock();
  if (!case_) {
    case_ = std::make_shared<Case>();
    entry = case_;
  }
}

CaseWriter::~CaseWriter() {
  std::lock_guard lock(store_.cases_mutex_);
  // Dropped before the expired() test, since this session's own reference would otherwise keep the
  // entry alive and the map would grow with each case written.
  case_.reset();
  const auto it = store_.cases_.find(case_id_);
  // The entry found may belong to others: another session on the same Case, or a newer Case begun
  // after the old one was deleted. Neither has expired, so both stay.
  if (it != store_.cases_.end() && it->second.expired()) store_.cases_.erase(it);
}

// Stores the chunks with their vectors, which must come in the same order: position i of ids,
// texts, metadatas and vectors describes one chunk. The lists are built before the lock is taken,
// to keep the time under it short.
void CaseWriter::write(const Chunks& chunks, const Vectors& vectors) {
  std::vector<std::string> ids, texts, metadatas;
  ids.reserve(chunks.size());
  texts.reserve(chunks.size());
  metadatas.reserve(chunks.size());
  for (const auto& chunk : chunks) {
    ids.push_back(chunk.id);
    texts.push_back(chunk.text);
    metadatas.push_back(metadata_json(chunk.metadata));
  }
  std::lock_guard lock(case_->write);
  // Checked under the lock and before the collection is fetched, because _get_or_create_collection
  // would make a deleted case's collection anew. The lock stays held through the upsert, so a
  // deletion cannot slip in between.
  if (case_->deleted) throw core::CaseDeleted(case_id_);
  store_._get_or_create_collection(case_id_)->upsert(ids, texts, metadatas, vectors);
}

// Uses up what it is given: chunks, vectors, texts and original bytes are moved out of `documents`
// before the lock is taken. After an exception, CaseDeleted included, the same vector cannot be
// passed again for a retry.
void CaseWriter::write_documents(std::vector<DocumentVersion>& documents) {
  // Read once, so that the documents of one call carry the same ingestion time.
  const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  std::vector<vs::DocumentRecords> records;
  records.reserve(documents.size());
  for (auto& d : documents) {
    auto& r = records.emplace_back();
    r.info.source = d.source;
    r.info.format = d.format;
    r.info.sha256 = d.sha256;
    r.info.fingerprint = d.fingerprint;
    r.info.characters = d.characters;
    r.info.ingested_at_ms = now;
    r.ids.reserve(d.chunks.size());
    r.documents.reserve(d.chunks.size());
    r.metadatas_json.reserve(d.chunks.size());
    for (auto& chunk : d.chunks) {
      r.ids.push_back(std::move(chunk.id));
      r.documents.push_back(std::move(chunk.text));
      r.metadatas_json.push_back(metadata_json(chunk.metadata));
    }
    // The ids and texts have been moved from; clearing also frees the metadata before the store
    // call.
    d.chunks.clear();
    r.vectors = std::move(d.vectors);
    r.append = d.append;
    // A text the store cannot keep (a NUL sent in a text field) is left out; its chunks still
    // hold it.
    if (d.content && d.content->find('\0') == std::string::npos &&
        platform::text::is_valid_utf8(*d.content)) {
      r.content = std::move(d.content);
    }
    // A moved-from optional still holds a value, here a string with unspecified contents. The
    // reset leaves it plainly empty, and also frees a text that was left out.
    d.content.reset();
    // The bytes are moved because originals can be large; the short hash is copied.
    if (d.original) r.original = vs::Original{d.original->sha256, std::move(d.original->bytes)};
    d.original.reset();
  }
  std::lock_guard lock(case_->write);
  // The same rule as in write(): under the lock, and ahead of the call that could create the
  // collection.
  if (case_->deleted) throw core::CaseDeleted(case_id_);
  store_._get_or_create_collection(case_id_)->replace_documents(records);
}

// ---------------------------------------------------------------------------------------------
// Reading

CaseReader::CaseReader(std::shared_ptr<vs::Collection> collection)
    : collection_(std::move(collection)) {}

std::size_t CaseReader::count() const {
  return collection_->count();
}

// Passes limit and offset on as they are, and the order is the one the collection gives. An offset
// at or past the end is left to the collection to answer.
std::vector<RetrievedChunk> CaseReader::page(std::size_t limit, std::size_t offset) const {
  auto records = collection_->get(limit, offset);
  std::vector<RetrievedChunk> out;
  out.reserve(records.size());
  for (auto& record : records) {
    out.push_back({std::move(record.document), parse_metadata(record.metadata_json)});
  }
  return out;
}

// Embeds the question on first use and keeps the vector, so asking several cases through one
// QueryEmbedding costs one embedding call. The reference points into this object and must not
// outlive it. If the function returns no vector, at(0) throws and nothing is kept, so a later call
// tries again.
const std::vector<float>& QueryEmbedding::vector() {
  if (!vector_) vector_ = std::move(function_.embed({question_}).at(0));
  return *vector_;
}

// ---------------------------------------------------------------------------------------------
// The store

CaseStore::CaseStore(std::unique_ptr<vs::CollectionStore> store,
                     const common::embeddings::EmbeddingFunction& embedding)
    : store_(std::make_unique<ServiceStore>(std::move(store))), embedding_(embedding) {}

CaseStore::~CaseStore() = default;

// Gives out the wrapped store, so callers who use it directly get DatabaseUnavailable as well.
vs::CollectionStore& CaseStore::store_client() const {
  return *store_;
}

// Case "42" lives in collection "case_42". Reads, writes and deletion all take the name from here;
// changing the prefix would cut existing cases off from their data.
std::string CaseStore::_collection_name(const std::string& case_id) {
  return "case_" + case_id;
}

// For the write path only, with the case's write lock held and its deleted flag checked. Reads use
// existing(), so that asking about an unknown case does not create it.
std::shared_ptr<vs::Collection> CaseStore::_get_or_create_collection(const std::string& case_id) {
  auto& log = logging::app();
  log.info("Getting collection for case {}", case_id);
  log.debug("Embedding function type: {}", embedding_.name());
  return store_->get_or_create_collection(_collection_name(case_id));
}

// Null means that the case has no collection. A database failure is not caught and reaches the
// caller as DatabaseUnavailable, so an outage is not mistaken for a missing case.
std::shared_ptr<vs::Collection> CaseStore::existing(const std::string& case_id) const {
  try {
    return store_->get_collection(_collection_name(case_id));
  } catch (const vs::CollectionNotFound&) {
    return nullptr;
  }
}

// Embeds and stores the chunks and returns how many there were. An empty batch returns before a
// session is opened, so it does not create a collection.
std::size_t CaseStore::upsert_batch(const std::string& case_id, const Chunks& chunks) {
  if (chunks.empty()) return 0;
  // Opened before the embedding: if the case is deleted while the vectors are being made, this
  // session's Case is marked and the write throws CaseDeleted. Opened afterwards, the session
  // would get a fresh Case and recreate the collection.
  CaseWriter writer(*this, case_id);
  std::vector<std::string> texts;
  texts.reserve(chunks.size());
  for (const auto& chunk : chunks) texts.push_back(chunk.text);
  // Vectors first: the write transaction opens only once they are all here.
  const auto vectors = embedding_.embed(texts);
  writer.write(chunks, vectors);
  return chunks.size();
}

// An unknown case gives an empty set rather than an error, so on a first ingestion every document
// counts as changed.
StoredFingerprints CaseStore::fingerprints(const std::string& case_id) const {
  StoredFingerprints out;
  if (const auto collection = existing(case_id)) {
    for (auto& d : collection->documents()) {
      out.add(std::move(d.source), std::move(d.fingerprint), d.chunks);
    }
  }
  return out;
}

// Looks up only the named sources, one store call for each; those the case does not hold are left
// out and so count as changed.
StoredFingerprints CaseStore::fingerprints(const std::string& case_id,
                                           const std::vector<std::string>& sources) const {
  StoredFingerprints out;
  if (const auto collection = existing(case_id)) {
    for (const auto& source : sources) {
      if (auto d = collection->document(source)) {
        out.add(std::move(d->source), std::move(d->fingerprint), d->chunks);
      }
    }
  }
  return out;
}

// Unlike fingerprints(), this tells a case without a collection (CaseNotFound) from one that holds
// no documents (an empty list).
std::vector<DocumentEntry> CaseStore::list_documents(const std::string& case_id) const {
  const auto collection = existing(case_id);
  if (!collection) throw core::CaseNotFound(case_id);
  std::vector<DocumentEntry> out;
  for (auto& d : collection->documents()) out.push_back(entry_of(std::move(d)));
  return out;
}

DocumentEntry CaseStore::document(const std::string& case_id, const std::string& source) const {
  const auto collection = existing(case_id);
  if (!collection) throw core::CaseNotFound(case_id);
  auto entry = collection->document(source);
  if (!entry) throw core::DocumentNotFound(case_id, source);
  return entry_of(std::move(*entry));
}

// Tells three outcomes apart: the text, nullopt for a document that is there but gave no text, and
// DocumentNotFound. The second lookup is made only when no text came back, so the usual read costs
// one document call.
std::optional<std::string> CaseStore::document_text(const std::string& case_id,
                                                    const std::string& source, std::size_t start,
                                                    std::size_t length) const {
  const auto collection = existing(case_id);
  if (!collection) throw core::CaseNotFound(case_id);
  auto text = collection->document_content(source, start, length);
  if (!text && !collection->document(source)) throw core::DocumentNotFound(case_id, source);
  return text;
}

// Follows document_text(): nullopt means the document exists without a stored original, and an
// unknown source throws.
std::optional<OriginalFile> CaseStore::document_original(const std::string& case_id,
                                                         const std::string& source) const {
  const auto collection = existing(case_id);
  if (!collection) throw core::CaseNotFound(case_id);
  auto original = collection->document_original(source);
  if (!original) {
    if (!collection->document(source)) throw core::DocumentNotFound(case_id, source);
    return std::nullopt;
  }
  return OriginalFile{std::move(original->sha256), std::move(original->bytes)};
}

// An unknown case gives an empty list, not CaseNotFound. The chunks come in the collection's
// order, which callers should not assume matches that of `ids`.
std::vector<RetrievedChunk> CaseStore::chunks_by_ids(const std::string& case_id,
                                                     const std::vector<std::string>& ids) const {
  std::vector<RetrievedChunk> out;
  const auto collection = existing(case_id);
  if (!collection || ids.empty()) return out;
  for (auto& record : collection->get_by_ids(ids)) {
    out.push_back({std::move(record.document), parse_metadata(record.metadata_json)});
  }
  return out;
}

// Returns the number of chunks removed. The store reports an unknown source as nullopt, which
// becomes DocumentNotFound, so 0 would mean a document that had no chunks.
std::size_t CaseStore::delete_document(const std::string& case_id, const std::string& source) {
  const auto collection = existing(case_id);
  if (!collection) throw core::CaseNotFound(case_id);
  const auto removed = collection->delete_document(source);
  if (!removed) throw core::DocumentNotFound(case_id, source);
  logging::app().info("Deleted document {} of case {}: {} chunks", source, case_id, *removed);
  return *removed;
}

QueryResult CaseStore::query_case(const std::string& case_id, const std::string& question,
                                  long long k) const {
  // Lives for this one call; to ask several cases the same question, share a QueryEmbedding
  // through the other overload.
  QueryEmbedding embedding(embedding_, question);
  return query_case(case_id, embedding, k);
}

// Finds up to k chunks near the question and drops those beyond DISTANCE_CUTOFF, so fewer may come
// back: with k = 5 and two hits too far away, three remain. A case without a collection gives an
// empty result and a warning in the log.
QueryResult CaseStore::query_case(const std::string& case_id, QueryEmbedding& question,
                                  long long k) const {
  QueryResult result;
  std::shared_ptr<vs::Collection> collection;
  try {
    collection = store_->get_collection(_collection_name(case_id));
  } catch (const vs::CollectionNotFound& e) {
    logging::app().warn("Failed to get collection for query: {}", e.what());
    return result;
  }
  // Has to come before the cast below, where -1 would turn into the largest std::size_t. It also
  // comes before question.vector(), so no embedding is made for nothing.
  if (k <= 0) return result;  // nothing asked for

  const auto hits = collection->query(question.vector(), static_cast<std::size_t>(k));
  std::set<std::string> sources;
  // The cutoff is narrowed to float for the comparison: 0.85 as a float is about 0.85000002, which
  // is above the double 0.85 and would be dropped if compared with that.
  for (const auto& hit : hits) {
    // The store's distances are single precision: a distance that reads 0.85 is within.
    if (hit.distance > static_cast<float>(DISTANCE_CUTOFF)) continue;
    RetrievedChunk chunk{hit.document, parse_metadata(hit.metadata_json)};
    // A chunk without a source is still returned; it just adds no name to the list of sources,
    // where each appears once.
    if (chunk.metadata.source) sources.insert(*chunk.metadata.source);
    result.chunks.push_back(std::move(chunk));
    // Pushed together with its chunk, so ids[i] belongs to chunks[i]; a filter added to this loop
    // must skip both.
    result.ids.push_back(hit.id);
  }
  // std::set orders UTF-8 byte strings, which is code point order.
  result.sources.assign(sources.begin(), sources.end());
  return result;
}

// Runs a parsed text query over the case. An unknown case gives an empty result with no hits.
CaseSearch CaseStore::search(const std::string& case_id,
                             const platform::text_search::QueryNode& query, std::size_t limit,
                             std::size_t offset, double skip_common_above) const {
  CaseSearch out;
  const auto collection = existing(case_id);
  if (!collection) return out;
  platform::vectors::TextSearch found;
  try {
    found = collection->search_text(query, limit, offset, skip_common_above);
  } catch (const platform::text_search::QueryError& e) {
    // A query the parser takes but the index cannot run (groups nested too deep).
    throw core::InvalidQuery(e.position(), e.what());
  }
  // Taken from the store, not from the number of hits, because the hits cover only the stretch
  // that limit and offset ask for.
  out.total = found.total;
  out.sources = std::move(found.sources);
  out.hits.reserve(found.hits.size());
  for (auto& hit : found.hits) {
    out.hits.push_back({{std::move(hit.document), parse_metadata(hit.metadata_json)},
                        std::move(hit.id),
                        hit.score});
  }
  return out;
}

// Builds the snippet of a hit and works out the page of its first matched word. The page stays
// unset when the chunk has no page span, and is the chunk's first page when no word matched.
MatchInChunk match_in_chunk(const platform::text_search::QueryNode& query,
                            const RetrievedChunk& chunk) {
  namespace ts = platform::text_search;
  const std::vector<ts::Word> matched = ts::matched_words(query, chunk.text);
  MatchInChunk out;
  out.snippet = ts::make_snippet(chunk.text, matched);
  if (const auto first_page = chunk.metadata.page_start) {
    // A form feed ends each page of a paged document's text: the first matched word is on the
    // chunk's first page plus the form feeds before it.
    std::size_t feeds = 0;
    if (!matched.empty()) {
      std::size_t code_points = 0;
      for (const char c : chunk.text) {
        // Bytes of the form 10xxxxxx continue a UTF-8 character. They are skipped because a word's
        // start is compared with a count of code points, not bytes: "é" takes two bytes but counts
        // once.
        if ((static_cast<unsigned char>(c) & 0xC0) == 0x80) continue;
        // Stops at the word itself, so later form feeds do not count. For "ab\fcd" on first page 4
        // with the match at 3, the form feed at position 2 is counted, the loop ends at "c", and
        // the page is 5.
        if (code_points++ == matched.front().start) break;
        if (c == '\f') ++feeds;
      }
    }
    out.page = *first_page + feeds;
  }
  return out;
}

// The reader shares ownership of the collection, so it stays usable after this call returns.
CaseReader CaseStore::read_case(const std::string& case_id) const {
  auto collection = existing(case_id);
  if (!collection) throw core::CaseNotFound(case_id);
  return CaseReader(std::move(collection));
}

// Deletes the case's collection while shutting out the sessions already open on it. A case without
// a collection is no error and is only logged.
void CaseStore::delete_case_collection(const std::string& case_id) {
  const std::string name = _collection_name(case_id);
  // Declared before hold_writes, so the lock is released before this reference goes; it may be the
  // last one if the sessions end in the meantime.
  std::shared_ptr<CaseWriter::Case> writing;
  {
    // Held only for the map. Waiting for a running write happens after this block, since
    // cases_mutex_ is shared by all cases and holding it would stall sessions elsewhere from
    // starting or ending.
    std::lock_guard lock(cases_mutex_);
    if (const auto it = cases_.find(case_id); it != cases_.end()) {
      writing = it->second.lock();
      // Removing the entry gives later sessions a fresh Case that is not marked deleted, so the
      // same case id can be filled again.
      cases_.erase(it);
    }
  }
  // Sessions under way wait for the deletion, then find their case deleted.
  std::unique_lock<std::mutex> hold_writes;
  if (writing) {
    hold_writes = std::unique_lock(writing->write);
    // Set before the deletion and under the lock, so a session waiting in write() sees it as soon
    // as it gets in. It is not cleared again: these sessions stay shut out.
    writing->deleted = true;
  }
  try {
    store_->delete_collection(name);
    logging::app().info("Deleted collection {}", name);
  } catch (const vs::CollectionNotFound&) {
    logging::app().info("Collection {} did not exist", name);
  }
}

// With a case id, describes that one case as an object; an unknown case gives a null collection,
// count 0 and a status. Without an id, or with an empty one, gives an array over the whole store.
Json CaseStore::describe(const std::optional<std::string>& case_id) const {
  if (case_id && !case_id->empty()) {
    Json out;
    out["case_id"] = *case_id;
    if (const auto collection = existing(*case_id)) {
      out["collection"] = collection->name();
      out["count"] = collection->count();
    } else {
      out["collection"] = nullptr;
      out["count"] = 0;
      out["status"] = "Not Found";
    }
    return out;
  }
  Json all = Json::array();
  for (const auto& name : store_->list_collections()) {
    Json entry;
    // The collection's full name, such as "case_42", not the bare case id.
    entry["name"] = name;
    entry["count"] = store_->get_collection(name)->count();
    all.push_back(std::move(entry));
  }
  return all;
}

// Chooses the store by STORE_BACKEND: "postgres" gives the PostgreSQL one, and any other value the
// store kept in `directory`. The result is not yet wrapped; the CaseStore constructor adds
// ServiceStore.
std::unique_ptr<vs::CollectionStore> open_vector_store(const settings::Settings& s,
                                                       const std::filesystem::path& directory) {
  vs::StoreOptions options;
  // A negative setting is raised to 0 first, because the cast would turn -1 into a huge cache
  // size.
  options.cache_bytes = static_cast<std::size_t>(std::max<std::int64_t>(s.VECTOR_CACHE_BYTES, 0));
  options.log = [](vs::LogLevel level, const std::string& line) {
    if (level == vs::LogLevel::warning) {
      // The line is passed as an argument, not as the format string, so braces in it are printed
      // as they are.
      logging::app().warn("{}", line);
    } else if (level == vs::LogLevel::info) {
      logging::app().info("{}", line);
    } else {
      logging::app().debug("{}", line);
    }
  };
  if (s.STORE_BACKEND == "postgres") {
    vs::PostgresStoreOptions postgres;
    postgres.primary_url = s.DATABASE_URL;
    postgres.replica_urls = s.DATABASE_READ_URLS;
    postgres.cache_directory = directory / "postgres-cache";
    postgres.connections = STORE_CONNECTIONS;
    postgres.connect_timeout = std::chrono::seconds(s.DATABASE_CONNECT_TIMEOUT_SECONDS);
    postgres.statement_timeout = std::chrono::seconds(s.DATABASE_STATEMENT_TIMEOUT_SECONDS);
    auto store = std::make_unique<vs::PostgresVectorStore>(std::move(postgres), std::move(options));
    // Reads the replica count and path from the settings and `directory`, as `postgres` has been
    // moved from by now. The URLs themselves are kept out of the log, since they can carry
    // credentials.
    logging::app().info("Store: PostgreSQL, {} read replica(s); local copies in {}",
                        s.DATABASE_READ_URLS.size(), (directory / "postgres-cache").string());
    return store;
  }
  return std::make_unique<vs::VectorStore>(directory, std::move(options));
}

}  // namespace verquill::cases
