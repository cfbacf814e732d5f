/*
 * Turns a search query into a tree of QueryNode, and such a tree into a canonical text.
 * parse_query() works in two passes: Lexer cuts the text into tokens, then Parser reads them by
 * recursive descent with one method per level of precedence, from any_of() (the loosest) through
 * all_of(), but_not() and near() to primary(), which goes back to any_of() inside parentheses.
 * Words are folded only when words_node() builds a leaf, so operators are recognised in the text
 * as written. Errors leave as QueryError with the position a token took from the Lexer.
 */
#include "text_search/query.h"

#include <charconv>
#include <optional>
#include <utility>

#include "text_search/words.h"

namespace platform::text_search {
namespace {

using Kind = QueryNode::Kind;

struct Token {
  enum class Type { word, phrase, source, open, close, and_op, or_op, not_op, near, end };
  Type type = Type::end;
  std::string text;          // as written (the quoted text of a phrase or source)
  std::size_t position = 0;  // code points from 1
  // Like `ordered`, set only on a near token, from what proximity() read.
  std::size_t distance = 0;
  bool ordered = false;
};

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// "w/5", "pre/3" (either case): the distance, or nullopt when `word` is no proximity operator.
std::optional<std::pair<std::size_t, bool>> proximity(const std::string& word, std::size_t at) {
  std::string_view digits;
  bool ordered = false;
  if (word.size() > 2 && (word[0] == 'w' || word[0] == 'W') && word[1] == '/') {
    digits = std::string_view(word).substr(2);
  } else if (word.size() > 4 &&
             (word.compare(0, 4, "pre/") == 0 || word.compare(0, 4, "PRE/") == 0)) {
    digits = std::string_view(word).substr(4);
    ordered = true;
  } else {
    return std::nullopt;
  }
  std::size_t n = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // All the rest must be digits: "w/5x", or a number too big for size_t, is no operator, and
  // tokens() goes on to read it as a plain word.
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  // "w/0" and "w/1001" do have the form of an operator, so they are refused here instead of being
  // searched for as words.
  if (n == 0 || n > 1000) {
    throw QueryError(at, word + ": the distance must be from 1 to 1000 words");
  }
  return std::pair{n, ordered};
}

class Lexer {
 public:
  explicit Lexer(std::string_view text) : text_(text) {}

  std::vector<Token> tokens() {
    std::vector<Token> out;
    while (true) {
      while (at_ < text_.size() && is_space(text_[at_])) step();
      if (at_ >= text_.size()) break;
      const std::size_t position = position_;
      const char c = text_[at_];
      if (c == '(' || c == ')') {
        step();
        out.push_back({c == '(' ? Token::Type::open : Token::Type::close, {}, position});
      } else if (c == '"') {
        out.push_back({Token::Type::phrase, quoted(), position});
      } else {
        std::string word = bare();
        if (word.rfind("source:", 0) == 0) {
          std::string name = word.substr(7);
          // bare() stops at a quote, so source:"a b" gets here with an empty name and the cursor
          // on the quote. In source:x"y" the name is x, and "y" becomes a phrase token of its own.
          if (name.empty() && at_ < text_.size() && text_[at_] == '"') name = quoted();
          if (name.empty()) throw QueryError(position, "source: needs the start of a source");
          out.push_back({Token::Type::source, std::move(name), position});
        } else if (word == "AND") {
          out.push_back({Token::Type::and_op, word, position});
        } else if (word == "OR") {
          out.push_back({Token::Type::or_op, word, position});
        } else if (word == "NOT") {
          out.push_back({Token::Type::not_op, word, position});
        } else if (const auto near = proximity(word, position)) {
          out.push_back({Token::Type::near, word, position, near->first, near->second});
        } else if (!words_of(word).empty()) {
          // A bare token without a word ("&", "-") is left out, as the index leaves it out.
          out.push_back({Token::Type::word, std::move(word), position});
        }
      }
    }
    // The end token lets Parser peek without a bounds check. It stands one past the last code
    // point.
    out.push_back({Token::Type::end, {}, position_});
    return out;
  }

 private:
  // Moves over one code point: its first byte, then the continuation bytes (10xxxxxx). A two-byte
  // letter moves at_ by 2 and position_ by 1, so text is sliced in bytes while errors count
  // characters.
  void step() {
    ++at_;
    while (at_ < text_.size() && (static_cast<unsigned char>(text_[at_]) & 0xC0) == 0x80) ++at_;
    ++position_;
  }

  // The text between a pair of double quotes, from the opening one at the cursor.
  std::string quoted() {
    // Kept for the error: when the closing quote proves missing, the cursor is already at the end
    // of the text.
    const std::size_t position = position_;
    step();
    const std::size_t from = at_;
    while (at_ < text_.size() && text_[at_] != '"') step();
    if (at_ >= text_.size()) throw QueryError(position, "the quote opened here is not closed");
    std::string inside(text_.substr(from, at_ - from));
    step();
    return inside;
  }

