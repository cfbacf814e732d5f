/*
 * Stores, searches and deletes the text chunks of cases through one process-wide store, whose
 * connection failures are translated on the way out. A document goes from its text to a
 * fingerprint comparison, then through splitting and embedding to a CaseWriter session, which
 * writes under a mutex shared by the sessions of that case. Deleting a case takes the same mutex
 * and marks the shared state, so that sessions already begun cannot write again. A query embeds
 * the question only once the collection is found, then filters the hits by distance. open_store()
 * must come before anything that reaches the store, and close_store() after it.
 */
#include "backend/core/storage.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>

#include "backend/common/digest.h"
#include "backend/common/embeddings.h"
#include "backend/core/errors.h"
#include "backend/logging.h"
#include "backend/settings.h"
#include "text_splitter/utf8.h"
#include "vector_store/postgres_store.h"

namespace verquill::core::storage {
namespace {

// Set by open_store() and reset by close_store() with no lock, so neither may overlap with other
// uses of the store.
std::unique_ptr<platform::vectors::CollectionStore> g_store;

// The cases with write sessions under way. An entry lives as long as a session holds it; a
// deletion takes it out, so sessions that begin afterwards share a fresh one.
std::mutex g_cases_mutex;
// Guarded by g_cases_mutex. The pointers are weak so that the map does not itself keep a Case
// alive: the sessions own it.
std::map<std::string, std::weak_ptr<CaseWriter::Case>> g_cases;

using common::embeddings::embedding_function;
namespace vs = platform::vectors;

// Runs one operation of the store, turning a database that cannot be reached into the service's
// own StoreUnavailable (logged with the store's detail), which every handler lets through.
template <class Work>
auto unavailable_as_domain_error(Work&& work) -> decltype(work()) {
  // Only vs::StoreUnavailable is replaced; other exceptions pass unchanged, and the callers below
  // depend on that to catch CollectionNotFound. The unqualified StoreUnavailable thrown here is
  // the service's own type, not the store's.
  try {
    return work();
  } catch (const vs::StoreUnavailable& e) {
    logging::app().warn("Store unavailable: {}", e.what());
    throw StoreUnavailable();
  }
}

// The process's store as the rest of the service sees it: the store itself, with its failures
// to reach its database given as StoreUnavailable.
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
  std::vector<DocumentInfo> documents() const override {
    return unavailable_as_domain_error([&] { return inner_->documents(); });
  }
  std::optional<DocumentInfo> document(const std::string& source) const override {
    return unavailable_as_domain_error([&] { return inner_->document(source); });
  }
  std::optional<std::size_t> delete_document(const std::string& source) override {
    return unavailable_as_domain_error([&] { return inner_->delete_document(source); });
  }
  std::vector<vs::QueryHit> query(std::span<const float> query_vector,
                                  std::size_t k) const override {
    return unavailable_as_domain_error([&] { return inner_->query(query_vector, k); });
  }
  std::vector<vs::Record> get(std::size_t limit, std::size_t offset) const override {
    return unavailable_as_domain_error([&] { return inner_->get(limit, offset); });
  }
  std::size_t dimension() const override {
    return unavailable_as_domain_error([&] { return inner_->dimension(); });
  }

 private:
  std::shared_ptr<vs::Collection> inner_;
};

// Wraps the collections it hands out as well as itself, since a database can become unreachable
// after the lookup, in a later call on the collection.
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
  // Makes a new wrapper per lookup, so two lookups of one name give different objects: do not
  // compare collections by pointer.
  static std::shared_ptr<vs::Collection> wrap(std::shared_ptr<vs::Collection> inner) {
    return std::make_shared<ServiceCollection>(std::move(inner));
  }
  std::unique_ptr<vs::CollectionStore> inner_;
};

}  // namespace

// Since `deleted` is both set and tested under `write`, a session's write either finishes before
// the deletion starts or sees the flag and throws. The flag is never cleared; a later session gets
// a new Case instead.
struct CaseWriter::Case {
  std::mutex write;      // held by a session's write, and by the case's deletion
  bool deleted = false;  // guarded by `write`
};

