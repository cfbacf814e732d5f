// The full-text index in SQLite FTS5: what each query matches (by the index, and by the reference
// evaluator that must agree with it), BM25 ranking, the sources of the matches, removal of rows,
// leaving out common words, and the highlights and snippets shown for a match.
#include "text_search/text_index.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <iterator>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "text_search/query.h"
#include "text_search/words.h"

namespace {

namespace ts = platform::text_search;
using Kind = ts::QueryNode::Kind;

// An in-memory database with a content table of chunks and its index.
class Index {
 public:
  // The connection is prepared before the index is created on it. The content table made here has
  // the name and key column that the default IndexTable refers to.
  explicit Index(ts::IndexTable table = {"chunks_text", "chunks", "row"}) : table_(table) {
    if (sqlite3_open(":memory:", &db_) != SQLITE_OK) throw std::runtime_error("no database");
    ts::prepare_connection(db_);
    exec("CREATE TABLE chunks (row INTEGER PRIMARY KEY, document TEXT NOT NULL, source TEXT)");
    ts::create_index(db_, table_);
  }
  ~Index() { sqlite3_close(db_); }
  // The destructor closes the handle, so a copy would close the same database twice.
  Index(const Index&) = delete;
  Index& operator=(const Index&) = delete;

  sqlite3* db() const { return db_; }
  const ts::IndexTable& table() const { return table_; }

  void exec(const std::string& sql) {
    char* error = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
      // The message belongs to SQLite's allocator: it is copied into a string first and then
      // released with sqlite3_free, before the throw leaves the function.
      const std::string message = error != nullptr ? error : "?";
      sqlite3_free(error);
      throw std::runtime_error(sql + ": " + message);
    }
  }

  std::int64_t count(const std::string& sql) const {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      throw std::runtime_error(sqlite3_errmsg(db_));
    }
    // A statement that yields no row gives -1, which no count(*) can return, so a failed step is
    // not mistaken for a count of zero.
    const std::int64_t n = sqlite3_step(stmt) == SQLITE_ROW ? sqlite3_column_int64(stmt, 0) : -1;
    sqlite3_finalize(stmt);
    return n;
  }

  // Writes a chunk and indexes it, in one transaction as a store does.
  void add(std::int64_t row, const std::string& text, const std::string& source = "") {
    // The content row and its index entries are written between one BEGIN and COMMIT, so the two
    // tables change together.
    exec("BEGIN");
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db_, "INSERT INTO chunks (row, document, source) VALUES (?1, ?2, ?3)", -1,
                       &stmt, nullptr);
    sqlite3_bind_int64(stmt, 1, row);
    sqlite3_bind_text(stmt, 2, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    // A missing source is stored as NULL in the content table, while index_row below and texts_
    // get the empty string for it.
    if (source.empty()) {
      sqlite3_bind_null(stmt, 3);
    } else {
      sqlite3_bind_text(stmt, 3, source.data(), static_cast<int>(source.size()), SQLITE_TRANSIENT);
    }
    const int rc = sqlite3_step(stmt);
    // The statement is finalized before the result is looked at, so the throw on the next line
    // does not leave it open.
    sqlite3_finalize(stmt);
    if (rc != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db_));
    ts::index_row(db_, table_, row, text, source);
    exec("COMMIT");
    // Recorded after the commit, so the reference evaluator works on rows that the index has taken
    // in.
    texts_[row] = {text, source};
  }

  void remove(std::int64_t row) {
    // unindex_row has to be given the text and source the row was indexed with, and texts_ is
    // where they are kept. A row that was not added makes at() throw before a transaction is
    // begun.
    const auto [text, source] = texts_.at(row);
    exec("BEGIN");
    ts::unindex_row(db_, table_, row, text, source);
    exec("DELETE FROM chunks WHERE row = " + std::to_string(row));
    exec("COMMIT");
    texts_.erase(row);
  }

  ts::Matches search(const ts::QueryNode& query, const ts::SearchOptions& options = {}) const {
    return ts::search(db_, table_, query, options);
  }

  // The rows a query matches, by the index.
  std::vector<std::int64_t> rows(const ts::QueryNode& query) const {
    std::vector<std::int64_t> out;
    for (const auto& m : search(query).best) out.push_back(m.row);
    // The matches come in score order, but the expected lists are in row order. Comparing whole
    // lists also relies on the default options returning every match of these small tables.
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<std::int64_t> rows(const std::string& query) const {
    return rows(ts::parse_query(query));
  }

  // The row's text and source, for failure messages.
  std::string show(std::int64_t row) const {
    const auto& [text, source] = texts_.at(row);
    return std::to_string(row) + ": \"" + text + "\" from \"" + source + "\"";
  }

  // The distinct non-empty sources of rows, sorted.
  std::vector<std::string> sources_of(const std::vector<std::int64_t>& rows) const {
    // The set drops duplicates and sorts by bytes, the form in which search is expected to report
    // its sources.
    std::set<std::string> out;
    for (const auto row : rows) {
      if (!texts_.at(row).second.empty()) out.insert(texts_.at(row).second);
    }
    return {out.begin(), out.end()};
  }

  // The rows a query matches, by the reference evaluator.
  std::vector<std::int64_t> reference_rows(const ts::QueryNode& query) const {
    std::vector<std::int64_t> out;
    // The map is walked in ascending row order, so the result needs no sorting before it is
    // compared with rows().
    for (const auto& [row, entry] : texts_) {
      if (ts::matches(query, ts::words_of(entry.first), entry.second)) out.push_back(row);
    }
    return out;
  }

 private:
  ts::IndexTable table_;
  sqlite3* db_ = nullptr;
  // Row to text and source, a second record of the table's contents kept by add and remove. Rows
  // indexed by calling ts::index_row directly do not appear here, so reference_rows and show do
  // not know them.
  std::map<std::int64_t, std::pair<std::string, std::string>> texts_;
};

