#pragma once
// A full-text index of short texts (chunks), kept in an SQLite FTS5 table inside a database
// that its owner holds, so that the owner writes the index in the same transaction as the
// texts and a reader sees both or neither. The index stores no text of its own: it reads the
// texts, when it needs them, from the owner's table that holds them (an external-content
// table), keyed by the same integer row id.
//
// Words are those of words.h (Unicode words, folded: NFD, nonspacing marks removed, full case
// folding), by a tokenizer registered on each connection. A row also carries the source of the
// document it belongs to, indexed whole (unfolded), so that `source:"pleadings/"` is matched by
// the index itself.
//
// Queries are the trees of query.h. Meaning (the same for every backend that uses this index):
//   term       a word equal to it
//   prefix     a word that starts with it
//   phrase     its words at consecutive positions
//   near       the two operands (terms, prefixes or phrases) with at most `distance` - 1 words
//              between the end of one and the start of the other; `ordered`: the first before
//              the second
//   source     the row's source starts with the text (bytes)
//   all_of, any_of, but_not as their names say.
// The two occurrences a near joins never overlap: `default w/1 default` needs two words
// "default", and `"notice of default" w/3 default` a "default" outside the phrase. Words are
// compared by their first 255 bytes (at a character boundary): a longer one is no word of a
// language but encoded data, and both the index and matches() cut it there.
// Ranking is BM25 (k1 = 1.2, b = 0.75) over the words of the row, the source left out; a higher
// score is better. Exactly: the sum, over the terms, prefixes and phrases of the query (each
// operand of a near counting as one; none under but_not's excluded side; sources not at all),
// of idf * f * (k1 + 1) / (f + k1 * (1 - b + b * len / avg)), where f is the number of its
// occurrences in the row as FTS5 reports them (for a near's operand, those within the distance
// of the other operand as FTS5 sees it: in either order, overlapping ones too; in a row that
// matches through one side of an OR, the words of a side that does not match may count none),
// len the row's number of words, avg that of every row, and idf = ln((N - n + 0.5) / (n + 0.5))
// or 1e-6 where that is not positive, N the number of rows and n that of the rows where it
// occurs (anywhere). Unlike FTS5's own bm25(), neither len nor avg counts the source's token.
//
// SQLite: the index is an FTS5 table (detail=full) with two columns, `document` and `source`,
// whose tokenizer gives a text's words as above and a source, marked, as one token; so the
// index's own values are not the content table's and FTS5's 'rebuild' and 'integrity-check'
// are not for it (unindex_row and index_row rebuild a row). Beside it, two small tables of the
// index, `<name>_rows` and `<name>_sources`, keep each row's source, so that a search names the
// sources of all its matches without reading the content table's rows (which may be large).
// Every query is answered by FTS5 but for a near whose order counts (pre/N) or whose operands
// could share a word, which FTS5's NEAR says more loosely. Where the match needs such a near
// (it is reached through AND and the kept sides of NOT only), FTS5 finds the rows with the
// looser NEAR and the near is checked on the positions FTS5 gives for its two operands. Under
// OR or an excluded side, FTS5 takes it as its NEAR where it counts for the match and as false
// where it is excluded; in the rows where its NEAR holds, whether it holds is found by its
// positions and the query asked again of FTS5 with it taken so (once for each way such nears
// hold there). Past six such nears, those rows are read from the content table and checked by
// matches() instead.
//
// Thread safety: the functions keep no state between calls; a connection is used by one thread
// at a time, as SQLite requires.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "text_search/query.h"
#include "text_search/words.h"

struct sqlite3;