CaseWriter::CaseWriter(std::string case_id) : case_id_(std::move(case_id)) {
  std::lock_guard lock(g_cases_mutex);
  // A case not in the map gets an empty weak pointer here, which lock() turns into null just like
  // an expired one, so both lead to a new Case. Holding the mutex throughout keeps two sessions
  // starting together from making one each.
  auto& entry = g_cases[case_id_];
  case_ = entry.lock();
  if (!case_) {
    case_ = std::make_shared<Case>();
    entry = case_;
  }
}

CaseWriter::~CaseWriter() {
  std::lock_guard lock(g_cases_mutex);
  // The session's own reference must go before the expired() test, or the last session would still
  // see its Case alive and leave the entry behind. With two sessions on a case, the first to end
  // leaves the entry and the second erases it. After a deletion the entry may belong to newer
  // sessions; it is then not expired and stays.
  case_.reset();
  const auto it = g_cases.find(case_id_);
  if (it != g_cases.end() && it->second.expired()) g_cases.erase(it);
}

void CaseWriter::write(const std::vector<std::string>& ids,
                       const std::vector<std::string>& documents,
                       const std::vector<Json>& metadatas,
                       const std::vector<std::vector<float>>& vectors) {
  // Serialised before the lock is taken, so other sessions of the case do not wait for it, and a
  // metadata value that cannot be dumped throws before anything is written.
  std::vector<std::string> metadata_texts;
  metadata_texts.reserve(metadatas.size());
  for (const auto& m : metadatas) metadata_texts.push_back(m.dump());
  std::lock_guard lock(case_->write);
  // Must be tested with the lock held and before the next line, which would otherwise create the
  // deleted collection again.
  if (case_->deleted) throw CaseDeleted(case_id_);
  _get_or_create_collection(case_id_)->upsert(ids, documents, metadata_texts, vectors);
}

void CaseWriter::write_documents(std::vector<Document>& documents) {
  // Taken once, so that all documents of one call carry the same time.
  const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  std::vector<platform::vectors::DocumentRecords> records;
  records.reserve(documents.size());
  for (auto& d : documents) {
    auto& r = records.emplace_back();
    r.info.source = d.source;
    r.info.format = d.format;
    r.info.sha256 = d.sha256;
    r.info.fingerprint = d.fingerprint;
    r.info.characters = d.characters;
    r.info.ingested_at_ms = now;
    // The moves happen before the deletion check below, so after CaseDeleted the caller's
    // `documents` are already emptied and cannot be passed again.
    r.ids = std::move(d.chunks.ids);
    r.documents = std::move(d.chunks.documents);
    r.metadatas_json.reserve(d.chunks.metadatas.size());
    for (const auto& m : d.chunks.metadatas) r.metadatas_json.push_back(m.dump());
    r.vectors = std::move(d.vectors);
    r.append = d.append;
  }
  // The same order as in write(): lock, check the flag, and only then get or create the
  // collection.
  std::lock_guard lock(case_->write);
  if (case_->deleted) throw CaseDeleted(case_id_);
  _get_or_create_collection(case_id_)->replace_documents(records);
}

void open_store(const std::filesystem::path& directory) {
  platform::vectors::StoreOptions options;
  // A negative setting is raised to 0 before the cast; -1 would otherwise become the largest
  // std::size_t, in effect no limit.
  options.cache_bytes =
      static_cast<std::size_t>(std::max<std::int64_t>(settings::get().VECTOR_CACHE_BYTES, 0));
  options.log = [](platform::vectors::LogLevel level, const std::string& line) {
    if (level == platform::vectors::LogLevel::warning) {
      logging::app().warn("{}", line);
    } else {
      logging::app().debug("{}", line);
    }
  };
  const auto& s = settings::get();
  if (s.STORE_BACKEND == "postgres") {
    platform::vectors::PostgresStoreOptions postgres;
    postgres.primary_url = s.DATABASE_URL;
    postgres.replica_urls = s.DATABASE_READ_URLS;
    postgres.cache_directory = directory / "postgres-cache";
    postgres.connections = STORE_CONNECTIONS;
    // The new store is fully built before it is assigned, so a constructor that throws leaves
    // g_store as it was.
    g_store = std::make_unique<ServiceStore>(
        std::make_unique<vs::PostgresVectorStore>(std::move(postgres), std::move(options)));
    logging::app().info("Store: PostgreSQL, {} read replica(s); local copies in {}",
                        s.DATABASE_READ_URLS.size(), (directory / "postgres-cache").string());
    return;
  }
  // Reached for every STORE_BACKEND value other than exactly "postgres".
  g_store = std::make_unique<ServiceStore>(
      std::make_unique<vs::VectorStore>(directory, std::move(options)));
}

