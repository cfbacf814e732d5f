// The embedded store's full-text index: kept by every write in the write's own transaction
// (upserts, replaced records, documents' new versions and deletions, deleted collections),
// built for collections written before it existed at their first search or write, built again
// after a build was cut short, and read by searches in one snapshot with the records.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "raw_database.h"
#include "test_support.h"
#include "text_search/query.h"
#include "text_search/text_index.h"
#include "vector_store/vector_store.h"

namespace platform::vectors {
namespace {

using testing::random_vectors;
using testing::RawDatabase;
using testing::TempDir;

constexpr std::size_t DIM = 8;

// Appending to named strings sidesteps a false -Wrestrict of GCC 12 on literal + string.
std::string numbered(const char* prefix, std::size_t n) {
  std::string out = prefix;
  out += std::to_string(n);
  return out;
}

// A document `source` whose record `i` is "{source}:{i}" with text texts[i].
DocumentRecords document_of(const std::string& source, const std::vector<std::string>& texts) {
  DocumentRecords d;
  d.info.source = source;
  d.info.format = "text";
  d.info.sha256 = "sha-" + source;
  d.info.fingerprint = "fp-" + source;
  d.info.characters = 100;
  d.info.ingested_at_ms = 1'700'000'000'000;
  auto rows = random_vectors(texts.size(), DIM, 5);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    d.ids.push_back(source + ":" + std::to_string(i));
    d.documents.push_back(texts[i]);
    d.metadatas_json.push_back(R"({"chunk":)" + std::to_string(i) + "}");
    d.vectors.push_back(std::move(rows[i]));
  }
  return d;
}

void upsert(Collection& c, const std::vector<std::string>& ids,
            const std::vector<std::string>& texts) {
  std::vector<std::string> metadatas(ids.size(), "{}");
  c.upsert(ids, texts, metadatas, random_vectors(ids.size(), DIM, 9));
}

TextSearch search(const Collection& c, const std::string& query, std::size_t limit = 1000,
                  std::size_t offset = 0) {
  return c.search_text(text_search::parse_query(query), limit, offset);
}

// The ids of the records that match, sorted.
std::vector<std::string> found(const Collection& c, const std::string& query) {
  const auto result = search(c, query);
  std::vector<std::string> ids;
  for (const auto& hit : result.hits) ids.push_back(hit.id);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(result.total, ids.size()) << query;
  return ids;
}

using Ids = std::vector<std::string>;

class TextSearchTest : public ::testing::Test {
 protected:
  std::filesystem::path directory() const { return dir_.path() / "store"; }
  std::filesystem::path file() const { return directory() / "vectors.sqlite3"; }
  VectorStore& store(StoreOptions options = {}) {
    if (!store_) {
      options.log = [this](LogLevel level, const std::string& line) {
        std::lock_guard lock(mutex_);
        lines_.push_back({level, line});
      };
      store_.emplace(directory(), std::move(options));
    }
    return *store_;
  }
  VectorStore& reopen(StoreOptions options = {}) {
    store_.reset();
    return store(std::move(options));
  }
  void close() { store_.reset(); }
  // The log lines so far that hold `text`.
  std::vector<std::pair<LogLevel, std::string>> logged(const std::string& text) {
    std::lock_guard lock(mutex_);
    std::vector<std::pair<LogLevel, std::string>> out;
    for (const auto& line : lines_) {
      if (line.second.find(text) != std::string::npos) out.push_back(line);
    }
    return out;
  }
  void clear_log() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }
  // The full-text index tables of the database, by name.
  // Every table the index `name` keeps: its own and those beside it ("<name>_...").
  std::set<std::string> tables_of(const std::string& name) {
    RawDatabase db(file());
    std::set<std::string> out;
    for (const auto& row : db.rows("SELECT name FROM sqlite_master WHERE type = 'table'")) {
      if (row[0] == name || row[0].starts_with(name + "_")) out.insert(row[0]);
    }
    return out;
  }
  std::set<std::string> index_tables() {
    RawDatabase db(file());
    std::set<std::string> out;
    for (const auto& row : db.rows("SELECT name FROM sqlite_master WHERE type = 'table' AND "
                                   "sql LIKE 'CREATE VIRTUAL TABLE%'")) {
      out.insert(row[0]);
    }
    return out;
  }
  // Where the collection's index and its records disagree, checked through searches against
  // the records as the database holds them: every word of the records' texts finds exactly the
  // records that hold it, every word of `before` (texts that records held once) that none holds
  // now finds nothing, and every source finds exactly the records whose source starts with it,
  // each hit with its record's source. Each search scores its hits as it does in a collection
  // written at once with the same records (an index that kept words of rows gone, or held a row
  // twice, counts them in BM25's figures). Empty when they agree; else the first faults.
  std::vector<std::string> index_faults(const Collection& c,
                                        const std::vector<std::string>& before = {}) {
    std::map<std::string, std::set<std::string>> by_word;
    std::map<std::string, std::string> source_of;
    auto reference = store().get_or_create_collection("reference");
    {
      RawDatabase db(file());
      std::vector<std::string> ids, texts;
      std::map<std::string, DocumentRecords> documents;
      for (const auto& row : db.rows("SELECT r.id, r.document, coalesce(r.source, '') FROM "
                                     "records r JOIN collections c ON c.id = r.collection "
                                     "WHERE c.name = '" +
                                     c.name() + "' ORDER BY r.row")) {
        const std::string &id = row[0], &text = row[1], &source = row[2];
        for (const auto& word : text_search::words_of(text)) by_word[word.folded].insert(id);
        source_of[id] = source;
        if (source.empty()) {
          ids.push_back(id);
          texts.push_back(text);
          continue;
        }
        auto& d = documents[source];
        d.info = {source, "text", "sha", "fp"};
        d.ids.push_back(id);
        d.documents.push_back(text);
        d.metadatas_json.push_back("{}");
        d.vectors.push_back(random_vectors(1, DIM, 3)[0]);
      }
      if (!ids.empty()) upsert(*reference, ids, texts);
      std::vector<DocumentRecords> all;
      for (auto& [source, d] : documents) all.push_back(std::move(d));
      if (!all.empty()) reference->replace_documents(all);
    }
    for (const auto& text : before) {
      for (const auto& word : text_search::words_of(text)) by_word[word.folded];
    }
    std::vector<std::string> out;
    auto compare = [&](const text_search::QueryNode& query, const std::set<std::string>& want) {
      if (out.size() >= 20) return;
      const std::string what = text_search::describe(query);
      const auto result = c.search_text(query, SIZE_MAX, 0);
      std::map<std::string, double> got, scored;
      for (const auto& hit : result.hits) {
        got[hit.id] = hit.score;
        if (hit.source != source_of[hit.id]) out.push_back(hit.id + " has the wrong source");
      }
      for (const auto& hit : reference->search_text(query, SIZE_MAX, 0).hits) {
        scored[hit.id] = hit.score;
      }
      if (got.size() != want.size() || result.total != want.size() ||
          !std::all_of(want.begin(), want.end(),
                       [&](const auto& id) { return got.contains(id); })) {
        out.push_back(what + ": " + std::to_string(result.total) + " matched, " +
                      std::to_string(want.size()) + " hold it");
        return;
      }
      for (const auto& [id, score] : got) {
        if (!scored.contains(id) || std::abs(score - scored[id]) > 1e-9 * std::abs(scored[id])) {
          out.push_back(what + ": " + id + " scores " + std::to_string(score) + ", " +
                        std::to_string(scored[id]) + " in a collection of the same records");
        }
      }
    };
    for (const auto& [word, ids] : by_word) {
      text_search::QueryNode term;
      term.words = {word};
      compare(term, ids);
    }
    std::set<std::string> sources;
    for (const auto& [id, source] : source_of) sources.insert(source);
    for (const auto& source : sources) {
      if (source.empty()) continue;
      text_search::QueryNode query;
      query.kind = text_search::QueryNode::Kind::source;
      query.text = source;
      std::set<std::string> want;
      for (const auto& [id, other] : source_of) {
        if (other.starts_with(source)) want.insert(id);
      }
      compare(query, want);
    }
    store().delete_collection("reference");
    return out;
  }
  std::string collection_column(const std::string& name, const std::string& column) {
    RawDatabase db(file());
    return db.rows("SELECT " + column + " FROM collections WHERE name = '" + name + "'")
        .at(0)
        .at(0);
  }

