#include "text_search/text_index.h"

#include <sqlite3.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace platform::text_search {
namespace {

using Kind = QueryNode::Kind;

// The byte that starts the one token a source is indexed as; no word holds it.
constexpr char SOURCE_MARK = '\x01';
constexpr const char* TOKENIZER_NAME = "verquill";
constexpr const char* RANK_FUNCTION = "verquill_bm25";
constexpr double K1 = 1.2;
constexpr double B = 0.75;

// ---------------------------------------------------------------------------------------------
// SQLite

[[noreturn]] void fail(sqlite3* db, std::string_view what) {
  throw IndexError("full-text index: " + std::string(what) + ": " + sqlite3_errmsg(db));
}

int int_size(std::size_t size) {
  if (size > static_cast<std::size_t>(INT_MAX)) throw IndexError("full-text index: text too long");
  return static_cast<int>(size);
}

// One statement, prepared for one call.
class Statement {
 public:
  Statement(sqlite3* db, const std::string& sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql.c_str(), int_size(sql.size()), &stmt_, nullptr) != SQLITE_OK) {
      fail(db, "cannot prepare a statement");
    }
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // The text must outlive the statement's steps.
  void bind(int index, std::string_view text) {
    check(sqlite3_bind_text(stmt_, index, text.empty() ? "" : text.data(), int_size(text.size()),
                            SQLITE_STATIC));
  }
  void bind(int index, std::int64_t value) { check(sqlite3_bind_int64(stmt_, index, value)); }

  bool step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    fail(db_, "cannot run a statement");
  }

  void reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }

  std::int64_t column_int(int index) const { return sqlite3_column_int64(stmt_, index); }
  bool column_is_null(int index) const { return sqlite3_column_type(stmt_, index) == SQLITE_NULL; }
  double column_double(int index) const { return sqlite3_column_double(stmt_, index); }
  // Valid until the next step.
  std::string_view column_text(int index) const {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
    if (text == nullptr) return {};
    return {text, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index))};
  }
  sqlite3_stmt* get() const { return stmt_; }

 private:
  void check(int rc) {
    if (rc != SQLITE_OK) fail(db_, "cannot bind a parameter");
  }

  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

void check_identifier(const std::string& identifier) {
  if (identifier.empty()) throw std::invalid_argument("full-text index: empty identifier");
  for (const char c : identifier) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) throw std::invalid_argument("full-text index: bad identifier: " + identifier);
  }
}

// The table's identifiers, checked, each in double quotes. Beside the FTS5 table (and its own
// tables), the index keeps the source of each row in two tables of its own, small enough to be
// read for every match: `rows` (row, source: an id in `sources`) and `sources` (id, source,
// uses: the rows that have it).
struct Names {
  std::string index;
  std::string content;
  std::string key;
  std::string docsize;
  std::string rows;
  std::string sources;
};

Names names_of(const IndexTable& table) {
  check_identifier(table.name);
  check_identifier(table.content_table);
  check_identifier(table.content_key);
  auto quoted = [](const std::string& name) { return '"' + name + '"'; };
  return {quoted(table.name),           quoted(table.content_table),
          quoted(table.content_key),    quoted(table.name + "_docsize"),
          quoted(table.name + "_rows"), quoted(table.name + "_sources")};
}

void execute(sqlite3* db, const std::string& sql) {
  Statement statement(db, sql);
  statement.step();
}

