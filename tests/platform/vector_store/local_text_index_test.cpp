// The local full-text index that the PostgreSQL store keeps per collection, on its own: changes
// seen whole or not at all, builds that replace the index only when done, sources kept or
// moved, and what is left on disk.
#include "vector_store/local_text_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"
#include "text_search/query.h"

namespace platform::vectors {
namespace {

namespace ts = platform::text_search;
using testing::TempDir;

std::size_t files_in(const std::filesystem::path& directory) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(directory)) ++n;
  return n;
}

std::vector<std::string> ids_of(const std::optional<LocalTextIndex::Answer>& answer) {
  std::vector<std::string> out;
  if (!answer) return out;
  for (const auto& hit : answer->result.hits) out.push_back(hit.id);
  std::sort(out.begin(), out.end());
  return out;
}

std::optional<LocalTextIndex::Answer> find(const LocalTextIndex& index, const std::string& query,
                                           std::uint64_t at_least = 0) {
  return index.search(at_least, ts::parse_query(query), 100, 0, 1.0);
}

// An index at version 1 holding three records.
void fill(LocalTextIndex& index) {
  auto build = index.build();
  build.add({1, "a", "the lease ends in March", "{}", "leases/a.txt"});
  build.add({2, "b", "notice of default", "{}", "letters/b.txt"});
  build.add({3, "c", "a plain record", "{}", ""});
  build.commit(1);
}

TEST(LocalTextIndexTest, HasNoVersionAndAnswersNothingUntilWritten) {
  TempDir dir;
  LocalTextIndex index(dir.path(), 7);
  EXPECT_EQ(index.version(), std::nullopt);
  EXPECT_EQ(find(index, "lease"), std::nullopt);
  EXPECT_EQ(files_in(dir.path()), 0u);
  // A collection's first write: changes to a new, empty index.
  auto changes = index.changes(0);
  changes.put(5, "e", "first words", "{}", std::nullopt);
  changes.commit(1);
  EXPECT_EQ(index.version(), 1u);
  EXPECT_EQ(ids_of(find(index, "first")), std::vector<std::string>{"e"});
}

TEST(LocalTextIndexTest, ChangesAreSeenWholeAtTheirVersionOrNotAtAll) {
  TempDir dir;
  LocalTextIndex index(dir.path(), 7);
  fill(index);
  {
    auto changes = index.changes(1);
    EXPECT_TRUE(changes.remove(2));
    EXPECT_FALSE(changes.remove(99));
    changes.put(4, "d", "lease renewed", "{}", "leases/d.txt");
    EXPECT_EQ(find(index, "notice")->result.total, 1u) << "nothing seen before the commit";
  }  // not committed: undone
  EXPECT_EQ(index.version(), 1u);
  EXPECT_EQ(ids_of(find(index, "lease OR notice")), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(find(index, "lease", 2), std::nullopt) << "behind the version asked for";

  auto changes = index.changes(1);
  EXPECT_TRUE(changes.remove(2));
  changes.put(4, "d", "lease renewed", "{}", "leases/d.txt");
  changes.commit(2);
  const auto found = find(index, "lease OR notice", 2);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->version, 2u);
  EXPECT_EQ(ids_of(found), (std::vector<std::string>{"a", "d"}));
  EXPECT_EQ(found->result.sources, (std::vector<std::string>{"leases/a.txt", "leases/d.txt"}));
}