using Rows = std::vector<std::int64_t>;

// A small case file in many scripts; the expected rows of each query below are worked out by
// hand from these texts.
void add_case_file(Index& index) {
  // Counted from 1, notice is the fourth word here and tenant the ninth, a distance of 5. That is
  // why "notice w/5 tenant" finds this row and "notice w/4 tenant" does not. Adding or dropping a
  // word in these texts shifts such distances and with them the expected rows.
  index.add(1, "The lease termination notice was served on the tenant.", "pleadings/complaint.pdf");
  index.add(2, "Notice of default\nunder the lease agreement.", "pleadings/answer.pdf");
  index.add(3, "The tenant gave notice. Termination followed after the default.",
            "correspondence/letter-1.txt");
  index.add(4, "Café owners in Zürich signed the agreement.", "contracts/cafe.docx");
  // The first Greek form folds to αθηναι and the second to αθηνα, two different words, so the
  // queries for them test accents and capitals separately. ATHENS in Latin letters is a third
  // word.
  index.add(5, "Ἀθῆναι and Αθήνα are cities; the contract was signed in ATHENS.",
            "contracts/greek.txt");
  // The first word is written with vowel marks and the query for it without them, so the marks
  // have to fold away.
  index.add(6, "كَتَبَ العقد", "foreign/arabic.txt");
  index.add(7, "שָׁלוֹם עליכם", "foreign/hebrew.txt");
  index.add(8, "Договор аренды расторгнут", "foreign/russian.txt");
  // The text has no white space, yet either half of it has to be found alone as well as the whole.
  index.add(9, "合同终止", "foreign/chinese.txt");
  // A hyphen separates words, so this holds acme twice, followed by 000123 and by 000124. The row
  // has no source and must stay out of every source: result.
  index.add(10, "See exhibit ACME-000123 and ACME-000124.");
  index.add(11, "indemnification indemnify indemnity clause", "contracts/indemnity.txt");
  // The one row with two occurrences of default side by side, which "default w/1 default" needs. A
  // single occurrence must not be near itself.
  index.add(12, "default default notice", "misc/repeat.txt");
}