// A transaction of its own while the connection has none open, so that all the statements of a
// search read one state of the database.
class ReadTransaction {
 public:
  explicit ReadTransaction(sqlite3* db) : db_(db), own_(sqlite3_get_autocommit(db) != 0) {
    if (own_) execute(db, "BEGIN");
  }
  ~ReadTransaction() {
    if (own_ && sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
  }
  ReadTransaction(const ReadTransaction&) = delete;
  ReadTransaction& operator=(const ReadTransaction&) = delete;

 private:
  sqlite3* db_;
  bool own_;
};

// Runs `work` in a savepoint: all of it is done, or none.
template <typename F>
void atomically(sqlite3* db, F work) {
  execute(db, "SAVEPOINT verquill_text_index");
  try {
    work();
  } catch (...) {
    sqlite3_exec(db, "ROLLBACK TO verquill_text_index; RELEASE verquill_text_index", nullptr,
                 nullptr, nullptr);
    throw;
  }
  execute(db, "RELEASE verquill_text_index");
}

// ---------------------------------------------------------------------------------------------
// Words as the index keeps them

// Words are compared by their first bytes only: longer ones are no words of a language (encoded
// data, runs of digits) and would only swell the index.
constexpr std::size_t MAX_WORD_BYTES = 255;

std::string_view indexed(std::string_view word) {
  if (word.size() <= MAX_WORD_BYTES) return word;
  std::size_t cut = MAX_WORD_BYTES;
  while (cut > 0 && (static_cast<unsigned char>(word[cut]) & 0xC0) == 0x80) --cut;
  return word.substr(0, cut);
}

// ---------------------------------------------------------------------------------------------
// The tokenizer: a text's words, folded; a text that starts with SOURCE_MARK (a source) and any
// query text (built by compile() below, one word or source at a time) as one token.

struct Tokenizer {
  WordReader reader;
};

int tokenizer_create(void*, const char**, int, Fts5Tokenizer** out) {
  try {
    *out = reinterpret_cast<Fts5Tokenizer*>(new Tokenizer);
    return SQLITE_OK;
  } catch (const std::bad_alloc&) {
    return SQLITE_NOMEM;
  } catch (...) {
    return SQLITE_ERROR;
  }
}

void tokenizer_delete(Fts5Tokenizer* tokenizer) {
  delete reinterpret_cast<Tokenizer*>(tokenizer);
}

int tokenizer_tokenize(Fts5Tokenizer* tokenizer, void* context, int flags, const char* text,
                       int length, int (*token)(void*, int, const char*, int, int, int)) {
  if (length <= 0) return SQLITE_OK;
  if ((flags & FTS5_TOKENIZE_QUERY) != 0 || text[0] == SOURCE_MARK) {
    return token(context, 0, text, length, 0, length);
  }
  int rc = SQLITE_OK;
  try {
    reinterpret_cast<Tokenizer*>(tokenizer)->reader.read(
        std::string_view(text, static_cast<std::size_t>(length)), [&](const WordSpan& w) {
          if (rc != SQLITE_OK) return;
          const std::string_view word = indexed(w.folded);
          rc = token(context, 0, word.data(), static_cast<int>(word.size()),
                     static_cast<int>(w.byte_start), static_cast<int>(w.byte_end));
        });
  } catch (const std::bad_alloc&) {
    return SQLITE_NOMEM;
  } catch (...) {
    return SQLITE_ERROR;
  }
  return rc;
}

// ---------------------------------------------------------------------------------------------
// Ranking: verquill_bm25(table, scoring, cutoff), where `scoring` holds one character per
// phrase of the FTS5 expression, '1' for those that score, and `cutoff` (a pointer, may be NULL)
// the score a row must pass to be among the best kept so far. BM25 over the document column
// only. A row whose score cannot pass the cutoff, even were it of no words at all, is answered
// NULL without reading its length (a lookup per row, the dearest part of the score).

constexpr const char* CUTOFF_POINTER = "verquill_cutoff";

struct Cutoff {
  double score = -1;  // no score is below 0: every row passes
};

struct RankData {
  std::vector<double> idf;  // per phrase; 0 for those that do not score
  double average_length = 1;
  std::vector<double> frequency;  // per phrase, in the row being scored
};

int count_row(const Fts5ExtensionApi*, Fts5Context*, void* count) {
  ++*static_cast<std::int64_t*>(count);
  return SQLITE_OK;
}

int rank_data(const Fts5ExtensionApi* api, Fts5Context* fts, std::string_view scoring,
              RankData** out) {
  auto data = std::make_unique<RankData>();
  sqlite3_int64 rows = 0;
  sqlite3_int64 words = 0;
  int rc = api->xRowCount(fts, &rows);
  if (rc == SQLITE_OK) rc = api->xColumnTotalSize(fts, 0, &words);
  if (rc != SQLITE_OK) return rc;
  if (rows > 0 && words > 0) data->average_length = static_cast<double>(words) / rows;
  const int phrases = api->xPhraseCount(fts);
  data->idf.assign(static_cast<std::size_t>(phrases), 0.0);
  data->frequency.assign(static_cast<std::size_t>(phrases), 0.0);
  for (int i = 0; i < phrases; ++i) {
    if (static_cast<std::size_t>(i) >= scoring.size() || scoring[i] != '1') continue;
    std::int64_t holding = 0;
    rc = api->xQueryPhrase(fts, i, &holding, count_row);
    if (rc != SQLITE_OK) return rc;
    const double n = static_cast<double>(holding);
    double idf = std::log((static_cast<double>(rows) - n + 0.5) / (n + 0.5));
    if (idf <= 0) idf = 1e-6;  // a word in most rows still counts, a little
    data->idf[static_cast<std::size_t>(i)] = idf;
  }
  *out = data.release();
  rc = api->xSetAuxdata(fts, *out, [](void* p) { delete static_cast<RankData*>(p); });
  return rc;
}

// The score of frequencies `f` in a row of `length` words (0: the most it can be).
double bm25(const RankData& data, const std::vector<double>& f, double length) {
  const double norm = K1 * (1 - B + B * length / data.average_length);
  double score = 0;
  for (std::size_t i = 0; i < f.size(); ++i) {
    if (f[i] > 0) score += data.idf[i] * (f[i] * (K1 + 1)) / (f[i] + norm);
  }
  return score;
}

void rank_function(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* result,
                   int count, sqlite3_value** values) {
  try {
    auto* data = static_cast<RankData*>(api->xGetAuxdata(fts, 0));
    int rc = SQLITE_OK;
    if (data == nullptr) {
      std::string_view scoring;
      if (count > 0 && sqlite3_value_type(values[0]) == SQLITE_TEXT) {
        scoring = {reinterpret_cast<const char*>(sqlite3_value_text(values[0])),
                   static_cast<std::size_t>(sqlite3_value_bytes(values[0]))};
      }
      rc = rank_data(api, fts, scoring, &data);
    }
    const auto* cutoff =
        count > 1 ? static_cast<const Cutoff*>(sqlite3_value_pointer(values[1], CUTOFF_POINTER))
                  : nullptr;
    if (rc != SQLITE_OK) {
      sqlite3_result_error_code(result, rc);
      return;
    }
    // The occurrences of each phrase that scores, in the document column.
    std::vector<double>& frequency = data->frequency;
    for (std::size_t i = 0; i < frequency.size(); ++i) {
      frequency[i] = 0;
      if (data->idf[i] == 0) continue;
      Fts5PhraseIter iter;
      int column = -1;
      int offset = -1;
      rc = api->xPhraseFirst(fts, static_cast<int>(i), &iter, &column, &offset);
      if (rc != SQLITE_OK) break;
      for (; column >= 0; api->xPhraseNext(fts, &iter, &column, &offset)) {
        if (column == 0) frequency[i] += 1;
      }
    }
    const double most = rc == SQLITE_OK ? bm25(*data, frequency, 0) : 0;
    if (rc == SQLITE_OK && cutoff != nullptr && most < cutoff->score) {
      sqlite3_result_null(result);
      return;
    }
    if (rc == SQLITE_OK && most == 0) {  // no word that scores (a source alone)
      sqlite3_result_double(result, 0);
      return;
    }
    int length = 0;
    if (rc == SQLITE_OK) rc = api->xColumnSize(fts, 0, &length);
    if (rc != SQLITE_OK) {
      sqlite3_result_error_code(result, rc);
      return;
    }
    sqlite3_result_double(result, bm25(*data, frequency, length));
  } catch (const std::bad_alloc&) {
    sqlite3_result_error_nomem(result);
  } catch (...) {
    sqlite3_result_error(result, "verquill_bm25 failed", -1);
  }
}

fts5_api* fts5_of(sqlite3* db) {
  fts5_api* api = nullptr;
  Statement statement(db, "SELECT fts5(?1)");
  if (sqlite3_bind_pointer(statement.get(), 1, &api, "fts5_api_ptr", nullptr) != SQLITE_OK) {
    fail(db, "cannot ask for FTS5");
  }
  statement.step();
  if (api == nullptr) throw IndexError("full-text index: this SQLite has no FTS5");
  return api;
}

// ---------------------------------------------------------------------------------------------
// The reference meaning, over a row's words

// A stretch of word positions [start, end).
struct Span {
  std::size_t start = 0;
  std::size_t end = 0;
};

bool word_matches(const QueryNode& node, std::string_view word, std::size_t at) {
  const std::string_view wanted = indexed(node.words[at]);
  const std::string_view have = indexed(word);
  if (node.kind == Kind::prefix) return have.substr(0, wanted.size()) == wanted;
  return have == wanted;
}

// Where a term, prefix or phrase occurs; `each` returns false to stop.
template <typename F>
void for_each_occurrence(const QueryNode& node, const std::vector<Word>& words, F each) {
  const std::size_t length = node.kind == Kind::phrase ? node.words.size() : 1;
  if (node.words.empty() || words.size() < length) return;
  for (std::size_t i = 0; i + length <= words.size(); ++i) {
    bool all = true;
    for (std::size_t j = 0; j < length && all; ++j) {
      all = word_matches(node, words[i + j].folded, node.kind == Kind::phrase ? j : 0);
    }
    if (all && !each(Span{i, i + length})) return;
  }
}

std::vector<Span> occurrences(const QueryNode& node, const std::vector<Word>& words) {
  std::vector<Span> out;
  for_each_occurrence(node, words, [&](Span s) {
    out.push_back(s);
    return true;
  });
  return out;
}

// Whether `second` starts at most distance - 1 words after `first` ends.
bool follows_within(Span first, Span second, std::size_t distance) {
  return second.start >= first.end && second.start - first.end < distance;
}

// The pairs of occurrences that make a near match; `each` returns false to stop.
template <typename F>
void for_each_near_pair(const QueryNode& node, const std::vector<Word>& words, F each) {
  const auto a = occurrences(node.children[0], words);
  if (a.empty()) return;
  const auto b = occurrences(node.children[1], words);
  for (const Span x : a) {
    for (const Span y : b) {
      const bool near = follows_within(x, y, node.distance) ||
                        (!node.ordered && follows_within(y, x, node.distance));
      if (near && !each(x, y)) return;
    }
  }
}

bool holds(const QueryNode& node, const std::vector<Word>& words, std::string_view source) {
  switch (node.kind) {
    case Kind::term:
    case Kind::prefix:
    case Kind::phrase: {
      bool found = false;
      for_each_occurrence(node, words, [&](Span) {
        found = true;
        return false;
      });
      return found;
    }
    case Kind::source:
      return source.substr(0, node.text.size()) == node.text;
    case Kind::all_of:
      for (const auto& child : node.children) {
        if (!holds(child, words, source)) return false;
      }
      return true;
    case Kind::any_of:
      for (const auto& child : node.children) {
        if (holds(child, words, source)) return true;
      }
      return false;
    case Kind::but_not:
      return holds(node.children.at(0), words, source) &&
             !holds(node.children.at(1), words, source);
    case Kind::near: {
      bool found = false;
      for_each_near_pair(node, words, [&](Span, Span) {
        found = true;
        return false;
      });
      return found;
    }
  }
  return false;
}

// ---------------------------------------------------------------------------------------------
// From a query tree to an FTS5 expression

std::string fts_string(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

// A term, prefix or phrase as one FTS5 phrase.
std::string fts_phrase(const QueryNode& node) {
  std::string out;
  for (std::size_t i = 0; i < node.words.size(); ++i) {
    if (i > 0) out += " + ";
    out += fts_string(indexed(node.words[i]));
  }
  if (node.kind == Kind::prefix) out += " *";
  return out;
}

// Whether some one word could match both a constraint of `a` and one of `b`: then occurrences of
// the two can overlap, which FTS5's NEAR allows and the meaning above does not.
bool may_share_a_word(const QueryNode& a, const QueryNode& b) {
  for (const auto& x : a.words) {
    for (const auto& y : b.words) {
      const std::string_view u = indexed(x);
      const std::string_view v = indexed(y);
      const bool shared = a.kind == Kind::prefix && b.kind == Kind::prefix
                              ? u.substr(0, v.size()) == v || v.substr(0, u.size()) == u
                          : a.kind == Kind::prefix ? v.substr(0, u.size()) == u
                          : b.kind == Kind::prefix ? u.substr(0, v.size()) == v
                                                   : u == v;
      if (shared) return true;
    }
  }
  return false;
}

// Whether FTS5's NEAR says more than the near means: the order (pre/N), or occurrences that
// overlap.
bool needs_exact_check(const QueryNode& near) {
  return near.ordered || may_share_a_word(near.children.at(0), near.children.at(1));
}

// An FTS5 expression with, for each of its phrases in order, whether it scores.
struct Part {
  std::string expression;
  std::string scoring;
  bool compound = false;  // an AND, OR or NOT, to be parenthesized inside another
};

std::string grouped(const Part& part) {
  return part.compound ? '(' + part.expression + ')' : part.expression;
}

// The tree with every AND directly under an AND, and OR under an OR, merged into it: the same
// meaning and the same words in the same order, nested less deeply (FTS5's parser takes about
// a hundred levels).
QueryNode flattened(const QueryNode& node) {
  QueryNode out;
  out.kind = node.kind;
  out.words = node.words;
  out.text = node.text;
  out.distance = node.distance;
  out.ordered = node.ordered;
  for (const auto& child : node.children) {
    QueryNode flat = flattened(child);
    if ((node.kind == Kind::all_of || node.kind == Kind::any_of) && flat.kind == node.kind) {
      for (auto& grandchild : flat.children) out.children.push_back(std::move(grandchild));
    } else {
      out.children.push_back(std::move(flat));
    }
  }
  // (a NOT b) NOT c is a NOT (b OR c).
  if (out.kind == Kind::but_not && out.children.size() == 2 &&
      out.children[0].kind == Kind::but_not && out.children[0].children.size() == 2) {
    QueryNode inner = std::move(out.children[0]);
    QueryNode excluded;
    excluded.kind = Kind::any_of;
    for (auto* part : {&inner.children[1], &out.children[1]}) {
      if (part->kind == Kind::any_of) {
        for (auto& grandchild : part->children) excluded.children.push_back(std::move(grandchild));
      } else {
        excluded.children.push_back(std::move(*part));
      }
    }
    out.children = {std::move(inner.children[0]), std::move(excluded)};
  }
  return out;
}

// A near whose pairs FTS5 cannot check (see needs_exact_check), checked on the positions FTS5
// gives for its two phrases in a row where its NEAR holds: those of the pairs within its
// distance in either order, which hold every pair it wants.
struct NearCheck {
  int phrase = 0;  // the first of its two phrases in the expression
  std::size_t lengths[2]{};
  std::size_t distance = 0;
  bool ordered = false;
};

NearCheck near_check(const QueryNode& near, int phrase) {
  NearCheck check;
  check.phrase = phrase;
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& child = near.children[i];
    check.lengths[i] = child.kind == Kind::phrase ? child.words.size() : 1;
  }
  check.distance = near.distance;
  check.ordered = near.ordered;
  return check;
}

// Such a near where the match does not need it (under OR, or an excluded side): its NEAR alone,
// and whether it counts for the match (`positive`: under an even number of excluded sides).
struct LooseNear {
  std::string expression;
  NearCheck check;  // in `expression`, its phrases 0 and 1
  bool positive = true;
};

// The query as FTS5 reads it. Each near FTS5 cannot check stands as its NEAR (true in more rows
// than the near) where it counts for the match, and as nothing (false) where it is excluded:
// the rows `part` finds hold all the matches, and in a row where no such near's NEAR holds,
// `part` says the query's answer.
struct Compiled {
  std::optional<Part> part;  // nullopt: matches nothing
  // The nears the match needs (reached through AND and the kept sides of NOT only): the row
  // matches where `part` does and each of these holds.
  std::vector<NearCheck> nears;
  int phrases = 0;
  std::vector<LooseNear> loose;  // the others, in the order of the query
};

// Where FTS5 cannot check the loose nears, the query can still be asked of FTS5 row by row: in
// a row where the loose nears hold as `holding` says (one flag each, in order), the query
// matches as the expression that takes each near that holds as its NEAR and each other as
// nothing does. (Where a near holds its NEAR does; where it does not, it is false.)
class Compiler {
 public:
  static Compiled run(const QueryNode& query) {
    Compiler compiler;
    Compiled out;
    out.part = compiler.compile(query, true, false, true);
    out.nears = std::move(compiler.nears_);
    out.phrases = compiler.phrases_;
    out.loose = std::move(compiler.loose_);
    return out;
  }

