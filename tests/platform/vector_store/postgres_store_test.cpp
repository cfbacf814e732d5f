// The store kept in PostgreSQL: the same answers as the embedded store for the same operations,
// coherence between processes sharing one database, loads from a replica, and its failures.
#include "vector_store/postgres_store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "cluster_fixture.h"
#include "postgres/connection.h"
#include "postgres/replication.h"
#include "test_support.h"
#include "vector_store/file_index.h"
#include "vector_store/vector_store.h"
#include "vector_store/write_rules.h"

namespace platform::vectors {
namespace {

using testing::Batch;
using testing::LogLines;
using testing::numbered;
using testing::random_vectors;
using testing::TempDir;

// Runs PostgresVectorStore on a real server and compares it with the embedded VectorStore, or with
// a second PostgresVectorStore that plays another process. The fixture's open() puts each store on
// the same database, while document, ids and original_of make equal input for both sides and the
// expect_same helpers compare what a reader gets through Collection. Several tests also count log
// lines or read the cache's statistics, because equal answers cannot show whether a copy was
// caught up, loaded whole or streamed.
constexpr std::size_t DIM = 24;

class PostgresStoreTest : public platform::postgres::PostgresTest {
 protected:
  std::unique_ptr<PostgresVectorStore> open(StoreOptions store = {},
                                            std::vector<std::string> replicas = {},
                                            const std::filesystem::path& cache = {}) {
    PostgresStoreOptions options;
    options.primary_url = url();
    options.replica_urls = std::move(replicas);
    // Stores opened without a cache path share the fixture's directory. A test that needs one with
    // local files of its own passes another path.
    options.cache_directory = cache.empty() ? local_.path() : cache;
    return std::make_unique<PostgresVectorStore>(options, std::move(store));
  }

  TempDir local_;
};

void expect_same_hits(const std::vector<QueryHit>& expected, const std::vector<QueryHit>& actual,
                      const std::string& where) {
  // A failed ASSERT leaves this helper, not the calling test. It has to stop here, since the loop
  // indexes both lists by the length of the first.
  ASSERT_EQ(expected.size(), actual.size()) << where;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(expected[i].id, actual[i].id) << where << " hit " << i;
    EXPECT_EQ(expected[i].document, actual[i].document) << where << " hit " << i;
    EXPECT_EQ(expected[i].metadata_json, actual[i].metadata_json) << where << " hit " << i;
    // Equal bits are asked for, so even 0.0 against -0.0 would fail.
    EXPECT_EQ(std::memcmp(&expected[i].distance, &actual[i].distance, sizeof(float)), 0)
        << where << " hit " << i << ": " << expected[i].distance << " vs " << actual[i].distance;
  }
}

void expect_same_documents(const std::vector<DocumentInfo>& expected,
                           const std::vector<DocumentInfo>& actual, const std::string& where) {
  ASSERT_EQ(expected.size(), actual.size()) << where;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto& e = expected[i];
    const auto& a = actual[i];
    EXPECT_EQ(std::tie(e.source, e.format, e.sha256, e.fingerprint, e.chunks, e.characters,
                       e.ingested_at_ms, e.original_sha256),
              std::tie(a.source, a.format, a.sha256, a.fingerprint, a.chunks, a.characters,
                       a.ingested_at_ms, a.original_sha256))
        << where << " document " << i;
  }
}

