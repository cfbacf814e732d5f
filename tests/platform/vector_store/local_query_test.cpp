// The query as every store runs it: its rounds and the locking around them, the two searches of a
// local copy (the same neighbours either way), what the cache is told of each, and hits that keep
// the neighbours' order and distances.
#include "vector_store/local_query.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "test_support.h"

namespace platform::vectors {
namespace {

using testing::random_vectors;
using testing::TempDir;

// Drives run_query, search_from_files, the two copy searches, report_search and hits_of one at a
// time, the first through callbacks that write what happened into a Trace. A Hold sets the trace's
// flag for as long as it lives, so the round callback can check that the lock is held and the
// readying callback that it is not. The copy searches read real files that write_files puts in a
// temporary directory, and are compared with each other. report_search is checked against the
// cache's counters and its exact log lines.
constexpr std::size_t DIM = 11;

// What one query did, round by round.
struct Trace {
  bool held = false;
  int locks = 0;
  std::vector<int> rounds;
  int readied = 0;
  // Gathered with |=, so one readying under the lock still shows after later ones without it.
  bool readied_while_held = false;
};

// A hold on a collection, as a store's lock_live() gives it.
class Hold {
 public:
  // Keeps a pointer to the trace, which must therefore outlive the hold. The count of locks only
  // grows, while the flag follows the present hold.
  explicit Hold(Trace& trace) : trace_(&trace) {
    trace.held = true;
    ++trace.locks;
  }
  ~Hold() { trace_->held = false; }
  // A copy's destructor would clear the flag while the other hold still lives.
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;

 private:
  Trace* trace_;
};

// A query whose copy is ready after `loads` loads.
std::vector<QueryHit> query(Trace& trace, std::span<const float> vector, std::size_t k, int loads) {
  return run_query(
      vector, k, [&] { return std::make_unique<Hold>(trace); },
      [&](int round) -> std::optional<std::vector<QueryHit>> {
        EXPECT_TRUE(trace.held) << "round " << round;
        trace.rounds.push_back(round);
        // nullopt asks run_query to ready the copy and try again. With loads 3, rounds 0, 1 and 2
        // return it and round 3 answers with the id r3.
        if (round < loads) return std::nullopt;
        return std::vector<QueryHit>{{"r" + std::to_string(round), "", "", 0.5f}};
      },
      [&] {
        trace.readied_while_held |= trace.held;
        ++trace.readied;
      });
}

TEST(RunQuery, ReadiesTheCopyBetweenRoundsWithNoLockHeld) {
  for (int loads : {0, 1, 3}) {
    Trace trace;
    const auto hits = query(trace, std::vector<float>(DIM, 1.0f), 5, loads);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].id, "r" + std::to_string(loads));
    std::vector<int> rounds;
    for (int r = 0; r <= loads; ++r) rounds.push_back(r);
    EXPECT_EQ(trace.rounds, rounds);
    EXPECT_EQ(trace.readied, loads);
    // One more lock than readyings: with loads 3, rounds 0 to 3 take four locks, with three
    // readyings in between. The lock is taken afresh for each round.
    EXPECT_EQ(trace.locks, loads + 1);
    EXPECT_FALSE(trace.readied_while_held);
    EXPECT_FALSE(trace.held);
  }
}

TEST(RunQuery, ChecksTheVectorFirstAndTheCollectionEvenWhenNoHitIsAsked) {
  Trace trace;
  // With k 0 the answer is empty after one lock and no round, so the two loads this copy would
  // need never happen.
  EXPECT_TRUE(query(trace, std::vector<float>(DIM, 1.0f), 0, 2).empty());
  EXPECT_EQ(trace.locks, 1) << "a deleted collection must still be reported";
  EXPECT_TRUE(trace.rounds.empty());

  Trace refused;
  auto vector = std::vector<float>(DIM, 1.0f);
  // k is 0 here too, so the exception shows that the vector is checked ahead of the shortcut for
  // no hits, and before a lock is taken.
  vector[4] = std::numeric_limits<float>::quiet_NaN();
  EXPECT_THROW(query(refused, vector, 0, 0), std::invalid_argument);
  EXPECT_EQ(refused.locks, 0);
}

