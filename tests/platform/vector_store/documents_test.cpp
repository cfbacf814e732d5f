// Documents of a collection: records written, replaced and deleted together with their entry in
// the documents table, the in-memory index kept in step, older databases opened as they are, and
// the table and the records agreeing after a write fails or the process is killed mid-write.
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "test_support.h"
#include "vector_store/vector_store.h"

namespace platform::vectors {
namespace {

using testing::random_vectors;
using testing::TempDir;

constexpr std::size_t DIM = 8;

// A document `source` of `n` records "{source}:{i}" with random vectors drawn from `seed`.
DocumentRecords document_of(const std::string& source, std::size_t n, std::uint32_t seed,
                            const std::string& version = "v1") {
  DocumentRecords d;
  d.info.source = source;
  d.info.format = "text";
  d.info.sha256 = "sha-" + source + "-" + version;
  d.info.fingerprint = "fp-" + source + "-" + version;
  d.info.characters = 10 * n;
  d.info.ingested_at_ms = 1'700'000'000'000 + seed;
  auto rows = random_vectors(n, DIM, seed);
  for (std::size_t i = 0; i < n; ++i) {
    d.ids.push_back(source + ":" + std::to_string(i));
    d.documents.push_back(version + " text " + std::to_string(i) + " of " + source);
    d.metadatas_json.push_back(R"({"source":")" + source + R"("})");
    d.vectors.push_back(std::move(rows[i]));
  }
  return d;
}

std::vector<std::string> all_ids(const Collection& c) {
  std::vector<std::string> ids;
  for (const auto& r : c.get(100000, 0)) ids.push_back(r.id);
  return ids;
}

std::vector<std::string> hit_ids(const Collection& c, std::span<const float> q, std::size_t k) {
  std::vector<std::string> ids;
  for (const auto& h : c.query(q, k)) ids.push_back(h.id);
  return ids;
}

// Raw SQL over the store's file, for what the API does not show.
class RawDatabase {
 public:
  explicit RawDatabase(const std::filesystem::path& file) {
    if (sqlite3_open(file.c_str(), &db_) != SQLITE_OK) throw std::runtime_error("open failed");
  }
  ~RawDatabase() { sqlite3_close(db_); }
  RawDatabase(const RawDatabase&) = delete;
  RawDatabase& operator=(const RawDatabase&) = delete;

  void execute(const std::string& sql) {
    char* error = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
      const std::string message = error ? error : "?";
      sqlite3_free(error);
      throw std::runtime_error(message);
    }
  }
  // The rows of a query, each column as text ("NULL" for null).
  std::vector<std::vector<std::string>> rows(const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      throw std::runtime_error(sqlite3_errmsg(db_));
    }
    std::vector<std::vector<std::string>> out;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      auto& row = out.emplace_back();
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        const auto* text = sqlite3_column_text(stmt, i);
        row.push_back(text ? reinterpret_cast<const char*>(text) : "NULL");
      }
    }
    sqlite3_finalize(stmt);
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
};

// Every document entry's chunk count against the records that name it, and records naming a
// document without an entry: empty when the table and the records agree.
std::vector<std::string> disagreements(const std::filesystem::path& file) {
  RawDatabase db(file);
  std::vector<std::string> out;
  for (const auto& row :
       db.rows("SELECT d.source, d.chunks, (SELECT count(*) FROM records r WHERE r.collection = "
               "d.collection AND r.source = d.source) FROM documents d")) {
    if (row[1] != row[2]) out.push_back(row[0] + ": entry says " + row[1] + ", records " + row[2]);
  }
  for (const auto& row : db.rows(
           "SELECT r.id FROM records r WHERE r.source IS NOT NULL AND NOT EXISTS (SELECT 1 FROM "
           "documents d WHERE d.collection = r.collection AND d.source = r.source)")) {
    out.push_back(row[0] + " belongs to no entry");
  }
  return out;
}

class DocumentsTest : public ::testing::Test {
 protected:
  std::filesystem::path directory() const { return dir_.path() / "store"; }
  std::filesystem::path file() const { return directory() / "vectors.sqlite3"; }
  VectorStore& store(StoreOptions options = {}) {
    if (!store_) store_.emplace(directory(), std::move(options));
    return *store_;
  }
  VectorStore& reopen() {
    store_.reset();
    return store();
  }

