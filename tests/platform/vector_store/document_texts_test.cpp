// Documents' texts and originals, and records read by id, under the same rules on both stores:
// every case runs on the embedded store and on the one kept in PostgreSQL (a throwaway cluster;
// those cases are skipped where none can be made).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cluster_fixture.h"
#include "postgres/connection.h"
#include "raw_database.h"
#include "test_support.h"
#include "vector_store/postgres_store.h"
#include "vector_store/vector_store.h"
#include "vector_store/write_rules.h"

namespace platform::vectors {
namespace {

using testing::random_vectors;
using testing::RawDatabase;
using testing::TempDir;

// Writes small documents with seeded vectors through a CollectionStore, then compares what a
// Collection reads back with what the backend really holds. document_of builds the records and
// with adds the text, the original and the append flag. StoreRules opens the store on demand and
// looks behind it with connections of its own, counting texts and originals, so a leftover shows
// even when no document names it. Several cases are tables of steps in which each step starts from
// the state the one before left, so their order matters. Closing the store through reopen or
// downgrade means that a collection handle has to be fetched again.
constexpr std::size_t DIM = 8;

enum class Backend { embedded, postgres };

// googletest finds this by argument-dependent lookup and uses it to name the parameter in failure
// messages; without it the enum would print as a bare value.
void PrintTo(Backend backend, std::ostream* out) {
  *out << (backend == Backend::embedded ? "the embedded store" : "the PostgreSQL store");
}

Original original_of(std::string bytes) {
  // Members of a braced list are initialised from left to right, so the digest is taken before the
  // bytes are moved out. Writing them in the other order would hash a moved-from string.
  return {sha256_hex(bytes), std::move(bytes)};
}

// A document `source` of `n` records "{source}:{seed}:{i}" (so that each part adds records).
DocumentRecords document_of(const std::string& source, std::size_t n, std::uint32_t seed) {
  DocumentRecords d;
  d.info.source = source;
  d.info.format = "text";
  d.info.sha256 = "sha-" + source;
  d.info.fingerprint = "fp-" + std::to_string(seed);
  // A made-up figure, not the length of the texts: one record gives 10, though "chunk 0 of plain"
  // has 16 characters.
  d.info.characters = 10 * n;
  d.info.ingested_at_ms = 1'700'000'000'000 + seed;
  auto rows = random_vectors(n, DIM, seed);
  for (std::size_t i = 0; i < n; ++i) {
    // The seed is part of the id, so parts of one source written with different seeds do not
    // overwrite each other. For example, document_of("doc", 2, 7) gives doc:7:0 and doc:7:1, the
    // ids that the reading case asks for by name.
    d.ids.push_back(source + ":" + std::to_string(seed) + ":" + std::to_string(i));
    d.documents.push_back("chunk " + std::to_string(i) + " of " + source);
    d.metadatas_json.push_back("{}");
    d.vectors.push_back(std::move(rows[i]));
  }
  return d;
}

// Takes the document by value, so a temporary can be passed straight in. An absent content differs
// from an empty one: nullopt supplies no text, which keeps the present one when append is set and
// drops it otherwise, while "" is itself a text. The original follows the same rule.
DocumentRecords with(DocumentRecords d, std::optional<std::string> content,
                     std::optional<Original> original, bool append = false) {
  d.content = std::move(content);
  d.original = std::move(original);
  d.append = append;
  return d;
}

class StoreRules : public platform::postgres::PostgresTest,
                   public ::testing::WithParamInterface<Backend> {
 protected:
  void SetUp() override {
    // The PostgreSQL fixture is set up just for its own parameter, so the embedded cases run even
    // where no cluster can be made.
    if (!embedded()) PostgresTest::SetUp();
  }
  bool embedded() const { return GetParam() == Backend::embedded; }
  std::filesystem::path directory() const { return dir_.path() / "store"; }

  // The store, opened on first use.
  CollectionStore& store() {
    // The reference returned holds until the next reset of store_; after reopen() or downgrade(),
    // call store() again instead of keeping it.
    if (!store_) store_ = open();
    return *store_;
  }
  // The store closed and opened again, as after a restart.
  CollectionStore& reopen() {
    // The old store must be gone before the new one is made. Assigning the result of open()
    // directly would build the second store while the first still had the directory open.
    store_.reset();
    return store();
  }
  // A store on the data (for PostgreSQL, another one beside the first, as another process
  // would; the embedded store is opened once per directory in a process).
  std::unique_ptr<CollectionStore> open(const std::filesystem::path& cache = {}) {
    if (embedded()) return std::make_unique<VectorStore>(directory());
    PostgresStoreOptions options;
    options.primary_url = url();
    // The embedded branch above ignores the cache argument. A second PostgreSQL store should be
    // given a directory of its own here, since without one it would share local_ with the first.
    options.cache_directory = cache.empty() ? local_.path() : cache;
    return std::make_unique<PostgresVectorStore>(options);
  }

  // The SHA-256 of every original the store keeps; for the embedded store, its staging files
  // too, as "staging/<name>".
  std::set<std::string> kept_originals() {
    // Needs a store that has been opened: on the embedded side the directory iterator throws when
    // originals/ does not exist. The result is a set of file names or digests, so it tells which
    // originals are kept, not how many documents use them.
    std::set<std::string> out;
    if (embedded()) {
      for (const auto& entry :
           std::filesystem::recursive_directory_iterator(directory() / "originals")) {
        if (!entry.is_regular_file()) continue;
        const auto parent = entry.path().parent_path().filename().string();
        // The prefix keeps a leftover staging file from being equal to a digest, so a comparison
        // with a plain set of digests fails if one remains.
        out.insert(parent == "staging" ? "staging/" + entry.path().filename().string()
                                       : entry.path().filename().string());
      }
      return out;
    }
    // A connection apart from the store's sees committed rows alone, so a write still inside the
    // store's transaction would not be counted.
    platform::postgres::Connection conn(url());
    auto r = conn.execute("SELECT sha256 FROM originals");
    for (int i = 0; i < r.rows(); ++i) out.insert(r.get_text(i, 0));
    return out;
  }

  // The texts the store keeps, of every collection (deleted ones not yet purged included).
  std::size_t kept_texts() {
    if (embedded()) {
      return std::stoul(RawDatabase(directory() / "vectors.sqlite3")
                            .rows("SELECT count(*) FROM contents")
                            .at(0)
                            .at(0));
    }
    platform::postgres::Connection conn(url());
    return static_cast<std::size_t>(conn.execute("SELECT count(*) FROM contents").get_int64(0, 0));
  }

  // Takes the closed store's data back to the last schema without texts and originals, as the
  // program before them left it.
  void downgrade() {
    // The store is closed first so that the schema does not change under it. The next call of
    // store() then opens the older data, which is where the upgrade happens.
    store_.reset();
    if (embedded()) {
      RawDatabase db(directory() / "vectors.sqlite3");
      // The index goes before the column because SQLite refuses to drop a column that an index
      // uses. Setting user_version back to 3 is what makes the data count as older at the next
      // open.
      db.execute(
          "DROP INDEX documents_by_original; ALTER TABLE documents DROP COLUMN original; "
          "DROP TABLE contents; PRAGMA user_version = 3;");
      std::filesystem::remove_all(directory() / "originals");
      return;
    }
    platform::postgres::Connection conn(url());
    // Removing the row of version 2 makes that migration count as not applied, so the next open
    // has to create the tables and the column again.
    conn.execute_script(
        "DROP TABLE contents; ALTER TABLE documents DROP COLUMN original; DROP TABLE originals; "
        "DELETE FROM schema_migrations WHERE version = 2;");
  }

  // Read from the data itself and not through the store, so it shows what an upgrade has written
  // down.
  std::int64_t schema_version() {
    if (embedded()) {
      return std::stoll(
          RawDatabase(directory() / "vectors.sqlite3").rows("PRAGMA user_version").at(0).at(0));
    }
    platform::postgres::Connection conn(url());
    return conn.execute("SELECT max(version) FROM schema_migrations").get_int64(0, 0);
  }

  TempDir dir_, local_;  // destroyed after the stores
  // Members are destroyed in reverse order of declaration. Declared last, the store closes while
  // its directories still exist; moved above them, it would outlive its own files.
  std::unique_ptr<CollectionStore> store_;
};

// googletest accepts just letters, digits and underscores in these names, so the wording of
// PrintTo cannot be reused here.
INSTANTIATE_TEST_SUITE_P(Stores, StoreRules,
                         ::testing::Values(Backend::embedded, Backend::postgres),
                         [](const auto& info) {
                           return info.param == Backend::embedded ? "Embedded" : "Postgres";
                         });

// Walks one document through versions and parts, checking its text after each write and once more
// after a restart. The document "plain" stays beside it without a text, to show that the changes
// to "a" do not reach it.
TEST_P(StoreRules, ATextFollowsEachVersionAndGoesWithItsDocument) {
  auto c = store().get_or_create_collection("c");
  c->replace_documents({document_of("plain", 1, 1)});  // never given a text
  struct Step {
    const char* name;
    bool append;
    std::optional<std::string> content;
    std::optional<std::string> expected;
  };
  // Run in this order, since each expected value depends on the text left by the row before. An
  // expected nullopt means that no text is kept, whereas "" means that an empty one is.
  const std::vector<Step> steps{
      {"a first version with its text", false, "one", "one"},
      {"a part without a text keeps it", true, std::nullopt, "one"},
      {"a part with one replaces it", true, "one two", "one two"},
      {"a version without one has none", false, std::nullopt, std::nullopt},
      {"a part without one of a document without one", true, std::nullopt, std::nullopt},
      {"a part with one gives it one again", true, "three", "three"},
      {"an empty text is a text", false, "", ""},
      {"a version with one", false, "four", "four"},
  };
  // Raised before each write, so the first step uses 11 and writes a:11:0 and a:11:1; no later
  // step reuses those ids.
  std::uint32_t seed = 10;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    c->replace_documents(
        {with(document_of("a", 2, ++seed), step.content, std::nullopt, step.append)});
    EXPECT_EQ(c->document_content("a"), step.expected);
    // The old handle belongs to the closed store, so it is replaced here and the next step writes
    // through the new one.
    c = reopen().get_collection("c");
    EXPECT_EQ(c->document_content("a"), step.expected) << "reopened";
  }
  // The last step is a new version with two records, so whatever the earlier parts had added is
  // gone.
  EXPECT_EQ(c->document("a")->chunks, 2u);  // the records follow their own rules
  EXPECT_EQ(c->document_content("plain"), std::nullopt);
  EXPECT_EQ(c->document_content("never written"), std::nullopt);
  // One text for "a" and none for "plain": the texts of replaced versions must not stay behind.
  EXPECT_EQ(kept_texts(), 1u);