 private:
  TempDir dir_;
  std::optional<VectorStore> store_;
  std::mutex mutex_;
  std::vector<std::pair<LogLevel, std::string>> lines_;
};

TEST_F(TextSearchTest, UpsertsAreFoundAndReplacedRecordsByTheirNewTextOnly) {
  auto c = store().get_or_create_collection("c");
  upsert(*c, {"r1", "r2", "r3"},
         {"The lease was terminated.", "Notice of default served", "the lease renewal"});
  EXPECT_EQ(found(*c, "lease"), (Ids{"r1", "r3"}));
  EXPECT_EQ(found(*c, "default"), (Ids{"r2"}));

  // Replaced: the old version's words go, the new one's come; an unchanged one stays.
  upsert(*c, {"r1", "r3", "r4"},
         {"The contract was renewed.", "the lease renewal", "a lease of the premises"});
  EXPECT_EQ(found(*c, "lease"), (Ids{"r3", "r4"}));
  EXPECT_EQ(found(*c, "terminated"), Ids{});
  EXPECT_EQ(found(*c, "renewed"), (Ids{"r1"}));
  EXPECT_EQ(found(*c, "\"lease renewal\""), (Ids{"r3"}));
  // A later duplicate within one batch replaces the earlier one, in the index too.
  upsert(*c, {"r5", "r5"}, {"first draft", "second draft"});
  EXPECT_EQ(found(*c, "draft"), (Ids{"r5"}));
  EXPECT_EQ(found(*c, "first"), Ids{});
  EXPECT_EQ(found(*c, "second"), (Ids{"r5"}));
  EXPECT_EQ(index_faults(*c, {"The lease was terminated.", "first draft"}), Ids{});

  // A hit carries the record as stored; records of no document have no source.
  const auto result = search(*c, "renewed");
  ASSERT_EQ(result.hits.size(), 1u);
  EXPECT_EQ(result.hits[0].document, "The contract was renewed.");
  EXPECT_EQ(result.hits[0].metadata_json, "{}");
  EXPECT_EQ(result.hits[0].source, "");
  EXPECT_GT(result.hits[0].score, 0);
  EXPECT_TRUE(result.sources.empty());

  // All of it survives a reopen.
  c = reopen().get_collection("c");
  EXPECT_EQ(found(*c, "lease"), (Ids{"r3", "r4"}));
  EXPECT_TRUE(logged("full-text index").empty());
}