  static std::optional<Part> run(const QueryNode& query, const std::vector<bool>& holding) {
    Compiler compiler;
    compiler.holding_ = &holding;
    return compiler.compile(query, true, false, true);
  }

 private:
  // The expression for `node`: exactly its rows, or where FTS5 cannot say it, more rows when
  // `positive` (the node counts for the match) and fewer when not (it is excluded), nullopt for
  // none. `excluded`: under some excluded side (it does not score); `needed`: the row matches
  // only if the node does.
  std::optional<Part> compile(const QueryNode& node, bool positive, bool excluded, bool needed) {
    const char score = excluded ? '0' : '1';
    switch (node.kind) {
      case Kind::term:
      case Kind::prefix:
      case Kind::phrase:
        if (node.words.empty()) {
          throw std::invalid_argument("full-text index: a term without words");
        }
        ++phrases_;
        return Part{fts_phrase(node), std::string(1, score)};
      case Kind::source: {
        std::string marked(1, SOURCE_MARK);
        marked += node.text;
        ++phrases_;
        return Part{fts_string(marked) + " *", "0"};
      }
      case Kind::near: {
        if (node.children.size() != 2) throw std::invalid_argument("full-text index: bad near");
        for (const auto& child : node.children) {
          if (child.kind != Kind::term && child.kind != Kind::prefix &&
              child.kind != Kind::phrase) {
            throw std::invalid_argument("full-text index: near joins terms or phrases");
          }
        }
        const std::size_t between = node.distance > 0 ? node.distance - 1 : 0;
        std::string unordered = "NEAR(" + fts_phrase(node.children[0]) + " " +
                                fts_phrase(node.children[1]) + ", " + std::to_string(between) + ")";
        if (needs_exact_check(node)) {
          if (excluded || !needed) {
            const bool as_near = holding_ != nullptr ? holding_->at(loose_.size()) : positive;
            loose_.push_back({unordered, near_check(node, 0), positive});
            if (!as_near) return std::nullopt;
          } else {
            nears_.push_back(near_check(node, phrases_));
          }
        }
        phrases_ += 2;
        return Part{std::move(unordered), std::string(2, score)};
      }
      case Kind::all_of:
      case Kind::any_of: {
        if (node.children.empty() && node.kind == Kind::all_of) {
          throw std::invalid_argument("full-text index: an empty AND");
        }
        const char* glue = node.kind == Kind::all_of ? " AND " : " OR ";
        const bool each_needed = needed && (node.kind == Kind::all_of || node.children.size() == 1);
        // Every child is compiled, even after one that leaves the whole out, so that every
        // loose near is met.
        const Mark start = mark();
        std::vector<Part> parts;
        bool none = false;
        for (const auto& child : node.children) {
          const Mark before = mark();
          auto part = compile(child, positive, excluded, each_needed);
          if (part) {
            parts.push_back(std::move(*part));
          } else {
            back_to(before);
            if (node.kind == Kind::all_of) none = true;
          }
        }
        if (none || parts.empty()) {
          back_to(start);
          return std::nullopt;
        }
        if (parts.size() == 1) return std::move(parts.front());
        Part out;
        out.compound = true;
        for (std::size_t i = 0; i < parts.size(); ++i) {
          if (i > 0) out.expression += glue;
          out.expression += grouped(parts[i]);
          out.scoring += parts[i].scoring;
        }
        return out;
      }
      case Kind::but_not: {
        if (node.children.size() != 2) throw std::invalid_argument("full-text index: bad NOT");
        const Mark start = mark();
        auto kept = compile(node.children[0], positive, excluded, needed);
        const Mark before = mark();
        auto left_out = compile(node.children[1], !positive, true, false);
        if (!kept) {
          back_to(start);
          return std::nullopt;
        }
        if (!left_out) {
          back_to(before);
          return kept;
        }
        return Part{grouped(*kept) + " NOT " + grouped(*left_out),
                    kept->scoring + left_out->scoring, true};
      }
    }
    return std::nullopt;
  }