  // Reads up to white space, a parenthesis or a quote. tokens() calls it on none of these, so it
  // takes at least one code point and the loop there moves on.
  std::string bare() {
    const std::size_t from = at_;
    while (at_ < text_.size() && !is_space(text_[at_]) && text_[at_] != '(' && text_[at_] != ')' &&
           text_[at_] != '"') {
      step();
    }
    return std::string(text_.substr(from, at_ - from));
  }

  std::string_view text_;
  std::size_t at_ = 0;
  std::size_t position_ = 1;
};

// Makes the leaf for a word or phrase token; the number of folded words picks the kind.
// "ACME-000123" gives two words and so a phrase, while a quoted single word gives a plain term.
// With no word at all the result is a term with empty `words`, which primary() must refuse, since
// describe() takes words.front().
QueryNode words_node(const std::string& text, std::size_t position, bool quoted) {
  // Inside quotes a star is ordinary text. A real prefix loses its star before folding, and
  // "foo-bar*" is refused because it folds to two words.
  const bool is_prefix = !quoted && text.size() > 1 && text.back() == '*';
  std::vector<std::string> words;
  for (auto& w : words_of(is_prefix ? text.substr(0, text.size() - 1) : text)) {
    words.push_back(std::move(w.folded));
  }
  QueryNode node;
  node.words = std::move(words);
  if (is_prefix) {
    if (node.words.size() != 1) {
      throw QueryError(position, text + ": a prefix (word*) must be one word");
    }
    node.kind = Kind::prefix;
  } else {
    node.kind = node.words.size() > 1 ? Kind::phrase : Kind::term;
  }
  return node;
}

class Parser {
 public:
  explicit Parser(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}

  QueryNode query() {
    if (peek().type == Token::Type::end) throw QueryError(0, "the query is empty");
    QueryNode node = any_of();
    if (peek().type == Token::Type::close) {
      throw QueryError(peek().position, "this ) closes no (");
    }
    if (peek().type != Token::Type::end) {
      throw QueryError(peek().position, "unexpected " + peek().text);
    }
    return node;
  }

 private:
  const Token& peek() const { return tokens_[at_]; }
  // The reference stays good after later calls, as tokens_ does not change once parsing starts.
  // The end token must not be taken: callers peek at the type first, which keeps at_ in range.
  const Token& take() { return tokens_[at_++]; }

  static bool starts_operand(const Token& t) {
    return t.type == Token::Type::word || t.type == Token::Type::phrase ||
           t.type == Token::Type::source || t.type == Token::Type::open;
  }

  // Adds to the left node when it is of the same kind, so "a OR b OR c" is one node with three
  // children, not a nest. A group on the right stays nested: "a OR (b OR c)" has two children.
  static QueryNode joined(Kind kind, QueryNode left, QueryNode right) {
    if (left.kind == kind) {
      left.children.push_back(std::move(right));
      return left;
    }
    QueryNode node;
    node.kind = kind;
    node.children.push_back(std::move(left));
    node.children.push_back(std::move(right));
    return node;
  }

  // Checked before the operand is read, so that the error points at the operator: "a AND" fails at
  // character 3, not at the end of the query.
  void need_operand(const Token& op) const {
    if (!starts_operand(peek())) {
      throw QueryError(op.position, op.text + " needs a term after it");
    }
  }

  QueryNode any_of() {
    QueryNode node = all_of();
    while (peek().type == Token::Type::or_op) {
      const Token& op = take();
      need_operand(op);
      node = joined(Kind::any_of, std::move(node), all_of());
    }
    return node;
  }

  // Two operands side by side are joined as if AND stood between them; the loop ends at a token
  // that can start no operand.
  QueryNode all_of() {
    QueryNode node = but_not();
    while (true) {
      if (peek().type == Token::Type::and_op) {
        const Token& op = take();
        if (peek().type == Token::Type::not_op) {
          // "a AND NOT b" reads as "a NOT b".
          const Token& not_op = take();
          need_operand(not_op);
          // The exclusion applies to everything joined so far, and takes in one near() only: "a b
          // AND NOT c d" becomes ((a AND b) NOT c) AND d.
          QueryNode excluded = near();
          QueryNode out;
          out.kind = Kind::but_not;
          out.children.push_back(std::move(node));
          out.children.push_back(std::move(excluded));
          node = std::move(out);
          continue;
        }
        need_operand(op);
      } else if (!starts_operand(peek())) {
        return node;
      }
      node = joined(Kind::all_of, std::move(node), but_not());
    }
  }