TEST_F(TextSearchTest, DocumentsNewVersionsAndDeletionsKeepTheIndex) {
  auto c = store().get_or_create_collection("c");
  c->replace_documents({document_of("pleadings/complaint",
                                    {"breach of the lease", "damages sought", "jury demanded"}),
                        document_of("exhibits/a.pdf", {"the lease agreement", "rent schedule"})});
  EXPECT_EQ(found(*c, "lease"), (Ids{"exhibits/a.pdf:0", "pleadings/complaint:0"}));
  EXPECT_EQ(found(*c, "lease source:\"pleadings/\""), (Ids{"pleadings/complaint:0"}));
  const auto both = search(*c, "lease OR rent");
  EXPECT_EQ(both.sources, (Ids{"exhibits/a.pdf", "pleadings/complaint"}));
  for (const auto& hit : both.hits) EXPECT_EQ(hit.source, hit.id.substr(0, hit.id.find(':')));

  // A new version: chunk 0 rewritten, chunk 1 kept as it was, chunk 2 gone.
  c->replace_documents(
      {document_of("pleadings/complaint", {"breach of the guaranty", "damages sought"})});
  EXPECT_EQ(found(*c, "lease"), (Ids{"exhibits/a.pdf:0"}));
  EXPECT_EQ(found(*c, "guaranty"), (Ids{"pleadings/complaint:0"}));
  EXPECT_EQ(found(*c, "damages"), (Ids{"pleadings/complaint:1"}));
  EXPECT_EQ(found(*c, "jury"), Ids{});
  EXPECT_EQ(index_faults(*c, {"breach of the lease", "jury demanded"}), Ids{});
  // Appended parts are indexed beside the document's other records.
  auto part = document_of("pleadings/complaint", {"x", "y", "z", "prayer for relief"});
  part.ids.erase(part.ids.begin(), part.ids.begin() + 3);
  part.documents.erase(part.documents.begin(), part.documents.begin() + 3);
  part.metadatas_json.erase(part.metadatas_json.begin(), part.metadatas_json.begin() + 3);
  part.vectors.erase(part.vectors.begin(), part.vectors.begin() + 3);
  part.append = true;
  c->replace_documents({part});
  EXPECT_EQ(found(*c, "relief source:\"pleadings/complaint\""), (Ids{"pleadings/complaint:3"}));

  // A record moved to another document is found under its new source only.
  c->replace_documents({document_of("exhibits/b.pdf", {"breach of the guaranty"})});
  auto moved = document_of("exhibits/b.pdf", {"breach of the guaranty"});
  moved.ids = {"pleadings/complaint:1"};
  moved.documents = {"damages sought"};
  moved.append = true;
  c->replace_documents({moved});
  EXPECT_EQ(found(*c, "damages source:\"exhibits/\""), (Ids{"pleadings/complaint:1"}));
  EXPECT_EQ(found(*c, "damages source:\"pleadings/\""), Ids{});
  EXPECT_EQ(index_faults(*c, {"breach of the lease", "jury demanded"}), Ids{});

  EXPECT_EQ(c->delete_document("pleadings/complaint"), std::optional<std::size_t>(2));
  EXPECT_EQ(found(*c, "guaranty"), (Ids{"exhibits/b.pdf:0"}));
  EXPECT_EQ(found(*c, "relief"), Ids{});
  EXPECT_EQ(search(*c, "breach OR rent OR damages").sources,
            (Ids{"exhibits/a.pdf", "exhibits/b.pdf"}));
  EXPECT_EQ(c->delete_document("exhibits/a.pdf"), std::optional<std::size_t>(2));
  EXPECT_EQ(found(*c, "lease OR rent"), Ids{});
  EXPECT_EQ(found(*c, "damages"), (Ids{"pleadings/complaint:1"}));
  EXPECT_EQ(index_faults(*c, {"breach of the lease damages sought jury demanded",
                              "the lease agreement rent schedule",
                              "prayer for relief breach of the guaranty"}),
            Ids{});
}