// Everything a reader can observe of a collection, compared between the two stores.
void expect_same_state(Collection& sqlite, Collection& postgres, const std::string& where) {
  EXPECT_EQ(sqlite.count(), postgres.count()) << where;
  EXPECT_EQ(sqlite.dimension(), postgres.dimension()) << where;
  const auto queries = random_vectors(4, DIM, 99);
  // 1000 is more than the compared collections hold, so the last k ranks every record, ties
  // included.
  for (std::size_t k : {1, 5, 1000}) {
    for (const auto& q : queries) {
      expect_same_hits(sqlite.query(q, k), postgres.query(q, k), where + " k=" + std::to_string(k));
    }
  }
  // The whole collection, a page inside it, and one starting past the end, which both stores must
  // answer with the same number of records.
  for (auto [limit, offset] : {std::pair<std::size_t, std::size_t>{1000, 0}, {3, 2}, {5, 1000}}) {
    const auto a = sqlite.get(limit, offset);
    const auto b = postgres.get(limit, offset);
    ASSERT_EQ(a.size(), b.size()) << where;
    for (std::size_t i = 0; i < a.size(); ++i) {
      EXPECT_EQ(std::tie(a[i].id, a[i].document, a[i].metadata_json),
                std::tie(b[i].id, b[i].document, b[i].metadata_json))
          << where << " record " << i;
    }
  }
  // Page after page, as the PII analyses read a case.
  for (std::size_t offset = 0;; offset += 4) {
    const auto a = sqlite.get(4, offset);
    const auto b = postgres.get(4, offset);
    ASSERT_EQ(a.size(), b.size()) << where << " page at " << offset;
    for (std::size_t i = 0; i < a.size(); ++i) {
      EXPECT_EQ(a[i].id, b[i].id) << where << " page at " << offset;
    }
    // The sizes were just found equal, so both stores end here. The empty page is compared too:
    // with 8 records the pages start at 0, 4 and 8.
    if (a.empty()) break;
  }
  expect_same_documents(sqlite.documents(), postgres.documents(), where);
  // Each document's text, whole and in spans, and its original.
  for (const auto& info : sqlite.documents()) {
    const auto& source = info.source;
    // The whole text, a span inside it, and one from 40 that lies past the end of a short text
    // such as "text of d5". Documents written without a text go through the same three calls.
    for (auto [start, length] :
         {std::pair<std::size_t, std::size_t>{0, SIZE_MAX}, {2, 5}, {40, 3}}) {
      EXPECT_EQ(sqlite.document_content(source, start, length),
                postgres.document_content(source, start, length))
          << where << " " << source << " text from " << start;
    }
    const auto a = sqlite.document_original(source);
    const auto b = postgres.document_original(source);
    ASSERT_EQ(a.has_value(), b.has_value()) << where << " " << source;
    if (a) {
      EXPECT_EQ(std::tie(a->sha256, a->bytes), std::tie(b->sha256, b->bytes)) << where;
    }
  }
  // Records by id: every one, backwards, with ids it does not hold in between.
  std::vector<std::string> ids{"absent"};
  // Each pass puts a pair at the front, so records r0 and r1 give r1, "not r1", r0, "not r0",
  // absent. Both the order and the gaps then differ from the stored ones.
  for (const auto& r : sqlite.get(1000, 0)) ids.insert(ids.begin(), {r.id, "not " + r.id});
  const auto a = sqlite.get_by_ids(ids);
  const auto b = postgres.get_by_ids(ids);
  ASSERT_EQ(a.size(), b.size()) << where;
  for (std::size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(std::tie(a[i].id, a[i].document, a[i].metadata_json),
              std::tie(b[i].id, b[i].document, b[i].metadata_json))
        << where << " by id " << i;
  }
}

// The file a test document came from.
Original original_of(const std::string& bytes) {
  // The digest comes from the bytes themselves, so two documents given equal bytes name the same
  // original.
  return {sha256_hex(bytes), bytes};
}

DocumentRecords document(const std::string& source, const std::vector<std::string>& ids,
                         std::uint32_t seed, bool append = false) {
  DocumentRecords d;
  // The digest and fingerprint strings and the last two numbers are built from the seed, so the
  // same source with another seed makes a version that can be told apart.
  d.info = {source,
            "text",
            "sha-" + source + std::to_string(seed),
            "fp" + std::to_string(seed),
            0,
            100 + seed,
            1700000000000 + seed};
  const auto vectors = random_vectors(ids.size(), DIM, seed);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    d.ids.push_back(ids[i]);
    d.documents.push_back("text " + ids[i] + " v" + std::to_string(seed));
    // The source goes into the JSON unescaped, so it must hold no quote or backslash.
    d.metadatas_json.push_back(R"({"source":")" + source + R"(","i":)" + std::to_string(i) + "}");
    d.vectors.push_back(vectors[i]);
  }
  // With append the ids join those the document already has. Without it they are the whole
  // document, and earlier chunks not named again go.
  d.append = append;
  return d;
}

std::vector<std::string> ids(const std::string& prefix, int from, int to) {
  std::vector<std::string> out;
  // The end is left out: 4 to 13 gives nine ids, numbered 4 to 12.
  for (int i = from; i < to; ++i) out.push_back(prefix + std::to_string(i));
  return out;
}

