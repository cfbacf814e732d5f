// Documents of a collection: records written, replaced and deleted together with their entry in
// the documents table, the in-memory index kept in step, older databases opened as they are, and
// the table and the records agreeing after a write fails or the process is killed mid-write; the
// files of their originals shared by processes, and those nothing uses removed.
// (The rules that both stores follow are in document_texts_test.cpp.)
#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "raw_database.h"
#include "test_support.h"
#include "vector_store/vector_store.h"
#include "vector_store/write_rules.h"

namespace platform::vectors {
namespace {

using testing::random_vectors;
using testing::RawDatabase;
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

Original original_of(std::string bytes) {
  return {sha256_hex(bytes), std::move(bytes)};
}

DocumentRecords with_original(DocumentRecords d, const Original& original) {
  d.original = original;
  d.content = "the text of " + d.info.source;
  return d;
}

// Every file under the store's originals/, by name; staging files as "staging/<name>".
std::set<std::string> original_files(const std::filesystem::path& directory) {
  std::set<std::string> out;
  std::error_code error;
  for (const auto& entry :
       std::filesystem::recursive_directory_iterator(directory / "originals", error)) {
    if (!entry.is_regular_file()) continue;
    const std::string name = entry.path().filename().string();
    out.insert(entry.path().parent_path().filename() == "staging" ? "staging/" + name : name);
  }
  return out;
}

// Every document of every collection reads its original back whole; the files kept are exactly
// those the documents use. Empty when so, else what differs.
std::vector<std::string> originals_faults(VectorStore& store, const std::filesystem::path& dir) {
  std::vector<std::string> out;
  std::set<std::string> used;
  for (const auto& name : store.list_collections()) {
    auto c = store.get_collection(name);
    for (const auto& info : c->documents()) {
      if (info.original_sha256.empty()) continue;
      used.insert(info.original_sha256);
      try {
        const auto original = c->document_original(info.source);
        if (!original || sha256_hex(original->bytes) != info.original_sha256) {
          out.push_back(name + "/" + info.source + ": original missing or wrong");
        }
      } catch (const std::exception& e) {
        out.push_back(name + "/" + info.source + ": " + e.what());
      }
    }
  }
  if (original_files(dir) != used) out.push_back("the files kept are not those in use");
  return out;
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
  EXPECT_EQ(db.rows("PRAGMA user_version").at(0).at(0), "5");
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
            // Files come and go with the versions that use them.
            c->replace_documents(
                {with_original(document_of(source, 1 + (i * 37) % 40, i, "v" + std::to_string(i)),
                               original_of("file " + std::to_string(i % 11))),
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
    // Whatever it was doing with the files, the documents read theirs and nothing else is kept.
    EXPECT_EQ(originals_faults(*store_, directory()), std::vector<std::string>{});
    store_.reset();
  }
}

// A deleted collection's originals go at once; its texts go in the batches of its purge, and
// when that stops, when the store is next opened.
TEST_F(DocumentsTest, ADeletedCollectionsTextsGoWithItsPurgeAndItsOriginalsAtOnce) {
  {
    StoreOptions options;
    options.on_progress = [](std::string_view point, const std::string&) {
      if (point == "purge") throw std::runtime_error("stopped");
    };
    auto c = store(options).get_or_create_collection("c");
    for (std::uint32_t i = 0; i < 40; ++i) {
      // Appending to named strings sidesteps a false -Wrestrict of GCC 12 on literal + string.
      std::string source = "d", file = "file ";
      source += std::to_string(i);
      file += std::to_string(i % 4);
      c->replace_documents({with_original(document_of(source, 1, i), original_of(file))});
    }
    store().get_or_create_collection("other")->replace_documents(
        {with_original(document_of("o", 1, 99), original_of("file 1"))});
    store().delete_collection("c");
    EXPECT_EQ(original_files(directory()), std::set<std::string>{sha256_hex("file 1")});
    RawDatabase db(file());
    EXPECT_EQ(db.rows("SELECT count(*) FROM contents").at(0).at(0), "41");  // not purged yet
  }
  auto other = reopen().get_collection("other");
  RawDatabase db(file());
  EXPECT_EQ(db.rows("SELECT count(*) FROM contents").at(0).at(0), "1");
  EXPECT_TRUE(db.rows("SELECT * FROM purges").empty());
  EXPECT_EQ(other->document_content("o"), "the text of o");
  EXPECT_EQ(originals_faults(*store_, directory()), std::vector<std::string>{});
}

// At open, the files of originals that nothing uses (the process ended between a commit and their
// removal) and staging files whose writer is gone are removed; a staging file still being
// written (its lock held) and the originals in use stay.
TEST_F(DocumentsTest, OpeningRemovesTheOriginalsNothingUsesAndAbandonedStagingFiles) {
  const Original used = original_of("used");
  store().get_or_create_collection("c")->replace_documents(
      {with_original(document_of("a", 1, 1), used)});
  store_.reset();
  const auto originals = directory() / "originals";
  const std::string unused = sha256_hex("unused");
  std::filesystem::create_directories(originals / unused.substr(0, 2));
  std::ofstream(originals / unused.substr(0, 2) / unused) << "unused";
  std::ofstream(originals / "staging" / "o-abandoned") << "half of a fi";
  const auto held = originals / "staging" / "o-held";
  std::ofstream(held) << "being written";
  const int fd = ::open(held.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  std::ofstream(originals / used.sha256.substr(0, 2) / "not-a-digest") << "someone else's";

  auto c = store().get_collection("c");
  EXPECT_EQ(original_files(directory()),
            (std::set<std::string>{used.sha256, "staging/o-held", "not-a-digest"}));
  EXPECT_EQ(c->document_original("a")->bytes, used.bytes);
  ::close(fd);
  reopen();
  EXPECT_EQ(original_files(directory()), (std::set<std::string>{used.sha256, "not-a-digest"}));
}

TEST_F(DocumentsTest, AnOriginalWhoseFileNoLongerMatchesIsAnError) {
  const Original original = original_of("the uploaded bytes");
  auto c = store().get_or_create_collection("c");
  c->replace_documents({with_original(document_of("a", 1, 1), original)});
  std::ofstream(directory() / "originals" / original.sha256.substr(0, 2) / original.sha256)
      << "the uploaded bytez";
  EXPECT_THROW(c->document_original("a"), StoreError);
  // A new version of the same file puts it right: the file in place is not trusted blindly.
  std::ofstream(directory() / "originals" / original.sha256.substr(0, 2) / original.sha256)
      << "short";
  c->replace_documents({with_original(document_of("b", 1, 2), original)});
  EXPECT_EQ(c->document_original("a")->bytes, original.bytes);
}

// Processes on one store write and drop the same files in collections of their own, all at once:
// none loses a file another has just written, and none is left once unused.
TEST_F(DocumentsTest, ProcessesSharingOneStoreNeverLoseAnOriginal) {
  const std::vector<Original> files{original_of(std::string(50'000, 'x')),
                                    original_of(std::string(20'000, 'y'))};
  constexpr int PROCESSES = 3;
  reopen();  // made before the processes start, as a service finds it
  store_.reset();
  std::vector<pid_t> children;
  for (int p = 0; p < PROCESSES; ++p) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      int code = 0;
      try {
        VectorStore writer(directory());
        auto c = writer.get_or_create_collection("p" + std::to_string(p));
        for (int r = 0; r < 60; ++r) {
          const auto seed = static_cast<std::uint32_t>(100 * p + r);
          const Original& file = files[static_cast<std::size_t>((r / 3 + p) % 2)];
          if ((r + p) % 3 == 2) {
            c->delete_document("d");
          } else {
            c->replace_documents({with_original(document_of("d", 1, seed), file)});
            const auto read = c->document_original("d");
            if (!read || read->bytes != file.bytes) code = 2;
          }
        }
        c->replace_documents({with_original(document_of("d", 1, 1), files[p % 2])});
      } catch (const std::exception& e) {
        std::fprintf(stderr, "process %d: %s\n", p, e.what());
        code = 3;
      }
      ::_exit(code);
    }
    children.push_back(child);
  }
  for (const pid_t child : children) {
    int status = 0;
    ::waitpid(child, &status, 0);
    // 2: a file it had just written was gone; 3: a failure, printed by the process.
    EXPECT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  EXPECT_EQ(originals_faults(store(), directory()), std::vector<std::string>{});
  EXPECT_EQ(original_files(directory()), (std::set<std::string>{files[0].sha256, files[1].sha256}));
}

}  // namespace
}  // namespace platform::vectors