TEST_F(TextSearchTest, PagesComeBestFirstWithEqualScoresInTheStableOrder) {
  auto c = store().get_or_create_collection("c");
  // Five records of one text score alike; a shorter text with the word scores higher.
  upsert(*c, {"e0", "e1", "e2", "e3", "e4", "best"},
         {"a clause of the lease", "a clause of the lease", "a clause of the lease",
          "a clause of the lease", "a clause of the lease", "clause"});
  const auto all = search(*c, "clause");
  EXPECT_EQ(all.total, 6u);
  ASSERT_EQ(all.hits.size(), 6u);
  EXPECT_EQ(all.hits[0].id, "best");
  for (std::size_t i = 1; i < all.hits.size(); ++i) {
    EXPECT_EQ(all.hits[i].id, numbered("e", i - 1));
    EXPECT_LE(all.hits[i].score, all.hits[i - 1].score);
  }
  struct Page {
    std::size_t limit, offset;
    Ids ids;
  };
  for (const Page& page :
       {Page{2, 0, {"best", "e0"}}, Page{2, 3, {"e2", "e3"}}, Page{10, 4, {"e3", "e4"}},
        Page{3, 6, {}}, Page{0, 1, {}}, Page{SIZE_MAX, 5, {"e4"}}, Page{1, SIZE_MAX, {}}}) {
    const auto result = search(*c, "clause", page.limit, page.offset);
    Ids ids;
    for (const auto& hit : result.hits) ids.push_back(hit.id);
    EXPECT_EQ(ids, page.ids) << page.limit << " from " << page.offset;
    EXPECT_EQ(result.total, 6u);
  }
  // A collection never written finds nothing, whatever it is asked.
  auto empty = store().get_or_create_collection("empty");
  const auto none = search(*empty, "clause OR lease");
  EXPECT_EQ(none.total, 0u);
  EXPECT_TRUE(none.hits.empty());
}

// The collection's index goes with it: a collection of the same name starts empty, and a purge
// cut short drops the index when the store finishes it at the next open.
TEST_F(TextSearchTest, ADeletedCollectionsIndexGoesWithIt) {
  auto c = store().get_or_create_collection("c");
  upsert(*c, {"a"}, {"the old lease"});
  auto other = store().get_or_create_collection("other");
  upsert(*other, {"b"}, {"another lease"});
  const std::string first_id = collection_column("c", "id");
  EXPECT_EQ(index_tables(), (std::set<std::string>{"text_" + first_id,
                                                   "text_" + collection_column("other", "id")}));
  store().delete_collection("c");
  EXPECT_FALSE(index_tables().contains("text_" + first_id));
  EXPECT_EQ(tables_of("text_" + first_id), std::set<std::string>{});
  EXPECT_THROW(search(*c, "lease"), CollectionNotFound);
  c = store().get_or_create_collection("c");
  EXPECT_EQ(found(*c, "lease"), Ids{});
  upsert(*c, {"n"}, {"a new lease"});
  EXPECT_EQ(found(*c, "lease"), (Ids{"n"}));
  EXPECT_EQ(found(*other, "lease"), (Ids{"b"}));

  // Stopped before its first batch: the table stays until the purge is finished.
  StoreOptions stopping;
  stopping.on_progress = [](std::string_view point, const std::string&) {
    if (point == "purge") throw std::runtime_error("stopped");
  };
  reopen(stopping).delete_collection("c");
  const std::string second_id = "text_" + std::to_string(std::stoll(first_id) + 2);
  EXPECT_TRUE(index_tables().contains(second_id));
  EXPECT_NE(tables_of(second_id), std::set<std::string>{});
  other = reopen().get_collection("other");
  EXPECT_FALSE(index_tables().contains(second_id));
  EXPECT_EQ(tables_of(second_id), std::set<std::string>{});
  EXPECT_EQ(found(*other, "lease"), (Ids{"b"}));
}