// The same writes through both stores, with every answer compared after each. Budgets: all in
// memory, and none (searched from the local files).
TEST_F(PostgresStoreTest, AnswersAsTheEmbeddedStoreDoesAfterEveryKindOfWrite) {
  for (std::size_t budget : {SIZE_MAX, std::size_t{0}}) {
    SCOPED_TRACE("budget " + std::to_string(budget));
    TempDir embedded;
    VectorStore sqlite(embedded.path(), testing::with_budget(budget));
    auto postgres = open(testing::with_budget(budget));
    // Both turns use one database, so each needs a collection of its own: case_0 when all is in
    // memory, case_1 when the budget is 0.
    const std::string name = "case_" + std::to_string(budget == 0);
    auto a = sqlite.get_or_create_collection(name);
    auto b = postgres->get_or_create_collection(name);
    expect_same_state(*a, *b, "empty");

    // The steps build on one another, so their order matters: later ones name ids such as r5, d1-5
    // and d2-1 that earlier ones wrote.
    const std::vector<std::pair<std::string, std::function<void(Collection&)>>> steps{
        {"upsert with a duplicate id in the batch",
         [](Collection& c) {
           Batch batch = numbered(12, DIM, 1);
           batch.add("r3", random_vectors(1, DIM, 2)[0]);  // the later one wins, in r3's place
           batch.write_to(c);
         }},
        {"two documents",
         [](Collection& c) {
           c.replace_documents(
               {document("d1.txt", ids("d1-", 0, 10), 3), document("d2.txt", ids("d2-", 0, 5), 4)});
         }},
        {"a new version of d1 keeps some chunks and adds others",
         [](Collection& c) { c.replace_documents({document("d1.txt", ids("d1-", 4, 13), 5)}); }},
        {"a part appended to d2",
         [](Collection& c) {
           // Chunks 5 to 8 join 0 to 4, which makes nine. A later step gives d2-1 to d3, which is
           // why deleting d2 reports 8.
           c.replace_documents({document("d2.txt", ids("d2-", 5, 9), 6, true)});
         }},
        {"upsert replaces chunks of d1 and plain records",
         [](Collection& c) {
           Batch batch;
           for (const auto& id : {"d1-5", "r0", "fresh"})
             batch.add(id, random_vectors(1, DIM, 7)[0]);
           batch.write_to(c);
         }},
        {"a document takes over a plain record and a chunk of d2",
         [](Collection& c) {
           // r5 belongs to no document and d2-1 to another one. Both move to d3, so d2 loses a
           // chunk although its own source is not written here.
           c.replace_documents({document("d3.txt", {"new-a", "r5", "d2-1", "new-b"}, 8)});
         }},
        {"documents with texts and originals, one file shared",
         [](Collection& c) {
           auto d4 = document("d4.pdf", ids("d4-", 0, 3), 9);
           // Holds characters of two, three and four bytes. The span from 2 that is compared
           // afterwards starts at the x when counted in characters, but inside the character
           // before it when counted in bytes, so stores that counted differently would disagree.
           d4.content = "t\xc3\xa9xt of d4, in \xe4\xb8\xad and \xf0\x9f\x98\x80 too";
           d4.original = original_of("%PDF d4");
           auto d5 = document("d5.pdf", ids("d5-", 0, 2), 10);
           d5.content = "text of d5";
           // The same bytes as d4's, so the next step takes the original from d5 while d4 still
           // refers to it.
           d5.original = original_of("%PDF d4");
           c.replace_documents({d4, d5});
         }},
        {"a part keeps them; a new version drops d5's original",
         [](Collection& c) {
           auto d5 = document("d5.pdf", ids("d5-", 0, 1), 11);
           d5.content = "new text of d5";
           // The part for d4 sets neither text nor original and leaves the stored ones alone. Its
           // chunks 3 and 4 bring d4 to five, the number its deletion reports.
           c.replace_documents({document("d4.pdf", ids("d4-", 3, 5), 12, true), d5});
         }},
        {"delete d2", [](Collection& c) { ASSERT_EQ(c.delete_document("d2.txt"), 8u); }},
        {"delete d4", [](Collection& c) { ASSERT_EQ(c.delete_document("d4.pdf"), 5u); }},
        {"delete a document that is not there",
         [](Collection& c) { EXPECT_EQ(c.delete_document("none.txt"), std::nullopt); }},
    };
    for (const auto& [what, step] : steps) {
      step(*a);
      step(*b);
      expect_same_state(*a, *b, what);
    }
    // A fresh process sees the same, loaded from the database.
    auto reopened = open(testing::with_budget(budget));
    expect_same_state(*a, *reopened->get_collection(name), "reopened");
  }
}