  // What has been written, to forget a part left out (its phrases are not in the expression).
  struct Mark {
    int phrases;
    std::size_t nears;
  };
  Mark mark() const { return {phrases_, nears_.size()}; }
  void back_to(Mark m) {
    phrases_ = m.phrases;
    nears_.resize(m.nears);
  }

  const std::vector<bool>* holding_ = nullptr;  // see run(query, holding)
  std::vector<NearCheck> nears_;
  std::vector<LooseNear> loose_;
  int phrases_ = 0;
};

struct CheckPlan {
  std::vector<NearCheck> nears;
  int phrases = 0;
};

constexpr const char* PLAN_POINTER = "verquill_check_plan";
constexpr const char* CHECK_FUNCTION = "verquill_holds";

std::vector<Span> positions(const Fts5ExtensionApi* api, Fts5Context* fts, int phrase,
                            std::size_t length) {
  std::vector<Span> out;
  Fts5PhraseIter iter;
  int column = -1;
  int offset = -1;
  if (api->xPhraseFirst(fts, phrase, &iter, &column, &offset) != SQLITE_OK) {
    throw IndexError("full-text index: cannot read positions");
  }
  for (; column >= 0; api->xPhraseNext(fts, &iter, &column, &offset)) {
    if (column == 0 && offset >= 0) {
      const auto at = static_cast<std::size_t>(offset);
      out.push_back({at, at + length});
    }
  }
  return out;
}

bool holds_here(const NearCheck& near, const Fts5ExtensionApi* api, Fts5Context* fts) {
  const auto a = positions(api, fts, near.phrase, near.lengths[0]);
  if (a.empty()) return false;
  const auto b = positions(api, fts, near.phrase + 1, near.lengths[1]);
  for (const Span x : a) {
    for (const Span y : b) {
      if (follows_within(x, y, near.distance) ||
          (!near.ordered && follows_within(y, x, near.distance))) {
        return true;
      }
    }
  }
  return false;
}

void check_function(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* result,
                    int count, sqlite3_value** values) {
  const auto* plan =
      count > 0 ? static_cast<const CheckPlan*>(sqlite3_value_pointer(values[0], PLAN_POINTER))
                : nullptr;
  if (plan == nullptr || api->xPhraseCount(fts) != plan->phrases) {
    sqlite3_result_error(result, "verquill_holds: no plan for this query", -1);
    return;
  }
  try {
    bool all = true;
    for (const auto& near : plan->nears) {
      if (!holds_here(near, api, fts)) {
        all = false;
        break;
      }
    }
    sqlite3_result_int(result, all ? 1 : 0);
  } catch (const std::bad_alloc&) {
    sqlite3_result_error_nomem(result);
  } catch (const std::exception& e) {
    sqlite3_result_error(result, e.what(), -1);
  }
}

// ---------------------------------------------------------------------------------------------
// Searching

std::int64_t indexed_rows(sqlite3* db, const Names& names) {
  Statement count(db, "SELECT count(*) FROM " + names.docsize);
  return count.step() ? count.column_int(0) : 0;
}

// The rows holding a word, counted up to `limit`.
std::int64_t rows_holding(sqlite3* db, const Names& names, const std::string& word,
                          std::int64_t limit) {
  const std::string expression = fts_string(indexed(word));
  Statement count(db, "SELECT count(*) FROM (SELECT 1 FROM " + names.index + "(?1) LIMIT ?2)");
  count.bind(1, expression);
  count.bind(2, limit);
  return count.step() ? count.column_int(0) : 0;
}

// The query without the terms of a top-level any_of that are in more than `fraction` of the
// rows (the rarest kept when every one is), or nullopt when it stays as it is.
std::optional<QueryNode> without_common_terms(sqlite3* db, const Names& names,
                                              const QueryNode& query, double fraction) {
  if (!(fraction < 1.0) || query.kind != Kind::any_of || query.children.empty()) {
    return std::nullopt;
  }
  for (const auto& child : query.children) {
    if (child.kind != Kind::term) return std::nullopt;
  }
  const std::int64_t rows = indexed_rows(db, names);
  if (rows == 0) return std::nullopt;
  const double most = std::max(0.0, fraction) * static_cast<double>(rows);
  const auto limit = static_cast<std::int64_t>(std::floor(most)) + 1;
  QueryNode kept;
  kept.kind = Kind::any_of;
  for (const auto& child : query.children) {
    if (static_cast<double>(rows_holding(db, names, child.words.front(), limit)) <= most) {
      kept.children.push_back(child);
    }
  }
  if (kept.children.size() == query.children.size()) return std::nullopt;
  if (kept.children.empty()) {
    const QueryNode* rarest = nullptr;
    std::int64_t fewest = 0;
    for (const auto& child : query.children) {
      const std::int64_t n = rows_holding(db, names, child.words.front(), rows + 1);
      if (rarest == nullptr || n < fewest) {
        rarest = &child;
        fewest = n;
      }
    }
    kept.children.push_back(*rarest);
  }
  return kept;
}

struct Found {
  std::int64_t row;
  double score;
  std::int64_t source;  // its id
};

bool better(const Found& a, const Found& b) {
  if (a.score != b.score) return a.score > b.score;
  return a.row < b.row;
}

// ---------------------------------------------------------------------------------------------
// Highlighting

// Whether the node matches for highlighting: a source is taken to match, and an excluded side
// not to (the row was found by the query).
bool holds_for_highlight(const QueryNode& node, const std::vector<Word>& words) {
  switch (node.kind) {
    case Kind::source:
      return true;
    case Kind::all_of:
      for (const auto& child : node.children) {
        if (!holds_for_highlight(child, words)) return false;
      }
      return true;
    case Kind::any_of:
      for (const auto& child : node.children) {
        if (holds_for_highlight(child, words)) return true;
      }
      return false;
    case Kind::but_not:
      return holds_for_highlight(node.children.at(0), words);
    default:
      return holds(node, words, {});
  }
}

void mark(Span span, std::vector<bool>& marked) {
  for (std::size_t i = span.start; i < span.end; ++i) marked[i] = true;
}

void collect(const QueryNode& node, const std::vector<Word>& words, std::vector<bool>& marked) {
  if (!holds_for_highlight(node, words)) return;
  switch (node.kind) {
    case Kind::term:
    case Kind::prefix:
    case Kind::phrase:
      for_each_occurrence(node, words, [&](Span s) {
        mark(s, marked);
        return true;
      });
      return;
    case Kind::near:
      for_each_near_pair(node, words, [&](Span a, Span b) {
        mark(a, marked);
        mark(b, marked);
        return true;
      });
      return;
    case Kind::all_of:
    case Kind::any_of:
      for (const auto& child : node.children) collect(child, words, marked);
      return;
    case Kind::but_not:
      collect(node.children.at(0), words, marked);
      return;
    case Kind::source:
      return;
  }
}

}  // namespace

