// The memory budget of loaded collections: answers must not depend on whether a collection is
// resident, evicted and loaded again, or streamed from disk; and work on one collection (a
// delete, a load) must not hold up the others.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"
#include "vector_store/file_index.h"
#include "vector_store/vector_index.h"
#include "vector_store/vector_store.h"

namespace platform::vectors {
namespace {

using testing::Batch;
using testing::numbered;
using testing::random_vectors;
using testing::TempDir;

constexpr std::size_t DIM = 13;  // rows of an odd width, not aligned to the kernels' lanes

// Appending to a named string sidesteps a false -Wrestrict of GCC 12 on literal + string.
std::string id_of(const char* prefix, std::size_t n) {
  std::string id = prefix;
  id += std::to_string(n);
  return id;
}

std::size_t bytes_of(std::size_t rows) {
  return file_index_bytes(rows, DIM);
}

// The first difference between two answers, or "" when they are the same to the bit.
std::string difference(const std::vector<QueryHit>& got, const std::vector<QueryHit>& want) {
  if (got.size() != want.size()) {
    return std::to_string(got.size()) + " hits instead of " + std::to_string(want.size());
  }
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (got[i].id != want[i].id || got[i].document != want[i].document ||
        got[i].metadata_json != want[i].metadata_json || got[i].distance != want[i].distance) {
      return "hit " + std::to_string(i) + " is " + got[i].id + " at " +
             std::to_string(got[i].distance) + " instead of " + want[i].id + " at " +
             std::to_string(want[i].distance);
    }
  }
  return "";
}

// Two stores given the same writes, one under the budget being tested and one without a budget.
// Their row ids agree, so their answers must agree exactly, ties included.
class Twins {
 public:
  explicit Twins(std::size_t budget)
      : capped_(dir_.path() / "capped", testing::with_budget(budget)),
        uncapped_(dir_.path() / "uncapped") {}

  void write(const std::string& name, const Batch& batch) {
    batch.write_to(*capped_.get_or_create_collection(name));
    batch.write_to(*uncapped_.get_or_create_collection(name));
  }

  // The capped store's answer, checked against the uncapped one's.
  std::vector<QueryHit> query(const std::string& name, const std::vector<float>& q, std::size_t k) {
    auto got = capped_.get_collection(name)->query(q, k);
    EXPECT_EQ(difference(got, uncapped_.get_collection(name)->query(q, k)), "")
        << name << ", k=" << k;
    return got;
  }

  VectorStore& capped() { return capped_; }

