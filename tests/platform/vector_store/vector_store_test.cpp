/*
 * Checks the vector store through its public interface: upserts, paging, nearest-neighbour
 * queries, deletion and persistence on disk. A test usually obtains a collection handle from the
 * fixture's store, fills it by writing a Batch through that handle, then compares counts, id
 * order, contents or exceptions with what it wrote. GoogleTest builds a new fixture per test, so
 * no records pass from one test to the next. Persistence is tested by destroying the store and
 * opening another on the same directory, which leaves references to the old store dangling, while
 * collection handles are separate objects that can outlive it.
 */
#include "vector_store/vector_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "test_support.h"
#include "vector_store/distance.h"

namespace platform::vectors {
namespace {

using testing::Batch;
using testing::numbered;
using testing::random_vectors;
using testing::TempDir;

// Keeps the order of the records, so comparing the result with a list checks positions as well as
// membership.
std::vector<std::string> ids_of(const std::vector<Record>& records) {
  std::vector<std::string> ids;
  for (const auto& r : records) ids.push_back(r.id);
  return ids;
}

std::vector<std::string> ids_of(const std::vector<QueryHit>& hits) {
  std::vector<std::string> ids;
  for (const auto& h : hits) ids.push_back(h.id);
  return ids;
}

// Opens the store lazily: it exists only after the first call to store(), and a test that resets
// store_ gets a new one from its next call.
class VectorStoreTest : public ::testing::Test {
 protected:
  VectorStore& store() {
    if (!store_) store_.emplace(dir_.path() / "store");
    return *store_;
  }
  // Closes the store and opens it again on the same directory.
  VectorStore& reopen() {
    // The old store is destroyed before the new one is constructed, so two never have the
    // directory open through this fixture. A VectorStore reference taken earlier must not be used
    // after this.
    store_.reset();
    return store();
  }

  // Declared before store_ because members are destroyed in reverse order: the store closes while
  // its directory object still exists.
  TempDir dir_;
  std::optional<VectorStore> store_;
};

TEST_F(VectorStoreTest, CommittedDataSurvivesReopen) {
  const Batch batch = numbered(30, 12, 1);
  {
    // The handle lives only in this block, so it is released before the store is reopened and the
    // later checks can't be served by it.
    auto c = store().get_or_create_collection("case_a");
    batch.write_to(*c);
    store().get_or_create_collection("case_empty");
  }
  auto& reopened = reopen();
  EXPECT_EQ(reopened.list_collections(), (std::vector<std::string>{"case_a", "case_empty"}));
  auto c = reopened.get_collection("case_a");
  EXPECT_EQ(c->count(), 30u);
  EXPECT_EQ(c->dimension(), 12u);
  // The limit of 100 exceeds the 30 records, so one call returns them all and the id comparison
  // covers the whole collection.
  const auto records = c->get(100, 0);
  ASSERT_EQ(records.size(), 30u);
  EXPECT_EQ(ids_of(records), batch.ids);
  EXPECT_EQ(records[7].document, batch.documents[7]);
  EXPECT_EQ(records[7].metadata_json, batch.metadatas[7]);
  const auto hits = c->query(batch.vectors[7], 1);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].id, "r7");
  // Exact comparison works here because the query is the stored vector itself: each component
  // difference is zero, so the sum is exactly zero.
  EXPECT_EQ(hits[0].distance, 0.0f);
  // The width is stored too: it still binds after reopening.
  EXPECT_THROW(numbered(1, 13, 2, "x").write_to(*c), DimensionMismatch);
  EXPECT_EQ(reopened.get_collection("case_empty")->count(), 0u);
}

// Replacement must behave the same whether the in-memory index was loaded before the write
// (updated in place) or is loaded from disk afterwards.
class Replacement : public VectorStoreTest, public ::testing::WithParamInterface<bool> {};

