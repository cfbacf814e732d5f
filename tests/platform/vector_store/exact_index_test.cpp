/*
 * Tests the in-memory exact index through its public calls: vectors go in under integer keys,
 * change or leave, and searches show what the index then holds. Most checks search for a stored
 * vector and expect its own key at distance exactly 0, which fails if a vector gets separated from
 * its key when rows move. The others cover ranking against brute force, ties, limits on k,
 * rejected widths and memory growth. Each test builds its own index, so none depends on another.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "test_support.h"
#include "vector_store/distance.h"
#include "vector_store/vector_index.h"

namespace platform::vectors {
namespace {

std::vector<RowKey> keys_of(const std::vector<Neighbour>& hits) {
  std::vector<RowKey> keys;
  for (const auto& h : hits) keys.push_back(h.key);
  return keys;
}

TEST(ExactIndex, MatchesBruteForceOnRandomData) {
  constexpr std::size_t DIM = 37;
  constexpr std::size_t N = 700;  // more than one scoring block
  const auto rows = testing::random_vectors(N, DIM, 1);
  auto index = make_exact_index(DIM);
  // Keys run 5, 15, 25 and so on, so they differ from row positions and a search that returned
  // positions would fail.
  for (std::size_t i = 0; i < N; ++i) index->upsert(static_cast<RowKey>(10 * i + 5), rows[i]);

  for (const auto& query : testing::random_vectors(20, DIM, 2)) {
    std::vector<std::pair<double, RowKey>> expected;
    for (std::size_t i = 0; i < N; ++i) {
      expected.emplace_back(squared_l2_reference(query.data(), rows[i].data(), DIM),
                            static_cast<RowKey>(10 * i + 5));
    }
    // Pairs sort by distance first and key second, the same order the index uses for ties.
    std::sort(expected.begin(), expected.end());
    const auto hits = index->search(query, 10);
    ASSERT_EQ(hits.size(), 10u);
    for (std::size_t j = 0; j < hits.size(); ++j) {
      EXPECT_EQ(hits[j].key, expected[j].second) << "rank " << j;
      EXPECT_NEAR(hits[j].distance, expected[j].first, 1e-4 * expected[j].first);
    }
  }
}

TEST(ExactIndex, EqualDistancesComeInKeyOrder) {
  auto index = make_exact_index(2);
  const std::vector<float> same{1.0f, 1.0f};
  // These four vectors all lie at squared distance 2 from the origin and go in out of key order.
  // With k = 3 the cut falls inside the tie, so the key must decide which hits are kept (9 drops
  // out), not just how they are listed.
  for (RowKey key : {4, 9, 2, 7}) index->upsert(key, same);
  index->upsert(100, std::vector<float>{5.0f, 5.0f});
  const auto hits = index->search(std::vector<float>{0.0f, 0.0f}, 3);
  EXPECT_EQ(keys_of(hits), (std::vector<RowKey>{2, 4, 7}));
}

TEST(ExactIndex, ReplaceInsertAndRemoveKeepVectorsWithTheirKeys) {
  auto index = make_exact_index(1);
  for (RowKey key : {10, 20, 30}) index->upsert(key, std::vector<float>{float(key)});
  index->upsert(20, std::vector<float>{21.0f});  // replace
  index->upsert(15, std::vector<float>{15.0f});  // lands between existing keys
  EXPECT_TRUE(index->remove(10));
  EXPECT_FALSE(index->remove(10));
  EXPECT_FALSE(index->remove(999));
  EXPECT_EQ(index->size(), 3u);

  // Each key must be found at distance 0 from its own current value.
  const std::pair<RowKey, float> expected[] = {{15, 15.0f}, {20, 21.0f}, {30, 30.0f}};
  // Key 20 is looked up at 21, its replaced value; had the old 20 stayed, the distance would be 1
  // instead of 0.
  for (const auto& [key, value] : expected) {
    const auto hits = index->search(std::vector<float>{value}, 1);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].key, key);
    EXPECT_EQ(hits[0].distance, 0.0f);
  }
}

TEST(ExactIndex, RemoveAllCompactsInOnePassAndKeepsTheRest) {
  auto index = make_exact_index(2);
  for (RowKey key = 1; key <= 9; ++key) {
    // Key k lies at squared distance 2k² from the origin (8 for key 2, 18 for key 3), so a search
    // from there lists keys in ascending order.
    index->upsert(key, std::vector<float>{float(key), float(-key)});
  }
  // Unsorted, with a duplicate and keys that are absent; first and last rows included.
  const std::vector<RowKey> gone = {9, 4, 1, 4, 42, 5, -3};
  // Only distinct keys that were present count: 9, 4, 1 and 5. The second 4, 42 and -3 add
  // nothing, which leaves 9 - 4 = 5 rows.
  EXPECT_EQ(index->remove_all(gone), 4u);
  EXPECT_EQ(index->size(), 5u);
  EXPECT_EQ(index->remove_all(std::vector<RowKey>{}), 0u);
  const auto hits = index->search(std::vector<float>{0.0f, 0.0f}, 10);
  std::vector<RowKey> keys;
  for (const auto& h : hits) keys.push_back(h.key);
  EXPECT_EQ(keys, (std::vector<RowKey>{2, 3, 6, 7, 8}));
  // The order seen from the origin could hide a small mix-up of rows, so each survivor is also
  // looked up by its own vector.
  for (RowKey key : {2, 3, 6, 7, 8}) {
    const auto own = index->search(std::vector<float>{float(key), float(-key)}, 1);
    ASSERT_EQ(own.size(), 1u);
    EXPECT_EQ(own[0].key, key);
    EXPECT_EQ(own[0].distance, 0.0f);
  }
  index->upsert(10, std::vector<float>{10.0f, -10.0f});  // appends after a compaction
  EXPECT_EQ(index->search(std::vector<float>{10.0f, -10.0f}, 1).at(0).key, 10);
}

TEST(ExactIndex, KBeyondSizeAndZero) {
  auto index = make_exact_index(1);
  EXPECT_TRUE(index->search(std::vector<float>{0.0f}, 5).empty());
  // Squared distances are 1, 4 and 9, so the expected order comes from distance, and k = 50
  // returns just the three rows there are.
  for (RowKey key : {1, 2, 3}) index->upsert(key, std::vector<float>{float(-key)});
  EXPECT_EQ(keys_of(index->search(std::vector<float>{0.0f}, 50)), (std::vector<RowKey>{1, 2, 3}));
  EXPECT_TRUE(index->search(std::vector<float>{0.0f}, 0).empty());
}

TEST(ExactIndex, RejectsOtherWidths) {
  auto index = make_exact_index(3);
  EXPECT_THROW(index->upsert(1, std::vector<float>{1.0f, 2.0f}), std::invalid_argument);
  // The index is still empty here, so the width must be checked even when there is nothing to
  // search.
  EXPECT_THROW(index->search(std::vector<float>{1.0f}, 1), std::invalid_argument);
  EXPECT_EQ(index->size(), 0u);
}

// A loaded collection is sized exactly; appends past that grow it by an eighth, not by doubling,
// and keep every vector in place.
TEST(ExactIndex, ReservesExactlyAndGrowsByAnEighth) {
  constexpr std::size_t DIM = 16;
  constexpr std::size_t N = 4000;
  const auto rows = testing::random_vectors(N + 1, DIM, 3);
  auto index = make_exact_index(DIM);
  index->reserve(N);
  for (std::size_t i = 0; i < N; ++i) index->upsert(static_cast<RowKey>(i), rows[i]);
  // Filling the reserved room must not allocate more, so the size stays that of exactly N rows.
  EXPECT_EQ(index->memory_bytes(), exact_index_bytes(N, DIM));

  index->upsert(static_cast<RowKey>(N), rows[N]);
  // One row past the reserve adds 4000 / 8 = 500 rows of room, 4500 in all; doubling would give
  // 8000.
  EXPECT_EQ(index->memory_bytes(), exact_index_bytes(N + N / 8, DIM));
  // Looks up the first, a middle and the newest row, the last being the one that forced the
  // growth.
  for (const std::size_t i : {std::size_t{0}, N / 2, N}) {
    const auto hits = index->search(rows[i], 1);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].key, static_cast<RowKey>(i));
    EXPECT_EQ(hits[0].distance, 0.0f);
  }
}

}  // namespace
}  // namespace platform::vectors