TEST_F(PostgresStoreTest, RefusesWhatTheEmbeddedStoreRefusesWithTheSameErrors) {
  TempDir embedded;
  VectorStore sqlite(embedded.path());
  auto postgres = open();
  auto a = sqlite.get_or_create_collection("c");
  auto b = postgres->get_or_create_collection("c");
  // Both stores start from equal records, so a refused write that changed something in one of them
  // shows in the comparison at the end.
  numbered(3, DIM, 1).write_to(*a);
  numbered(3, DIM, 1).write_to(*b);
  const std::vector<std::pair<std::string, std::function<void(Collection&)>>> cases{
      {"another width", [](Collection& c) { numbered(2, DIM + 1, 2).write_to(c); }},
      {"unequal lengths",
       [](Collection& c) { c.upsert({"x"}, {}, {"{}"}, {std::vector<float>(DIM)}); }},
      {"not finite",
       [](Collection& c) {
         auto v = std::vector<float>(DIM, 1.0f);
         v[3] = std::numeric_limits<float>::infinity();
         c.upsert({"x"}, {"t"}, {"{}"}, {v});
       }},
      {"two documents with one source",
       [](Collection& c) {
         c.replace_documents({document("s", {"a"}, 1), document("s", {"b"}, 2)});
       }},
      {"a query of another width", [](Collection& c) { c.query(std::vector<float>(DIM - 1), 3); }},
      {"a text that is not UTF-8",
       [](Collection& c) {
         auto d = document("s", {"a"}, 1);
         // The last byte opens a three-byte UTF-8 sequence, and the string ends before the other
         // two.
         d.content = "caf\xe9";
         c.replace_documents({d});
       }},
      {"an original not named by its digest",
       [](Collection& c) {
         auto d = document("s", {"a"}, 1);
         // A well-formed digest, but of other bytes, so only hashing the content can tell that it
         // does not belong.
         d.original = Original{sha256_hex("other"), "bytes"};
         c.replace_documents({d});
       }},
  };
  for (const auto& [what, operation] : cases) {
    std::string expected, actual;
    try {
      operation(*a);
      ADD_FAILURE() << what << ": the embedded store accepted it";
    } catch (const std::exception& e) {
      // typeid on the caught reference names the class that was thrown, not std::exception, so the
      // type has to agree as well as the message. The name's spelling depends on the compiler,
      // which does no harm as both come from this one program.
      expected = typeid(e).name() + std::string(": ") + e.what();
    }
    try {
      operation(*b);
      ADD_FAILURE() << what << ": accepted";
    } catch (const std::exception& e) {
      actual = typeid(e).name() + std::string(": ") + e.what();
    }
    EXPECT_EQ(expected, actual) << what;
  }
  expect_same_state(*a, *b, "after the refusals");
}

// Two processes on one database: what one writes or deletes, the other answers at once.
TEST_F(PostgresStoreTest, AProcessSeesEveryWriteAndDeletionOfAnotherAtOnce) {
  // With a cache directory of its own, the second store shares only the database with the first.
  TempDir other_local;
  auto first = open();
  auto second = open({}, {}, other_local.path());
  auto written = first->get_or_create_collection("shared");
  numbered(50, DIM, 1).write_to(*written);
  auto read = second->get_collection("shared");
  const auto q = random_vectors(1, DIM, 42)[0];
  // Gives the second store a copy to go stale. Without this query the ones below would be first
  // loads and show nothing about noticing another process's writes.
  ASSERT_EQ(read->query(q, 50).size(), 50u);  // loaded here now

  Batch near;
  // The same vector as the question, so it ranks first as soon as it is seen.
  near.add("nearest", q);
  near.write_to(*written);
  auto hits = read->query(q, 1);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].id, "nearest");
  EXPECT_EQ(read->count(), 51u);

  // document() also gives the record a new vector. Deleting the document must then remove a record
  // that began as a plain one, taking the count from 51 back to 50.
  written->replace_documents({document("doc", {"nearest"}, 9)});  // moves it into a document
  ASSERT_EQ(written->delete_document("doc"), 1u);
  EXPECT_NE(read->query(q, 1).at(0).id, "nearest");
  EXPECT_EQ(read->count(), 50u);

  first->delete_collection("shared");
  EXPECT_THROW(read->query(q, 1), CollectionNotFound);
  EXPECT_THROW(second->get_collection("shared"), CollectionNotFound);
  // Made again under the same name: a new, empty collection for both.
  auto again = first->get_or_create_collection("shared");
  // Looked up again by name. None of the earlier 50 records may come back with it.
  EXPECT_TRUE(second->get_collection("shared")->query(q, 5).empty());
  numbered(2, DIM, 3).write_to(*again);
  EXPECT_EQ(second->get_collection("shared")->query(q, 5).size(), 2u);
  EXPECT_EQ(second->list_collections(), std::vector<std::string>{"shared"});
}