  TempDir dir_;
  std::optional<VectorStore> store_;
};

// Every change must read the same whether the in-memory index was loaded before it (and is
// changed in place) or is loaded from disk afterwards.
class DocumentChanges : public DocumentsTest, public ::testing::WithParamInterface<bool> {
 protected:
  void load_if_asked(const Collection& c) {
    if (GetParam()) {
      ASSERT_FALSE(c.query(random_vectors(1, DIM, 1).front(), 1).empty());
    }
  }
};

TEST_P(DocumentChanges, ShorterVersionReplacesEveryRecordOfTheOldOne) {
  auto c = store().get_or_create_collection("c");
  const auto a1 = document_of("a", 5, 10);
  const auto b = document_of("b", 2, 20);
  c->replace_documents({a1, b});
  load_if_asked(*c);

  const auto a2 = document_of("a", 3, 30, "v2");
  c->replace_documents({a2});

  EXPECT_EQ(c->count(), 5u);
  // The records a2 kept stay in place; a:3 and a:4 are gone.
  EXPECT_EQ(all_ids(*c), (std::vector<std::string>{"a:0", "a:1", "a:2", "b:0", "b:1"}));
  for (std::size_t i = 0; i < 3; ++i) {
    const auto hit = c->query(a2.vectors[i], 1);
    ASSERT_EQ(hit.size(), 1u);
    EXPECT_EQ(hit[0].id, a2.ids[i]);
    EXPECT_EQ(hit[0].document, a2.documents[i]);
    EXPECT_EQ(hit[0].distance, 0.0f);
  }
  for (std::size_t i = 3; i < 5; ++i) {
    for (const auto& id : hit_ids(*c, a1.vectors[i], 10)) EXPECT_NE(id, a1.ids[i]);
  }
  const auto entries = c->documents();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].source, "a");
  EXPECT_EQ(entries[0].chunks, 3u);
  EXPECT_EQ(entries[0].fingerprint, "fp-a-v2");
  EXPECT_EQ(entries[0].sha256, "sha-a-v2");
  EXPECT_EQ(entries[0].characters, 30u);
  EXPECT_EQ(entries[0].ingested_at_ms, a2.info.ingested_at_ms);
  EXPECT_EQ(entries[1].source, "b");
  EXPECT_EQ(entries[1].chunks, 2u);
  EXPECT_TRUE(disagreements(file()).empty());
}

TEST_P(DocumentChanges, DeleteRemovesRecordsEntryAndVectors) {
  auto c = store().get_or_create_collection("c");
  const auto a = document_of("a", 4, 10);
  const auto b = document_of("b", 3, 20);
  c->replace_documents({a, b});
  load_if_asked(*c);
  ASSERT_EQ(c->get(2, 0).size(), 2u);  // a page read before the deletion

  EXPECT_EQ(c->delete_document("a"), std::optional<std::size_t>(4));
  EXPECT_EQ(c->delete_document("a"), std::nullopt);
  EXPECT_EQ(c->delete_document("never"), std::nullopt);

  EXPECT_EQ(c->count(), 3u);
  // Paging from where the earlier read ended counts positions after the deletion.
  const auto page = c->get(2, 2);
  ASSERT_EQ(page.size(), 1u);
  EXPECT_EQ(page[0].id, "b:2");
  EXPECT_EQ(all_ids(*c), (std::vector<std::string>{"b:0", "b:1", "b:2"}));
  for (const auto& v : a.vectors) {
    for (const auto& id : hit_ids(*c, v, 10)) EXPECT_EQ(id.substr(0, 2), "b:");
  }
  EXPECT_EQ(c->document("a"), std::nullopt);
  ASSERT_TRUE(c->document("b"));
  EXPECT_EQ(c->document("b")->chunks, 3u);
  EXPECT_TRUE(disagreements(file()).empty());

  // Gone for good: the same after reopening.
  auto again = reopen().get_collection("c");
  EXPECT_EQ(all_ids(*again), (std::vector<std::string>{"b:0", "b:1", "b:2"}));
  EXPECT_EQ(hit_ids(*again, a.vectors[0], 10).size(), 3u);
}