TEST(RunQuery, AFailedRoundEndsTheQuery) {
  Trace trace;
  // The round throws while the lock is held: the exception has to come through run_query with its
  // type kept, the hold destroyed on the way out and no readying after it.
  EXPECT_THROW(
      run_query(
          std::vector<float>(DIM, 1.0f), 3, [&] { return std::make_unique<Hold>(trace); },
          [](int) -> std::optional<std::vector<QueryHit>> { throw CollectionNotFound("gone"); },
          [&] { ++trace.readied; }),
      CollectionNotFound);
  EXPECT_EQ(trace.readied, 0);
  EXPECT_FALSE(trace.held);
}

TEST(SearchFromFiles, OnlyWhatDoesNotFitOrCouldNotBeMapped) {
  struct Case {
    std::size_t file_bytes, budget;
    int round;
    bool from_files;
  };
  // The budget is inclusive: 100 bytes fit in 100, 101 do not, and 0 bytes fit in 0. From round 1
  // on the size no longer matters, and even an empty file is searched from disk.
  const std::vector<Case> cases{
      {100, 100, 0, false}, {101, 100, 0, true}, {0, 0, 0, false},
      {100, 100, 1, true},  {0, 100, 2, true},
  };
  for (const auto& c : cases) {
    const ResidentCache cache(c.budget, nullptr);
    EXPECT_EQ(search_from_files(c.file_bytes, cache, c.round), c.from_files)
        << c.file_bytes << " bytes, budget " << c.budget << ", round " << c.round;
  }
}

// Files of `n` vectors at `version`, one of them removed.
void write_files(const TempDir& dir, std::size_t n, std::uint64_t version) {
  auto file = VectorFile::create(dir.path(), 1, DIM);
  const auto vectors = random_vectors(n, DIM, 5);
  // Keys run 1, 4, 7 and so on, so the removal of key 4 below takes the vector at i = 1. That
  // needs n of at least 2 and leaves n - 1 to be found.
  for (std::size_t i = 0; i < n; ++i) file->upsert(static_cast<RowKey>(3 * i + 1), vectors[i]);
  file->remove(4);
  file->commit(version);
}

TEST(SearchCopy, StreamedFilesAnswerAsTheMappedIndex) {
  TempDir dir;
  write_files(dir, 300, 2);
  const FileIndex index(VectorFile::open(dir.path(), 1, 2, DIM, nullptr));
  for (const auto& q : random_vectors(5, DIM, 9)) {
    const auto resident = search_resident(index, q, 10);
    const auto streamed = search_streamed(VectorFile::open(dir.path(), 1, 2, DIM, nullptr), q, 10);
    ASSERT_TRUE(streamed);
    EXPECT_TRUE(resident.resident);
    EXPECT_FALSE(streamed->resident);
    EXPECT_EQ(resident.streamed, 0u);
    // The bytes cover all 300 vectors written, though only 299 are scanned: removing one does not
    // make the streamed files smaller.
    EXPECT_EQ(streamed->streamed, file_index_bytes(300, DIM));
    EXPECT_EQ(resident.counts.scanned, 299u);
    EXPECT_EQ(streamed->counts.scanned, resident.counts.scanned);
    EXPECT_EQ(streamed->counts.reranked, resident.counts.reranked);
    ASSERT_EQ(resident.neighbours.size(), 10u);
    ASSERT_EQ(streamed->neighbours.size(), 10u);
    for (std::size_t i = 0; i < 10; ++i) {
      EXPECT_EQ(resident.neighbours[i].key, streamed->neighbours[i].key);
      // Compared by their bits, so a distance off by its last bit fails, where a comparison with a
      // tolerance would let it pass.
      EXPECT_EQ(std::memcmp(&resident.neighbours[i].distance, &streamed->neighbours[i].distance,
                            sizeof(float)),
                0);
    }
  }
  // No file gives nullopt, which a caller can tell from a search that found no neighbours.
  EXPECT_FALSE(search_streamed(nullptr, random_vectors(1, DIM, 9)[0], 10));
}

struct Entry final : ResidentCache::Entry {
  std::string name = "notes";
  const std::string& label() const override { return name; }
  bool try_unload(std::unique_ptr<FileIndex>&) override { return false; }
};