// Writes through this process are applied to its copy without reading anything back; after
// writes through another process, the next question reads only what changed (or everything, when
// the database no longer keeps the changes that far back), and answers as a fresh load does.
TEST_F(PostgresStoreTest, CatchesUpWithWritesOfAnotherProcessByReadingOnlyTheChanges) {
  TempDir other_local;
  LogLines log;
  StoreOptions options;
  // Only this store gets the hook, so every line counted below is about its copy and not the other
  // stores'.
  options.log = log.hook();
  auto store = open(options);
  auto other = open({}, {}, other_local.path());
  auto c = store->get_or_create_collection("c");
  c->replace_documents({document("a", ids("a", 0, 20), 1), document("b", ids("b", 0, 10), 2)});
  const auto queries = random_vectors(3, DIM, 5);
  c->query(queries[0], 3);
  // The second write, so the copy stands at version 2 when the other process starts writing.
  numbered(5, DIM, 2, "more").write_to(*c);
  c->query(queries[0], 3);
  EXPECT_EQ(log.count("vectors at version"), 0u) << "this process's writes made its copy";

  auto elsewhere = other->get_collection("c");
  elsewhere->replace_documents(
      {document("a", ids("a", 10, 25), 3)});  // 10 replaced, 5 new, 10 gone
  // The two writes elsewhere make versions 3 and 4. Together they write the 15 chunks of the new a
  // and remove 20: ten of a and ten of b.
  ASSERT_EQ(elsewhere->delete_document("b"), 10u);
  TempDir fresh_local;
  auto fresh_store = open({}, {}, fresh_local.path());
  auto fresh = fresh_store->get_collection("c");
  for (const auto& q : queries)
    expect_same_hits(fresh->query(q, 100), c->query(q, 100), "caught up");
  // Exactly one such line for three questions: the first catches up, and the other two find the
  // copy current.
  EXPECT_EQ(log.count("caught up from version 2 to 4 (15 vectors written, 20 removed) from the "
                      "primary"),
            1u);
  // 30 chunks and 5 records made 35; 20 went and 5 of the 15 written were new, which leaves 20.
  EXPECT_EQ(c->count(), 20u);

  // The database keeps changes only from a later version on: read whole.
  numbered(3, DIM, 4, "last").write_to(*elsewhere);
  {
    platform::postgres::Connection conn(url());
    // The write above made version 5 and the copy is at 4. Moving the mark to 5 puts the copy
    // before the first version that can be caught up from.
    conn.execute("UPDATE collections SET catch_up_from = 5 WHERE name = 'c'");
  }
  for (const auto& q : queries) expect_same_hits(fresh->query(q, 100), c->query(q, 100), "whole");
  // 20 records and the 3 just written. One line again, as the later questions find the copy
  // loaded.
  EXPECT_EQ(log.count("loaded 23 vectors at version 5 from the primary"), 1u);
}