// A database as version 4 of the store left it: no full-text index, no mark.
void write_version_4(const std::filesystem::path& file, std::size_t records) {
  std::filesystem::create_directories(file.parent_path());
  RawDatabase db(file);
  db.execute(R"sql(
    CREATE TABLE collections (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL UNIQUE,
                              dimension INTEGER, version INTEGER NOT NULL DEFAULT 0);
    CREATE TABLE records (row INTEGER PRIMARY KEY AUTOINCREMENT, collection INTEGER NOT NULL,
                          id TEXT NOT NULL, document TEXT NOT NULL, metadata TEXT NOT NULL,
                          vector BLOB NOT NULL, source TEXT, UNIQUE (collection, id));
    CREATE TABLE purges (collection INTEGER PRIMARY KEY);
    CREATE TABLE documents (collection INTEGER NOT NULL, source TEXT NOT NULL,
                            format TEXT NOT NULL, sha256 TEXT NOT NULL, fingerprint TEXT NOT NULL,
                            chunks INTEGER NOT NULL, characters INTEGER NOT NULL,
                            ingested_at INTEGER NOT NULL, original TEXT,
                            PRIMARY KEY (collection, source)) WITHOUT ROWID;
    CREATE TABLE contents (row INTEGER PRIMARY KEY, collection INTEGER NOT NULL,
                           source TEXT NOT NULL, text TEXT NOT NULL, UNIQUE (collection, source));
    CREATE INDEX records_in_order ON records (collection, row);
    CREATE INDEX records_by_source ON records (collection, source) WHERE source IS NOT NULL;
    CREATE INDEX documents_by_original ON documents (original) WHERE original IS NOT NULL;
    PRAGMA user_version = 4;
    INSERT INTO collections (name, dimension, version) VALUES ('c', 8, 3), ('w', 8, 1);
    INSERT INTO documents VALUES (1, 'old/brief', 'text', 's', 'f', 1, 20, 0, NULL);
    INSERT INTO records (collection, id, document, metadata, vector, source)
      VALUES (1, 'brief', 'the brief argues estoppel', '{}', zeroblob(32), 'old/brief'),
             (2, 'w0', 'a written lease', '{}', zeroblob(32), NULL);
  )sql");
  db.execute("BEGIN");
  for (std::size_t i = 0; i < records; ++i) {
    db.execute("INSERT INTO records (collection, id, document, metadata, vector) VALUES (1, 'r" +
               std::to_string(i) + "', 'record number" + std::to_string(i) +
               " of the case', '{}', zeroblob(32))");
  }
  db.execute("COMMIT");
}