 private:
  TempDir dir_;
  VectorStore capped_;
  VectorStore uncapped_;
};

// ---------------------------------------------------------------------------------------------
// Answers under every budget

struct BudgetCase {
  const char* name;
  std::size_t budget;
  bool evicts;   // some collection must be evicted and loaded again
  bool streams;  // some collection must be searched from disk
};

void PrintTo(const BudgetCase& c, std::ostream* os) {
  *os << c.name;
}

class AnswersUnderABudget : public ::testing::TestWithParam<BudgetCase> {};

TEST_P(AnswersUnderABudget, AreThoseOfTheUncappedStore) {
  const BudgetCase& c = GetParam();
  Twins twins(c.budget);
  // "a" and "c" of 600 rows (three scoring blocks and a part), "b" of 300, "d" of one; written
  // in turns so that their rows interleave on disk.
  const Batch a = numbered(600, DIM, 1, "a");
  const Batch b = numbered(300, DIM, 2, "b");
  Batch tied = numbered(300, DIM, 3, "c");
  for (std::size_t i = 0; i < 300; ++i) tied.add(id_of("c-twin", i), tied.vectors[i]);
  for (std::size_t part = 0; part < 3; ++part) {
    Batch a_part, b_part, c_part;
    for (std::size_t i = part * 200; i < part * 200 + 200; ++i) {
      a_part.add(a.ids[i], a.vectors[i]);
      c_part.add(tied.ids[i], tied.vectors[i]);
      if (i < 300) b_part.add(b.ids[i], b.vectors[i]);
    }
    twins.write("a", a_part);
    twins.write("b", b_part);
    twins.write("c", c_part);
  }
  twins.write("d", numbered(1, DIM, 4, "d"));
  twins.write("a", numbered(50, DIM, 5, "a"));  // replaces a0..a49 in place

  auto queries = random_vectors(3, DIM, 6);
  queries.push_back(tied.vectors[17]);  // two records at distance 0
  std::size_t asked = 0;
  for (int round = 0; round < 2; ++round) {
    for (const char* name : {"a", "b", "c", "d"}) {
      for (const auto& q : queries) {
        for (const std::size_t k : {1, 7, 1000}) {
          twins.query(name, q, k);
          ++asked;
        }
      }
    }
  }

  const CacheStats stats = twins.capped().cache_stats();
  EXPECT_EQ(stats.evictions > 0, c.evicts);
  EXPECT_EQ(stats.streamed > 0, c.streams);
  EXPECT_EQ(stats.hits + stats.misses, asked);
  EXPECT_LE(stats.resident_bytes, c.budget);
}

INSTANTIATE_TEST_SUITE_P(
    Budgets, AnswersUnderABudget,
    ::testing::Values(BudgetCase{"Unlimited", SIZE_MAX, false, false},
                      BudgetCase{"RoomForTheLargestOnly", bytes_of(600), true, false},
                      BudgetCase{"SmallerThanTheLargest", bytes_of(300), true, true},
                      BudgetCase{"Nothing", 0, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// A write, whatever the state of the collection's index, is seen by the next query

struct WriteCase {
  const char* name;
  std::size_t budget;
  std::vector<const char*> queried_before;  // in this order, before the write to "a"
};

void PrintTo(const WriteCase& c, std::ostream* os) {
  *os << c.name;
}

class WriteThenQuery : public ::testing::TestWithParam<WriteCase> {};

TEST_P(WriteThenQuery, SeesTheWrite) {
  const WriteCase& c = GetParam();
  Twins twins(c.budget);
  const Batch first = numbered(200, DIM, 10, "r");
  twins.write("a", first);
  twins.write("b", numbered(200, DIM, 11, "r"));
  const auto probe = random_vectors(1, DIM, 12).front();
  for (const char* name : c.queried_before) twins.query(name, probe, 5);

  // Replaces r0..r19 and adds r200..r219.
  Batch second;
  const auto fresh = random_vectors(40, DIM, 13);
  for (std::size_t i = 0; i < 40; ++i) {
    second.add(id_of("r", i < 20 ? i : 180 + i), fresh[i]);
    second.documents.back() = "second text of " + second.ids.back();
  }
  twins.write("a", second);

  EXPECT_EQ(twins.capped().get_collection("a")->count(), 220u);
  const auto replaced = twins.query("a", fresh[3], 3);
  ASSERT_FALSE(replaced.empty());
  EXPECT_EQ(replaced[0].id, "r3");
  EXPECT_EQ(replaced[0].document, "second text of r3");
  EXPECT_EQ(replaced[0].distance, 0.0f);
  const auto added = twins.query("a", fresh[30], 3);
  ASSERT_FALSE(added.empty());
  EXPECT_EQ(added[0].id, "r210");
  EXPECT_EQ(added[0].distance, 0.0f);
  const auto old = twins.query("a", first.vectors[3], 3);  // r3's first vector is gone
  for (const auto& hit : old) EXPECT_FALSE(hit.id == "r3" && hit.distance == 0.0f);
  twins.query("a", probe, 300);
  twins.query("b", probe, 5);
}

INSTANTIATE_TEST_SUITE_P(
    IndexStates, WriteThenQuery,
    ::testing::Values(
        WriteCase{"NeverLoaded", SIZE_MAX, {}}, WriteCase{"Resident", SIZE_MAX, {"a"}},
        // "b" evicts "a"; the write goes to disk only, and "a" is loaded again afterwards.
        WriteCase{"Evicted", bytes_of(260), {"a", "b"}},
        // The write outgrows the budget: "a" unloads itself and is loaded again.
        WriteCase{"ResidentThenOutgrowsTheBudget", bytes_of(260), {"b", "a"}},
        WriteCase{"Streamed", 0, {"a", "b"}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// One collection's long operation held mid-way while the other collections are used

// Holds the operation that reaches `point` for `collection` the nth time, until released.
class Gate {
 public:
  Gate(std::string point, std::string collection, int nth)
      : point_(std::move(point)), collection_(std::move(collection)), nth_(nth) {}

  void on_progress(std::string_view point, const std::string& collection) {
    if (point != point_ || collection != collection_) return;
    std::unique_lock lock(mutex_);
    if (++seen_ != nth_) return;
    reached_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_; });
  }
  void wait_reached() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return reached_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  const std::string point_;
  const std::string collection_;
  const int nth_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int seen_ = 0;
  bool reached_ = false;
  bool released_ = false;
};

// Runs `work` on a thread of its own while the gate holds its operation. Should `work` wait for
// the held operation, it fails and lets the operation go, so that the test ends instead of
// hanging; the wait is a guard against a deadlock, not a measurement.
void expect_completes_while_held(Gate& gate, const char* what, const std::function<void()>& work) {
  auto done = std::async(std::launch::async, work);
  if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << what << " waited for the held operation on another collection";
    gate.release();
  }
  done.get();
}

struct HeldCase {
  const char* name;
  const char* point;
  int nth;
  // The held operation on "big", run on a thread of its own.
  std::function<void(VectorStore&, const Batch& big)> held;
  // What may be done with "big" itself while it is held, then checked once it is done.
  std::function<void(VectorStore&)> meanwhile_on_big;
  std::function<void(VectorStore&)> afterwards;
};

void PrintTo(const HeldCase& c, std::ostream* os) {
  *os << c.name;
}

class HeldOperation : public ::testing::TestWithParam<HeldCase> {};

TEST_P(HeldOperation, DoesNotHoldUpOtherCollections) {
  const HeldCase& c = GetParam();
  TempDir dir;
  Gate gate(c.point, "big", c.nth);
  StoreOptions options;
  options.on_progress = [&](std::string_view point, const std::string& collection) {
    gate.on_progress(point, collection);
  };
  VectorStore store(dir.path(), options);
  const Batch big = numbered(1300, DIM, 20, "b");  // three purge batches
  const Batch other = numbered(50, DIM, 21, "o");
  big.write_to(*store.get_or_create_collection("big"));
  other.write_to(*store.get_or_create_collection("other"));
  numbered(10, DIM, 22, "s").write_to(*store.get_or_create_collection("spare"));
  ASSERT_EQ(store.get_collection("other")->query(other.vectors[0], 1).at(0).id, "o0");

  std::thread held([&] { c.held(store, big); });
  gate.wait_reached();
  expect_completes_while_held(gate, "querying another collection", [&] {
    EXPECT_EQ(store.get_collection("other")->query(other.vectors[4], 1).at(0).id, "o4");
  });
  expect_completes_while_held(gate, "writing another collection", [&] {
    auto o = store.get_collection("other");
    numbered(1, DIM, 23, "new").write_to(*o);
    EXPECT_EQ(o->count(), 51u);
    EXPECT_EQ(o->query(numbered(1, DIM, 23).vectors[0], 1).at(0).id, "new0");
  });
  expect_completes_while_held(gate, "creating and loading a collection", [&] {
    auto fresh = store.get_or_create_collection("fresh");
    numbered(5, DIM, 24, "f").write_to(*fresh);
    EXPECT_EQ(fresh->query(numbered(5, DIM, 24).vectors[2], 1).at(0).id, "f2");
  });
  expect_completes_while_held(gate, "deleting another collection", [&] {
    store.delete_collection("spare");
    EXPECT_THROW(store.get_collection("spare"), CollectionNotFound);
  });
  expect_completes_while_held(gate, "listing the collections", [&] { store.list_collections(); });
  expect_completes_while_held(gate, "using the held collection's name",
                              [&] { c.meanwhile_on_big(store); });
  gate.release();
  held.join();
  c.afterwards(store);
}

INSTANTIATE_TEST_SUITE_P(
    Operations, HeldOperation,
    ::testing::Values(
        HeldCase{"DeleteBetweenPurgeBatches", "purge", 2,
                 [](VectorStore& store, const Batch&) { store.delete_collection("big"); },
                 // Already gone; a new collection of the same name does not see the old records.
                 [](VectorStore& store) {
                   EXPECT_THROW(store.get_collection("big"), CollectionNotFound);
                   auto again = store.get_or_create_collection("big");
                   EXPECT_EQ(again->count(), 0u);
                   numbered(1, DIM, 25, "again").write_to(*again);
                   EXPECT_EQ(again->count(), 1u);
                 },
                 [](VectorStore& store) {
                   EXPECT_EQ(store.get_collection("big")->count(), 1u);
                   EXPECT_EQ(store.get_collection("big")->get(10, 0).at(0).id, "again0");
                 }},
        HeldCase{"LoadOfALargeCollection", "load", 1,
                 [](VectorStore& store, const Batch& big) {
                   EXPECT_EQ(store.get_collection("big")->query(big.vectors[700], 1).at(0).id,
                             "b700");
                 },
                 // Handles on the loading collection are handed out without waiting for the load.
                 [](VectorStore& store) {
                   store.get_or_create_collection("big");
                   store.get_collection("big");
                 },
                 [](VectorStore& store) {
                   EXPECT_EQ(store.cache_stats().misses, 3u);  // other, fresh, big
                   EXPECT_EQ(store.get_collection("big")->count(), 1300u);
                 }}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// A purge that stopped half-way is finished at the next open

std::int64_t records_on_disk(const std::filesystem::path& directory) {
  sqlite3* db = nullptr;
  const std::string file = (directory / "vectors.sqlite3").string();
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    throw std::runtime_error("cannot open " + file);
  }
  sqlite3_stmt* stmt = nullptr;
  std::int64_t count = -1;
  if (sqlite3_prepare_v2(db, "SELECT count(*) FROM records", -1, &stmt, nullptr) == SQLITE_OK &&
      sqlite3_step(stmt) == SQLITE_ROW) {
    count = sqlite3_column_int64(stmt, 0);
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return count;
}

TEST(InterruptedPurge, IsFinishedWhenTheStoreIsNextOpened) {
  TempDir dir;
  std::vector<std::string> warnings;
  {
    StoreOptions options;
    options.log = [&](LogLevel level, const std::string& line) {
      if (level == LogLevel::warning) warnings.push_back(line);
    };
    int purges = 0;
    options.on_progress = [&](std::string_view point, const std::string&) {
      if (point == "purge" && ++purges == 2) throw std::runtime_error("disk unplugged");
    };
    VectorStore store(dir.path(), options);
    numbered(1300, DIM, 30).write_to(*store.get_or_create_collection("big"));
    numbered(20, DIM, 31).write_to(*store.get_or_create_collection("kept"));
    store.delete_collection("big");  // gone, though its records are not all removed yet
    EXPECT_THROW(store.get_collection("big"), CollectionNotFound);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("big"), std::string::npos) << warnings[0];
    EXPECT_NE(warnings[0].find("disk unplugged"), std::string::npos) << warnings[0];
  }
  EXPECT_EQ(records_on_disk(dir.path()), 20 + 1300 - 512);
  {
    VectorStore reopened(dir.path());
    EXPECT_EQ(reopened.list_collections(), std::vector<std::string>{"kept"});
    EXPECT_EQ(reopened.get_collection("kept")->count(), 20u);
  }
  EXPECT_EQ(records_on_disk(dir.path()), 20);
}

}  // namespace
}  // namespace platform::vectors