TEST_F(PostgresStoreTest, LoadsFromAReplicaThatHasReplayedTheWrites) {
  auto replica = platform::postgres::shared_cluster().start_replica();
  // Takes what follows the last slash, so that the replica is asked for the same database. This
  // holds while nothing comes after the name in the URL.
  const std::string dbname = url().substr(url().rfind('/') + 1);
  LogLines log;
  StoreOptions options;
  options.log = log.hook();
  auto writer = open();
  TempDir reader_local;
  // Only the reader knows the replica and writes to the log; the writer works with the primary
  // alone.
  auto reader = open(options, {replica->url(dbname)}, reader_local.path());
  auto c = writer->get_or_create_collection("c");
  numbered(40, DIM, 1).write_to(*c);
  {
    // Replayed there before the question, so that it is the replica that serves it.
    platform::postgres::Connection primary(url());
    platform::postgres::Connection standby(replica->url(dbname));
    // Without this wait the replica might still lack version 1, and the load could come from
    // elsewhere, failing the log check below.
    ASSERT_TRUE(platform::postgres::wait_for_replay(
        standby, platform::postgres::current_wal_lsn(primary), std::chrono::seconds(60)));
  }
  const auto q = random_vectors(1, DIM, 5)[0];
  const auto expected = c->query(q, 10);
  expect_same_hits(expected, reader->get_collection("c")->query(q, 10), "first load");
  EXPECT_EQ(log.count("loaded 40 vectors at version 1 from replica 1"), 1u) << log.all();
  // Written again just now: the replica may lag, but the load never gives the older version.
  Batch near;
  near.add("nearest", q);
  near.write_to(*c);
  EXPECT_EQ(reader->get_collection("c")->query(q, 1).at(0).id, "nearest");
  // The text stops at "from" and names no source, because either server may have given the change,
  // depending on how far the replica has got.
  EXPECT_EQ(log.count("caught up from version 1 to 2 (1 vectors written, 0 removed) from"), 1u)
      << log.all();
}

// Two processes writing one collection at once while both answer questions: no write is lost,
// every question answers from a whole version, and both end where a fresh load ends.
TEST_F(PostgresStoreTest, ConcurrentWritersAndReadersInTwoProcessesLoseNothing) {
  TempDir other_local;
  // Room for 150 vectors, while the collection ends with 160, so this store can pass from memory
  // to its files during the run. The second store keeps the default budget.
  auto first = open(testing::with_budget(file_index_bytes(150, DIM)));
  auto second = open({}, {}, other_local.path());
  // Made before the threads start, since they use get_collection, which throws for a collection
  // that does not exist.
  first->get_or_create_collection("busy");
  constexpr int BATCHES = 12;
  std::atomic<int> failures = 0;
  std::vector<std::thread> threads;
  for (int w = 0; w < 2; ++w) {
    threads.emplace_back([&, w] {
      auto c = (w == 0 ? *first : *second).get_collection("busy");
      for (int b = 0; b < BATCHES; ++b) {
        const std::string prefix = "w" + std::to_string(w) + "b" + std::to_string(b) + "-";
        if (b % 3 == 2) {
          c->replace_documents({document(prefix + "doc", ids(prefix, 0, 8), b, false)});
          // A deletion that finds no document returns nullopt, which is unequal to 8 and so counts
          // as a failure too.
          if (c->delete_document(prefix + "doc") != 8u) ++failures;
        } else {
          // b stays below 12, so 100 * w + b is a different seed for each batch of the two
          // writers.
          numbered(10, DIM, static_cast<std::uint32_t>(100 * w + b), prefix).write_to(*c);
        }
      }
    });
  }
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&, r] {
      auto c = (r == 0 ? *first : *second).get_collection("busy");
      const auto q = random_vectors(1, DIM, 77)[0];
      for (int i = 0; i < 40; ++i) {
        // Whole batches only: each batch's records (10, or 8 for a document) are all there, or
        // none.
        std::map<std::string, std::size_t> per_batch;
        // At most 160 plain records and two documents of 8 exist at once, so k of 1000 returns all
        // and a short batch means a torn version. The id up to the dash names the batch: w0b2-7
        // counts for w0b2.
        for (const auto& hit : c->query(q, 1000)) ++per_batch[hit.id.substr(0, hit.id.find('-'))];
        for (const auto& [batch, n] : per_batch) failures += n != 8u && n != 10u;
      }
    });
  }
  // All writers have finished before the fresh store opens, so what it loads is the final state.
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  TempDir fresh_local;
  auto fresh = open({}, {}, fresh_local.path());
  const auto q = random_vectors(1, DIM, 78)[0];
  const auto expected = fresh->get_collection("busy")->query(q, 1000);
  // Of each writer's 12 batches, numbers 2, 5, 8 and 11 are documents deleted again. That leaves 8
  // batches of 10 for each of two writers, 160 records.
  EXPECT_EQ(expected.size(), std::size_t{2 * 8 * 10});
  expect_same_hits(expected, first->get_collection("busy")->query(q, 1000), "first");
  expect_same_hits(expected, second->get_collection("busy")->query(q, 1000), "second");
}