TEST_P(DocumentChanges, PlainUpsertKeepsARecordInItsDocument) {
  auto c = store().get_or_create_collection("c");
  c->replace_documents({document_of("a", 2, 10)});
  load_if_asked(*c);
  const auto fresh = random_vectors(2, DIM, 50);
  c->upsert({"a:1", "loose"}, {"rewritten", "loose text"}, {"{}", "{}"}, fresh);
  EXPECT_EQ(c->document("a")->chunks, 2u);
  EXPECT_EQ(c->delete_document("a"), std::optional<std::size_t>(2));
  EXPECT_EQ(all_ids(*c), (std::vector<std::string>{"loose"}));
  EXPECT_EQ(hit_ids(*c, fresh[0], 5), (std::vector<std::string>{"loose"}));
  EXPECT_TRUE(c->documents().empty());
}

INSTANTIATE_TEST_SUITE_P(IndexState, DocumentChanges, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Loaded" : "NotLoaded"; });

TEST_F(DocumentsTest, EntriesSortByCodePointAndSurviveReopen) {
  auto c = store().get_or_create_collection("c");
  // Byte order of UTF-8 is code point order: "Z" < "a" < "é" < "中".
  c->replace_documents({document_of("\xe4\xb8\xad", 1, 1), document_of("a", 1, 2),
                        document_of("\xc3\xa9", 1, 3), document_of("Z", 1, 4)});
  auto entries = reopen().get_collection("c")->documents();
  std::vector<std::string> sources;
  for (const auto& e : entries) sources.push_back(e.source);
  EXPECT_EQ(sources, (std::vector<std::string>{"Z", "a", "\xc3\xa9", "\xe4\xb8\xad"}));
  EXPECT_EQ(entries[1].format, "text");
  EXPECT_EQ(entries[1].ingested_at_ms, 1'700'000'000'002);
}

TEST_F(DocumentsTest, RefusedWritesChangeNothing) {
  auto c = store().get_or_create_collection("c");
  const auto a = document_of("a", 3, 10);
  c->replace_documents({a});
  ASSERT_FALSE(c->query(a.vectors[0], 1).empty());  // loaded

  // Width 9 against the collection's 8: refused inside the write transaction, which rolls back.
  auto widened = [](DocumentRecords d) {
    for (auto& v : d.vectors) v.push_back(1.0f);
    return d;
  };
  const DocumentRecords b = document_of("b", 2, 12);
  struct Case {
    const char* name;
    std::vector<DocumentRecords> write;
  };
  const std::vector<Case> cases = {
      {"another width than the collection's", {widened(b), widened(document_of("a", 1, 11, "v2"))}},
      {"two widths in one call", {b, widened(document_of("a", 1, 11, "v2"))}},
      {"two documents with one source", {b, document_of("b", 1, 13, "v2")}},
  };
  for (const auto& [name, write] : cases) {
    SCOPED_TRACE(name);
    EXPECT_ANY_THROW(c->replace_documents(write));
    EXPECT_EQ(all_ids(*c), a.ids);
    EXPECT_EQ(c->documents().size(), 1u);
    EXPECT_EQ(c->document("a")->fingerprint, "fp-a-v1");
    EXPECT_EQ(hit_ids(*c, a.vectors[2], 1), (std::vector<std::string>{"a:2"}));
    EXPECT_TRUE(disagreements(file()).empty());
  }
}

TEST_F(DocumentsTest, DeletedCollectionTakesItsEntriesAlong) {
  store().get_or_create_collection("c")->replace_documents({document_of("a", 2, 1)});
  store().delete_collection("c");
  auto c = store().get_or_create_collection("c");
  EXPECT_TRUE(c->documents().empty());
  EXPECT_EQ(c->delete_document("a"), std::nullopt);
  RawDatabase db(file());
  EXPECT_TRUE(db.rows("SELECT * FROM documents").empty());
}

// A database written before documents existed opens as it is: its records stay readable and
// searchable, belong to no document, and new documents are written beside them.
TEST_F(DocumentsTest, OlderDatabaseOpensWithItsRecordsAndTakesDocuments) {
  std::filesystem::create_directories(directory());
  const auto old_vectors = random_vectors(2, DIM, 7);
  {
    RawDatabase db(file());
    db.execute(R"sql(
      CREATE TABLE collections (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL UNIQUE,
                                dimension INTEGER);
      CREATE TABLE records (row INTEGER PRIMARY KEY AUTOINCREMENT, collection INTEGER NOT NULL,
                            id TEXT NOT NULL, document TEXT NOT NULL, metadata TEXT NOT NULL,
                            vector BLOB NOT NULL, UNIQUE (collection, id));
      CREATE INDEX records_in_order ON records (collection, row);
      CREATE TABLE purges (collection INTEGER PRIMARY KEY);
      PRAGMA user_version = 1;
      INSERT INTO collections (name, dimension) VALUES ('c', 8);
    )sql");
    for (std::size_t i = 0; i < old_vectors.size(); ++i) {
      std::string hex;
      const auto* bytes = reinterpret_cast<const unsigned char*>(old_vectors[i].data());
      for (std::size_t k = 0; k < DIM * sizeof(float); ++k) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", bytes[k]);
        hex += two;
      }
      db.execute(
          "INSERT INTO records (collection, id, document, metadata, vector) VALUES (1, "
          "'old:" +
          std::to_string(i) + "', 'old text', '{}', x'" + hex + "')");
    }
  }
  auto c = store().get_collection("c");
  EXPECT_EQ(all_ids(*c), (std::vector<std::string>{"old:0", "old:1"}));
  EXPECT_EQ(hit_ids(*c, old_vectors[1], 1), (std::vector<std::string>{"old:1"}));
  EXPECT_TRUE(c->documents().empty());

  c->replace_documents({document_of("new", 2, 8)});
  EXPECT_EQ(all_ids(*c), (std::vector<std::string>{"old:0", "old:1", "new:0", "new:1"}));
  EXPECT_EQ(c->delete_document("new"), std::optional<std::size_t>(2));
  EXPECT_EQ(all_ids(*c), (std::vector<std::string>{"old:0", "old:1"}));
  RawDatabase db(file());
  EXPECT_EQ(db.rows("PRAGMA user_version").at(0).at(0), "4");
}