void prepare_connection(sqlite3* db) {
  fts5_api* api = fts5_of(db);
  fts5_tokenizer tokenizer{tokenizer_create, tokenizer_delete, tokenizer_tokenize};
  if (api->xCreateTokenizer(api, TOKENIZER_NAME, nullptr, &tokenizer, nullptr) != SQLITE_OK) {
    fail(db, "cannot register the tokenizer");
  }
  if (api->xCreateFunction(api, RANK_FUNCTION, nullptr, rank_function, nullptr) != SQLITE_OK ||
      api->xCreateFunction(api, CHECK_FUNCTION, nullptr, check_function, nullptr) != SQLITE_OK) {
    fail(db, "cannot register the index's functions");
  }
}

namespace {

// How many of the index's three tables (the FTS5 table, rows, sources) are there.
int tables_present(sqlite3* db, const IndexTable& table) {
  Statement count(
      db, "SELECT count(*) FROM sqlite_schema WHERE type = 'table' AND name IN (?1, ?2, ?3)");
  const std::string rows = table.name + "_rows";
  const std::string sources = table.name + "_sources";
  count.bind(1, table.name);
  count.bind(2, rows);
  count.bind(3, sources);
  return count.step() ? static_cast<int>(count.column_int(0)) : 0;
}

void drop_tables(sqlite3* db, const Names& names) {
  execute(db, "DROP TABLE IF EXISTS " + names.index);
  execute(db, "DROP TABLE IF EXISTS " + names.rows);
  execute(db, "DROP TABLE IF EXISTS " + names.sources);
}

}  // namespace