  // The value returned is the number of records removed with the document.
  EXPECT_EQ(c->delete_document("a"), std::optional<std::size_t>(2));
  EXPECT_EQ(c->document_content("a"), std::nullopt);
  EXPECT_EQ(kept_texts(), 0u);
  // Written again under the same name: it starts without the text of the one deleted.
  c->replace_documents({with(document_of("a", 1, 99), std::nullopt, std::nullopt, true)});
  EXPECT_EQ(c->document_content("a"), std::nullopt);
}

// Offsets and lengths are counted in code points, not bytes: the sample has 6 code points in 12
// bytes. Its literal is split before "bc" because b and c are hexadecimal digits and would
// otherwise be read as part of the last \x escape.
TEST_P(StoreRules, ASpanCountsCodePoints) {
  // Code points of one to four bytes: a, é, 中, 😀, then b and c.
  const std::string text =
      "a\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80"
      "bc";
  auto c = store().get_or_create_collection("c");
  c->replace_documents({with(document_of("t", 1, 1), text, std::nullopt),
                        with(document_of("empty", 1, 2), "", std::nullopt)});
  struct Case {
    std::size_t start, length;
    std::string expected;
  };
  // Start and length in code points. {1, 3} gives é, 中 and 😀, which are 9 bytes; {5, 10} is cut to
  // the one code point left; {6, 1} starts right at the end and gives an empty text, not an error.
  // The rows near SIZE_MAX catch an overflowing end: SIZE_MAX - 1 plus 2 wraps round to 0, so
  // start + length cannot be computed unchecked.
  const std::vector<Case> cases{
      {0, SIZE_MAX, text},
      {0, 1, "a"},
      {1, 1, "\xc3\xa9"},
      {1, 3, "\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80"},
      {3, 1, "\xf0\x9f\x98\x80"},
      {4, SIZE_MAX, "bc"},
      {5, 10, "c"},
      {1, SIZE_MAX - 1, text.substr(1)},
      {2, 0, ""},
      {6, 1, ""},
      {100, 5, ""},
      {SIZE_MAX - 1, 2, ""},
      {SIZE_MAX, SIZE_MAX, ""},
  };
  for (const auto& [start, length, expected] : cases) {
    EXPECT_EQ(c->document_content("t", start, length), expected) << start << " + " << length;
  }
  // An empty text still answers with an empty string for any span, never with nullopt, which would
  // mean that the document has no text.
  EXPECT_EQ(c->document_content("empty", 0, 5), "");
  EXPECT_EQ(c->document_content("empty", 3, SIZE_MAX), "");

  // A long text of every width, read in spans that start and end anywhere.
  const std::vector<std::string> points{"x", "\xc3\xa9", "\xe4\xb8\xad", "\xf0\x9f\x98\x80", " "};
  std::vector<std::string> sequence;
  std::string long_text;
  // Each block of five holds all five code points, shifted by one from block to block: indexes 0,
  // 2, 4, 1, 3, then 1, 3, 0, 2, 4. A block takes 11 bytes, so the 120,000 code points make
  // 264,000 bytes and a position in one cannot pass for a position in the other.
  for (std::size_t i = 0; i < 120'000; ++i) {
    sequence.push_back(points[(i * 7 + i / 5) % points.size()]);
    long_text += sequence.back();
  }
  c->replace_documents({with(document_of("long", 1, 3), long_text, std::nullopt)});
  // The expected answer is built from the list of code points, independently of any UTF-8
  // decoding. The sum is safe from overflow just for the small spans used below.
  auto span = [&](std::size_t start, std::size_t length) {
    std::string out;
    for (std::size_t i = start; i < std::min(sequence.size(), start + length); ++i) {
      out += sequence[i];
    }
    return out;
  };
  // {119'990, 50} runs past the end and gives the last 10 code points; {1, 80'000} covers a long
  // stretch that starts off the beginning.
  for (const auto& [start, length] : std::vector<std::pair<std::size_t, std::size_t>>{
           {0, 3}, {59'997, 11}, {100'001, 1}, {119'990, 50}, {1, 80'000}}) {
    EXPECT_EQ(c->document_content("long", start, length), span(start, length))
        << start << " + " << length;
  }
  EXPECT_EQ(c->document_content("long"), long_text);
}

TEST_P(StoreRules, RefusesTextsAndOriginalsItCannotKeepAndWritesNothing) {
  auto c = store().get_or_create_collection("c");
  const Original file = original_of("the uploaded file");
  std::string upper = file.sha256;
  // The cast to unsigned char is needed because std::toupper is undefined for negative values
  // other than EOF.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    const char* name;
    std::optional<std::string> content;
    std::optional<Original> original;
  };
  // The first six rows pair a refused text with a valid original, the rest a valid text with a
  // refused original, so each refusal has one cause. The bytes stand for "/" in two bytes, U+D800,
  // U+110000 and a three-byte sequence without its last byte. The NUL row passes its length, or
  // the string would end at "a". The path row is as long as a real digest, so checking the length
  // alone would let it through.
  const std::vector<Case> cases{
      {"a lone continuation byte", "ab\x80", file},
      {"an overlong form", "\xc0\xaf", file},
      {"a surrogate", "\xed\xa0\x80", file},
      {"a code point past U+10FFFF", "\xf4\x90\x80\x80", file},
      {"a sequence cut short", "ab\xe4\xb8", file},
      {"a NUL character", std::string("a\0b", 3), file},
      {"a digest of other bytes", "fine", Original{file.sha256, "other bytes"}},
      {"a digest in upper case", "fine", Original{upper, file.bytes}},
      {"no digest", "fine", Original{"", file.bytes}},
      {"a path for a digest", "fine", Original{"../" + file.sha256.substr(3), file.bytes}},
  };
  for (const auto& [name, content, original] : cases) {
    SCOPED_TRACE(name);
    // A valid document comes first in the same call, so the checks below show that a refusal takes
    // the whole write with it and not just the document at fault.
    const auto good = with(document_of("good", 1, 1), "fine", file);
    EXPECT_THROW(c->replace_documents({good, with(document_of("bad", 1, 2), content, original)}),
                 std::invalid_argument);
    EXPECT_TRUE(c->documents().empty());
    EXPECT_EQ(c->count(), 0u);
    // Staging files are part of this set on the embedded store, so a half-finished write of the
    // valid original would show as well.
    EXPECT_EQ(kept_originals(), std::set<std::string>{});
    EXPECT_EQ(kept_texts(), 0u);
  }
  // Every code point of every width is kept as given.
  const std::string every =
      "\x7f\xc2\x80\xdf\xbf\xe0\xa0\x80\xed\x9f\xbf\xee\x80\x80\xef\xbf\xbf"
      "\xf0\x90\x80\x80\xf4\x8f\xbf\xbf";
  // The string holds the first and last code points of the encoded widths, from U+007F and U+0080
  // up to U+10FFFF, with U+D7FF and U+E000 on either side of the surrogates. A check that is too
  // strict by one fails here.
  c->replace_documents({with(document_of("edges", 1, 3), every, file)});
  EXPECT_EQ(c->document_content("edges"), every);
}

