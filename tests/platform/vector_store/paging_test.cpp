// Paging through a collection: a page read where the last one ended continues after its last key;
// any other page, or any page once the collection's version moved or its records were removed,
// is read by skipping records again.
#include "vector_store/paging.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace platform::vectors {
namespace {

// Checks PageCursor by itself, then read_page over a table in memory. Each cursor case runs its
// steps on a new cursor and asks where a page may resume. FakeTable hands read_page a callback
// that records the request, walks the keys by after or by offset and emits key and record, from
// which the cursor's next place is taken. The read tests pass one cursor from read to read, so the
// order of their calls matters, and the recorded request tells a continued page from a skipped
// one.
struct Advance {
  std::size_t offset, count;
  RowKey last;
  std::uint64_t version;
};

struct CursorCase {
  std::string name;
  std::vector<std::function<void(PageCursor&)>> before;
  std::size_t offset;
  std::uint64_t version;
  std::optional<RowKey> resumes_after;
};

std::function<void(PageCursor&)> advance(Advance a) {
  // The struct is captured by value, because the step runs long after the argument is gone.
  return [a](PageCursor& c) { c.advance(a.offset, a.count, a.last, a.version); };
}
std::function<void(PageCursor&)> forget() {
  return [](PageCursor& c) { c.forget(); };
}

TEST(PageCursor, ContinuesOnlyWhereTheLastPageEndedAtItsVersion) {
  // Ten records from offset 0 end at offset 10 with key 42, at version 3, so only offset 10 at
  // version 3 resumes after 42. Five more from 10 move the end to 15 and key 60; two from a jump
  // to 100 move it to 102.
  const auto first_page = advance({0, 10, 42, 3});
  const std::vector<CursorCase> cases{
      {"nothing read yet", {}, 0, 0, std::nullopt},
      {"where the last page ended", {first_page}, 10, 3, 42},
      {"one record before it", {first_page}, 9, 3, std::nullopt},
      {"one record past it", {first_page}, 11, 3, std::nullopt},
      {"the first page again", {first_page}, 0, 3, std::nullopt},
      {"a later version", {first_page}, 10, 4, std::nullopt},
      {"an earlier version", {first_page}, 10, 2, std::nullopt},
      {"forgotten", {first_page, forget()}, 10, 3, std::nullopt},
      {"after the second of two pages", {first_page, advance({10, 5, 60, 3})}, 15, 3, 60},
      {"where the first of two pages ended",
       {first_page, advance({10, 5, 60, 3})},
       10,
       3,
       std::nullopt},
      {"a page read afresh after forgetting",
       {first_page, forget(), advance({10, 5, 60, 3})},
       15,
       3,
       60},
      {"a page at a jump", {first_page, advance({100, 2, 500, 3})}, 102, 3, 500},
      {"a page at another version", {first_page, advance({10, 5, 60, 4})}, 15, 4, 60},
  };
  for (const auto& c : cases) {
    PageCursor cursor;
    for (const auto& step : c.before) step(cursor);
    EXPECT_EQ(cursor.resume(c.offset, c.version), c.resumes_after) << c.name;
  }
}

TEST(PageCursor, WithoutVersionsContinuesUntilForgotten) {
  PageCursor cursor;
  // Neither call names a version, so they agree on the default, and 0 + 4 makes offset 4 the place
  // to continue.
  cursor.advance(0, 4, 17);
  EXPECT_EQ(cursor.resume(4), RowKey{17});
  cursor.forget();
  EXPECT_EQ(cursor.resume(4), std::nullopt);
}

// A collection of records with ascending keys, read as a store's database reads it, counting the
// reads that continued after a key.
struct FakeTable {
  std::vector<RowKey> keys{3, 5, 8, 13, 21, 34, 55};
  std::vector<PageRequest> requests;