bool index_exists(sqlite3* db, const IndexTable& table) {
  names_of(table);
  return tables_present(db, table) == 3;
}

void create_index(sqlite3* db, const IndexTable& table) {
  const Names names = names_of(table);
  atomically(db, [&] {
    const int present = tables_present(db, table);
    if (present == 3) return;
    // Part of an index (one written before the index kept its sources) is no index.
    if (present > 0) drop_tables(db, names);
    // The content table's text and source columns are named as the index's.
    execute(db, "CREATE VIRTUAL TABLE " + names.index + " USING fts5(document, source, content=" +
                    names.content + ", content_rowid=" + names.key +
                    ", tokenize=" + TOKENIZER_NAME + ", detail=full)");
    execute(db,
            "CREATE TABLE " + names.sources +
                " (id INTEGER PRIMARY KEY, source TEXT NOT NULL UNIQUE, uses INTEGER NOT NULL)");
    execute(db,
            "CREATE TABLE " + names.rows + " (row INTEGER PRIMARY KEY, source INTEGER NOT NULL)");
  });
}

void drop_index(sqlite3* db, const IndexTable& table) {
  const Names names = names_of(table);
  atomically(db, [&] { drop_tables(db, names); });
}

namespace {

// The values a row is indexed with: the text (a space before it if it starts as a source does)
// and the source behind its mark.
struct IndexedValues {
  std::string text_storage;
  std::string_view text;
  std::string source;
};

IndexedValues indexed_values(std::string_view text, std::string_view source) {
  IndexedValues out;
  if (!text.empty() && text.front() == SOURCE_MARK) {
    out.text_storage = " ";
    out.text_storage += text;
    out.text = out.text_storage;
  } else {
    out.text = text;
  }
  out.source = SOURCE_MARK;
  out.source += source;
  return out;
}

}  // namespace

// Neither writes in a savepoint of its own: FTS5 writes out what it holds in memory at every
// savepoint, which made a row's indexing twice as dear. What they refuse is refused before they
// write; any other failure leaves the owner's transaction to be rolled back.
void index_row(sqlite3* db, const IndexTable& table, std::int64_t row, std::string_view text,
               std::string_view source) {
  const Names names = names_of(table);
  const IndexedValues values = indexed_values(text, source);
  Statement find(db, "SELECT id FROM " + names.sources + " WHERE source = ?1");
  find.bind(1, source);
  const bool known = find.step();
  std::int64_t id = known ? find.column_int(0) : 0;
  // First the write that fails when the row is indexed already.
  Statement keep(db, "INSERT INTO " + names.rows + " (row, source) VALUES (?1, ?2)");
  keep.bind(1, row);
  keep.bind(2, id);
  if (sqlite3_step(keep.get()) != SQLITE_DONE) {
    if (sqlite3_extended_errcode(db) == SQLITE_CONSTRAINT_PRIMARYKEY) {
      throw IndexError("full-text index: row " + std::to_string(row) + " is indexed already");
    }
    fail(db, "cannot index a row");
  }
  if (known) {
    Statement use(db, "UPDATE " + names.sources + " SET uses = uses + 1 WHERE id = ?1");
    use.bind(1, id);
    use.step();
  } else {
    Statement add(db, "INSERT INTO " + names.sources + " (source, uses) VALUES (?1, 1)");
    add.bind(1, source);
    add.step();
    id = sqlite3_last_insert_rowid(db);
    Statement name(db, "UPDATE " + names.rows + " SET source = ?2 WHERE row = ?1");
    name.bind(1, row);
    name.bind(2, id);
    name.step();
  }
  Statement insert(db,
                   "INSERT INTO " + names.index + "(rowid, document, source) VALUES (?1, ?2, ?3)");
  insert.bind(1, row);
  insert.bind(2, values.text);
  insert.bind(3, values.source);
  insert.step();
}