// Originals are kept once however many documents of however many collections use them, and go
// with their last user: a document deleted, replaced by a version with another or none, or its
// collection deleted.
TEST_P(StoreRules, AnOriginalIsKeptOnceAndGoesWithItsLastUser) {
  const Original x = original_of(std::string(100 * 1024, 'x'));  // the size of a typical upload
  const Original y = original_of("a small file");
  auto one = store().get_or_create_collection("one");
  auto two = store().get_or_create_collection("two");
  // Two documents of one write share x, and the next write adds a user of x in another collection,
  // so uses must be counted within a call as well as across collections.
  one->replace_documents({with(document_of("a", 1, 1), std::nullopt, x),
                          with(document_of("b", 1, 2), std::nullopt, x),
                          with(document_of("c", 1, 3), std::nullopt, y)});
  two->replace_documents({with(document_of("d", 1, 4), "text", x)});

  // Every document of both collections names the original it holds and reads it back whole.
  auto check = [&](const std::string& where) {
    // Calls store() afresh each time, so the same lambda works after reopen().
    for (const auto& collection : store().list_collections()) {
      auto c = store().get_collection(collection);
      for (const auto& info : c->documents()) {
        const auto original = c->document_original(info.source);
        if (info.original_sha256.empty()) {
          EXPECT_EQ(original, std::nullopt) << where << ": " << info.source;
          continue;
        }
        // A failed ASSERT leaves this lambda, not the test, so the steps after it still run.
        ASSERT_TRUE(original) << where << ": " << info.source;
        EXPECT_EQ(original->sha256, info.original_sha256) << where;
        // Hashing the bytes proves the content; comparing the two stored digests alone would not
        // notice damaged bytes.
        EXPECT_EQ(sha256_hex(original->bytes), info.original_sha256) << where;
      }
    }
  };
  check("written");
  EXPECT_EQ(one->document("a")->original_sha256, x.sha256);
  EXPECT_EQ(one->document_original("a")->bytes, x.bytes);
  EXPECT_EQ(one->document_original("c")->bytes, y.bytes);
  EXPECT_EQ(kept_originals(), (std::set<std::string>{x.sha256, y.sha256}));

  struct Step {
    const char* name;
    std::function<void()> change;
    std::set<std::string> kept;
  };
  // The users of x go from a, b and d to b and d, then to d alone, then to none; those of y go
  // from c to b and c, then to b, then to none. An original has to leave in the very step in which
  // its list becomes empty.
  const std::vector<Step> steps{
      {"a deleted: b and d still use x", [&] { one->delete_document("a"); }, {x.sha256, y.sha256}},
      {"b's new version with y: d still uses x",
       [&] { one->replace_documents({with(document_of("b", 1, 5), std::nullopt, y)}); },
       {x.sha256, y.sha256}},
      {"c's new version without one: b still uses y",
       [&] { one->replace_documents({with(document_of("c", 1, 6), std::nullopt, std::nullopt)}); },
       {x.sha256, y.sha256}},
      {"collection two deleted: x's last user gone",
       [&] { store().delete_collection("two"); },
       {y.sha256}},
      {"b deleted: y's last user gone", [&] { one->delete_document("b"); }, {}},
  };
  for (const auto& [name, change, kept] : steps) {
    SCOPED_TRACE(name);
    change();
    EXPECT_EQ(kept_originals(), kept);
    check(name);
  }
  EXPECT_EQ(one->document_original("b"), std::nullopt);
  EXPECT_EQ(one->document("c")->original_sha256, "");
  // The same after a restart.
  one = reopen().get_collection("one");
  check("reopened");
  EXPECT_EQ(kept_originals(), std::set<std::string>{});
}