TEST_F(PostgresStoreTest, ACollectionLargerThanTheBudgetIsSearchedFromItsFiles) {
  // Room for 10 vectors: the 100 of the big collection do not fit, the 5 of the small one do.
  auto store = open(testing::with_budget(file_index_bytes(10, DIM)));
  auto c = store->get_or_create_collection("big");
  numbered(100, DIM, 1).write_to(*c);
  auto small = store->get_or_create_collection("small");
  numbered(5, DIM, 2).write_to(*small);
  const auto q = random_vectors(1, DIM, 3)[0];
  EXPECT_EQ(c->query(q, 7).size(), 7u);
  // Asked for more than it holds, the small collection gives all five and no error.
  EXPECT_EQ(small->query(q, 7).size(), 5u);
  const auto stats = store->cache_stats();
  // The answers above look the same either way; this count shows that a search really went to the
  // files.
  EXPECT_GE(stats.streamed, 1u);
  EXPECT_LE(stats.resident_bytes, stats.budget_bytes);
}

TEST_F(PostgresStoreTest, StartUpFailuresAreClear) {
  // Nothing listens there.
  PostgresStoreOptions unreachable;
  unreachable.primary_url = "postgresql://postgres@127.0.0.1:1/postgres";
  unreachable.cache_directory = local_.path();
  // Bounds the wait, should the connection hang and not be refused at once.
  unreachable.connect_timeout = std::chrono::seconds(2);
  EXPECT_THROW(PostgresVectorStore{unreachable}, StoreUnavailable);

  // The returned store is destroyed at the end of this statement, but the tables stay for the
  // insert below.
  open();  // makes the schema
  {
    platform::postgres::Connection conn(url());
    conn.execute("INSERT INTO schema_migrations (version) VALUES (99)");
  }
  try {
    open();
    ADD_FAILURE() << "a newer schema was accepted";
  } catch (const StoreUnavailable&) {
    ADD_FAILURE() << "reported as unavailable";
  } catch (const StoreError& e) {
    EXPECT_NE(std::string(e.what()).find("schema version 99 is newer"), std::string::npos)
        << e.what();
  }
}

TEST_F(PostgresStoreTest, KeepsItsLocalFilesInADirectoryOfItsOwnAndRemovesThoseOfEndedProcesses) {
  // Left by a process that ended without closing: its lock is free.
  const auto stale = local_.path() / "process-stale1";
  std::filesystem::create_directories(stale);
  { std::ofstream(stale / "lock"); }
  { std::ofstream(stale / "c1.codes") << "old"; }
  auto store = open();
  auto c = store->get_or_create_collection("c");
  numbered(3, DIM, 1).write_to(*c);
  // Opening the store was enough to clear the leftover directory, with the file in it.
  EXPECT_FALSE(std::filesystem::exists(stale));
  std::size_t own = 0;
  for (const auto& entry : std::filesystem::directory_iterator(local_.path())) {
    // The comparison adds 0 or 1, so other entries in the directory do not count.
    own += entry.path().filename().string().starts_with("process-");
  }
  EXPECT_EQ(own, 1u);
  // A second process on the same directory keeps its own and leaves the first one's.
  auto second = open();
  own = 0;
  for (const auto& entry : std::filesystem::directory_iterator(local_.path())) {
    own += entry.path().filename().string().starts_with("process-");
  }
  // Both stores are open, so the second one's start must not have taken the first one's directory
  // for a leftover.
  EXPECT_EQ(own, 2u);
  // Gone with the store and its last handle.
  second.reset();
  store.reset();
  // The store object is gone, but the collection handle still needs its files, so they must
  // outlast it.
  EXPECT_FALSE(std::filesystem::is_empty(local_.path()));
  // The last handle goes here, and only now may the directory be empty.
  c.reset();
  EXPECT_TRUE(std::filesystem::is_empty(local_.path()));
}

}  // namespace
}  // namespace platform::vectors