void close_store() {
  g_store.reset();
}

platform::vectors::CollectionStore& store_client() {
  if (!g_store) throw std::logic_error("the vector store is not open");
  return *g_store;
}

// Case "42" gives "case_42". Lookups, writes and deletions by case all build the name here, so a
// different prefix would leave the existing collections unfound.
std::string _collection_name(const std::string& case_id) {
  return "case_" + case_id;
}

// CaseWriter calls this with the case's `write` mutex held and the flag checked. Readers use
// get_collection() instead, so that asking about an unknown case does not create it.
std::shared_ptr<platform::vectors::Collection> _get_or_create_collection(
    const std::string& case_id) {
  auto& log = logging::app();
  log.info("Getting collection for case {}", case_id);
  log.debug("Embedding function type: {}", embedding_function().name());
  return store_client().get_or_create_collection(_collection_name(case_id));
}

std::size_t upsert_batch(const std::string& case_id, const std::vector<std::string>& documents,
                         const std::vector<Json>& metadatas, const std::vector<std::string>& ids) {
  if (documents.empty()) return 0;
  // The session begins before the embedding, so that a deletion during that slow call is noticed
  // by the write that follows.
  CaseWriter writer(case_id);
  // Vectors first: the write transaction opens only once they are all here.
  const auto vectors = embedding_function().embed(documents);
  writer.write(ids, documents, metadatas, vectors);
  return documents.size();
}

std::size_t upsert_content(const std::string& case_id, const std::string& content,
                           const std::string& source) {
  // An unchanged document gives the count already stored, so the result is the chunks the case
  // holds for it, not those newly written.
  return store_document_text(case_id, source, "text", content).chunks;
}

DocumentDigest document_fingerprint(const std::string& text) {
  const auto& splitter = common::chunking::text_splitter();
  DocumentDigest digest;
  digest.sha256 = common::sha256_hex(text);
  // Whatever shapes the chunks or vectors belongs in this list: raising the chunk size from 800 to
  // 1000, say, changes the fingerprint while sha256 stays the same, and the next upload embeds the
  // text again. Source and format are not part of it.
  digest.fingerprint = common::sha256_hex_of_parts(
      {"verquill document", digest.sha256, std::to_string(splitter.chunk_size()),
       std::to_string(splitter.chunk_overlap()), embedding_function().model()});
  return digest;
}

std::optional<DocumentInfo> stored_document(const std::string& case_id, const std::string& source) {
  try {
    return store_client().get_collection(_collection_name(case_id))->document(source);
  } catch (const platform::vectors::CollectionNotFound&) {
    return std::nullopt;
  }
}

StoredDocument store_document_text(const std::string& case_id, const std::string& source,
                                   const std::string& format, const std::string& text) {
  CaseWriter writer(case_id);
  return store_document_text(writer, source, format, text);
}