void unindex_row(sqlite3* db, const IndexTable& table, std::int64_t row, std::string_view text,
                 std::string_view source) {
  const Names names = names_of(table);
  const IndexedValues values = indexed_values(text, source);
  // FTS5 takes away the words it is given, indexed or not: a row the index does not hold, or
  // holds with another source, is refused before it can spoil the index.
  Statement find(db, "SELECT r.source, s.source, s.uses FROM " + names.rows + " AS r JOIN " +
                         names.sources + " AS s ON s.id = r.source WHERE r.row = ?1");
  find.bind(1, row);
  if (!find.step()) {
    throw IndexError("full-text index: row " + std::to_string(row) + " is not indexed");
  }
  const std::int64_t id = find.column_int(0);
  if (find.column_text(1) != source) {
    throw IndexError("full-text index: row " + std::to_string(row) +
                     " is indexed with another source");
  }
  const bool last_use = find.column_int(2) <= 1;
  Statement remove(db, "INSERT INTO " + names.index + "(" + names.index +
                           ", rowid, document, source) VALUES ('delete', ?1, ?2, ?3)");
  remove.bind(1, row);
  remove.bind(2, values.text);
  remove.bind(3, values.source);
  remove.step();
  Statement forget(db, "DELETE FROM " + names.rows + " WHERE row = ?1");
  forget.bind(1, row);
  forget.step();
  Statement release(db, last_use
                            ? "DELETE FROM " + names.sources + " WHERE id = ?1"
                            : "UPDATE " + names.sources + " SET uses = uses - 1 WHERE id = ?1");
  release.bind(1, id);
  release.step();
}

namespace {

// Rows (ascending) whose match FTS5 alone cannot say, met in ascending order.
struct Unsure {
  std::vector<std::int64_t> rows;
  std::vector<std::uint32_t> holding;         // the loose nears that hold in each, as flags
  std::unordered_set<std::int64_t> matching;  // those that match other than as `part` says
  std::size_t at = 0;                         // where the last has() found its row

  bool has(std::int64_t row) {
    while (at < rows.size() && rows[at] < row) ++at;
    return at < rows.size() && rows[at] == row;
  }
};

}  // namespace

Matches search(sqlite3* db, const IndexTable& table, const QueryNode& query,
               const SearchOptions& options) {
  const Names names = names_of(table);
  const ReadTransaction transaction(db);
  const auto reduced = without_common_terms(db, names, query, options.skip_common_above);
  const QueryNode effective = flattened(reduced ? *reduced : query);
  const Compiled compiled = Compiler::run(effective);
  Matches out;
  if (!compiled.part) return out;

  const std::string& fts = names.index;
  const bool by_positions = !compiled.nears.empty();
  std::string sql = "SELECT " + fts + ".rowid, " + RANK_FUNCTION + "(" + fts +
                    ", ?2, ?3), r.source FROM " + fts + "(?1) CROSS JOIN " + names.rows +
                    " AS r ON r.row = " + fts + ".rowid";
  if (by_positions) sql += std::string(" WHERE ") + CHECK_FUNCTION + "(" + fts + ", ?4)";
  Statement select(db, sql);
  select.bind(1, compiled.part->expression);
  select.bind(2, compiled.part->scoring);
  // While fewer than `limit` rows are kept every row is scored; then only those that can pass
  // the worst kept.
  const bool bounded = options.limit != SIZE_MAX;
  Cutoff cutoff;
  if (options.limit == 0) cutoff.score = HUGE_VAL;
  if (bounded &&
      sqlite3_bind_pointer(select.get(), 3, &cutoff, CUTOFF_POINTER, nullptr) != SQLITE_OK) {
    fail(db, "cannot bind a parameter");
  }
  CheckPlan plan;
  if (by_positions) {
    plan.nears = compiled.nears;
    plan.phrases = compiled.phrases;
    if (sqlite3_bind_pointer(select.get(), 4, &plan, PLAN_POINTER, nullptr) != SQLITE_OK) {
      fail(db, "cannot bind a parameter");
    }
  }

  // The sources met, by their ids.
  Statement name_of(db, "SELECT source FROM " + names.sources + " WHERE id = ?1");
  std::unordered_map<std::int64_t, std::string> source_names;
  auto source_name = [&](std::int64_t id) -> const std::string& {
    auto [at, added] = source_names.try_emplace(id);
    if (added) {
      name_of.bind(1, id);
      if (name_of.step()) at->second = name_of.column_text(0);
      name_of.reset();
    }
    return at->second;
  };

  // The loose nears (see Compiled): the rows where a NEAR of theirs holds are unsure. For each
  // the nears that hold there, by their positions; then, for each way they hold other than as
  // `part` takes them, the rows that match so (Compiler::run(query, holding)). Past a few
  // nears, each unsure row is read and checked by matches() instead.
  constexpr std::size_t MOST_LOOSE = 6;
  Unsure unsure;
  std::optional<Statement> text_of;
  std::optional<WordReader> reader;
  std::uint32_t as_part = 0;  // the way `part` takes them
  std::string any_near;
  for (const auto& near : compiled.loose) {
    any_near += (any_near.empty() ? "" : " OR ") + near.expression;
  }
  if (!compiled.loose.empty() && compiled.loose.size() <= MOST_LOOSE) {
    std::unordered_map<std::int64_t, std::uint32_t> holding;  // unsure rows, the nears that hold
    for (std::size_t i = 0; i < compiled.loose.size(); ++i) {
      const LooseNear& near = compiled.loose[i];
      if (near.positive) as_part |= 1u << i;
      CheckPlan alone{{near.check}, 2};
      Statement holds(db, "SELECT rowid, " + std::string(CHECK_FUNCTION) + "(" + fts +
                              ", ?2) FROM " + fts + "(?1)");
      holds.bind(1, near.expression);
      if (sqlite3_bind_pointer(holds.get(), 2, &alone, PLAN_POINTER, nullptr) != SQLITE_OK) {
        fail(db, "cannot bind a parameter");
      }
      while (holds.step()) {
        auto& flags = holding[holds.column_int(0)];
        if (holds.column_int(1) != 0) flags |= 1u << i;
      }
    }
    std::unordered_set<std::uint32_t> ways;
    for (const auto& [row, flags] : holding) {
      unsure.rows.push_back(row);
      if (flags != as_part) ways.insert(flags);
    }
    std::sort(unsure.rows.begin(), unsure.rows.end());
    unsure.holding.reserve(unsure.rows.size());
    for (const auto row : unsure.rows) unsure.holding.push_back(holding[row]);
    for (const std::uint32_t way : ways) {
      std::vector<bool> flags(compiled.loose.size());
      for (std::size_t i = 0; i < flags.size(); ++i) flags[i] = ((way >> i) & 1u) != 0;
      const auto as_way = Compiler::run(effective, flags);
      if (!as_way) continue;
      Statement matching(db, "SELECT rowid FROM " + fts + "(?1)");
      const std::string expression = grouped(*as_way) + " AND (" + any_near + ")";
      matching.bind(1, expression);
      while (matching.step()) {
        const std::int64_t row = matching.column_int(0);
        const auto at = holding.find(row);
        if (at != holding.end() && at->second == way) unsure.matching.insert(row);
      }
    }
  } else if (!compiled.loose.empty()) {
    Statement loose(db, "SELECT rowid FROM " + fts + "(?1)");
    loose.bind(1, any_near);
    while (loose.step()) unsure.rows.push_back(loose.column_int(0));
    text_of.emplace(db, "SELECT document FROM " + names.content + " WHERE " + names.key + " = ?1");
    reader.emplace();
  }
  // Whether an unsure row matches (has() found it).
  auto sure = [&](std::int64_t row, std::int64_t source) {
    if (text_of) {
      text_of->bind(1, row);
      const bool found = text_of->step();
      const bool holds =
          found && matches(effective, reader->words(text_of->column_text(0)), source_name(source));
      text_of->reset();
      return holds;
    }
    return unsure.holding[unsure.at] == as_part || unsure.matching.count(row) != 0;
  };

  std::vector<Found> kept;  // a heap of the best, the worst on top, when bounded
  std::unordered_set<std::int64_t> matched_sources;
  std::int64_t last_source = -1;
  // FTS5 reads the expression at the first step; its parser takes groups some thirty deep.
  auto step = [&, first = true]() mutable {
    if (!first) return select.step();
    first = false;
    try {
      return select.step();
    } catch (const IndexError&) {
      if (std::string_view(sqlite3_errmsg(db)).find("parser stack overflow") !=
          std::string_view::npos) {
        throw QueryError(0, "the query nests its groups too deeply");
      }
      throw;
    }
  };
  while (step()) {
    const std::int64_t source = select.column_int(2);
    if (unsure.has(select.column_int(0)) && !sure(select.column_int(0), source)) continue;
    ++out.total;
    if (source != last_source) {
      // Named now, within the read of the matches (a lookup after it would begin a read of its
      // own, locks and all).
      if (matched_sources.insert(source).second) source_name(source);
      last_source = source;
    }
    if (select.column_is_null(1)) continue;  // cannot be among the best
    const Found row{select.column_int(0), select.column_double(1), source};
    if (!bounded) {
      kept.push_back(row);
    } else if (kept.size() < options.limit) {
      kept.push_back(row);
      std::push_heap(kept.begin(), kept.end(), better);
      if (kept.size() == options.limit) cutoff.score = kept.front().score;
    } else if (better(row, kept.front())) {
      std::pop_heap(kept.begin(), kept.end(), better);
      kept.back() = row;
      std::push_heap(kept.begin(), kept.end(), better);
      cutoff.score = kept.front().score;
    }
  }

  std::sort(kept.begin(), kept.end(), better);
  out.best.reserve(kept.size());
  for (const auto& row : kept) out.best.push_back({row.row, row.score, source_name(row.source)});
  for (const std::int64_t id : matched_sources) {
    const std::string& name = source_name(id);
    if (!name.empty()) out.sources.push_back(name);
  }
  std::sort(out.sources.begin(), out.sources.end());
  return out;
}