// The process is killed (SIGKILL) at an arbitrary point of a stream of document writes and
// deletions; whatever was committed last, every document entry still counts exactly the
// records that name it, and the store opens with its index agreeing with the records.
TEST_F(DocumentsTest, KilledMidWriteLeavesTableAndRecordsAgreeing) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(ready[0]);
      try {
        VectorStore writer(directory());
        auto c = writer.get_or_create_collection("c");
        for (std::uint32_t i = 0;; ++i) {
          // Lengths that grow and shrink, and a deletion now and then.
          const std::string source = "doc" + std::to_string(i % 5);
          if (i % 7 == 6) {
            c->delete_document(source);
          } else {
            c->replace_documents(
                {document_of(source, 1 + (i * 37) % 40, i, "v" + std::to_string(i)),
                 document_of("other" + std::to_string(i % 3), 1 + (i * 11) % 9, i + 1000)});
          }
          if (i == 20) (void)!::write(ready[1], "x", 1);
        }
      } catch (...) {
      }
      ::_exit(1);
    }
    ::close(ready[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);  // at least 20 writes are committed
    ::usleep(static_cast<useconds_t>(1000 * (round * 7 % 10)));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(ready[0]);
    ASSERT_TRUE(WIFSIGNALED(status));

    EXPECT_EQ(disagreements(file()), std::vector<std::string>{});
    auto c = reopen().get_collection("c");
    std::size_t chunks = 0;
    std::set<std::string> sources;
    for (const auto& e : c->documents()) {
      chunks += e.chunks;
      sources.insert(e.source);
    }
    EXPECT_EQ(c->count(), chunks);
    for (const auto& r : c->get(100000, 0)) {
      EXPECT_TRUE(sources.count(r.id.substr(0, r.id.find(':')))) << r.id;
    }
    store_.reset();
  }
}

}  // namespace
}  // namespace platform::vectors
