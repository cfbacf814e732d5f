#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"
#include "vector_store/distance.h"
#include "vector_store/vector_index.h"
#include "vector_store/vector_store.h"

namespace platform::vectors {
namespace {

constexpr std::size_t DIM = 8;

// Each version of a record is fully determined by its id and a tag, so a reader can tell from
// the document alone which vector and metadata must come with it.
std::vector<float> vector_for(const std::string& id, int tag) {
  std::mt19937 rng(static_cast<std::uint32_t>(std::hash<std::string>{}(id) + 7919u * tag));
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  std::vector<float> v(DIM);
  for (float& x : v) x = uniform(rng);
  return v;
}
std::string document_for(const std::string& id, int tag) {
  return id + "|" + std::to_string(tag);
}
std::string metadata_for(int tag) {
  return R"({"tag":)" + std::to_string(tag) + "}";
}

// The tag a document carries, or -1 when the document does not belong to the id.
int tag_of(const std::string& id, const std::string& document) {
  const auto bar = document.rfind('|');
  if (bar == std::string::npos || document.substr(0, bar) != id) return -1;
  return std::stoi(document.substr(bar + 1));
}

void write(Collection& c, const std::vector<std::string>& ids, int tag) {
  std::vector<std::string> documents, metadatas;
  std::vector<std::vector<float>> vectors;
  for (const auto& id : ids) {
    documents.push_back(document_for(id, tag));
    metadatas.push_back(metadata_for(tag));
    vectors.push_back(vector_for(id, tag));
  }
  c.upsert(ids, documents, metadatas, vectors);
}

// Appending to a named string sidesteps a false -Wrestrict of GCC 12 on literal + string.
std::string numbered_id(char prefix, int n) {
  std::string id(1, prefix);
  id += std::to_string(n);
  return id;
}
std::string own_id(int writer, int i) {
  return numbered_id('w', writer) + "-" + std::to_string(i);
}
std::string shared_id(int j) {
  return numbered_id('s', j);
}

constexpr int WRITERS = 4;
constexpr int READERS = 3;
constexpr int OWN = 120;  // records only one writer writes
constexpr int BATCH = 10;
constexpr int SHARED = 30;  // records every writer rewrites, all in one batch
constexpr int PRELOADED = 50;
constexpr int SIDE = 100;  // records of a second collection, only read
constexpr std::size_t TOTAL = WRITERS * OWN + SHARED + PRELOADED;

// Checks what a reader may see at any moment; returns a description of the first fault.
std::string check_snapshot(const Collection& c, std::mt19937& rng, std::size_t& last_count) {
  const std::size_t count = c.count();
  if (count < last_count || count > TOTAL)
    return "count went from " + std::to_string(last_count) + " to " + std::to_string(count);
  last_count = count;

  std::normal_distribution<float> normal;
  std::vector<float> q(DIM);
  for (float& x : q) x = normal(rng);
  for (const auto& hit : c.query(q, 5)) {
    const int tag = tag_of(hit.id, hit.document);
    if (tag < 0) return "hit " + hit.id + " came with document " + hit.document;
    if (hit.metadata_json != metadata_for(tag)) return "hit " + hit.id + " has torn metadata";
    const auto v = vector_for(hit.id, tag);
    const double expected = squared_l2_reference(q.data(), v.data(), DIM);
    if (std::abs(hit.distance - expected) > 1e-4 * expected + 1e-6) {
      return "hit " + hit.id + " distance does not match its document's vector";
    }
  }

  // The shared records are always rewritten together, so one snapshot shows one tag for all.
  int shared_tag = -1;
  for (const auto& r : c.get(TOTAL + 10, 0)) {
    const int tag = tag_of(r.id, r.document);
    if (tag < 0 || r.metadata_json != metadata_for(tag)) return "record " + r.id + " is torn";
    if (r.id[0] != 's') continue;
    if (shared_tag == -1) shared_tag = tag;
    if (tag != shared_tag) return "shared records from two different batches";
  }
  return {};
}

struct BudgetCase {
  const char* name;
  std::size_t budget;
};

void PrintTo(const BudgetCase& c, std::ostream* os) {
  *os << c.name;
}

// Under a tight budget the collection is loaded, evicted by the queries of a second collection,
// unloaded when writes outgrow the budget, and streamed, all while it is being written.
class WritersAndReaders : public ::testing::TestWithParam<BudgetCase> {};

TEST_P(WritersAndReaders, OnOneCollectionSeeConsistentStates) {
  testing::TempDir dir;
  std::optional<VectorStore> store(std::in_place, dir.path(),
                                   testing::with_budget(GetParam().budget));
  {
    std::vector<std::string> ids;
    for (int i = 0; i < PRELOADED; ++i) ids.push_back(numbered_id('p', i));
    write(*store->get_or_create_collection("c"), ids, 0);
    ids.clear();
    for (int i = 0; i < SIDE; ++i) ids.push_back(numbered_id('x', i));
    write(*store->get_or_create_collection("side"), ids, 0);
  }
  // Readers start on a collection that is not loaded yet, so they race to load it too.
  auto c = store->get_collection("c");

  std::atomic<int> writers_left{WRITERS};
  std::vector<std::string> faults(READERS);
  std::vector<std::thread> threads;
  for (int w = 0; w < WRITERS; ++w) {
    threads.emplace_back([&, w] {
      auto handle = store->get_collection("c");  // a handle of its own, same collection
      for (int start = 0, round = 0; start < OWN; start += BATCH, ++round) {
        std::vector<std::string> ids;
        for (int i = start; i < start + BATCH; ++i) ids.push_back(own_id(w, i));
        write(*handle, ids, w + 1);
        if (round % 3 == 0) {
          std::vector<std::string> shared;
          for (int j = 0; j < SHARED; ++j) shared.push_back(shared_id(j));
          write(*handle, shared, 100 * (w + 1) + round);
        }
      }
      --writers_left;
    });
  }
  threads.emplace_back([&] {
    auto side = store->get_collection("side");
    std::mt19937 rng(99);
    std::size_t last_count = 0;
    std::string fault;
    do {
      fault = check_snapshot(*side, rng, last_count);
    } while (fault.empty() && writers_left > 0);
    EXPECT_EQ(fault, "") << "side collection";
  });
  for (int r = 0; r < READERS; ++r) {
    threads.emplace_back([&, r] {
      std::mt19937 rng(r);
      std::size_t last_count = 0;
      do {
        faults[r] = check_snapshot(*c, rng, last_count);
      } while (faults[r].empty() && writers_left > 0);
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& fault : faults) EXPECT_EQ(fault, "");

  auto verify = [](const Collection& c) {
    ASSERT_EQ(c.count(), TOTAL);
    std::map<std::string, int> tags;
    for (const auto& r : c.get(TOTAL + 10, 0)) tags[r.id] = tag_of(r.id, r.document);
    ASSERT_EQ(tags.size(), TOTAL);
    for (int w = 0; w < WRITERS; ++w) {
      for (int i = 0; i < OWN; ++i) EXPECT_EQ(tags[own_id(w, i)], w + 1) << own_id(w, i);
    }
    const int shared_tag = tags[shared_id(0)];
    EXPECT_GE(shared_tag, 100);
    for (int j = 0; j < SHARED; ++j) {
      const std::string id = shared_id(j);
      EXPECT_EQ(tags[id], shared_tag) << id;
      const auto hits = c.query(vector_for(id, shared_tag), 1);
      ASSERT_EQ(hits.size(), 1u);
      EXPECT_EQ(hits[0].id, id);
      EXPECT_EQ(hits[0].distance, 0.0f);
    }
  };
  verify(*c);
  store.reset();
  c.reset();
  VectorStore reopened(dir.path());
  verify(*reopened.get_collection("c"));
}

INSTANTIATE_TEST_SUITE_P(Budgets, WritersAndReaders,
                         ::testing::Values(BudgetCase{"Unlimited", SIZE_MAX},
                                           BudgetCase{"RoomForHalf",
                                                      exact_index_bytes(TOTAL / 2, DIM)},
                                           BudgetCase{"Nothing", 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(VectorStoreConcurrency, ConcurrentCreationYieldsOneCollection) {
  testing::TempDir dir;
  VectorStore store(dir.path());
  constexpr int THREADS = 6;
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      auto c = store.get_or_create_collection("same");
      write(*c, {numbered_id('t', t)}, t);
      write(*store.get_or_create_collection(numbered_id('o', t)), {"x"}, t);
    });
  }
  for (auto& t : threads) t.join();
  const auto names = store.list_collections();
  EXPECT_EQ(std::count(names.begin(), names.end(), "same"), 1);
  EXPECT_EQ(names.size(), 1u + THREADS);
  EXPECT_EQ(store.get_collection("same")->count(), static_cast<std::size_t>(THREADS));
}

}  // namespace
}  // namespace platform::vectors
