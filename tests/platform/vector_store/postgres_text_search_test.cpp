// Full-text search of the store kept in PostgreSQL, answered by each process's local index: the
// same matches, order and scores as the embedded store and as the index itself over the same
// records; writes through this process and through others followed; deletions of documents and
// of collections; a local index lost or damaged under the store, built again; and its catch-ups
// and builds holding no other collection's work, nor this process's writes.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cluster_fixture.h"
#include "postgres/connection.h"
#include "postgres/replication.h"
#include "test_support.h"
#include "text_search/query.h"
#include "text_search/text_index.h"
#include "vector_store/postgres_store.h"
#include "vector_store/vector_store.h"

namespace platform::vectors {
namespace {

namespace ts = platform::text_search;
using testing::LogLines;
using testing::random_vectors;
using testing::TempDir;

constexpr std::size_t DIM = 4;

// A document of the test corpus: its chunks' texts, each a record "{source}#{i}".
DocumentRecords document(const std::string& source, const std::vector<std::string>& texts,
                         std::uint32_t seed = 1) {
  DocumentRecords d;
  d.info = {source, "text", "sha-" + source, "fp" + std::to_string(seed), 0, 0, 1700000000000};
  const auto vectors = random_vectors(texts.size(), DIM, seed);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    d.ids.push_back(source + "#" + std::to_string(i));
    d.documents.push_back(texts[i]);
    d.metadatas_json.push_back(R"({"source":")" + source + R"(","chunk":)" + std::to_string(i) +
                               "}");
    d.vectors.push_back(vectors[i]);
  }
  return d;
}

// Records of no document.
void upsert(Collection& c, const std::vector<std::pair<std::string, std::string>>& records,
            std::uint32_t seed = 7) {
  std::vector<std::string> ids, texts, metadatas;
  for (const auto& [id, text] : records) {
    ids.push_back(id);
    texts.push_back(text);
    metadatas.push_back(R"({"plain":")" + id + R"("})");
  }
  c.upsert(ids, texts, metadatas, random_vectors(records.size(), DIM, seed));
}

// A small case: pleadings, correspondence and a deposition, with accents, Greek, a Bates number,
// words that come in both orders and across lines, and a few records of no document.
void write_corpus(Collection& c) {
  c.replace_documents({
      document("pleadings/complaint.txt",
               {"The Lessee failed to cure the default after notice of default was given.",
                "Plaintiff seeks termination of the lease and damages under the lease.",
                "Exhibit ACME-000123 shows the notice;\nthe default\nnotice followed."}),
      document("pleadings/answer.txt",
               {"Defendant denies any default and denies that notice was given.",
                "The tenancy was terminated by agreement, not for default."}),
      document("correspondence/2019-03-email.eml",
               {"Dear Mr. Müller, the café on the ground floor is closed; CAFE signage removed.",
                "Please send the notice of termination to the landlord's counsel.",
                "Ἀθῆναι office: the lessee's αθηναι branch will cancel the lease."}),
      document("depositions/smith.txt",
               {"Q. Did you receive the notice? A. I received a default notice in March.",
                "Q. Was the lease cancelled? A. The landlord cancelled it, I believe.",
                "ACME 000123 is not the same as the exhibit number."}),
  });
  upsert(c, {{"memo-1", "Internal memo: termination fees under the lease are disputed."},
             {"memo-2", "Nothing about it here."}});
}

std::vector<std::string> text_files(const std::filesystem::path& cache) {
  std::vector<std::string> out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(cache)) {
    if (entry.path().filename().string().find(".text.") != std::string::npos) {
      out.push_back(entry.path().string());
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The index itself, over the same records in the same order, in a database of its own: what
// every store should answer.
class Reference {
 public:
  Reference() {
    if (sqlite3_open(":memory:", &db_) != SQLITE_OK) throw std::runtime_error("open");
    ts::prepare_connection(db_);
    exec(
        "CREATE TABLE rows (row INTEGER PRIMARY KEY, id TEXT, document TEXT, metadata TEXT, "
        "source TEXT)");
    ts::create_index(db_, TABLE);
  }
  ~Reference() { sqlite3_close(db_); }
  Reference(const Reference&) = delete;
  Reference& operator=(const Reference&) = delete;

  // Every record of the collection, in its stable order; `source_of` gives each one's source.
  void add_all(const Collection& c,
               const std::function<std::string(const std::string&)>& source_of) {
    std::int64_t row = 0;
    for (const auto& r : c.get(SIZE_MAX, 0)) {
      sqlite3_stmt* s = nullptr;
      sqlite3_prepare_v2(db_, "INSERT INTO rows VALUES (?1, ?2, ?3, ?4, ?5)", -1, &s, nullptr);
      const std::string source = source_of(r.id);
      sqlite3_bind_int64(s, 1, ++row);
      sqlite3_bind_text(s, 2, r.id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(s, 3, r.document.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(s, 4, r.metadata_json.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(s, 5, source.c_str(), -1, SQLITE_TRANSIENT);
      EXPECT_EQ(sqlite3_step(s), SQLITE_DONE);
      sqlite3_finalize(s);
      ts::index_row(db_, TABLE, row, r.document, source);
      records_.push_back({r.id, r.document, r.metadata_json, source, 0});
    }
  }

  TextSearch search(const ts::QueryNode& query, std::size_t limit, std::size_t offset,
                    double skip_common_above) const {
    ts::SearchOptions options;
    options.limit = offset + limit;
    options.skip_common_above = skip_common_above;
    const auto found = ts::search(db_, TABLE, query, options);
    TextSearch out{found.total, found.sources, {}};
    for (std::size_t i = offset; i < found.best.size(); ++i) {
      TextHit hit = records_.at(static_cast<std::size_t>(found.best[i].row - 1));
      hit.score = found.best[i].score;
      out.hits.push_back(hit);
    }
    return out;
  }

 private:
  void exec(const char* sql) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
      throw std::runtime_error(sqlite3_errmsg(db_));
    }
  }
  inline static const ts::IndexTable TABLE{"reference", "rows", "row"};
  sqlite3* db_ = nullptr;
  std::vector<TextHit> records_;
};

std::string source_in_corpus(const std::string& id) {
  const auto hash = id.find('#');
  return hash == std::string::npos ? "" : id.substr(0, hash);
}

void expect_same(const TextSearch& expected, const TextSearch& actual, const std::string& where) {
  EXPECT_EQ(expected.total, actual.total) << where;
  EXPECT_EQ(expected.sources, actual.sources) << where;
  ASSERT_EQ(expected.hits.size(), actual.hits.size()) << where;
  for (std::size_t i = 0; i < expected.hits.size(); ++i) {
    const auto& e = expected.hits[i];
    const auto& a = actual.hits[i];
    EXPECT_EQ(std::tie(e.id, e.document, e.metadata_json, e.source),
              std::tie(a.id, a.document, a.metadata_json, a.source))
        << where << " hit " << i;
    EXPECT_DOUBLE_EQ(e.score, a.score) << where << " hit " << i;
  }
}

std::vector<std::string> ids_of(const TextSearch& found) {
  std::vector<std::string> out;
  for (const auto& hit : found.hits) out.push_back(hit.id);
  return out;
}

std::vector<std::string> sorted_ids(const TextSearch& found) {
  auto out = ids_of(found);
  std::sort(out.begin(), out.end());
  return out;
}

TextSearch search(const Collection& c, const std::string& query, std::size_t limit = 100,
                  std::size_t offset = 0) {
  return c.search_text(ts::parse_query(query), limit, offset);
}

class PostgresTextSearchTest : public platform::postgres::PostgresTest {
 protected:
  std::unique_ptr<PostgresVectorStore> open(StoreOptions store = {},
                                            const std::filesystem::path& cache = {},
                                            std::vector<std::string> replicas = {}) {
    PostgresStoreOptions options;
    options.primary_url = url();
    options.replica_urls = std::move(replicas);
    options.cache_directory = cache.empty() ? local_.path() : cache;
    return std::make_unique<PostgresVectorStore>(options, std::move(store));
  }

  TempDir local_;
};

struct QueryCase {
  std::string query;
  std::size_t limit = 100;
  std::size_t offset = 0;
  double skip_common_above = 1.0;
};

const std::vector<QueryCase>& query_cases() {
  static const std::vector<QueryCase> cases{
      {"notice"},
      {"notice default"},
      {"\"notice of default\""},
      {"\"default notice\""},  // across a line break too
      {"termin*"},
      {"lease OR tenancy"},
      {"lease NOT landlord"},
      {"notice w/2 default"},
      {"default pre/2 notice"},
      {"notice pre/2 default"},
      {"source:\"pleadings/\" default"},
      {"source:\"pleadings/\""},
      {"(lease OR tenancy) AND (terminat* OR cancel*)"},
      {"cafe"},
      {"MÜLLER"},
      {"ΑΘΗΝΑΙ"},
      {"ACME-000123"},
      {"zebra"},
      {"the", 3, 2},    // a page further on
      {"the", 0, 0},    // counted only
      {"the", 5, 100},  // past the end
  };
  return cases;
}

// The same queries on the embedded store, on the PostgreSQL store and on the index itself over
// the same records: same totals, sources, hits in the same order, same scores.
TEST_F(PostgresTextSearchTest, BothBackendsGiveTheSameMatches) {
  TempDir embedded_dir;
  VectorStore embedded(embedded_dir.path());
  auto postgres = open();
  auto a = embedded.get_or_create_collection("case");
  auto b = postgres->get_or_create_collection("case");
  write_corpus(*a);
  write_corpus(*b);
  Reference reference;
  reference.add_all(*b, source_in_corpus);
  auto question = ts::any_word_of("what does the lease say about the notice of termination");
  for (const auto& c : query_cases()) {
    const auto query = ts::parse_query(c.query);
    const auto where =
        c.query + " limit " + std::to_string(c.limit) + " offset " + std::to_string(c.offset);
    const auto expected = reference.search(query, c.limit, c.offset, c.skip_common_above);
    expect_same(expected, b->search_text(query, c.limit, c.offset, c.skip_common_above),
                "postgres: " + where);
    expect_same(expected, a->search_text(query, c.limit, c.offset, c.skip_common_above),
                "embedded: " + where);
  }
  // A question's words, the common ones left out or not.
  for (double skip : {1.0, 0.5}) {
    const auto where = "question, skipping above " + std::to_string(skip);
    const auto expected = reference.search(question, 10, 0, skip);
    expect_same(expected, b->search_text(question, 10, 0, skip), "postgres: " + where);
    expect_same(expected, a->search_text(question, 10, 0, skip), "embedded: " + where);
  }
  // A few answers worked out by hand, so that the three cannot agree on nothing.
  EXPECT_EQ(sorted_ids(search(*b, "\"default notice\"")),
            (std::vector<std::string>{"depositions/smith.txt#0", "pleadings/complaint.txt#2"}));
  EXPECT_EQ(search(*b, "cafe").total, 1u);
  EXPECT_EQ(search(*b, "ACME-000123").total, 2u);
  EXPECT_EQ(search(*b, "source:\"pleadings/\"").sources,
            (std::vector<std::string>{"pleadings/answer.txt", "pleadings/complaint.txt"}));
  const auto termination = search(*b, "termin*");
  EXPECT_EQ(termination.total, 4u);
  EXPECT_EQ(termination.sources,
            (std::vector<std::string>{"correspondence/2019-03-email.eml", "pleadings/answer.txt",
                                      "pleadings/complaint.txt"}));
}

// Every query of the table answered alike by two collections (one caught up or followed, the
// other built afresh).
void expect_same_answers(const Collection& expected, const Collection& actual,
                         const std::string& where) {
  for (const auto& c : query_cases()) {
    const auto query = ts::parse_query(c.query);
    expect_same(expected.search_text(query, c.limit, c.offset, c.skip_common_above),
                actual.search_text(query, c.limit, c.offset, c.skip_common_above),
                where + ": " + c.query);
  }
}

TEST_F(PostgresTextSearchTest, ACollectionNeverWrittenFindsNothingAndKeepsNoIndex) {
  auto store = open();
  auto c = store->get_or_create_collection("empty");
  const auto found = search(*c, "notice");
  EXPECT_EQ(found.total, 0u);
  EXPECT_TRUE(found.hits.empty());
  EXPECT_TRUE(found.sources.empty());
  EXPECT_TRUE(text_files(local_.path()).empty());
}

// Writes through this process are applied to its index at once: no search reads anything back,
// and each answers from the write before it. A replaced record is found by its new words only;
// one replaced by upsert keeps its document.
TEST_F(PostgresTextSearchTest, FollowsThisProcessWritesWithoutReadingThemBack) {
  LogLines log;
  StoreOptions options;
  options.log = log.hook();
  auto store = open(options);
  auto c = store->get_or_create_collection("c");
  write_corpus(*c);
  EXPECT_EQ(search(*c, "cancel*").total, 2u);
  EXPECT_EQ(sorted_ids(search(*c, "denies")), std::vector<std::string>{"pleadings/answer.txt#0"});

  c->replace_documents(
      {document("pleadings/answer.txt", {"Defendant admits the zebra crossing."})});
  EXPECT_EQ(search(*c, "denies").total, 0u);
  EXPECT_EQ(search(*c, "tenancy").total, 0u) << "the chunk the new version lacks is gone";
  EXPECT_EQ(sorted_ids(search(*c, "zebra")), std::vector<std::string>{"pleadings/answer.txt#0"});

  upsert(*c, {{"pleadings/complaint.txt#0", "The zebra lessee."}, {"memo-3", "zebra memo"}});
  const auto pleadings = search(*c, "source:\"pleadings/\" zebra");
  EXPECT_EQ(sorted_ids(pleadings),
            (std::vector<std::string>{"pleadings/answer.txt#0", "pleadings/complaint.txt#0"}));
  EXPECT_EQ(search(*c, "zebra").total, 3u);

  ASSERT_EQ(c->delete_document("depositions/smith.txt"), 3u);
  EXPECT_EQ(sorted_ids(search(*c, "cancel*")),
            std::vector<std::string>{"correspondence/2019-03-email.eml#2"});
  EXPECT_EQ(log.count("full-text index"), 0u) << log.all();

  // As a process that builds it from the database answers.
  TempDir fresh_local;
  auto fresh = open({}, fresh_local.path());
  expect_same_answers(*fresh->get_collection("c"), *c, "followed");

  ASSERT_FALSE(text_files(local_.path()).empty());
  store->delete_collection("c");
  EXPECT_TRUE(text_files(local_.path()).empty());
  EXPECT_THROW(search(*c, "zebra"), CollectionNotFound);
  auto again = store->get_or_create_collection("c");
  EXPECT_EQ(search(*again, "zebra").total, 0u);
}

// Writes through another process are read at the next search: only what changed, or every record
// when the database no longer keeps the changes that far back. The answers are those of an
// index built afresh.
TEST_F(PostgresTextSearchTest, CatchesUpWithWritesOfAnotherProcess) {
  TempDir other_local;
  LogLines log;
  StoreOptions options;
  options.log = log.hook();
  auto store = open(options);
  auto other = open({}, other_local.path());
  auto c = store->get_or_create_collection("c");
  write_corpus(*c);  // versions 1 and 2
  EXPECT_EQ(search(*c, "zebra").total, 0u);

  auto elsewhere = other->get_collection("c");
  elsewhere->replace_documents(
      {document("pleadings/answer.txt", {"Defendant admits the zebra crossing."})});
  ASSERT_EQ(elsewhere->delete_document("depositions/smith.txt"), 3u);
  upsert(*elsewhere, {{"memo-2", "A zebra memo."}, {"pleadings/complaint.txt#1", "zebra lease"}});
  EXPECT_EQ(
      sorted_ids(search(*c, "zebra")),
      (std::vector<std::string>{"memo-2", "pleadings/answer.txt#0", "pleadings/complaint.txt#1"}));
  EXPECT_EQ(log.count("c: full-text index caught up from version 2 to 5 (3 written, 4 removed) "
                      "from the primary"),
            1u)
      << log.all();
  EXPECT_EQ(search(*c, "source:\"pleadings/complaint\" zebra").total, 1u)
      << "an upsert keeps the record's document";
  EXPECT_EQ(search(*c, "cancel*").total, 1u);
  TempDir fresh_local;
  auto fresh = open({}, fresh_local.path());
  expect_same_answers(*fresh->get_collection("c"), *c, "caught up");

  // The database keeps changes only from a later version on: built whole.
  upsert(*elsewhere, {{"memo-3", "zebra again"}});
  {
    platform::postgres::Connection conn(url());
    conn.execute("UPDATE collections SET catch_up_from = 6 WHERE name = 'c'");
  }
  EXPECT_EQ(search(*c, "zebra").total, 4u);
  EXPECT_EQ(log.count("c: full-text index built at version 6 (10 records) from the primary"), 1u)
      << log.all();
  expect_same_answers(*fresh->get_collection("c"), *c, "built");

  // Deleted by the other process: gone here too, with its files.
  other->delete_collection("c");
  EXPECT_THROW(search(*c, "zebra"), CollectionNotFound);
  EXPECT_TRUE(text_files(local_.path()).empty());
  EXPECT_THROW(store->get_collection("c"), CollectionNotFound);
}

TEST_F(PostgresTextSearchTest, ReadsFromAReplicaThatHasReplayedTheWrites) {
  auto replica = platform::postgres::shared_cluster().start_replica();
  const std::string dbname = url().substr(url().rfind('/') + 1);
  LogLines log;
  StoreOptions options;
  options.log = log.hook();
  auto writer = open();
  TempDir reader_local;
  auto reader = open(options, reader_local.path(), {replica->url(dbname)});
  auto c = writer->get_or_create_collection("c");
  write_corpus(*c);
  {
    platform::postgres::Connection primary(url());
    platform::postgres::Connection standby(replica->url(dbname));
    ASSERT_TRUE(platform::postgres::wait_for_replay(
        standby, platform::postgres::current_wal_lsn(primary), std::chrono::seconds(60)));
  }
  auto read = reader->get_collection("c");
  expect_same_answers(*c, *read, "from the replica");
  EXPECT_EQ(log.count("c: full-text index built at version 2 (13 records) from replica 1"), 1u)
      << log.all();
  // Written just now: the replica may lag, but the search never answers from before the write.
  upsert(*c, {{"memo-3", "zebra"}});
  EXPECT_EQ(search(*read, "zebra").total, 1u);
  EXPECT_EQ(log.count("c: full-text index caught up from version 2 to 3 (1 written, 0 removed)"),
            1u)
      << log.all();
}

void replace_file(const std::string& file, const std::string& bytes) {
  const std::string temporary = file + ".tmp";
  { std::ofstream(temporary, std::ios::binary) << bytes; }
  std::filesystem::rename(temporary, file);
}

// The local index lost (as after a crash between a commit and the index), replaced, or holding
// what this program does not know, under a running store: built again from the database, with
// the right answers, at the next search.
TEST_F(PostgresTextSearchTest, ALostOrDamagedLocalIndexIsBuiltAgain) {
  LogLines log;
  StoreOptions options;
  options.log = log.hook();
  auto store = open(options);
  auto c = store->get_or_create_collection("c");
  write_corpus(*c);
  ASSERT_EQ(search(*c, "notice").total, 5u);
  TempDir fresh_local;
  auto fresh = open({}, fresh_local.path());

  const std::vector<std::pair<std::string, std::function<void(const std::string& file)>>> harms{
      {"removed",
       [](const std::string& file) {
         for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(file + suffix);
       }},
      {"replaced by another file",
       [](const std::string& file) { replace_file(file, std::string(8192, 'x')); }},
      {"replaced by an empty database",
       [](const std::string& file) {
         const std::string temporary = file + ".empty";
         sqlite3* db = nullptr;
         sqlite3_open(temporary.c_str(), &db);
         sqlite3_exec(db, "CREATE TABLE t (x)", nullptr, nullptr, nullptr);
         sqlite3_close(db);
         std::filesystem::rename(temporary, file);
       }},
      {"of another format",
       [](const std::string& file) {
         sqlite3* db = nullptr;
         sqlite3_open(file.c_str(), &db);
         EXPECT_EQ(sqlite3_exec(db, "UPDATE mirror_state SET format = format + 1", nullptr, nullptr,
                                nullptr),
                   SQLITE_OK);
         sqlite3_close(db);
       }},
  };
  std::size_t builds = 0;
  std::uint32_t version = 2;
  for (const auto& [what, harm] : harms) {
    SCOPED_TRACE(what);
    const auto files = text_files(local_.path());
    ASSERT_FALSE(files.empty());
    std::string database;  // not its -wal or -shm
    for (const auto& f : files) {
      if (std::filesystem::path(f).filename().string().find('-') == std::string::npos) database = f;
    }
    ASSERT_FALSE(database.empty());
    harm(database);
    // A write through this process finds the index unusable and leaves it to the next search.
    upsert(*c, {{"memo-" + what, "zebra " + what}});
    ++version;
    const auto found = search(*c, "zebra");
    EXPECT_EQ(found.total, builds + 1);
    EXPECT_EQ(log.count("c: full-text index built at version " + std::to_string(version)), 1u)
        << log.all();
    ++builds;
    expect_same_answers(*fresh->get_collection("c"), *c, what);
  }
}

// A search whose index is being built or caught up holds nothing that this process's writes to
// the collection, its vector queries, or other collections' searches need.
TEST_F(PostgresTextSearchTest, ABuildHoldsNoOtherWork) {
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false, released = false;
  StoreOptions options;
  options.on_progress = [&](std::string_view point, const std::string& collection) {
    if (point != "text index" || collection != "big") return;
    std::unique_lock lock(mutex);
    entered = true;
    changed.notify_all();
    changed.wait(lock, [&] { return released; });
  };
  TempDir other_local;
  auto store = open(options);
  auto other = open({}, other_local.path());
  write_corpus(*other->get_or_create_collection("big"));  // to be built here at first search
  auto big = store->get_collection("big");
  auto small = store->get_or_create_collection("small");
  write_corpus(*small);

  std::optional<TextSearch> blocked;
  std::thread searcher([&] { blocked = search(*big, "zebra"); });
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return entered; });
  }
  EXPECT_EQ(search(*small, "notice").total, 5u);
  upsert(*small, {{"memo-3", "zebra"}});
  EXPECT_EQ(search(*small, "zebra").total, 1u);
  upsert(*big, {{"memo-3", "zebra"}});  // its index cannot follow now: left for the next search
  EXPECT_EQ(big->query(random_vectors(1, DIM, 3)[0], 3).size(), 3u);
  {
    std::lock_guard lock(mutex);
    released = true;
  }
  changed.notify_all();
  searcher.join();
  ASSERT_TRUE(blocked.has_value());
  EXPECT_LE(blocked->total, 1u);  // from before the write, or after it
  EXPECT_EQ(ids_of(search(*big, "zebra")), std::vector<std::string>{"memo-3"});
}

// Two processes writing one collection while both search it: every search sees each write whole
// or not at all, and both end where an index built afresh ends.
TEST_F(PostgresTextSearchTest, SearchesDuringWritesInTwoProcessesSeeWholeWrites) {
  TempDir other_local;
  auto first = open();
  auto second = open({}, other_local.path());
  first->get_or_create_collection("busy");
  constexpr int BATCHES = 10;
  constexpr std::size_t CHUNKS = 6;
  std::atomic<int> failures = 0;
  std::atomic<bool> writing = true;
  std::vector<std::thread> writers, readers;
  for (int w = 0; w < 2; ++w) {
    writers.emplace_back([&, w] {
      auto c = (w == 0 ? *first : *second).get_collection("busy");
      for (int b = 0; b < BATCHES; ++b) {
        const std::string source = "w" + std::to_string(w) + "/b" + std::to_string(b);
        std::vector<std::string> texts;
        for (std::size_t i = 0; i < CHUNKS; ++i) {
          texts.push_back("batchword chunk " + std::to_string(i) + " of " + source);
        }
        c->replace_documents({document(source, texts, static_cast<std::uint32_t>(b))});
        if (b % 3 == 2 && c->delete_document(source) != CHUNKS) ++failures;
      }
    });
  }
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&, r] {
      auto c = (r == 0 ? *first : *second).get_collection("busy");
      while (writing) {
        std::map<std::string, std::size_t> per_document;
        const auto found = search(*c, "batchword", 1000);
        for (const auto& hit : found.hits) ++per_document[hit.source];
        for (const auto& [source, n] : per_document) failures += n != CHUNKS;
        if (found.total != found.hits.size()) ++failures;
      }
    });
  }
  for (auto& t : writers) t.join();
  writing = false;
  for (auto& t : readers) t.join();
  EXPECT_EQ(failures.load(), 0);
  TempDir fresh_local;
  auto fresh = open({}, fresh_local.path());
  const auto expected = search(*fresh->get_collection("busy"), "batchword", 1000);
  EXPECT_EQ(expected.total, std::size_t{2 * 7 * CHUNKS});
  expect_same(expected, search(*first->get_collection("busy"), "batchword", 1000), "first");
  expect_same(expected, search(*second->get_collection("busy"), "batchword", 1000), "second");
}

}  // namespace
}  // namespace platform::vectors