TEST_P(StoreRules, AnOriginalFollowsEachVersionOfItsDocument) {
  const Original x = original_of("first file"), y = original_of("second file"),
                 z = original_of("third file");
  auto c = store().get_or_create_collection("c");
  struct Step {
    const char* name;
    bool append;
    std::optional<Original> original;
    std::string expected;  // its sha256; empty: none
  };
  // Each row starts from the original the previous one left. In "the same file again" the old and
  // the new version share y, so removing the old version's file without looking at the new one
  // would lose it.
  const std::vector<Step> steps{
      {"a first version with x", false, x, x.sha256},
      {"a part without one keeps x", true, std::nullopt, x.sha256},
      {"a new version with y: x goes", false, y, y.sha256},
      {"the same file again", false, y, y.sha256},
      {"a part with z: y goes", true, z, z.sha256},
      {"a version without one: z goes", false, std::nullopt, ""},
      {"a part without one of a document without one", true, std::nullopt, ""},
      {"x again", true, x, x.sha256},
  };
  std::uint32_t seed = 0;
  for (const auto& [name, append, original, expected] : steps) {
    SCOPED_TRACE(name);
    c->replace_documents({with(document_of("a", 1, ++seed), std::nullopt, original, append)});
    EXPECT_EQ(c->document("a")->original_sha256, expected);
    const auto read = c->document_original("a");
    EXPECT_EQ(read.has_value(), !expected.empty());
    if (read) {
      EXPECT_EQ(read->sha256, expected);
    }
    // One document exists here, so at most one original may be kept, and the file it has just
    // given up must already be gone.
    EXPECT_EQ(kept_originals(),
              expected.empty() ? std::set<std::string>{} : std::set<std::string>{expected});
  }
  // Two documents of one write, one taking over the file the other leaves.
  c->replace_documents({with(document_of("a", 1, 20), std::nullopt, std::nullopt),
                        with(document_of("b", 1, 21), std::nullopt, x)});
  // Before this write "a" held x. Whether x is unused can be decided only after both documents are
  // written; deciding after the first would remove the file that "b" takes over.
  EXPECT_EQ(kept_originals(), std::set<std::string>{x.sha256});
  EXPECT_EQ(c->document_original("b")->bytes, x.bytes);
  EXPECT_EQ(c->document_original("a"), std::nullopt);
  EXPECT_EQ(c->document_original("never written"), std::nullopt);
}