bool matches(const QueryNode& query, const std::vector<Word>& words, std::string_view source) {
  return holds(query, words, source);
}

std::vector<Word> matched_words(const QueryNode& query, std::string_view text) {
  std::vector<Word> words = words_of(text);
  std::vector<bool> marked(words.size(), false);
  collect(query, words, marked);
  std::vector<Word> out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (marked[i]) out.push_back(std::move(words[i]));
  }
  return out;
}

QueryNode any_word_of(std::string_view text) {
  QueryNode out;
  out.kind = Kind::any_of;
  std::vector<std::string> seen;
  WordReader reader;
  reader.read(text, [&](const WordSpan& w) {
    if (std::find(seen.begin(), seen.end(), w.folded) != seen.end()) return;
    seen.emplace_back(w.folded);
    QueryNode term;
    term.kind = Kind::term;
    term.words.emplace_back(w.folded);
    out.children.push_back(std::move(term));
  });
  return out;
}

Snippet make_snippet(std::string_view text, const std::vector<Word>& matched, std::size_t width) {
  // The text's code points, decoded as words_of decodes them.
  std::vector<UChar32> points;
  points.reserve(text.size());
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(std::min<std::size_t>(text.size(), INT32_MAX));
  for (int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT_OR_FFFD(bytes, i, length, c);
    points.push_back(c);
  }
  const std::size_t n = points.size();
  if (width == 0) width = 1;

  const Word* first = nullptr;
  for (const auto& w : matched) {
    if (w.end <= n && (first == nullptr || w.start < first->start)) first = &w;
  }
  std::size_t start = 0;
  std::size_t end = n;
  if (n > width) {
    const std::size_t focus = first != nullptr ? first->start : 0;
    const std::size_t focus_end = first != nullptr ? first->end : 0;
    const std::size_t before = width / 4;
    start = focus > before ? focus - before : 0;
    end = std::min(n, start + width);
    if (end - start < width) start = end - width;
    // Cut at white space near the edges, never into the first match.
    const std::size_t slack = std::max<std::size_t>(width / 8, 1);
    auto space = [&](std::size_t i) { return u_isUWhiteSpace(points[i]) != 0; };
    if (start > 0 && !space(start - 1)) {
      for (std::size_t i = start; i < std::min(focus, start + slack); ++i) {
        if (space(i)) {
          start = i + 1;
          break;
        }
      }
    }
    if (end < n && !space(end)) {
      for (std::size_t i = end; i > std::max(focus_end, end > slack ? end - slack : 0); --i) {
        if (space(i - 1)) {
          end = i - 1;
          break;
        }
      }
    }
  }

  Snippet out;
  out.start = start;
  for (std::size_t i = start; i < end; ++i) {
    uint8_t buffer[U8_MAX_LENGTH];
    int32_t used = 0;
    U8_APPEND_UNSAFE(buffer, used, points[i]);
    out.text.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(used));
  }
  for (const auto& w : matched) {
    if (w.start >= start && w.end <= end && w.start < w.end) {
      out.highlights.push_back({w.start - start, w.end - start});
    }
  }
  return out;
}

}  // namespace platform::text_search