// Version 4's collections get their index at first use, in batches, with a line when the build
// starts and one when it ends; once built, never again.
TEST_F(TextSearchTest, AnOlderDatabasesCollectionsAreIndexedAtFirstSearchOrWrite) {
  constexpr std::size_t RECORDS = 700;  // several batches
  write_version_4(file(), RECORDS);
  std::atomic<int> batches = 0;
  StoreOptions counting;
  counting.on_progress = [&](std::string_view point, const std::string& collection) {
    if (point == "text index" && collection == "c") ++batches;
  };
  auto c = store(counting).get_collection("c");
  EXPECT_EQ(collection_column("c", "text_index"), "0");
  EXPECT_TRUE(index_tables().empty());
  RawDatabase raw(file());
  EXPECT_EQ(raw.rows("PRAGMA user_version").at(0).at(0), "5");

  EXPECT_EQ(found(*c, "estoppel"), (Ids{"brief"}));
  EXPECT_GE(batches.load(), 3);
  const auto started = logged("building the full-text index of collection c");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].first, LogLevel::info);
  EXPECT_NE(started[0].second.find("(" + std::to_string(RECORDS + 1) + " records)"),
            std::string::npos)
      << started[0].second;
  const auto ended = logged("built the full-text index of collection c");
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_NE(ended[0].second.find(" ms"), std::string::npos) << ended[0].second;
  EXPECT_EQ(collection_column("c", "text_index"), "1");
  EXPECT_EQ(search(*c, "case").total, RECORDS);
  EXPECT_EQ(found(*c, "number" + std::to_string(RECORDS - 1)), Ids{numbered("r", RECORDS - 1)});
  EXPECT_EQ(search(*c, "estoppel").sources, Ids{"old/brief"});

  // The other one, at its first write; its older record is found beside the new one.
  auto w = store().get_collection("w");
  EXPECT_TRUE(logged("collection w").empty());
  upsert(*w, {"w1"}, {"a lease renewed"});
  EXPECT_EQ(logged("building the full-text index of collection w").size(), 1u);
  EXPECT_EQ(found(*w, "lease"), (Ids{"w0", "w1"}));

  c = reopen().get_collection("c");
  EXPECT_EQ(found(*c, "estoppel"), (Ids{"brief"}));
  EXPECT_EQ(logged("building").size(), 2u);  // still only the two
}

// A build that stops fails the search that needed it, but not a write: the write goes through
// without the index, and the next search builds it with the write's records.
TEST_F(TextSearchTest, ABuildThatStopsFailsTheSearchButNotTheWrite) {
  write_version_4(file(), 10);
  std::atomic<int> stops = 2;
  StoreOptions stopping;
  stopping.on_progress = [&](std::string_view point, const std::string&) {
    if (point == "text index" && stops > 0) {
      --stops;
      throw std::runtime_error("stopped");
    }
  };
  auto c = store(stopping).get_collection("c");
  EXPECT_THROW(search(*c, "estoppel"), std::runtime_error);
  upsert(*c, {"n"}, {"a new estoppel"});
  const auto failed = logged("could not be built");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].first, LogLevel::warning);
  EXPECT_EQ(collection_column("c", "text_index"), "0");
  EXPECT_EQ(found(*c, "estoppel"), (Ids{"brief", "n"}));
  EXPECT_EQ(collection_column("c", "text_index"), "1");
  EXPECT_EQ(index_faults(*c), Ids{});
}

// Another process writes the collection while this one builds its index (raw SQL between two
// batches, as that process's store writes a collection whose index it finds incomplete: without
// it), or begins a build of its own: the build notices, and builds it again in one transaction.
TEST_F(TextSearchTest, ABuildOvertakenByAnotherProcessIsDoneAgainInOneTransaction) {
  struct Case {
    const char* name;
    const char* sql;
    Ids found;
  };
  for (const Case& test :
       {Case{"a write",
             "INSERT INTO records (collection, id, document, metadata, vector) VALUES "
             "(1, 'late', 'a late estoppel', '{}', zeroblob(32)); "
             "UPDATE records SET document = 'estoppel again' WHERE id = 'r0'; "
             "UPDATE collections SET version = version + 1 WHERE id = 1",
             {"brief", "late", "r0"}},
        Case{"a build",
             "UPDATE collections SET text_index = text_index - 1 WHERE id = 1",
             {"brief"}}}) {
    SCOPED_TRACE(test.name);
    close();
    std::filesystem::remove_all(directory());
    write_version_4(file(), 600);
    std::atomic<int> batches = 0;
    StoreOptions options;
    options.on_progress = [&](std::string_view point, const std::string&) {
      if (point == "text index" && ++batches == 2) RawDatabase(file()).execute(test.sql);
    };
    auto c = store(options).get_collection("c");
    EXPECT_EQ(found(*c, "estoppel"), test.found);
    EXPECT_EQ(batches.load(), 3);  // two batches, then all of it in one
    const auto overtaken = logged("another process wrote collection c");
    EXPECT_EQ(overtaken.size(), 1u);
    for (const auto& line : overtaken) EXPECT_EQ(line.first, LogLevel::warning);
    EXPECT_EQ(collection_column("c", "text_index"), "1");
    EXPECT_EQ(search(*c, "case").total, test.found.size() == 3 ? 599u : 600u);
    EXPECT_EQ(index_faults(*c), Ids{});
    clear_log();
  }
}