TEST_P(StoreRules, ADeletedCollectionTakesItsTextsAndOriginalsAlong) {
  const Original only = original_of("only here"), shared = original_of("also elsewhere");
  auto doomed = store().get_or_create_collection("doomed");
  auto kept = store().get_or_create_collection("kept");
  doomed->replace_documents({with(document_of("a", 2, 1), "text a", only),
                             with(document_of("b", 2, 2), "text b", shared)});
  kept->replace_documents({with(document_of("c", 2, 3), "text c", shared)});
  store().delete_collection("doomed");
  // The original that "kept" also uses must survive, though the deleted collection had named it
  // too.
  EXPECT_EQ(kept_originals(), std::set<std::string>{shared.sha256});
  // kept_texts counts texts not yet purged, so a count of 1 right after the call means that the
  // texts of the deleted collection are gone already.
  EXPECT_EQ(kept_texts(), 1u);
  // A handle to a deleted collection throws, which sets it apart from nullopt, the answer for a
  // document that does not exist.
  EXPECT_THROW(doomed->document_content("a"), CollectionNotFound);
  EXPECT_THROW(doomed->document_original("a"), CollectionNotFound);
  EXPECT_THROW(doomed->get_by_ids({"a:1:0"}), CollectionNotFound);
  // Made again under the same name: none of the old ones.
  auto again = store().get_or_create_collection("doomed");
  EXPECT_EQ(again->document_content("a"), std::nullopt);
  EXPECT_EQ(again->document_original("b"), std::nullopt);
  EXPECT_EQ(kept->document_content("c"), "text c");
  EXPECT_EQ(kept->document_original("c")->bytes, shared.bytes);
}