  std::vector<Record> get(PageCursor& cursor, std::size_t limit, std::size_t offset,
                          std::uint64_t version = 0) {
    return read_page(cursor, limit, offset, version, [&](const PageRequest& page, auto&& emit) {
      requests.push_back(page);
      // The offset counts only without a key. For offset 3 after key 8 the page starts at 13;
      // skipping three more would wrongly start it at 55.
      std::size_t skip = page.after ? 0 : static_cast<std::size_t>(page.offset);
      std::int64_t left = page.limit;
      for (const RowKey key : keys) {
        if (left == 0) break;
        if (page.after && key <= *page.after) continue;
        if (skip > 0) {
          --skip;
          continue;
        }
        emit(key, Record{"id" + std::to_string(key), "text", "{}"});
        --left;
      }
    });
  }
};

std::vector<std::string> ids(const std::vector<Record>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r.id);
  return out;
}

TEST(ReadPage, ReadsPageAfterPageAfterTheLastKey) {
  FakeTable table;
  PageCursor cursor;
  EXPECT_EQ(ids(table.get(cursor, 3, 0)), (std::vector<std::string>{"id3", "id5", "id8"}));
  EXPECT_EQ(ids(table.get(cursor, 3, 3)), (std::vector<std::string>{"id13", "id21", "id34"}));
  EXPECT_EQ(ids(table.get(cursor, 3, 6)), (std::vector<std::string>{"id55"}));
  ASSERT_EQ(table.requests.size(), 3u);
  EXPECT_EQ(table.requests[0].after, std::nullopt);
  EXPECT_EQ(table.requests[1].after, RowKey{8});
  EXPECT_EQ(table.requests[2].after, RowKey{34});
}

TEST(ReadPage, RemembersNothingOfAnEmptyOrUnreadPage) {
  FakeTable table;
  PageCursor cursor;
  table.get(cursor, 3, 0);
  EXPECT_TRUE(table.get(cursor, 3, 100).empty());  // past the end: read, but nothing found
  EXPECT_TRUE(table.get(cursor, 0, 3).empty());    // nothing asked: not read at all
  ASSERT_EQ(table.requests.size(), 2u);
  // Neither the empty nor the unread page moved the cursor, so offset 3 still continues after key
  // 8.
  EXPECT_EQ(ids(table.get(cursor, 2, 3)), (std::vector<std::string>{"id13", "id21"}));
  EXPECT_EQ(table.requests.back().after, RowKey{8});
}

TEST(ReadPage, SkipsRecordsAgainAtAnotherVersionOrOffset) {
  FakeTable table;
  PageCursor cursor;
  table.get(cursor, 3, 0, 1);
  // Offset 3 is where the last page ended, but that was at version 1, so the three records are
  // skipped again.
  EXPECT_EQ(ids(table.get(cursor, 2, 3, 2)), (std::vector<std::string>{"id13", "id21"}));
  EXPECT_EQ(table.requests.back().after, std::nullopt);
  EXPECT_EQ(table.requests.back().offset, 3);
  // The version now agrees, but the last page ended at 3 + 2 = 5, not at 1.
  EXPECT_EQ(ids(table.get(cursor, 2, 1, 2)), (std::vector<std::string>{"id5", "id8"}));
  EXPECT_EQ(table.requests.back().after, std::nullopt);
}

TEST(ReadPage, ClampsSizesToSqlIntegers) {
  FakeTable table;
  PageCursor cursor;
  // The largest size_t is beyond a signed 64-bit integer, so the limit is cut to the largest of
  // those. Two of the seven keys are skipped and five come back.
  EXPECT_EQ(table.get(cursor, std::numeric_limits<std::size_t>::max(), 2).size(), 5u);
  EXPECT_EQ(table.requests.back().limit, std::numeric_limits<std::int64_t>::max());
  EXPECT_TRUE(table.get(cursor, 1, std::numeric_limits<std::size_t>::max()).empty());
  EXPECT_EQ(table.requests.back().offset, std::numeric_limits<std::int64_t>::max());
}

}  // namespace
}  // namespace platform::vectors