// A record rewritten without a source keeps its own; with one, it moves; its old words go.
TEST(LocalTextIndexTest, ARecordRewrittenKeepsOrMovesItsSource) {
  TempDir dir;
  LocalTextIndex index(dir.path(), 7);
  fill(index);
  auto changes = index.changes(1);
  changes.put(1, "a", "the lease was extended", "{\"v\":2}", std::nullopt);
  changes.put(2, "b", "notice withdrawn", "{}", "leases/b.txt");
  changes.put(3, "c", "still plain", "{}", std::nullopt);
  changes.commit(2);
  EXPECT_EQ(find(index, "march")->result.total, 0u);
  const auto extended = find(index, "extended");
  ASSERT_EQ(extended->result.hits.size(), 1u);
  EXPECT_EQ(extended->result.hits[0].source, "leases/a.txt");
  EXPECT_EQ(extended->result.hits[0].metadata_json, "{\"v\":2}");
  EXPECT_EQ(ids_of(find(index, "source:\"leases/\"")), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(find(index, "source:\"letters/\"")->result.total, 0u);
  EXPECT_EQ(find(index, "plain")->result.hits.at(0).source, "");
}

// A build is written beside the index in use, which answers until the build is committed; a
// build given up leaves nothing behind, and a committed one removes the files it replaced.
TEST(LocalTextIndexTest, ABuildReplacesTheIndexOnlyWhenCommitted) {
  TempDir dir;
  LocalTextIndex index(dir.path(), 7);
  fill(index);
  ASSERT_EQ(find(index, "lease")->result.total, 1u);  // a connection opened and kept
  const auto before = index.file();
  {
    auto build = index.build();
    build.add({10, "x", "zebra", "{}", ""});
    EXPECT_EQ(find(index, "zebra")->result.total, 0u);
    EXPECT_EQ(find(index, "lease")->result.total, 1u);
  }
  EXPECT_EQ(index.file(), before);
  EXPECT_EQ(find(index, "lease")->result.total, 1u);
  const std::size_t kept = files_in(dir.path());
  {
    auto build = index.build();
    build.add({10, "x", "zebra", "{}", ""});
    EXPECT_EQ(build.added(), 1u);
    build.commit(9);
  }
  EXPECT_NE(index.file(), before);
  EXPECT_FALSE(std::filesystem::exists(before));
  EXPECT_EQ(index.version(), 9u);
  EXPECT_EQ(find(index, "lease")->result.total, 0u);
  EXPECT_EQ(ids_of(find(index, "zebra")), std::vector<std::string>{"x"});
  EXPECT_LE(files_in(dir.path()), kept);

  // A failed search names the generation it read: discarding an older one changes nothing.
  index.discard(1);
  EXPECT_EQ(index.version(), 9u);
  index.discard();
  EXPECT_EQ(index.version(), std::nullopt);
  EXPECT_EQ(files_in(dir.path()), 0u);
}

// Searches beside a writer: each sees a version whole. Every version from 2 on adds a batch of
// five records and removes the batch before it, so a search finds five (none at version 1), never
// ten or none halfway.
TEST(LocalTextIndexTest, SearchesBesideAWriterSeeWholeVersions) {
  TempDir dir;
  LocalTextIndex index(dir.path(), 7);
  fill(index);
  constexpr int VERSIONS = 40;
  std::atomic<bool> done = false;
  std::atomic<int> searches = 0, faults = 0;
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!done) {
        const auto found = find(index, "batch");
        ++searches;
        if (!found) {
          ++faults;
          continue;
        }
        faults += found->result.total != (found->version == 1 ? 0u : 5u);
      }
    });
  }
  for (int v = 2; v <= VERSIONS; ++v) {
    auto changes = index.changes(static_cast<std::uint64_t>(v - 1));
    for (int i = 0; i < 5; ++i) {
      const RowKey key = 100 * v + i;
      changes.put(key, std::to_string(key), "batch " + std::to_string(v), "{}", std::nullopt);
      if (v > 2) {
        EXPECT_TRUE(changes.remove(key - 100));
      }
    }
    changes.commit(static_cast<std::uint64_t>(v));
  }
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(faults.load(), 0) << "of " << searches.load() << " searches";
  EXPECT_EQ(ids_of(find(index, "batch", VERSIONS)),
            (std::vector<std::string>{"4000", "4001", "4002", "4003", "4004"}));
}

}  // namespace
}  // namespace platform::vectors