TEST_P(StoreRules, RecordsAreReadByIdInTheOrderAsked) {
  auto c = store().get_or_create_collection("c");
  testing::numbered(4, DIM, 1).write_to(*c);  // r0 .. r3
  c->replace_documents({document_of("doc", 2, 7)});
  struct Case {
    const char* name;
    std::vector<std::string> ids;
    std::vector<std::string> expected;
  };
  // The answer follows the list asked for, repeats included, and skips ids not found without
  // leaving a gap. The last row uses quotes, a comma, braces and a backslash, which have meaning
  // in a PostgreSQL array literal; that id is not stored yet, so r0 alone comes back.
  const std::vector<Case> cases{
      {"none asked", {}, {}},
      {"in the order asked, not the stored one", {"r3", "doc:7:1", "r0"}, {"r3", "doc:7:1", "r0"}},
      {"absent ones left out", {"nope", "r1", "", "r9"}, {"r1"}},
      {"an id asked twice comes twice", {"r2", "r2"}, {"r2", "r2"}},
      {"ids that need quoting", {"a \"quoted\", {braced}\\ id", "r0"}, {"r0"}},
  };
  for (const auto& [name, ids, expected] : cases) {
    const auto records = c->get_by_ids(ids);
    std::vector<std::string> got;
    for (const auto& r : records) got.push_back(r.id);
    EXPECT_EQ(got, expected) << name;
  }
  // Each record whole, as get() gives it.
  const auto all = c->get(100, 0);
  std::vector<std::string> ids;
  for (const auto& r : all) ids.push_back(r.id);
  std::reverse(ids.begin(), ids.end());
  const auto records = c->get_by_ids(ids);
  ASSERT_EQ(records.size(), all.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    // The ids were asked for in reverse, so record i must match the one counted from the end: with
    // 6 records, i = 0 is compared with all[5].
    const auto& expected = all[all.size() - 1 - i];
    EXPECT_EQ(std::tie(records[i].id, records[i].document, records[i].metadata_json),
              std::tie(expected.id, expected.document, expected.metadata_json));
  }
  // A quoted id stored and read back.
  c->upsert({"a \"quoted\", {braced}\\ id"}, {"odd"}, {"{}"}, random_vectors(1, DIM, 3));
  EXPECT_EQ(c->get_by_ids({"a \"quoted\", {braced}\\ id"}).at(0).document, "odd");
}