  QueryNode but_not() {
    if (peek().type == Token::Type::not_op) {
      throw QueryError(peek().position, "NOT goes between two terms (a NOT b)");
    }
    QueryNode node = near();
    // Wraps from the left: "a NOT b NOT c" is (a NOT b) NOT c, with the kept side as the first
    // child.
    while (peek().type == Token::Type::not_op) {
      const Token& op = take();
      need_operand(op);
      QueryNode out;
      out.kind = Kind::but_not;
      out.children.push_back(std::move(node));
      out.children.push_back(near());
      node = std::move(out);
    }
    return node;
  }

  static bool joinable(const QueryNode& node) {
    return node.kind == Kind::term || node.kind == Kind::prefix || node.kind == Kind::phrase;
  }

  QueryNode near() {
    QueryNode node = primary();
    while (peek().type == Token::Type::near) {
      const Token& op = take();
      need_operand(op);
      QueryNode right = primary();
      // A near node is not joinable itself, so a chain such as "a w/5 b w/5 c" is refused at its
      // second operator. "(a) w/5 b" passes, because parentheses leave no node behind.
      if (!joinable(node) || !joinable(right)) {
        throw QueryError(op.position, op.text + " joins terms or phrases");
      }
      QueryNode out;
      out.kind = Kind::near;
      out.distance = op.distance;
      out.ordered = op.ordered;
      out.children.push_back(std::move(node));
      out.children.push_back(std::move(right));
      node = std::move(out);
    }
    return node;
  }

  // Reads one operand. `t` still names the token after take(), so an unclosed group is reported
  // where it was opened.
  QueryNode primary() {
    const Token& t = peek();
    switch (t.type) {
      case Token::Type::open: {
        take();
        if (peek().type == Token::Type::close) {
          throw QueryError(t.position, "the parentheses opened here hold nothing");
        }
        QueryNode inside = any_of();
        if (peek().type != Token::Type::close) {
          throw QueryError(t.position, "the ( opened here is not closed");
        }
        take();
        return inside;
      }
      case Token::Type::phrase: {
        take();
        QueryNode node = words_node(t.text, t.position, true);
        if (node.words.empty()) throw QueryError(t.position, "the phrase holds no word");
        return node;
      }
      case Token::Type::source: {
        take();
        QueryNode node;
        node.kind = Kind::source;
        node.text = t.text;
        return node;
      }
      case Token::Type::word: {
        take();
        QueryNode node = words_node(t.text, t.position, false);
        if (node.words.empty()) throw QueryError(t.position, t.text + " holds no word");
        return node;
      }
      case Token::Type::close:
        throw QueryError(t.position, "this ) closes no (");
      case Token::Type::end:
        throw QueryError(t.position, "the query ends where a term was expected");
      default:
        // Reached by AND, OR or a proximity operator with nothing before it, as in "OR a";
        // but_not() has already refused a leading NOT.
        throw QueryError(t.position, t.text + " needs a term before it");
    }
  }

  std::vector<Token> tokens_;
  std::size_t at_ = 0;
};

std::string quoted_words(const std::vector<std::string>& words) {
  std::string out = "\"";
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += ' ';
    out += words[i];
  }
  return out + "\"";
}

}  // namespace

// Position 0 stands for the whole query and is left out of the message.
QueryError::QueryError(std::size_t position, const std::string& reason)
    : std::invalid_argument(
          position == 0 ? reason : "at character " + std::to_string(position) + ": " + reason),
      position_(position) {}

QueryNode parse_query(std::string_view query) {
  return Parser(Lexer(query).tokens()).query();
}

// Writes operators before their operands, recursively: "a w/5 b OR c" gives (OR (W/5 a b) c).
// Leaves return early; term and prefix need at least one word.
std::string describe(const QueryNode& node) {
  switch (node.kind) {
    case Kind::term:
      return node.words.front();
    case Kind::prefix: {
      std::string out = node.words.front();
      out += '*';
      return out;
    }
    case Kind::phrase:
      return quoted_words(node.words);
    case Kind::source: {
      std::string out = "source:\"";
      // Needs no escaping for a parsed query: bare() and quoted() both stop at a double quote, so
      // the name holds none.
      out += node.text;
      out += '"';
      return out;
    }
    default:
      break;
  }
  std::string out = "(";
  switch (node.kind) {
    case Kind::all_of:
      out += "AND";
      break;
    case Kind::any_of:
      out += "OR";
      break;
    case Kind::but_not:
      out += "NOT";
      break;
    default:
      // Only near is left here, as the leaves have returned above.
      out += node.ordered ? "PRE/" : "W/";
      out += std::to_string(node.distance);
      break;
  }
  for (const auto& child : node.children) {
    out += ' ';
    out += describe(child);
  }
  out += ')';
  return out;
}

}  // namespace platform::text_search