// A distance is the difference of word positions, and for a phrase it is measured from the
// phrase's nearer end. In row 2 "notice of default" ends at word 3 and lease is word 6, so w/3
// matches and w/2 does not. Operands may not share a word: row 12 holds "default notice", but its
// only notice is already part of that phrase.
TEST(TextIndex, MatchesWhatEachQueryMeans) {
  Index index;
  add_case_file(index);
  // The nested NOT cases catch an order that is ignored inside an exclusion. In "notice NOT (lease
  // NOT (tenant pre/10 notice))" row 1 has both words within 10 but notice first, so the innermost
  // part fails, lease keeps row 1 in the exclusion, and the result is rows 3 and 12. Reading pre
  // as w would wrongly let row 1 through.
  struct Case {
    const char* query;
    Rows rows;
  } cases[] = {
      {"lease", {1, 2}},
      {"LEASE termination", {1}},
      {"\"lease termination\"", {1}},
      {"\"termination lease\"", {}},
      {"\"notice of default\"", {2}},  // across a line break
      {"lease OR tenant", {1, 2, 3}},
      {"notice NOT lease", {3, 12}},
      {"notice NOT (lease OR tenant)", {12}},
      {"(notice OR agreement) AND (lease OR cafe)", {1, 2, 4}},
      {"((lease OR cafe) AND (notice OR signed)) NOT (tenant OR zurich)", {2}},
      {"notice NOT (notice NOT tenant)", {1, 3}},
      {"the", {1, 2, 3, 4, 5}},
      {"and", {5, 10}},
      // Prefixes.
      {"indemn*", {11}},
      {"termin*", {1, 3}},
      {"terminations*", {}},
      // Proximity: the words between, in either order or in order.
      {"notice w/5 tenant", {1, 3}},
      {"notice w/4 tenant", {3}},
      {"tenant w/4 notice", {3}},
      {"tenant w/1 notice", {}},
      {"tenant pre/3 notice", {3}},
      {"notice pre/3 tenant", {}},
      {"notice pre/5 tenant", {1}},
      {"termination w/4 default", {3}},
      {"termination w/3 default", {}},
      {"\"notice of default\" w/3 lease", {2}},
      {"\"notice of default\" w/2 lease", {}},
      {"lease pre/3 \"notice of default\"", {}},
      {"\"notice of default\" pre/3 lease", {2}},
      {"indemnif* w/2 clause", {11}},
      {"indemnif* w/1 clause", {}},
      // Operands that could share a word need two occurrences.
      {"default w/1 default", {12}},
      {"default w/5 notice", {2, 3, 12}},
      {"indemn* w/1 indemnity", {11}},
      {"\"default notice\" w/3 notice", {}},
      // pre/N under NOT, and under two NOTs.
      {"notice NOT (tenant pre/3 notice)", {1, 2, 12}},
      {"notice NOT (lease NOT (tenant pre/10 notice))", {3, 12}},
      {"notice NOT (default w/1 default)", {1, 2, 3}},
      // pre/N under OR: two, and more than the index checks by positions (read instead).
      {"(tenant pre/3 notice) OR (lease pre/1 termination)", {1, 3}},
      {"(tenant pre/3 notice) OR (notice pre/3 tenant) OR (lease pre/1 termination) OR "
       "(default pre/1 default) OR (lease pre/2 agreement) OR (signed pre/2 agreement) OR "
       "(договор pre/2 расторгнут)",
       {1, 2, 3, 4, 8, 12}},
      // Sources.
      {"source:\"pleadings/\"", {1, 2}},
      {"source:\"pleadings/answer.pdf\"", {2}},
      {"source:\"pleadings/answer.pdfx\"", {}},
      {"notice source:\"pleadings/\"", {1, 2}},
      {"notice NOT source:\"pleadings/\"", {3, 12}},
      {"source:\"contracts/\" AND (agreement OR contract)", {4, 5}},
      {"source:\"foreign/\" OR exhibit", {6, 7, 8, 9, 10}},
      // Diacritics and scripts.
      {"cafe", {4}},
      {"CAFÉ zurich", {4}},
      {"αθηναι", {5}},
      {"ΑΘΗΝΑ", {5}},
      {"athens", {5}},
      {"كتب", {6}},
      {"العقد", {6}},
      {"שלום", {7}},
      {"עליכם", {7}},
      {"ДОГОВОР", {8}},
      {"договор w/2 расторгнут", {8}},
      {"договор w/1 расторгнут", {}},
      {"合同", {9}},
      {"终止", {9}},
      {"合同终止", {9}},
      // Bates numbers read as the phrase of their words.
      {"ACME-000123", {10}},
      {"acme-000125", {}},
      {"000124", {10}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const auto query = ts::parse_query(c.query);
    EXPECT_EQ(index.rows(query), c.rows);
    // Both evaluators are held to the rows listed by hand, so a mistake they shared would still
    // show here, which the random comparison further down could not reveal.
    EXPECT_EQ(index.reference_rows(query), c.rows);
  }
}

// Random small texts over a few words (some the prefix of others), random query trees: the
// index and the reference evaluator must name the same rows.
class RandomQueries {
 public:
  // Texts, sources and queries draw from this one generator, so a seed repeats a run only while
  // the order of the calls stays the same. Adding a draw anywhere changes everything after it.
  explicit RandomQueries(unsigned seed) : random_(seed) {}

  std::string text() {
    std::string out;
    // Zero words is a possible outcome, so empty texts get indexed too.
    const int n = pick(0, 14);
    for (int i = 0; i < n; ++i) {
      // About one gap in six is a line break instead of a space, which must make no difference to
      // phrases and distances.
      if (i > 0) out += pick(0, 5) == 0 ? "\n" : " ";
      out += any(VOCABULARY);
    }
    return out;
  }

  std::string source() { return any(SOURCES); }

  // Builds a tree with at most `depth` levels of groups. At depth 0 the draw stops at 4, which
  // leaves operands, sources and nears, so the recursion ends. Above that, of ten equal chances
  // three give an operand, one a source, one a near, two an AND, two an OR and one a NOT.
  ts::QueryNode query(int depth) {
    const int choice = pick(0, depth > 0 ? 9 : 4);
    if (choice <= 2) return operand();
    if (choice == 3) {
      ts::QueryNode node;
      node.kind = Kind::source;
      node.text = any(SOURCE_STARTS);
      return node;
    }
    if (choice == 4) return near();
    ts::QueryNode node;
    node.kind = choice <= 6 ? Kind::all_of : choice <= 8 ? Kind::any_of : Kind::but_not;
    // A but_not node has exactly two children, what is kept and what is taken away, while the
    // other groups take two or three.
    const int children = node.kind == Kind::but_not ? 2 : pick(2, 3);
    for (int i = 0; i < children; ++i) node.children.push_back(query(depth - 1));
    return node;
  }

 private:
  // al begins alpha and alps, and bet begins beta, so a term that wrongly matched as a prefix, or
  // a prefix that missed a whole word, would give different rows.
  inline static const std::vector<std::string> VOCABULARY = {"al",  "alpha", "alps", "beta",
                                                             "bet", "gamma", "delta"};
  inline static const std::vector<std::string> SOURCES = {"", "p/1", "p/2", "q/1", "pq"};
  // The start p also covers the source pq, whereas p/ covers p/1 and p/2 alone. The entries q/1
  // and p/2 are complete names that must match themselves.
  inline static const std::vector<std::string> SOURCE_STARTS = {"p/", "p", "q/1", "p/2"};

  // Both ends are included, which is why callers that index a vector pass its size less one.
  int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }
  template <typename T>
  const T& any(const std::vector<T>& from) {
    // The vector must not be empty: the upper bound would then be -1, below the lower one.
    return from[static_cast<std::size_t>(pick(0, static_cast<int>(from.size()) - 1))];
  }

  std::string word() { return any(VOCABULARY); }

  // Half of the operands are single terms, a sixth are prefixes and a third are phrases of two or
  // three words. These are the kinds of node that near() takes as its operands.
  ts::QueryNode operand() {
    ts::QueryNode node;
    const int choice = pick(0, 5);
    if (choice <= 2) {
      node.kind = Kind::term;
      node.words = {word()};
    } else if (choice == 3) {
      node.kind = Kind::prefix;
      // substr stops at the end of the word, so al cut to 3 stays al. The vocabulary is plain
      // ASCII, so a cut cannot split a character.
      node.words = {word().substr(0, static_cast<std::size_t>(pick(1, 3)))};
    } else {
      node.kind = Kind::phrase;
      // The two draws are independent, so phrases that repeat a word, such as "al al", occur too.
      // Elements in braces are evaluated from left to right, which keeps the sequence of draws
      // fixed.
      node.words = {word(), word()};
      if (choice == 5) node.words.push_back(word());
    }
    return node;
  }

  ts::QueryNode near() {
    ts::QueryNode node;
    node.kind = Kind::near;
    // Short distances against texts of up to 14 words make near misses common. Distance 0 is left
    // out, as the parser refuses it.
    node.distance = static_cast<std::size_t>(pick(1, 4));
    node.ordered = pick(0, 1) == 1;
    node.children = {operand(), operand()};
    return node;
  }

  std::mt19937 random_;
};