TEST_P(Replacement, KeepsPositionAndCountAndReturnsNewContent) {
  const bool loaded_before_write = GetParam();
  auto c = store().get_or_create_collection("c");
  const Batch first = numbered(4, 8, 3);  // r0..r3
  first.write_to(*c);
  // A query is what brings the index into memory. Without it, the first query comes after the
  // replacement and has to build its view from what was written.
  if (loaded_before_write) {
    ASSERT_EQ(c->query(first.vectors[0], 1).size(), 1u);
  }

  const auto replacement = random_vectors(1, 8, 99).front();
  Batch second;
  // The new id goes first and the replaced one second, so the batch order differs from the final
  // order. This puts r1 at index 1 of the batch, where its text and metadata are set below.
  second.add("r4", random_vectors(1, 8, 100).front());
  second.add("r1", replacement);
  second.documents[1] = "new text";
  second.metadatas[1] = R"({"v":2})";
  second.write_to(*c);

  // Four records plus the new r4 make five; r1 is replaced and adds nothing.
  EXPECT_EQ(c->count(), 5u);
  // r1 stays in second place although it was written after r4, which is appended at the end.
  EXPECT_EQ(ids_of(c->get(10, 0)), (std::vector<std::string>{"r0", "r1", "r2", "r3", "r4"}));
  const auto hit = c->query(replacement, 1);
  ASSERT_EQ(hit.size(), 1u);
  EXPECT_EQ(hit[0].id, "r1");
  EXPECT_EQ(hit[0].document, "new text");
  EXPECT_EQ(hit[0].metadata_json, R"({"v":2})");
  EXPECT_EQ(hit[0].distance, 0.0f);
  // The old vector of r1 is gone from the index.
  const auto old = c->query(first.vectors[1], 5);
  // Asking for five hits covers all five records, so r1 may appear here, but only at the distance
  // of its new vector, not at zero.
  for (const auto& h : old) EXPECT_FALSE(h.id == "r1" && h.distance == 0.0f);
}