TEST(ReportSearch, CountsAHitOnlyOnTheFirstRoundAndEveryStreamedSearchAsAMiss) {
  struct Case {
    std::string name;
    bool resident;
    int round;
    std::uint64_t hits, misses;
    std::vector<std::string> lines;
  };
  const std::string summary =
      "; resident 0 of 1000 bytes in 0 collections; hits 0, misses 1, evictions 0";
  // The round matters only to a resident search: a hit at round 0, neither hit nor miss at round
  // 1, with no cache line either. A streamed search is a miss at round 0 and at round 2 alike.
  const std::vector<Case> cases{
      {"resident at once",
       true,
       0,
       1,
       0,
       {"vector cache: hit notes; resident 0 of 1000 bytes in 0 collections; hits 1, misses 0, "
        "evictions 0",
        "vector search: notes: 40 vectors scanned, 3 re-ranked"}},
      {"mapped by the round before",
       true,
       1,
       0,
       0,
       {"vector search: notes: 40 vectors scanned, 3 re-ranked"}},
      {"streamed at once",
       false,
       0,
       0,
       1,
       {"vector cache: miss notes, streamed 640 bytes of vectors from disk without loading them" +
            summary,
        "vector search: notes: 40 vectors scanned, 3 re-ranked"}},
      {"streamed after a load",
       false,
       2,
       0,
       1,
       {"vector cache: miss notes, streamed 640 bytes of vectors from disk without loading them" +
            summary,
        "vector search: notes: 40 vectors scanned, 3 re-ranked"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> lines;
    // The hook holds a reference to lines, which is declared first so that it outlives the cache.
    ResidentCache cache(1000, [&](LogLevel, const std::string& line) { lines.push_back(line); });
    Entry entry;
    CopySearch search;
    search.counts = {40, 3};
    search.resident = c.resident;
    search.streamed = c.resident ? 0 : 640;
    report_search(cache, entry, search, c.round);
    const auto stats = cache.stats();
    EXPECT_EQ(stats.hits, c.hits) << c.name;
    EXPECT_EQ(stats.misses, c.misses) << c.name;
    // The expected misses serve for the streamed count as well, since in these cases each miss is
    // a streamed search.
    EXPECT_EQ(stats.streamed, c.misses) << c.name;
    EXPECT_EQ(stats.searches, 1u) << c.name;
    EXPECT_EQ(stats.scanned, 40u) << c.name;
    EXPECT_EQ(stats.reranked, 3u) << c.name;
    EXPECT_EQ(lines, c.lines) << c.name;
  }
}

TEST(HitsOf, KeepTheNeighboursOrderAndDistancesWithTheirRecords) {
  // Keys 9 and 2 tie with the larger first, so sorting by key would show. The third distance is
  // one float step above 0.125. The last is subnormal and smaller than those before it, so sorting
  // by distance or flushing it to zero would show too.
  const std::vector<Neighbour> neighbours{
      {9, 0.125f}, {2, 0.125f}, {40, std::nextafter(0.125f, 1.0f)}, {7, 3.0e-39f}};
  std::vector<RowKey> asked;
  const auto hits = hits_of(neighbours, [&](RowKey key) {
    asked.push_back(key);
    const std::string k = std::to_string(key);
    return Record{"id" + k, "text " + k, "{\"k\":" + k + "}"};
  });
  EXPECT_EQ(asked, (std::vector<RowKey>{9, 2, 40, 7}));
  ASSERT_EQ(hits.size(), neighbours.size());
  for (std::size_t i = 0; i < hits.size(); ++i) {
    const std::string k = std::to_string(neighbours[i].key);
    EXPECT_EQ(hits[i].id, "id" + k);
    EXPECT_EQ(hits[i].document, "text " + k);
    EXPECT_EQ(hits[i].metadata_json, "{\"k\":" + k + "}");
    EXPECT_EQ(std::memcmp(&hits[i].distance, &neighbours[i].distance, sizeof(float)), 0);
  }
  // A lookup that throws ends the whole call; the hit is not left out in silence.
  EXPECT_THROW(hits_of(neighbours, [](RowKey) -> Record { throw StoreError("missing"); }),
               StoreError);
}

}  // namespace
}  // namespace platform::vectors