namespace platform::text_search {

// A failure of SQLite while indexing or searching.
class IndexError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Registers the tokenizer and the functions the index uses on a connection. Call once per
// connection, before any other function here is used on it (and before SQLite reads a schema
// that names an index table).
void prepare_connection(sqlite3* db);

// Where an index lives. `name` is the FTS5 table's name; `content_table` is the owner's table
// holding the texts in a column named `document` and the sources in one named `source`, with
// the integer key `content_key` that is the index's row id (its INTEGER PRIMARY KEY: a row's
// text is read by it, which a search does only for a query of more than six pre/N under OR or
// NOT). All three are the owner's own identifiers ([A-Za-z0-9_]), never outside input
// (std::invalid_argument otherwise).
struct IndexTable {
  std::string name;
  std::string content_table;
  std::string content_key;
};

// An index is its FTS5 table and its two tables beside it; part of one is none (create_index
// drops it and starts an empty one).
bool index_exists(sqlite3* db, const IndexTable& table);
void create_index(sqlite3* db, const IndexTable& table);  // when absent
void drop_index(sqlite3* db, const IndexTable& table);    // when present

// Adds a row's text and source to the index. Within the owner's transaction that writes them.
// IndexError, and nothing changed, if the index holds the row already.
void index_row(sqlite3* db, const IndexTable& table, std::int64_t row, std::string_view text,
               std::string_view source);
// Removes a row from the index: `text` and `source` must be exactly those it was indexed with
// (FTS5 removes the words it is given). Within the owner's transaction that removes or replaces
// the row. IndexError, and nothing changed, if the index does not hold the row or holds it with
// another source. Any other IndexError of these two may leave the index half-written: the
// owner's transaction is then to be rolled back.
void unindex_row(sqlite3* db, const IndexTable& table, std::int64_t row, std::string_view text,
                 std::string_view source);

struct Match {
  std::int64_t row = 0;
  double score = 0;    // BM25, higher is better
  std::string source;  // the row's source, as index_row was given it
};

struct SearchOptions {
  // Only the best `limit` matches are wanted (the whole list otherwise).
  std::size_t limit = SIZE_MAX;
  // Terms of an any_of whose words are in more than this fraction of the rows are left out
  // (their BM25 weight is next to nothing, and scoring them reads most of the index). 1: none.
  // Only for a query that is an any_of of terms (as any_word_of makes); when every term would
  // be left out, the rarest stays.
  double skip_common_above = 1.0;
};

struct Matches {
  std::size_t total = 0;             // rows that match
  std::vector<std::string> sources;  // their distinct non-empty sources, sorted (byte order)
  std::vector<Match> best;           // the best options.limit of them, best first (equal scores
                                     // in row order)
};

// The rows that match the query. IndexError; QueryError for a query that nests its groups (of
// different kinds: a AND (b OR (c NOT (...)))) more deeply than FTS5's parser takes, some thirty
// levels (groups of one kind are merged, and so are NOT chains: that depth comes only of
// alternation).
Matches search(sqlite3* db, const IndexTable& table, const QueryNode& query,
               const SearchOptions& options = {});

// The same meaning, without an index: whether one row (its words, as words_of gives them, and
// its source) matches the query. The reference the index is tested against, and the check of
// the rows FTS5 cannot say alone for a query of many pre/N under OR or NOT.
bool matches(const QueryNode& query, const std::vector<Word>& words, std::string_view source);

// The words of a text that make a query match it, in text order: those of the terms, prefixes
// and phrases that match (near: the pairs within the distance), never those under but_not's
// excluded side. For highlighting. Only parts of the query that match count (in `a OR (b AND
// c)` over a text without c, b is not marked); a source, unknown here, is taken to match, and
// an excluded side not to (the row was found by the query).
std::vector<Word> matched_words(const QueryNode& query, std::string_view text);

// A query that matches a row holding any word of the text (its words folded as words_of
// folds them; operators and quotes are plain text here). For retrieval by a question's words.
// An empty any_of when the text holds no word.
QueryNode any_word_of(std::string_view text);

struct Highlight {
  std::size_t start = 0;  // code points of the snippet before the word
  std::size_t end = 0;
};

struct Snippet {
  std::string text;                   // UTF-8, about `width` code points around the first match
  std::size_t start = 0;              // where `text` starts in the row's text, in code points
  std::vector<Highlight> highlights;  // the matched words inside `text`
};

// A stretch of `text` around its first matched word (see matched_words), cut at word boundaries
// where it can be, with the matched words inside it marked.
Snippet make_snippet(std::string_view text, const std::vector<Word>& matched,
                     std::size_t width = 240);

}  // namespace platform::text_search