// Runs the test once with false and once with true; the lambda turns the flag into a readable
// suffix for the test name.
INSTANTIATE_TEST_SUITE_P(IndexState, Replacement, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Loaded" : "NotLoaded"; });

TEST_F(VectorStoreTest, LaterDuplicateInOneBatchWins) {
  auto c = store().get_or_create_collection("c");
  Batch b;
  b.add("a", {1.0f, 0.0f});
  b.add("b", {0.0f, 1.0f});
  // Same id as the first entry. The record keeps the place of the first occurrence and takes the
  // content of the last.
  b.add("a", {5.0f, 5.0f});
  b.documents[2] = "second a";
  b.write_to(*c);
  EXPECT_EQ(c->count(), 2u);
  const auto records = c->get(10, 0);
  EXPECT_EQ(ids_of(records), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(records[0].document, "second a");
  // The later vector of a is at distance 0 from the query, while b is at 25 + 16 = 41.
  EXPECT_EQ(c->query(std::vector<float>{5.0f, 5.0f}, 1).at(0).id, "a");
}

TEST_F(VectorStoreTest, QueryMatchesBruteForceBeforeAndAfterReopen) {
  constexpr std::size_t DIM = 37;
  const Batch batch = numbered(600, DIM, 5);
  batch.write_to(*store().get_or_create_collection("c"));
  const auto queries = random_vectors(10, DIM, 6);

  // The ASSERT macros return from the enclosing function, so the lambda has to return void. A
  // failure leaves only this call, and the check after reopening still runs.
  auto check = [&](const Collection& c) {
    for (const auto& q : queries) {
      std::vector<std::pair<double, std::size_t>> expected;
      for (std::size_t i = 0; i < batch.vectors.size(); ++i) {
        // The index is the second member of the pair, so sorting resolves equal distances in
        // favour of the earlier record, the same order the store promises for ties.
        expected.emplace_back(squared_l2_reference(q.data(), batch.vectors[i].data(), DIM), i);
      }
      std::sort(expected.begin(), expected.end());
      const auto hits = c.query(q, 10);
      ASSERT_EQ(hits.size(), 10u);
      for (std::size_t j = 0; j < hits.size(); ++j) {
        const std::size_t i = expected[j].second;
        EXPECT_EQ(hits[j].id, batch.ids[i]) << "rank " << j;
        EXPECT_EQ(hits[j].document, batch.documents[i]);
        EXPECT_EQ(hits[j].metadata_json, batch.metadatas[i]);
        // The tolerance is relative because the reference is held in double and the hit in float:
        // an expected distance of 200 allows a difference of 0.02.
        EXPECT_NEAR(hits[j].distance, expected[j].first, 1e-4 * expected[j].first);
      }
    }
  };
  // The temporary handle lives until the end of the full expression, long enough for the check,
  // and is gone before the next line reopens the store.
  check(*store().get_collection("c"));
  check(*reopen().get_collection("c"));
}

TEST_F(VectorStoreTest, KLargerThanCountReturnsAllNearestFirst) {
  auto c = store().get_or_create_collection("c");
  Batch b;
  b.add("far", {3.0f});
  b.add("near", {1.0f});
  b.add("mid", {2.0f});
  b.write_to(*c);
  const auto hits = c->query(std::vector<float>{0.0f}, 10);
  EXPECT_EQ(ids_of(hits), (std::vector<std::string>{"near", "mid", "far"}));
  // Distances are squared and no root is taken: 3 away from 0 gives 9. The hits are therefore at
  // 1, 4 and 9.
  EXPECT_FLOAT_EQ(hits[2].distance, 9.0f);
  EXPECT_TRUE(c->query(std::vector<float>{0.0f}, 0).empty());
}

TEST_F(VectorStoreTest, EqualDistancesComeInInsertionOrder) {
  auto c = store().get_or_create_collection("c");
  Batch b;
  // All four vectors are equal, so each is at distance 2 from the origin and only the tie rule
  // orders them. With k = 3 the cut drops b, the last inserted; sorting by id would have returned
  // a, b, m.
  for (const char* id : {"z", "a", "m", "b"}) b.add(id, {1.0f, 1.0f});
  b.write_to(*c);
  EXPECT_EQ(ids_of(c->query(std::vector<float>{0.0f, 0.0f}, 3)),
            (std::vector<std::string>{"z", "a", "m"}));
}

TEST_F(VectorStoreTest, NeverWrittenCollectionQueriesEmpty) {
  auto c = store().get_or_create_collection("c");
  // No width is fixed until a first record is written, so a query of two components is accepted
  // and finds nothing.
  EXPECT_TRUE(c->query(std::vector<float>{1.0f, 2.0f}, 5).empty());
  EXPECT_EQ(c->count(), 0u);
  // Zero stands for a width that is not yet set.
  EXPECT_EQ(c->dimension(), 0u);
  EXPECT_TRUE(c->get(10, 0).empty());
}

TEST_F(VectorStoreTest, PagesCoverEveryRecordOnceInStableOrder) {
  auto c = store().get_or_create_collection("c");
  const Batch batch = numbered(103, 4, 7);
  // Written in several batches, with a replacement in the middle that must not move.
  for (std::size_t start = 0; start < 103; start += 25) {
    Batch part;
    // The bound is clamped for the last batch: starts run 0, 25, 50, 75, 100, and the final one
    // holds only r100 to r102.
    for (std::size_t i = start; i < std::min<std::size_t>(start + 25, 103); ++i) {
      part.add(batch.ids[i], batch.vectors[i]);
    }
    part.write_to(*c);
  }
  Batch again;
  again.add("r50", {9.0f, 9.0f, 9.0f, 9.0f});
  again.write_to(*c);

  for (std::size_t page : {1u, 10u, 103u, 500u}) {
    std::vector<std::string> seen;
    // Reads until a page comes back short. Size 10 gives ten full pages and then three records;
    // sizes 1 and 103 divide the total evenly, so they need one more read, at offset 103, that
    // returns nothing.
    for (std::size_t offset = 0;; offset += page) {
      const auto records = c->get(page, offset);
      ASSERT_LE(records.size(), page);
      for (const auto& r : records) seen.push_back(r.id);
      if (records.size() < page) break;
    }
    EXPECT_EQ(seen, batch.ids) << "page size " << page;
  }
  EXPECT_TRUE(c->get(10, 103).empty());
  EXPECT_TRUE(c->get(0, 0).empty());
  // Adding this limit to the offset would overflow, so the end of the page can't be computed that
  // way. The three records from position 100 on must still come back.
  EXPECT_EQ(c->get(std::numeric_limits<std::size_t>::max(), 100).size(), 3u);
}

TEST_F(VectorStoreTest, PageReadsContinueCorrectlyAcrossWritesAndJumps) {
  // Page after page continues from where the last page ended; writes in between (replacing
  // records, appending new ones) and reads at other offsets must not shift what a position means.
  auto c = store().get_or_create_collection("c");
  auto other = store().get_or_create_collection("other");
  const Batch batch = numbered(40, 4, 3);
  Batch first, second;
  for (std::size_t i = 0; i < 40; ++i)
    (i < 30 ? first : second).add(batch.ids[i], batch.vectors[i]);
  first.write_to(*c);

  const std::vector<std::string> expected(batch.ids.begin(), batch.ids.end());
  // The first page is read before the writes and the rest after them, so the joined list is right
  // only if positions did not shift in between.
  std::vector<std::string> seen = ids_of(c->get(10, 0));
  Batch replace;
  replace.add("r3", {5.0f, 5.0f, 5.0f, 5.0f});
  replace.write_to(*c);
  Batch elsewhere;
  elsewhere.add("x", {1.0f, 1.0f, 1.0f, 1.0f});
  // A write to another collection in the same store must not disturb paging in this one.
  elsewhere.write_to(*other);
  second.write_to(*c);
  // Jumps ahead to the last five positions, which exist only since the second batch was appended,
  // and the next read jumps back to position 2. Both break the run of consecutive pages.
  EXPECT_EQ(ids_of(c->get(5, 35)), std::vector<std::string>(expected.begin() + 35, expected.end()));
  EXPECT_EQ(ids_of(c->get(3, 2)),
            std::vector<std::string>(expected.begin() + 2, expected.begin() + 5));
  // Offsets 10, 20 and 30 give full pages; offset 40 equals the count, returns nothing and ends
  // the loop.
  for (std::size_t offset = 10;; offset += 10) {
    const auto page = ids_of(c->get(10, offset));
    seen.insert(seen.end(), page.begin(), page.end());
    if (page.size() < 10) break;
  }
  EXPECT_EQ(seen, expected);
  // Reads a page a second time, after the loop has already gone past the end.
  EXPECT_EQ(ids_of(c->get(10, 10)),
            std::vector<std::string>(expected.begin() + 10, expected.begin() + 20));
}

TEST_F(VectorStoreTest, DeleteAndList) {
  auto& s = store();
  for (const char* name : {"b", "a", "c"}) s.get_or_create_collection(name);
  // Collections are listed in order of creation, not by name.
  EXPECT_EQ(s.list_collections(), (std::vector<std::string>{"b", "a", "c"}));
  s.delete_collection("a");
  EXPECT_EQ(s.list_collections(), (std::vector<std::string>{"b", "c"}));
  EXPECT_THROW(s.get_collection("a"), CollectionNotFound);
  EXPECT_THROW(s.delete_collection("a"), CollectionNotFound);
  s.get_or_create_collection("a");  // created again: now last
  // The creation order is stored, so the recreated collection is still last after reopening.
  EXPECT_EQ(reopen().list_collections(), (std::vector<std::string>{"b", "c", "a"}));
}

TEST_F(VectorStoreTest, MissingCollectionMessageNamesIt) {
  try {
    store().get_collection("case_42");
    // FAIL returns from the test at once, so the message checks run only for a caught exception.
    FAIL() << "no exception";
  } catch (const CollectionNotFound& e) {
    EXPECT_STREQ(e.what(), "Collection case_42 does not exist.");
    EXPECT_EQ(e.collection(), "case_42");
  }
  EXPECT_TRUE(store().list_collections().empty());  // looking it up created nothing
}

TEST_F(VectorStoreTest, DeletedCollectionsRecordsDoNotReappear) {
  // The handle is a temporary that ends with this statement, so no handle is held during the
  // delete and the reopening.
  numbered(5, 3, 8).write_to(*store().get_or_create_collection("c"));
  store().delete_collection("c");
  auto fresh = reopen().get_or_create_collection("c");
  EXPECT_EQ(fresh->count(), 0u);
  EXPECT_EQ(fresh->dimension(), 0u);
  numbered(2, 6, 9).write_to(*fresh);  // a new width is fine for the new collection
  EXPECT_EQ(fresh->count(), 2u);
}

// Names travel only as bound parameters: none can change the schema or touch files.
TEST_F(VectorStoreTest, HostileNamesAreOrdinaryNames) {
  // Some entries differ only in case or consist of SQL pattern characters. Folding case or
  // matching by pattern would merge them or find the wrong collection, and the exact list
  // comparison below would fail.
  const std::vector<std::string> names = {"case_'; DROP TABLE x; --",
                                          "case_\"); DROP TABLE records; --",
                                          "../../etc",
                                          "/tmp/x",
                                          "日本語の事件 ✓ é",
                                          "",
                                          " ",
                                          "case_x",
                                          "CASE_X",
                                          "%",
                                          "_"};
  for (const auto& name : names) {
    auto c = store().get_or_create_collection(name);
    Batch b;
    // The second component is the name's length in bytes, so each collection gets a vector of
    // width two.
    b.add(name, {1.0f, float(c->name().size())});  // the name doubles as a record id
    b.write_to(*c);
  }
  auto& s = reopen();
  EXPECT_EQ(s.list_collections(), names);
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    auto c = s.get_collection(name);
    EXPECT_EQ(c->name(), name);
    const auto records = c->get(10, 0);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].id, name);
  }
  // Names never reach the file system: the vector files are named after numeric ids (and
  // originals/, after digests, holds none here).
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path() / "store")) {
    const std::string file = entry.path().filename().string();
    if (file == "vectors") continue;
    if (file == "originals") {
      for (const auto& inner : std::filesystem::recursive_directory_iterator(entry.path())) {
        EXPECT_EQ(inner.path().filename(), "staging") << "unexpected file " << inner.path();
      }
      continue;
    }
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // It also admits the side files SQLite places next to a database under the same name plus a
    // suffix.
    EXPECT_EQ(file.rfind("vectors.sqlite3", 0), 0u) << "unexpected file " << entry.path();
  }
  // From here on this name hides the batch helper of the same name. The whole file name has to
  // match: c12.keys passes, c12.keys.tmp does not.
  const std::regex numbered(R"(c[0-9]+\.(keys|codes|floats))");
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path() / "store" / "vectors")) {
    EXPECT_TRUE(std::regex_match(entry.path().filename().string(), numbered))
        << "unexpected file " << entry.path();
  }
  for (const auto& name : names) s.delete_collection(name);
  EXPECT_TRUE(s.list_collections().empty());
}