StoredDocument store_document_text(CaseWriter& writer, const std::string& source,
                                   const std::string& format, const std::string& text) {
  auto& log = logging::app();
  const std::string& case_id = writer.case_id();
  // Returns before any write, so an earlier version stored under this source stays.
  if (platform::text::is_blank(text)) {
    log.warn("Empty content for source {}, skipping", source);
    return {};
  }
  DocumentDigest digest = document_fingerprint(text);
  if (const auto stored = stored_document(case_id, source);
      stored && stored->fingerprint == digest.fingerprint) {
    log.info("Unchanged: {} chunks for case={}, source={}; nothing embedded", stored->chunks,
             case_id, source);
    return {stored->chunks, true};
  }
  // A document of up to UPSERT_PART_CHUNKS chunks is written in one transaction. A longer one
  // is embedded and written a part at a time, so that neither its chunks nor their vectors
  // (6 KiB each) are all held at once: the first part replaces the earlier version, the later
  // ones are added to it, and only the last one gives the entry its fingerprint. A document cut
  // short (a failed part, a crash) keeps an entry that agrees with its chunks but matches no
  // fingerprint, so that sending it again embeds it anew.
  const std::size_t characters = platform::text::count_code_points(text);
  std::size_t count = 0;
  std::size_t parts_written = 0;
  std::optional<common::chunking::Chunks> held;  // the latest part, written once the next comes
  // Every part carries the sha256 and character count of the whole document, not of the part.
  // `append` is false for the first part alone, as parts_written grows only after a write
  // succeeds.
  auto write_part = [&](common::chunking::Chunks chunks, bool last) {
    std::vector<CaseWriter::Document> documents(1);
    auto& d = documents.front();
    d.source = source;
    d.format = format;
    d.sha256 = digest.sha256;
    if (last) d.fingerprint = digest.fingerprint;
    d.characters = characters;
    d.append = parts_written > 0;
    // Vectors first: the write transaction opens only once they are all here.
    d.vectors = embedding_function().embed(chunks.documents);
    // Counted before the chunks are moved away on the next line.
    count += chunks.documents.size();
    d.chunks = std::move(chunks);
    // All parts go through one session, so a case deleted between two parts makes the next one
    // throw CaseDeleted.
    writer.write_documents(documents);
    ++parts_written;
  };
  common::chunking::prepare_chunks_in_parts(case_id, text, source, UPSERT_PART_CHUNKS,
                                            [&](common::chunking::Chunks& part) {
                                              // Writing lags one part behind the splitter, because
                                              // only its end shows which part is last. With three
                                              // parts, the second's arrival writes the first
                                              // (replacing, no fingerprint), the third's arrival
                                              // writes the second (appending), and the call after
                                              // the loop writes the third with the fingerprint.
                                              if (held) write_part(std::move(*held), false);
                                              held = std::move(part);
                                            });
  if (!held) return {};
  write_part(std::move(*held), true);
  log.info("Upserted {} chunks for case={}, source={}", count, case_id, source);
  return {count, false};
}

std::vector<DocumentInfo> list_documents(const std::string& case_id) {
  try {
    return store_client().get_collection(_collection_name(case_id))->documents();
  } catch (const platform::vectors::CollectionNotFound&) {
    throw CaseNotFound(case_id);
  }
}

std::size_t delete_document(const std::string& case_id, const std::string& source) {
  std::optional<std::size_t> removed;
  try {
    removed = store_client().get_collection(_collection_name(case_id))->delete_document(source);
  } catch (const platform::vectors::CollectionNotFound&) {
    throw CaseNotFound(case_id);
  }
  // An empty optional means no such document, which differs from an entry removed with 0 chunks.
  // Unlike deleting a case, this leaves sessions under way able to write.
  if (!removed) throw DocumentNotFound(case_id, source);
  logging::app().info("Deleted document {} of case {}: {} chunks", source, case_id, *removed);
  return *removed;
}

const std::vector<float>& QueryEmbedding::vector() {
  // Assigned only once the embedding has succeeded, so a failed call leaves it empty and the next
  // one tries again. The returned reference is valid as long as this object.
  if (!vector_) vector_ = std::move(embedding_function().embed({question_}).at(0));
  return *vector_;
}

QueryResult query_case(const std::string& case_id, const std::string& question, long long k) {
  QueryEmbedding embedding(question);
  return query_case(case_id, embedding, k);
}