// Writers in several collections (and, for PostgreSQL, through two stores, as two processes)
// keep taking and dropping the same two files: whichever removal meets whichever write, no
// document is ever left without its original, and none is kept once unused.
TEST_P(StoreRules, WritersOfOneOriginalInManyCollectionsNeverLoseIt) {
  // Declared before the store that uses it as a cache, so it is removed after that store has
  // closed.
  TempDir other_local;
  CollectionStore& first = store();
  std::unique_ptr<CollectionStore> other;
  // The embedded store is opened once per directory in a process, so there the writers share the
  // first store.
  if (!embedded()) other = open(other_local.path());
  CollectionStore& second = other ? *other : first;
  const std::vector<Original> files{original_of(std::string(64 * 1024, 'x')),
                                    original_of(std::string(32 * 1024, 'y'))};
  constexpr int WRITERS = 6;
  constexpr int ROUNDS = 40;
  // An exception that escaped a thread would end the whole program, so failures are collected
  // under this mutex and compared by the main thread after the joins.
  std::mutex faults_mutex;
  std::vector<std::string> faults;
  auto fault = [&](std::string what) {
    std::lock_guard lock(faults_mutex);
    faults.push_back(std::move(what));
  };
  std::vector<std::thread> threads;
  for (int w = 0; w < WRITERS; ++w) {
    threads.emplace_back([&, w] {
      try {
        // Each writer has a collection of its own, so nobody else touches its document "d"; what
        // the writers contend for is the two shared originals.
        auto c = (w % 2 == 0 ? first : second).get_or_create_collection("c" + std::to_string(w));
        for (int r = 0; r < ROUNDS; ++r) {
          const auto seed = static_cast<std::uint32_t>(1000 * w + r);
          // Out of four rounds, two write a file, one writes a version without any and one
          // deletes. Writer 0 writes files[0] in rounds 0 and 1, drops it in 2 and deletes in 3.
          // Writer 1 starts at another point: files[1] in round 0, none in 1, a deletion in 2,
          // files[0] in 3. So removals by some overlap with writes by others.
          switch ((r + w) % 4) {
            case 0:
            case 1: {
              const Original& file = files[static_cast<std::size_t>((r / 2 + w) % 2)];
              c->replace_documents({with(document_of("d", 1, seed), std::nullopt, file)});
              // Read back at once, while other writers may be dropping their last use of the same
              // file.
              const auto read = c->document_original("d");
              if (!read || read->bytes != file.bytes)
                fault("writer " + std::to_string(w) + " lost it");
              break;
            }
            case 2:
              c->replace_documents({with(document_of("d", 1, seed), std::nullopt, std::nullopt)});
              break;
            default:
              c->delete_document("d");
          }
        }
        // Each ends holding one of the files.
        c->replace_documents(
            {with(document_of("d", 1, 5000 + w), std::nullopt, files[w % 2 == 0 ? 0 : 1])});
      } catch (const std::exception& e) {
        fault("writer " + std::to_string(w) + ": " + e.what());
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(faults, std::vector<std::string>{});
  for (int w = 0; w < WRITERS; ++w) {
    // Read through the first store, including what the odd writers wrote through the second.
    const auto read = store().get_collection("c" + std::to_string(w))->document_original("d");
    ASSERT_TRUE(read) << w;
    EXPECT_EQ(read->bytes, files[w % 2 == 0 ? 0 : 1].bytes) << w;
  }
  EXPECT_EQ(kept_originals(), (std::set<std::string>{files[0].sha256, files[1].sha256}));
  for (int w = 0; w < WRITERS; ++w) store().delete_collection("c" + std::to_string(w));
  EXPECT_EQ(kept_originals(), std::set<std::string>{});
}

// A store written before documents kept texts and originals opens and works: its documents
// have neither, and take them with their next versions.
TEST_P(StoreRules, AnOlderStoreOpensAndItsDocumentsHaveNoTextOrOriginal) {
  // Written without a text or an original, since the older schema has no place for either.
  store().get_or_create_collection("c")->replace_documents({document_of("old", 2, 1)});
  downgrade();
  auto c = store().get_collection("c");
  // The embedded data goes from 3 to 5 and PostgreSQL back up to 2, which shows that opening the
  // store upgraded it.
  EXPECT_EQ(schema_version(), embedded() ? 5 : 2);
  const auto old = c->document("old");
  ASSERT_TRUE(old);
  EXPECT_EQ(old->chunks, 2u);
  EXPECT_EQ(old->original_sha256, "");
  EXPECT_EQ(c->document_content("old"), std::nullopt);
  EXPECT_EQ(c->document_original("old"), std::nullopt);
  EXPECT_EQ(c->get_by_ids({"old:1:1"}).size(), 1u);
  // A part keeps what the old entry has (nothing); a new version takes a text and an original.
  c->replace_documents({with(document_of("old", 1, 2), std::nullopt, std::nullopt, true)});
  // The two older records plus the one appended: an upgraded entry can still be added to.
  EXPECT_EQ(c->document("old")->chunks, 3u);
  EXPECT_EQ(c->document_content("old"), std::nullopt);
  const Original file = original_of("the file");
  c->replace_documents({with(document_of("old", 1, 3), "now with text", file),
                        with(document_of("new", 1, 4), "new text", file)});
  // Read after a restart, so the text and the original must have been committed to the upgraded
  // schema.
  c = reopen().get_collection("c");
  EXPECT_EQ(c->document_content("old"), "now with text");
  EXPECT_EQ(c->document_original("new")->bytes, file.bytes);
  EXPECT_EQ(kept_originals(), std::set<std::string>{file.sha256});
}

}  // namespace
}  // namespace platform::vectors