TEST_F(VectorStoreTest, OtherWidthIsRejectedAndNothingWritten) {
  auto c = store().get_or_create_collection("c");
  numbered(3, 4, 10).write_to(*c);

  // A batch mixing a valid and a wrong width writes neither.
  Batch mixed;
  mixed.add("new", {1, 2, 3, 4});
  // Uses an id that already exists, so a partial write would show either as an added record or as
  // a changed one.
  mixed.add("r0", {1, 2, 3});
  try {
    mixed.write_to(*c);
    FAIL() << "no exception";
  } catch (const DimensionMismatch& e) {
    // Expected is the width the collection already has; actual is the width of the offending
    // vector.
    EXPECT_EQ(e.expected(), 4u);
    EXPECT_EQ(e.actual(), 3u);
    EXPECT_NE(std::string(e.what()).find('3'), std::string::npos);
    EXPECT_NE(std::string(e.what()).find('4'), std::string::npos);
  }
  try {
    numbered(2, 5, 11, "n").write_to(*c);
    FAIL() << "no exception";
  } catch (const DimensionMismatch& e) {
    EXPECT_EQ(e.expected(), 4u);
    EXPECT_EQ(e.actual(), 5u);
    const std::string what = e.what();
    EXPECT_NE(what.find('4'), std::string::npos) << what;
    EXPECT_NE(what.find('5'), std::string::npos) << what;
  }
  EXPECT_THROW(c->query(std::vector<float>{1, 2}, 1), DimensionMismatch);
  EXPECT_EQ(c->count(), 3u);
  EXPECT_EQ(ids_of(c->get(10, 0)), (std::vector<std::string>{"r0", "r1", "r2"}));
  // Counted again from disk, so a rejected batch can't have left records that the open handle
  // merely failed to show.
  EXPECT_EQ(reopen().get_collection("c")->count(), 3u);
}