// The process is killed in the middle of a build: the next build finds the table it left
// without the mark and starts afresh, so every record is indexed once.
TEST_F(TextSearchTest, ABuildKilledHalfwayIsDoneAgainFromTheStart) {
  constexpr std::size_t RECORDS = 900;
  {
    auto c = store().get_or_create_collection("c");
    for (std::size_t from = 0; from < RECORDS; from += 300) {
      Ids ids, texts;
      for (std::size_t i = from; i < from + 300; ++i) {
        ids.push_back(numbered("r", i));
        texts.push_back("clause" + std::to_string(i) + " of every contract");
      }
      upsert(*c, ids, texts);
    }
    close();
  }
  // As if written by version 4, with its records (the index table left is complete, and goes).
  RawDatabase(file()).execute("UPDATE collections SET text_index = 0");

  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    try {
      int calls = 0;
      StoreOptions options;
      options.on_progress = [&](std::string_view point, const std::string&) {
        // Two batches are committed; the third waits to be killed.
        if (point == "text index" && ++calls == 3) {
          (void)!::write(ready[1], "x", 1);
          for (;;) ::pause();
        }
      };
      VectorStore builder(directory(), options);
      builder.get_collection("c")->search_text(text_search::parse_query("contract"), 1, 0);
    } catch (...) {
    }
    ::_exit(1);
  }
  ::close(ready[1]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));

  const std::string table = "text_" + collection_column("c", "id");
  EXPECT_TRUE(index_tables().contains(table));
  EXPECT_LT(std::stoll(collection_column("c", "text_index")), 0);

  auto c = store().get_collection("c");
  EXPECT_EQ(search(*c, "contract").total, RECORDS);
  EXPECT_EQ(logged("building the full-text index of collection c").size(), 1u);
  EXPECT_EQ(collection_column("c", "text_index"), "1");
  for (const std::size_t i : {std::size_t{0}, std::size_t{300}, RECORDS - 1}) {
    EXPECT_EQ(found(*c, "clause" + std::to_string(i)), Ids{numbered("r", i)});
  }
  // The index follows writes as it should after the build.
  upsert(*c, {"r0"}, {"rewritten"});
  EXPECT_EQ(search(*c, "contract").total, RECORDS - 1);
  EXPECT_EQ(found(*c, "rewritten"), Ids{"r0"});
  EXPECT_EQ(index_faults(*c, {"clause0 of every contract"}), Ids{});
}

// A build holds its own collection only: between its batches, another collection's writes and
// reads go through.
TEST_F(TextSearchTest, ABuildLetsOtherCollectionsWriteBetweenItsBatches) {
  write_version_4(file(), 600);
  std::mutex mutex;
  std::condition_variable changed;
  bool other_written = false;
  std::atomic<int> batches = 0;
  StoreOptions options;
  options.on_progress = [&](std::string_view point, const std::string& collection) {
    if (point != "text index" || collection != "c" || ++batches != 2) return;
    std::unique_lock lock(mutex);
    // Bounded, so that a build that holds what the other write needs fails instead of hanging.
    changed.wait_for(lock, std::chrono::seconds(20), [&] { return other_written; });
  };
  auto other = store(options).get_or_create_collection("other");
  upsert(*other, {"o0"}, {"first"});
  std::thread build([&] { EXPECT_EQ(search(*store().get_collection("c"), "case").total, 600u); });
  while (batches.load() < 2) std::this_thread::yield();
  const auto started = std::chrono::steady_clock::now();
  upsert(*other, {"o1"}, {"second lease"});
  EXPECT_EQ(found(*other, "lease"), Ids{"o1"});
  {
    std::lock_guard lock(mutex);
    other_written = true;
  }
  changed.notify_all();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
  build.join();
  EXPECT_EQ(batches.load(), 5);  // 4 x 128 + 89 records, the last batch marking it complete
}

// Version `v` of document "d": 6 to 12 chunks, each "alpha gen<v> part<i>".
DocumentRecords version_of(int v) {
  std::vector<std::string> texts;
  for (int i = 0; i < 6 + v % 7; ++i) {
    texts.push_back("alpha gen" + std::to_string(v) + " part" + std::to_string(i));
  }
  return document_of("d", texts);
}

constexpr int VERSIONS = 125;  // every tenth write deletes the document instead
static_assert(VERSIONS % 10 != 0, "the last write leaves a version");

// The texts of every version.
std::vector<std::string> every_version() {
  std::vector<std::string> out;
  for (int v = 0; v <= VERSIONS; ++v) {
    for (auto& text : version_of(v).documents) out.push_back(std::move(text));
  }
  return out;
}

void write_versions(Collection& c) {
  for (int v = 1; v <= VERSIONS; ++v) {
    if (v % 10 == 0) {
      c.delete_document("d");
    } else {
      c.replace_documents({version_of(v)});
    }
  }
}