QueryResult query_case(const std::string& case_id, QueryEmbedding& question, long long k) {
  QueryResult result;
  std::shared_ptr<platform::vectors::Collection> collection;
  try {
    collection = store_client().get_collection(_collection_name(case_id));
  } catch (const platform::vectors::CollectionNotFound& e) {
    logging::app().warn("Failed to get collection for query: {}", e.what());
    return result;
  }
  // Tested before the cast below, which would turn -1 into a huge count. It follows the lookup, so
  // a missing case is logged even when k is 0.
  if (k <= 0) return result;  // nothing asked for

  // The cut-off applies after the store has picked its k hits, and dropped ones are not made up
  // for: k = 5 with distances 0.2, 0.5, 0.8, 0.9 and 1.1 gives three chunks.
  const auto hits = collection->query(question.vector(), static_cast<std::size_t>(k));
  std::set<std::string> sources;
  for (const auto& hit : hits) {
    // The store's distances are single precision: a distance that reads 0.85 is within.
    if (hit.distance > static_cast<float>(DISTANCE_CUTOFF)) continue;
    // With exceptions off, unreadable metadata parses to a discarded value, replaced below by an
    // empty object: the chunk is still returned, but adds no source.
    RetrievedChunk chunk{hit.document, Json::parse(hit.metadata_json, nullptr, false)};
    if (chunk.metadata.is_discarded()) chunk.metadata = Json::object();
    if (chunk.metadata.is_object()) {
      auto it = chunk.metadata.find("source");
      if (it != chunk.metadata.end()) {
        // A source that is not a string is listed as its JSON text, so the number 7 becomes "7".
        sources.insert(it->is_string() ? it->get<std::string>() : it->dump());
      }
    }
    result.chunks.push_back(std::move(chunk));
  }
  // std::set orders UTF-8 byte strings, which is code point order.
  result.sources.assign(sources.begin(), sources.end());
  return result;
}

void delete_case_collection(const std::string& case_id) {
  const std::string name = _collection_name(case_id);
  std::shared_ptr<CaseWriter::Case> writing;
  {
    // This lock is released before waiting for the case's `write` mutex; holding both would make
    // sessions of every other case wait for this one's write. Erasing the entry gives later
    // sessions a fresh Case.
    std::lock_guard lock(g_cases_mutex);
    if (const auto it = g_cases.find(case_id); it != g_cases.end()) {
      writing = it->second.lock();
      g_cases.erase(it);
    }
  }
  // Sessions under way wait for the deletion, then find their case deleted.
  std::unique_lock<std::mutex> hold_writes;
  // Null when no session is under way, and then there is nobody to hold back. Otherwise the lock
  // is kept until the function returns, past the store's deletion. The flag stays set even if that
  // deletion throws.
  if (writing) {
    hold_writes = std::unique_lock(writing->write);
    writing->deleted = true;
  }
  try {
    store_client().delete_collection(name);
    logging::app().info("Deleted collection {}", name);
  } catch (const platform::vectors::CollectionNotFound&) {
    logging::app().info("Collection {} did not exist", name);
  }
}

Json describe(const std::optional<std::string>& case_id) {
  // An empty id counts as none and gives the list of all collections.
  if (case_id && !case_id->empty()) {
    try {
      auto collection = store_client().get_collection(_collection_name(*case_id));
      // Json keeps insertion order, so the order of these assignments is the key order of the
      // reply.
      Json out;
      out["case_id"] = *case_id;
      out["collection"] = collection->name();
      out["count"] = collection->count();
      return out;
    } catch (const platform::vectors::CollectionNotFound&) {
      Json out;
      out["case_id"] = *case_id;
      out["collection"] = nullptr;
      out["count"] = 0;
      out["status"] = "Not Found";
      return out;
    }
  }
  // Made an array explicitly, so that a store without collections gives [] and not null.
  Json all = Json::array();
  auto& store = store_client();
  for (const auto& name : store.list_collections()) {
    Json entry;
    // The full collection name, such as "case_42", not the case id.
    entry["name"] = name;
    entry["count"] = store.get_collection(name)->count();
    all.push_back(std::move(entry));
  }
  return all;
}

}  // namespace verquill::core::storage