TEST(TextIndex, AgreesWithTheReferenceOnRandomQueries) {
  for (const unsigned seed : {1u, 2u, 3u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    RandomQueries random(seed);
    // Each seed starts with an empty index, so a failure depends on that seed's own rows and
    // queries.
    Index index;
    const std::size_t rows = 80;
    for (std::size_t row = 1; row <= rows; ++row) {
      index.add(static_cast<std::int64_t>(row), random.text(), random.source());
    }
    // Queries that tell rows apart (match some, not all), so that agreement says something.
    int telling = 0;
    const int queries = 400;
    for (int i = 0; i < queries; ++i) {
      const auto query = random.query(3);
      SCOPED_TRACE(ts::describe(query));
      const auto expected = index.reference_rows(query);
      const auto found = index.search(query);
      // The total and the sources are checked apart from the list of rows, since they have to be
      // right even when the list is cut short.
      EXPECT_EQ(found.total, expected.size());
      EXPECT_EQ(found.sources, index.sources_of(expected));
      // The best few are the head of the whole list, however many are asked for.
      ts::SearchOptions few;
      // The limits run from 0 to 6 in turn, so asking for no rows at all is covered as well.
      few.limit = static_cast<std::size_t>(i % 7);
      const auto head = index.search(query, few);
      EXPECT_EQ(head.total, found.total);
      EXPECT_EQ(head.sources, found.sources);
      // Asserted because the loop below indexes both lists up to this size. A query with fewer
      // matches than the limit returns just those.
      ASSERT_EQ(head.best.size(), std::min(few.limit, found.best.size()));
      for (std::size_t k = 0; k < head.best.size(); ++k) {
        EXPECT_EQ(head.best[k].row, found.best[k].row);
        // Compared exactly, not within a tolerance: the limit may decide how many rows come back,
        // but not how a score is computed.
        EXPECT_EQ(head.best[k].score, found.best[k].score);
        EXPECT_EQ(head.best[k].source, found.best[k].source);
      }
      const auto rows_found = index.rows(query);
      EXPECT_EQ(rows_found, expected);
      // The test stops at the first query that disagrees, because later ones would bury the useful
      // output.
      if (HasFailure()) {
        std::vector<std::int64_t> differ;
        // The symmetric difference needs both ranges sorted: rows() sorts its result and
        // reference_rows() follows the map's order. What it leaves are the rows found by one side
        // alone.
        std::set_symmetric_difference(rows_found.begin(), rows_found.end(), expected.begin(),
                                      expected.end(), std::back_inserter(differ));
        for (const auto row : differ) ADD_FAILURE() << index.show(row);
        for (std::int64_t r = 1; r <= 80; ++r) printf("ROW\t%ld\t%s\n", r, index.show(r).c_str());
        return;
      }
      if (!expected.empty() && expected.size() < rows) ++telling;
    }
    // Empty results and results holding the whole table agree too easily. More than 200 of the 400
    // queries have to fall between the two, or the generator has drifted into saying little.
    EXPECT_GT(telling, queries / 2);
  }
}

// BM25 as the header states it, worked out for a three-row index.
TEST(TextIndex, RanksByBm25OverTheWordsOfTheRow) {
  Index index;
  // The source here has many words of its own. Row 1 still has to count as 3 words long, or the
  // scores below would not come out.
  index.add(1, "lease lease notice", "a/long/source/name/that/is/not/counted.pdf");
  index.add(2, "lease notice notice notice of the default");
  index.add(3, "unrelated words only here");
  const double rows = 3;
  // 14 words over 3 rows, about 4.67, so row 1 is shorter than the average and row 2, with 7
  // words, is 1.5 times as long.
  const double average = (3.0 + 7.0 + 4.0) / rows;
  // A word held by one row of three weighs log(2.5 / 1.5), about 0.51. The floor keeps a word
  // found in more than half of the rows at a tiny positive weight, so that it still orders the
  // rows.
  auto idf = [&](double holding) {
    return std::max(1e-6, std::log((rows - holding + 0.5) / (holding + 0.5)));
  };
  auto part = [&](double f, double length) {
    // The usual BM25 saturation with k1 = 1.2 and b = 0.75, where 2.2 is k1 + 1. Two occurrences
    // in 3 words give about 1.53, and one in 7 words gives about 0.83.
    return f * 2.2 / (f + 1.2 * (1 - 0.75 + 0.75 * length / average));
  };
  // "lease" is in 2 of 3 rows: log(1.5 / 2.5) < 0, so its weight is the floor.
  const auto lease = index.search(ts::parse_query("lease"));
  ASSERT_EQ(lease.best.size(), 2u);
  const double lease1 = idf(2) * part(2, 3);
  const double lease2 = idf(2) * part(1, 7);
  EXPECT_EQ(lease.best[0].row, 1);
  EXPECT_NEAR(lease.best[0].score, lease1, 1e-12);
  EXPECT_NEAR(lease.best[1].score, lease2, 1e-12);

  const auto both = index.search(ts::parse_query("default OR lease"));
  ASSERT_EQ(both.best.size(), 2u);
  // Row 2 now leads although it was behind for lease alone: default has the weight of a word in
  // one row, which far outweighs the floor weight of lease.
  EXPECT_EQ(both.best[0].row, 2);
  EXPECT_NEAR(both.best[0].score, idf(1) * part(1, 7) + lease2, 1e-12);
  EXPECT_NEAR(both.best[1].score, lease1, 1e-12);

  // An excluded word adds nothing, even in a row that holds it.
  const auto excluded = index.search(ts::parse_query("notice NOT (words NOT default)"));
  ASSERT_EQ(excluded.best.size(), 2u);
  for (const auto& m : excluded.best) {
    // Row 2 holds default, which stands inside the excluded part, yet its score is that of its
    // three occurrences of notice alone.
    const double f = m.row == 1 ? 1 : 3;
    const double length = m.row == 1 ? 3 : 7;
    EXPECT_NEAR(m.score, idf(2) * part(f, length), 1e-12) << m.row;
  }

  // A phrase counts as one term, its rows those that hold the phrase.
  const auto phrase = index.search(ts::parse_query("\"notice of\""));
  ASSERT_EQ(phrase.best.size(), 1u);
  // One row holds the phrase, so its weight is idf(1), not that of notice, which is in two rows.
  // The length stays that of the whole row.
  EXPECT_NEAR(phrase.best[0].score, idf(1) * part(1, 7), 1e-12);
}

// A near's operands count, in a row, their occurrences within the distance of the other.
TEST(TextIndex, RanksANearByTheOccurrencesWithinItsDistance) {
  Index index;
  index.add(1, "lease lease notice");                         // both leases near the notice
  index.add(2, "lease notice notice notice of the default");  // two notices near the lease
  // Six rows without either word bring the weight above the floor: log(6.5 / 2.5) is about 0.96,
  // so differences in the counts show clearly in the scores.
  for (std::int64_t row = 3; row <= 8; ++row) index.add(row, "unrelated words only");
  const double rows = 8;
  const double average = (3.0 + 7.0 + 6 * 3.0) / rows;
  const double idf = std::log((rows - 2 + 0.5) / (2 + 0.5));  // each word is in 2 rows
  auto part = [&](double f, double length) {
    return idf * f * 2.2 / (f + 1.2 * (1 - 0.75 + 0.75 * length / average));
  };
  const auto found = index.search(ts::parse_query("lease w/2 notice"));
  ASSERT_EQ(found.best.size(), 2u);
  // The scores are looked up by row, so this test does not depend on which of the two ranks first.
  std::map<std::int64_t, double> scores;
  for (const auto& m : found.best) scores[m.row] = m.score;
  EXPECT_NEAR(scores[1], part(2, 3) + part(1, 3), 1e-12);
  // Lease is word 1 and the notices are words 2, 3 and 4. The last is 3 away, beyond the distance
  // of 2, so two of the three count.
  EXPECT_NEAR(scores[2], part(1, 7) + part(2, 7), 1e-12);
}

TEST(TextIndex, KeepsTheBestInScoreOrderAndTiesInRowOrder) {
  Index index;
  for (std::int64_t row = 1; row <= 30; ++row) {
    // Rows 1-10 hold the word once in a short text, 11-20 once in a long one, 21-30 twice.
    const std::string text = row <= 10   ? "word one"
                             : row <= 20 ? "word one two three four five six seven"
                                         : "word word one";
    // Row numbers modulo 4 spread the rows over four sources, so row 21 carries doc-1, which the
    // check of the first match uses.
    index.add(row, text, "doc-" + std::to_string(row % 4));
  }
  index.add(31, "nothing here");
  ts::SearchOptions options;
  // Twelve takes the ten rows that hold the word twice and then cuts into the ten-way tie of the
  // short texts. Only ordering ties by row makes rows 1 and 2 the right remainder.
  options.limit = 12;
  const auto found = index.search(ts::parse_query("word"), options);
  // The word is in 30 of 31 rows, so its weight is the floor. Count and length alone set the
  // order, and the total ignores the limit.
  EXPECT_EQ(found.total, 30u);
  ASSERT_EQ(found.best.size(), 12u);
  for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(found.best[i].row, 21 + std::int64_t(i));
  EXPECT_EQ(found.best[10].row, 1);
  EXPECT_EQ(found.best[11].row, 2);
  for (std::size_t i = 1; i < found.best.size(); ++i) {
    EXPECT_GE(found.best[i - 1].score, found.best[i].score);
  }
  EXPECT_EQ(found.best[0].source, "doc-1");
  EXPECT_EQ(found.sources, (std::vector<std::string>{"doc-0", "doc-1", "doc-2", "doc-3"}));

  // With a limit of 0 the search only counts: no rows come back, but the total and the sources are
  // still complete.
  options.limit = 0;
  const auto counted = index.search(ts::parse_query("word"), options);
  EXPECT_EQ(counted.total, 30u);
  EXPECT_TRUE(counted.best.empty());
  EXPECT_EQ(counted.sources.size(), 4u);
}

TEST(TextIndex, ListsTheDistinctSourcesOfEveryMatch) {
  Index index;
  index.add(1, "alpha", "b/2.txt");
  index.add(2, "alpha", "a/1.txt");
  index.add(3, "alpha");  // no source
  index.add(4, "alpha", "b/2.txt");
  index.add(5, "beta", "c/3.txt");
  ts::SearchOptions options;
  options.limit = 1;
  // With one row returned, a source list made from the returned rows could hold one name at the
  // most. Both names are expected, so it has to come from all the matches.
  const auto found = index.search(ts::parse_query("alpha"), options);
  // Row 3 counts as a match but adds no empty name to the sources, and row 5 does not match, so
  // its source is absent.
  EXPECT_EQ(found.total, 4u);
  EXPECT_EQ(found.sources, (std::vector<std::string>{"a/1.txt", "b/2.txt"}));
  EXPECT_EQ(found.best.size(), 1u);
}

TEST(TextIndex, ForgetsRemovedRowsAndSeesReplacedOnes) {
  Index index;
  index.add(1, "the old lease", "s/1");
  index.add(2, "another lease", "s/2");
  EXPECT_EQ(index.rows("lease"), (Rows{1, 2}));
  // The row must vanish from both kinds of lookup, by its words and by its source, as the next
  // checks show.
  index.remove(1);
  EXPECT_EQ(index.rows("lease"), (Rows{2}));
  EXPECT_EQ(index.rows("old"), (Rows{}));
  EXPECT_EQ(index.rows("source:\"s/1\""), (Rows{}));
  // The name of a source no row has any more is nowhere in the index.
  EXPECT_EQ(index.count("SELECT count(*) FROM chunks_text_sources WHERE source = 's/1'"), 0);
  // Counting s/2 as well shows that the query reads the right table, so the zero for s/1 means
  // removal.
  EXPECT_EQ(index.count("SELECT count(*) FROM chunks_text_sources WHERE source = 's/2'"), 1);
  // The row number is used again with another text and source, and nothing of its earlier entry
  // may come back.
  index.add(1, "a new text", "s/3");
  EXPECT_EQ(index.rows("new"), (Rows{1}));
  EXPECT_EQ(index.rows("source:s/"), (Rows{1, 2}));
  const auto found = index.search(ts::parse_query("source:s/"));
  EXPECT_EQ(found.sources, (std::vector<std::string>{"s/2", "s/3"}));
}

TEST(TextIndex, IsCreatedAndDroppedByName) {
  Index index;
  EXPECT_TRUE(ts::index_exists(index.db(), index.table()));
  ts::create_index(index.db(), index.table());  // already there: nothing happens
  index.add(1, "alpha");
  const ts::IndexTable other{"other_text", "chunks", "row"};
  EXPECT_FALSE(ts::index_exists(index.db(), other));
  ts::create_index(index.db(), other);
  EXPECT_TRUE(ts::index_exists(index.db(), other));
  // The second index shares the content table, which already holds alpha, but creating an index
  // takes in no existing rows. They have to be added through index_row.
  EXPECT_EQ(ts::search(index.db(), other, ts::parse_query("alpha")).total, 0u);
  ts::drop_index(index.db(), other);
  ts::drop_index(index.db(), other);  // already gone: nothing happens
  EXPECT_FALSE(ts::index_exists(index.db(), other));
  EXPECT_EQ(index.rows("alpha"), (Rows{1}));
  // Part of an index is none, and is made whole (empty) again.
  ts::create_index(index.db(), other);
  // An index is made of several tables, and it counts as existing only when they are complete.
  // Testing for the main one alone would miss this case.
  index.exec("DROP TABLE other_text_rows");
  EXPECT_FALSE(ts::index_exists(index.db(), other));
  ts::create_index(index.db(), other);
  EXPECT_TRUE(ts::index_exists(index.db(), other));
  // Adding a row and finding it shows that the remade index works, beyond its tables being there.
  ts::index_row(index.db(), other, 1, "alpha", "");
  EXPECT_EQ(ts::search(index.db(), other, ts::parse_query("alpha")).total, 1u);
}

// Table and column names cannot be bound as parameters in SQLite, so they become part of the SQL
// text and are checked first. Creating, asking and searching all refuse with invalid_argument,
// including for an empty name.
TEST(TextIndex, RefusesIdentifiersThatAreNotPlainNames) {
  Index index;
  for (const ts::IndexTable& table : std::vector<ts::IndexTable>{
           {"bad name", "chunks", "row"},
           {"x\"; DROP TABLE chunks; --", "chunks", "row"},
           {"ok", "chunks)", "row"},
           {"ok", "chunks", ""},
           {"", "chunks", "row"},
       }) {
    SCOPED_TRACE(table.name + "/" + table.content_table + "/" + table.content_key);
    EXPECT_THROW(ts::create_index(index.db(), table), std::invalid_argument);
    EXPECT_THROW(ts::index_exists(index.db(), table), std::invalid_argument);
    EXPECT_THROW(ts::search(index.db(), table, ts::parse_query("a")), std::invalid_argument);
  }
}

TEST(TextIndex, ReportsSqliteFailuresAsIndexErrors) {
  Index index;
  // The name is a valid identifier but no such index was created, so the failure comes from SQLite
  // and is reported as IndexError, a different type from the refusal of a bad name.
  const ts::IndexTable missing{"missing_text", "chunks", "row"};
  EXPECT_THROW(ts::search(index.db(), missing, ts::parse_query("a")), ts::IndexError);
  EXPECT_THROW(ts::index_row(index.db(), missing, 1, "a", ""), ts::IndexError);
}

TEST(TextIndex, RefusesToRemoveWhatItDoesNotHold) {
  Index index;
  index.add(1, "alpha beta", "s/1");
  // Removing a row not indexed, or with another source, would spoil the index: refused, and
  // nothing changes.
  EXPECT_THROW(ts::unindex_row(index.db(), index.table(), 2, "alpha", "s/1"), ts::IndexError);
  // The text is right and only the source differs, which is enough for a refusal.
  EXPECT_THROW(ts::unindex_row(index.db(), index.table(), 1, "alpha beta", "s/2"), ts::IndexError);
  // A row already indexed has to be removed before it is indexed again; a second call does not
  // replace it.
  EXPECT_THROW(ts::index_row(index.db(), index.table(), 1, "gamma", "s/1"), ts::IndexError);
  EXPECT_EQ(index.rows("alpha"), (Rows{1}));
  EXPECT_EQ(index.rows("gamma"), (Rows{}));
  const auto found = index.search(ts::parse_query("beta"));
  EXPECT_EQ(found.sources, (std::vector<std::string>{"s/1"}));
  // Removal with the right text and source still works after the refusals and leaves neither the
  // word nor the source behind.
  index.remove(1);
  EXPECT_EQ(index.rows("alpha OR source:s"), (Rows{}));
}

TEST(TextIndex, TakesQueryTextsAsTextsOnly) {
  Index index;
  index.add(1, "he said \"no\" and left", "quote\"d/source");
  index.add(2, "NEAR AND OR NOT", "");
  EXPECT_EQ(index.rows("source:\"quote\""), (Rows{1}));
  // Built by hand, so that the quotation mark reaches the index as part of the source without
  // passing through the parser.
  ts::QueryNode source;
  source.kind = Kind::source;
  source.text = "quote\"d/";
  EXPECT_EQ(index.rows(source), (Rows{1}));
  ts::QueryNode odd;
  odd.kind = Kind::term;
  // Pasted between quotation marks into an FTS5 query, this would read as no OR and, which both
  // rows would satisfy. Taken as one term it matches nothing.
  odd.words = {"no\" OR \"and"};
  EXPECT_EQ(index.rows(odd), (Rows{}));
  // In small letters these are ordinary words, and row 2 holds both. In the next query the quotes
  // do the same for NOT in capitals.
  EXPECT_EQ(index.rows("near and"), (Rows{2}));
  EXPECT_EQ(index.rows("\"NOT\" OR said"), (Rows{1, 2}));
}

TEST(TextIndex, TakesDeepQueriesOrRefusesThemAsQueries) {
  Index index;
  add_case_file(index);
  // Repeats `open` and adds one closing bracket for each repeat. An opening with two brackets in
  // it leaves half of them open, so those callers append the rest.
  auto nested = [](const std::string& open, int depth, const std::string& inner) {
    std::string out;
    for (int i = 0; i < depth; ++i) out += open;
    out += inner;
    for (int i = 0; i < depth; ++i) out += ')';
    return out;
  };
  std::string chain = "notice";
  // The exclusions alternate, starting with lease. Absent is in no row, so 300 of them amount to
  // "notice NOT lease", rows 3 and 12.
  for (int i = 0; i < 300; ++i) chain += i % 2 ? " NOT absent" : " NOT lease";
  struct Case {
    std::string query;
    Rows rows;
  } cases[] = {
      // Groups of one kind within each other, however deep, and NOT chains, are one group.
      {nested("(notice ", 500, "tenant"), {1, 3}},
      {nested("(zurich OR ", 500, "lease"), {1, 2, 4}},
      {chain, {3, 12}},
      {nested("(lease OR (tenant ", 5, "notice") + std::string(5, ')'), {1, 2, 3}},
  };
  for (const auto& c : cases) {
    // The queries run to thousands of characters, so the trace shows just their beginning.
    SCOPED_TRACE(c.query.substr(0, 60));
    const auto query = ts::parse_query(c.query);
    EXPECT_EQ(index.rows(query), c.rows);
    EXPECT_EQ(index.reference_rows(query), c.rows);
  }
  // Groups of kinds in turn, too deep for FTS5's parser: a query refused, not a failure.
  const auto alternating =
      ts::parse_query(nested("(lease OR (tenant ", 100, "notice") + std::string(100, ')'));
  // Parsing succeeds and the search throws. OR and AND take turns through 200 levels, so
  // neighbouring groups cannot be merged as in the cases above. The error is a QueryError, which
  // tells a caller that the query is at fault and not the index.
  EXPECT_THROW(index.search(alternating), ts::QueryError);
}

TEST(TextIndex, IndexesATextThatStartsWithTheSourceMark) {
  Index index;
  index.add(1, std::string("\x01") + "marked text", "s");
  EXPECT_EQ(index.rows("marked text"), (Rows{1}));
  // Removal passes the same text again, so the leading mark has to be handled the same way as when
  // the row was added.
  index.remove(1);
  EXPECT_EQ(index.rows("marked"), (Rows{}));
}

TEST(TextIndex, ComparesVeryLongWordsByTheirStart) {
  Index index;
  const std::string start(300, 'x');
  index.add(1, start + "aaa");
  index.add(2, start.substr(0, 200));
  // Both halves of a long word are the same word to the index and to the reference.
  for (const std::string& query : {start + "bbb", start.substr(0, 200) + "*"}) {
    const auto node = ts::parse_query(query);
    // For the prefix query just the agreement of the two evaluators is checked, not a fixed list
    // of rows.
    EXPECT_EQ(index.rows(node), index.reference_rows(node));
  }
  // The query and row 1 differ after 300 characters and still match, while the word of 200 does
  // not. The compared start is therefore longer than 200 bytes and at most 300.
  EXPECT_EQ(index.rows(start + "bbb"), (Rows{1}));
}

TEST(TextIndex, LeavesOutCommonWordsOfAQuestion) {
  Index index;
  for (std::int64_t row = 1; row <= 10; ++row) {
    // The and case are in all ten rows, lease is in three and arbitration in one, which gives
    // shares of 1, 0.3 and 0.1 to set the thresholds against.
    std::string text = "the case";
    if (row <= 3) text += " lease";
    if (row == 7) text += " arbitration";
    index.add(row, text);
  }
  const auto question = ts::any_word_of("The lease, the arbitration?");
  // The second "the" adds no child, so three distinct words are left.
  ASSERT_EQ(question.children.size(), 3u);
  ts::SearchOptions options;
  EXPECT_EQ(index.search(question, options).total, 10u);
  options.skip_common_above = 0.5;  // "the" is in every row
  // Without "the", the matches are rows 1 to 3 for lease and row 7 for arbitration.
  EXPECT_EQ(index.search(question, options).total, 4u);
  options.skip_common_above = 0.2;  // and "lease" in 3 of 10
  EXPECT_EQ(index.search(question, options).total, 1u);
  // When every word is common, the rarest stays.
  options.skip_common_above = 0.01;
  const auto rarest = index.search(question, options);
  EXPECT_EQ(rarest.total, 1u);
  ASSERT_EQ(rarest.best.size(), 1u);
  EXPECT_EQ(rarest.best[0].row, 7);
  options.skip_common_above = 0.01;
  // Both words are in every row, so whichever of them stays, all ten rows match.
  EXPECT_EQ(index.search(ts::any_word_of("the case"), options).total, 10u);
  // Other queries keep every word.
  EXPECT_EQ(index.search(ts::parse_query("the lease"), options).total, 3u);
}

TEST(TextIndex, AnyWordOfATextIsTheOrOfItsDistinctWords) {
  const auto query = ts::any_word_of("Was the LEASE \"terminated\"? The lease AND NOT w/5");
  // Words keep the order of their first appearance. AND, NOT and w/5 are no operators here, so w
  // and 5 become two plain words.
  EXPECT_EQ(ts::describe(query), "(OR was the lease terminated and not w 5)");
  const auto empty = ts::any_word_of(" ?! ");
  EXPECT_EQ(empty.kind, Kind::any_of);
  EXPECT_TRUE(empty.children.empty());
  Index index;
  index.add(1, "alpha");
  // An OR of nothing matches no row, and the search returns an empty result instead of failing.
  EXPECT_EQ(index.search(empty).total, 0u);
}

std::size_t code_points(const std::string& utf8) {
  return static_cast<std::size_t>(std::count_if(utf8.begin(), utf8.end(), [](char c) {
    // Bytes of the form 10xxxxxx continue a UTF-8 character and are skipped, so ö, which takes two
    // bytes, counts once.
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

std::vector<std::string> highlighted(const std::string& query, const std::string& text) {
  std::vector<std::string> out;
  for (const auto& w : ts::matched_words(ts::parse_query(query), text)) out.push_back(w.folded);
  return out;
}

// Words are picked for their part in a match. In the first near case notice is 4 words from the
// next tenant and is left out, while the later notice lies within 2 of a tenant on either side. An
// excluded word is not marked, nor is one from an AND that does not hold.
TEST(TextIndex, HighlightsTheWordsThatMakeTheMatch) {
  using V = std::vector<std::string>;
  struct Case {
    const char* query;
    const char* text;
    V words;
  } cases[] = {
      {"lease", "The Lease and the lease.", {"lease", "lease"}},
      {"\"notice of default\"",
       "notice of a default; notice of default",
       {"notice", "of", "default"}},
      {"indemn*", "Indemnity and indemnification", {"indemnity", "indemnification"}},
      {"notice w/2 tenant", "notice x x x tenant notice y tenant", {"tenant", "notice", "tenant"}},
      {"notice w/2 tenant", "notice x x tenant", {}},
      {"tenant pre/2 notice", "notice y tenant notice", {"tenant", "notice"}},
      {"lease NOT tenant", "lease tenant", {"lease"}},
      {"lease OR (tenant AND absent)", "lease tenant", {"lease"}},
      {"lease source:\"x/\"", "the lease", {"lease"}},
      {"café", "Café CAFE", {"cafe", "cafe"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(highlighted(c.query, c.text), c.words);
  }
  const auto words = ts::matched_words(ts::parse_query("tenant"), "Ünïcödé tenant");
  ASSERT_EQ(words.size(), 1u);
  // Offsets count characters, and the end is one past the last. The first word has 7 characters
  // and a space follows, so tenant starts at 8. Counted in bytes it would start later.
  EXPECT_EQ(words[0].start, 8u);
  EXPECT_EQ(words[0].end, 14u);
}

TEST(TextIndex, CutsASnippetAroundTheFirstMatch) {
  // A short text is the whole snippet.
  {
    const std::string text = "The lease was terminated.";
    const auto snippet = ts::make_snippet(text, ts::matched_words(ts::parse_query("lease"), text));
    EXPECT_EQ(snippet.text, text);
    EXPECT_EQ(snippet.start, 0u);
    ASSERT_EQ(snippet.highlights.size(), 1u);
    EXPECT_EQ(snippet.highlights[0].start, 4u);
    EXPECT_EQ(snippet.highlights[0].end, 9u);
  }
  // A long one is cut near the match, at white space, its highlights relative to the snippet.
  {
    std::string text;
    // The two-byte ö in each word makes byte and character offsets drift apart, so mixing them up
    // would shift the snippet or its highlight. The text on either side of the match is far longer
    // than the limit.
    for (int i = 0; i < 60; ++i) text += "wörd" + std::to_string(i) + " ";
    text += "the lease clause ";
    for (int i = 0; i < 60; ++i) text += "wörd" + std::to_string(i) + " ";
    const auto matched = ts::matched_words(ts::parse_query("lease"), text);
    const auto snippet = ts::make_snippet(text, matched, 80);
    EXPECT_LE(code_points(snippet.text), 80u);
    // Cutting at white space may shorten the snippet below 80 characters, but it should still use
    // most of the room it is given.
    EXPECT_GE(code_points(snippet.text), 60u);
    EXPECT_NE(snippet.text.front(), ' ');
    EXPECT_THAT(snippet.text, ::testing::HasSubstr("the lease clause"));
    ASSERT_EQ(snippet.highlights.size(), 1u);
    const auto h = snippet.highlights[0];
    // Adding the snippet's start to a highlight gives the word's place in the full text.
    EXPECT_EQ(matched[0].start - snippet.start, h.start);
    EXPECT_EQ(h.end - h.start, 5u);
    // The snippet is the text's own stretch from `start` on, and holds whole words only.
    const auto all = ts::words_of(text);
    // The words are read again from the snippet alone. One cut in half, say to rd12, would have no
    // counterpart in the full text with the same start, end and folded form.
    const auto inside = ts::words_of(snippet.text);
    ASSERT_FALSE(inside.empty());
    for (const auto& w : inside) {
      SCOPED_TRACE(w.folded);
      EXPECT_TRUE(std::any_of(all.begin(), all.end(), [&](const ts::Word& whole) {
        return whole.start == snippet.start + w.start && whole.end == snippet.start + w.end &&
               whole.folded == w.folded;
      }));
    }
  }
  // No match: the start of the text.
  {
    // With no white space to cut at, the snippet ends at exactly 100 characters. The text is
    // ASCII, so its size in bytes is the same number.
    const std::string text(500, 'a');
    const auto snippet = ts::make_snippet(text, {}, 100);
    EXPECT_EQ(snippet.start, 0u);
    EXPECT_EQ(snippet.text.size(), 100u);
    EXPECT_TRUE(snippet.highlights.empty());
  }
}

}  // namespace