// Threads that search the collection for "alpha" until stopped, each search checked against
// what one version of "d" (or none) gives: its chunks all, from one version, with their records.
class Readers {
 public:
  Readers(VectorStore& store, int threads) {
    for (int r = 0; r < threads; ++r) {
      threads_.emplace_back([this, c = store.get_collection("c")] {
        while (!done_) {
          try {
            check(search(*c, "alpha"));
          } catch (const std::exception& e) {
            fault(e.what());
          }
        }
      });
    }
  }
  // Stops them; the faults seen (at most ten), and how many searches ran.
  std::vector<std::string> stop(int* searches) {
    done_ = true;
    for (auto& thread : threads_) thread.join();
    threads_.clear();
    *searches = searches_;
    return faults_;
  }
  ~Readers() {
    int ignored = 0;
    stop(&ignored);
  }

 private:
  void fault(const std::string& what) {
    std::lock_guard lock(mutex_);
    if (faults_.size() < 10) faults_.push_back(what);
  }
  void check(const TextSearch& result) {
    ++searches_;
    if (result.total == 0) {
      if (!result.hits.empty() || !result.sources.empty()) fault("hits without a total");
      return;
    }
    std::set<std::string> generations, parts;
    for (const auto& hit : result.hits) {
      const auto gen = hit.document.find("gen");
      const auto part = hit.document.find(" part");
      if (gen == std::string::npos || part == std::string::npos) {
        fault("not a chunk of d: " + hit.document);
        return;
      }
      generations.insert(hit.document.substr(gen + 3, part - gen - 3));
      parts.insert(hit.document.substr(part + 5));
      if (hit.id != "d:" + hit.document.substr(part + 5)) fault("record mixed up: " + hit.id);
    }
    if (generations.size() != 1) {
      fault("versions mixed in one search");
      return;
    }
    const std::size_t chunks = 6 + std::stoi(*generations.begin()) % 7;
    if (result.total != chunks || result.hits.size() != chunks || parts.size() != chunks) {
      fault("gen" + *generations.begin() + ": " + std::to_string(result.total) + " matched, " +
            std::to_string(result.hits.size()) + " read");
    }
    if (result.sources != Ids{"d"}) fault("sources");
  }

  std::atomic<bool> done_ = false;
  std::atomic<int> searches_ = 0;
  std::mutex mutex_;
  std::vector<std::string> faults_;
  std::vector<std::thread> threads_;
};

// Readers search while a document is rewritten, shrunk, grown and deleted: each search sees one
// version whole, its index and its records alike.
TEST_F(TextSearchTest, ASearchDuringWritesSeesAllOrNothingOfEach) {
  auto c = store().get_or_create_collection("c");
  c->replace_documents({version_of(0)});
  Readers readers(store(), 3);
  write_versions(*c);
  int searches = 0;
  EXPECT_EQ(readers.stop(&searches), std::vector<std::string>{});
  EXPECT_GT(searches, 0);
  EXPECT_EQ(found(*c, "alpha").size(), 6u + VERSIONS % 7);
  EXPECT_EQ(index_faults(*c, every_version()), Ids{});
}

// The same with the writes made by another process, which no lock of this one holds back: the
// search's snapshot alone keeps the index and the records it reads together.
TEST_F(TextSearchTest, ASearchDuringAnotherProcesssWritesSeesAllOrNothingOfEach) {
  store().get_or_create_collection("c")->replace_documents({version_of(0)});
  close();
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(go[1]);
    char byte = 0;
    int status = 1;
    try {
      if (::read(go[0], &byte, 1) == 1) {
        VectorStore writer(directory());
        write_versions(*writer.get_collection("c"));
        status = 0;
      }
    } catch (...) {
    }
    ::_exit(status);
  }
  ::close(go[0]);
  int searches = 0;
  std::vector<std::string> faults;
  {
    Readers readers(store(), 3);
    (void)!::write(go[1], "x", 1);
    int status = 1;
    ::waitpid(child, &status, 0);
    ::close(go[1]);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    faults = readers.stop(&searches);
  }
  EXPECT_EQ(faults, std::vector<std::string>{});
  EXPECT_GT(searches, 0);
  auto c = store().get_collection("c");
  EXPECT_EQ(found(*c, "alpha").size(), 6u + VERSIONS % 7);
  EXPECT_EQ(index_faults(*c, every_version()), Ids{});
}

}  // namespace
}  // namespace platform::vectors