TEST_F(VectorStoreTest, MixedWidthsInFirstBatchLeaveWidthUnset) {
  auto c = store().get_or_create_collection("c");
  Batch mixed;
  mixed.add("a", {1, 2});
  mixed.add("b", {1, 2, 3});
  // Nothing fixes a width yet, so the two vectors conflict with each other. The whole batch must
  // be checked before a width is stored.
  EXPECT_THROW(mixed.write_to(*c), DimensionMismatch);
  EXPECT_EQ(c->dimension(), 0u);
  // Width 3 is accepted only because the failed batch did not leave width 2 behind.
  numbered(1, 3, 12).write_to(*c);
  EXPECT_EQ(c->dimension(), 3u);
}

TEST_F(VectorStoreTest, MalformedInputIsRejectedAndNothingWritten) {
  auto c = store().get_or_create_collection("c");
  const std::vector<std::string> one{"x"};
  const std::vector<std::vector<float>> vec{{1.0f, 2.0f}};
  // Pairs a label for the failure trace with the call that must throw. The arguments of upsert are
  // ids, documents, metadatas and vectors, in that order.
  struct Case {
    const char* what;
    std::function<void()> call;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const Case cases[] = {
      {"fewer documents", [&] { c->upsert(one, {}, one, vec); }},
      {"fewer metadatas", [&] { c->upsert(one, one, {}, vec); }},
      {"fewer vectors", [&] { c->upsert(one, one, one, {}); }},
      {"more ids",
       [&] {
         c->upsert({"x", "y"}, one, one, vec);
       }},
      {"empty vector",
       [&] { c->upsert(one, one, one, std::vector<std::vector<float>>{std::vector<float>{}}); }},
      {"NaN",
       [&] {
         c->upsert(one, one, one, {{1.0f, nan}});
       }},
      {"infinity",
       [&] {
         c->upsert(one, one, one, {{-inf, 1.0f}});
       }},
  };
  for (const auto& [what, call] : cases) {
    SCOPED_TRACE(what);
    try {
      call();
      ADD_FAILURE() << "no exception";
    } catch (const DimensionMismatch&) {
      // This handler stands before the one for std::invalid_argument, so a width mismatch is
      // reported as a failure and can't be accepted by the broader handler. An exception of
      // another type leaves the loop and fails the test.
      ADD_FAILURE() << "sizes are not a width mismatch";
    } catch (const std::invalid_argument&) {
    }
  }
  EXPECT_EQ(c->count(), 0u);
  EXPECT_EQ(c->dimension(), 0u);
  // Writes one valid record so that the width becomes 2. The query below then has the right width,
  // and its NaN is the only reason left to refuse it.
  c->upsert(one, one, one, vec);
  EXPECT_THROW(c->query(std::vector<float>{nan, 0.0f}, 1), std::invalid_argument);
}

TEST_F(VectorStoreTest, EmptyUpsertChangesNothing) {
  auto c = store().get_or_create_collection("c");
  // A batch with no vectors offers no width, so the dimension has to stay unset.
  c->upsert({}, {}, {}, {});
  EXPECT_EQ(c->count(), 0u);
  EXPECT_EQ(c->dimension(), 0u);
}

// Every operation on a handle whose collection was deleted fails the same way, also once a
// collection of the same name exists again (the handle must not reach the new one).
TEST_F(VectorStoreTest, DeletedHandleThrowsForEveryOperation) {
  // The two rounds share one store but use different names, so what the first leaves behind can't
  // affect the second.
  for (const bool recreate : {false, true}) {
    SCOPED_TRACE(recreate ? "name reused" : "name free");
    const std::string name = recreate ? "reused" : "gone";
    auto stale = store().get_or_create_collection(name);
    const Batch batch = numbered(3, 2, 13);
    batch.write_to(*stale);
    ASSERT_EQ(stale->query(batch.vectors[0], 1).size(), 1u);  // index loaded
    store().delete_collection(name);
    // The new collection has the same width as the deleted one, so a write through the old handle
    // would not be stopped by a width mismatch.
    if (recreate) numbered(2, 2, 14, "new").write_to(*store().get_or_create_collection(name));

    // The empty upsert is listed separately because it has nothing to write, yet it must still
    // notice that the collection is gone.
    const std::vector<std::pair<const char*, std::function<void()>>> operations = {
        {"count", [&] { stale->count(); }},
        {"dimension", [&] { stale->dimension(); }},
        {"query", [&] { stale->query(batch.vectors[0], 1); }},
        {"get", [&] { stale->get(10, 0); }},
        {"upsert", [&] { batch.write_to(*stale); }},
        {"empty upsert", [&] { stale->upsert({}, {}, {}, {}); }},
    };
    for (const auto& [what, operation] : operations) {
      SCOPED_TRACE(what);
      try {
        operation();
        ADD_FAILURE() << "no exception";
      } catch (const CollectionNotFound& e) {
        EXPECT_EQ(std::string(e.what()), "Collection " + name + " does not exist.");
      }
    }
    // The name is the exception: the handle can still report it after the deletion.
    EXPECT_EQ(stale->name(), name);
    if (recreate) {
      // Only the new records are present, so the failed upsert through the old handle added none
      // of r0 to r2.
      EXPECT_EQ(ids_of(store().get_collection(name)->get(10, 0)),
                (std::vector<std::string>{"new0", "new1"}));
    } else {
      EXPECT_THROW(store().get_collection(name), CollectionNotFound);
    }
  }
}

TEST_F(VectorStoreTest, HandleOutlivesStore) {
  auto c = store().get_or_create_collection("c");
  // Destroys the store while the handle is still held; the write and the count below go through
  // the handle alone.
  store_.reset();
  numbered(2, 2, 15).write_to(*c);
  EXPECT_EQ(c->count(), 2u);
  // Releases the handle before store() opens the directory again, so the final count comes from
  // what was persisted.
  c.reset();
  EXPECT_EQ(store().get_collection("c")->count(), 2u);
}

TEST_F(VectorStoreTest, CreatesMissingDirectories) {
  // Opens its own store rather than the fixture's, because the path needs several levels that do
  // not exist yet.
  VectorStore nested(dir_.path() / "a" / "b" / "c");
  nested.get_or_create_collection("x");
  EXPECT_TRUE(std::filesystem::is_directory(dir_.path() / "a" / "b" / "c"));
}

}  // namespace
}  // namespace platform::vectors
