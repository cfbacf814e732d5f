// The rows every store keeps: a documents-table row and a record's columns become the same values
// in every store, and a document's new version drops exactly the records it no longer holds.
#include "vector_store/rows.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace platform::vectors {
namespace {

// A row of texts; a column holding a number gives it as an integer too.
struct FakeRow {
  std::vector<std::string> columns;
  // at() throws on a column past the end, so a reader that asks for too many columns fails its
  // test.
  std::string text(int column) const { return columns.at(static_cast<std::size_t>(column)); }
  // Throws on text that does not start with a number, so reading "a/b.txt" as a count fails
  // instead of giving 0.
  std::int64_t integer(int column) const { return std::stoll(text(column)); }
};

TEST(Rows, ADocumentRowBecomesItsEntry) {
  for (const std::string original : {"9a4e", ""}) {
    // Each column has a different value, so two swapped columns show up. The time is too large for
    // 32 bits, which catches a narrowed integer.
    const FakeRow row{{"a/b.txt", "text", "0f3c", "fp-7", "12", "3400", "1700000000123", original}};
    const DocumentInfo info = document_from(row);
    EXPECT_EQ(info.source, "a/b.txt");
    EXPECT_EQ(info.format, "text");
    EXPECT_EQ(info.sha256, "0f3c");
    EXPECT_EQ(info.fingerprint, "fp-7");
    EXPECT_EQ(info.chunks, 12u);
    EXPECT_EQ(info.characters, 3400u);
    EXPECT_EQ(info.ingested_at_ms, 1700000000123);
    EXPECT_EQ(info.original_sha256, original);
  }
}

TEST(Rows, ARecordIsReadFromItsFirstColumnOn) {
  const FakeRow row{{"7", "r1", "the text", R"({"k":1})", "ignored"}};
  // From 1 the record is "r1", "the text" and the JSON; from 0 it is "7", "r1" and "the text". The
  // expected values are a three-column slice, so "ignored" must not appear in either.
  for (int first : {1, 0}) {
    const Record record = record_from(row, first);
    const std::vector<std::string> expected(row.columns.begin() + first,
                                            row.columns.begin() + first + 3);
    EXPECT_EQ((std::vector<std::string>{record.id, record.document, record.metadata_json}),
              expected)
        << "from column " << first;
  }
}

// Fills only the source, ids and append flag, so the cases turn on ids alone; texts and vectors
// stay empty.
DocumentRecords version_of(std::vector<std::string> ids, bool append) {
  DocumentRecords d;
  d.info.source = "doc";
  d.ids = std::move(ids);
  d.append = append;
  return d;
}

TEST(Rows, ANewVersionDropsWhatItNoLongerHolds) {
  struct Case {
    std::string name;
    std::unordered_map<std::string, RowKey> held;
    std::vector<std::string> ids;
    bool append;
    // Row keys compared as an exact sequence. As `held` is an unordered map, its iteration order
    // cannot be relied on to give the ascending order expected here.
    std::vector<RowKey> dropped;
    // How many records the document has after the write, not how many the write brings.
    std::size_t chunks;
  };
  // In the second case the new ids b, x and d leave out a and c, so keys 1 and 3 go and 3 chunks
  // remain. An appended part adds to what is held: a and b with b and c make 3, as b counts once.
  const std::vector<Case> cases{
      {"a first version", {}, {"a", "b"}, false, {}, 2},
      {"keeps some, adds others, drops the rest",
       {{"a", 1}, {"b", 2}, {"c", 3}, {"d", 9}},
       {"b", "x", "d"},
       false,
       {1, 3},
       3},
      {"drops in ascending key order",
       {{"p", 40}, {"q", 7}, {"r", 900}, {"s", 12}, {"t", 3}, {"u", 64}},
       {"r"},
       false,
       {3, 7, 12, 40, 64},
       1},
      {"a version without records drops all", {{"a", 5}, {"b", 4}}, {}, false, {4, 5}, 0},
      {"an appended part drops nothing", {{"a", 1}, {"b", 2}}, {"c"}, true, {}, 3},
      {"an appended part rewriting a held record", {{"a", 1}, {"b", 2}}, {"b", "c"}, true, {}, 3},
  };
  for (const auto& c : cases) {
    const auto change = change_of(version_of(c.ids, c.append), c.held);
    EXPECT_EQ(change.dropped, c.dropped) << c.name;
    EXPECT_EQ(change.chunks, c.chunks) << c.name;
  }
}

// A version bringing `original` (empty: none), as a whole version or a part.
DocumentRecords bringing(const std::string& source, const std::string& original, bool append) {
  DocumentRecords d;
  d.info.source = source;
  // An empty name leaves the optional unset, which differs from an original whose name is empty.
  if (!original.empty()) d.original = Original{original, "bytes of " + original};
  d.append = append;
  return d;
}

TEST(Rows, ANewVersionKeepsReplacesOrDropsItsOriginal) {
  struct Case {
    std::string name;
    std::string held, brought;
    bool append;
    std::string after;
  };
  // The append flag matters only when nothing is brought: a whole version then ends with no
  // original, while a part leaves the held one. A brought original wins either way.
  const std::vector<Case> cases{
      {"a first version with one", "", "x", false, "x"},
      {"a version without one drops the held one", "x", "", false, ""},
      {"a version with another replaces it", "x", "y", false, "y"},
      {"a part without one keeps it", "x", "", true, "x"},
      {"a part with another replaces it", "x", "y", true, "y"},
      {"a part without one, of a document without one", "", "", true, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(original_after(bringing("d", c.brought, c.append), c.held), c.after) << c.name;
  }
}

TEST(Rows, KeepsTheTextOnlyForAPartWithoutOne) {
  // Of the four combinations only a part without content expects true; a whole version without
  // content does not keep the old text.
  for (const bool append : {false, true}) {
    for (const bool brings : {false, true}) {
      DocumentRecords d;
      d.append = append;
      if (brings) d.content = "text";
      EXPECT_EQ(keeps_content(d), append && !brings) << append << brings;
    }
  }
}

TEST(Rows, TheOriginalsAWriteDropsAreThoseNoVersionOfItTakes) {
  struct Case {
    std::string name;
    std::vector<DocumentRecords> versions;
    // Parallel to `versions`: entry i is the original that document i held before the write, empty
    // for none.
    std::vector<std::string> held;
    std::vector<std::string> dropped;
  };
  // The drop is decided over the whole write, not document by document: a gives up x but b takes
  // it, so x is not listed. Held y, x, y with nothing brought gives x, y.
  const std::vector<Case> cases{
      {"nothing held", {bringing("a", "x", false)}, {""}, {}},
      {"replaced by another", {bringing("a", "y", false)}, {"x"}, {"x"}},
      {"kept by a part", {bringing("a", "", true)}, {"x"}, {}},
      {"the same file again", {bringing("a", "x", false)}, {"x"}, {}},
      {"taken over by another document of the write",
       {bringing("a", "", false), bringing("b", "x", false)},
       {"x", ""},
       {}},
      {"two documents dropping one file name it once, sorted",
       {bringing("a", "", false), bringing("b", "", false), bringing("c", "", false)},
       {"y", "x", "y"},
       {"x", "y"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(originals_dropped(c.versions, c.held), c.dropped) << c.name;
  }
}

}  // namespace
}  // namespace platform::vectors
