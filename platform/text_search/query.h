#pragma once
// Search queries in the syntax litigation support staff use, read into a tree:
//
//   lease termination          words: both must match (an implicit AND)
//   "notice of default"        a phrase: these words in this order, next to each other
//   indemnif*                  a prefix: any word that starts with it
//   a AND b, a OR b, a NOT b   operators count only in capitals ("and" is a word)
//   ( ... )                    grouping
//   a w/5 b                    a and b at most 5 words apart, in either order
//   a pre/5 b                  a before b, at most 5 words after it
//   source:"pleadings/"        only documents whose source starts with that text
//
// From the tightest: proximity, NOT (between two operands), AND (also implicit), OR; operators
// of one kind group from the left. Proximity joins terms, prefixes or phrases. Words are folded
// as the index folds them (text_search/words.h): a token that holds several words
// ("ACME-000123") is the phrase of them, a token without a word ("&") is left out, and a prefix
// is folded alike. A query that does not
// parse, or is empty, raises QueryError with the position (in code points, from 1) and the
// reason.
//
// Thread safety: pure functions.
#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace platform::text_search {

struct QueryNode {
  enum class Kind {
    term,     // words: one folded word
    prefix,   // words: the folded start of a word
    phrase,   // words: two or more folded words in order
    source,   // text: the start of a document's source, as given
    all_of,   // children: every one matches (AND)
    any_of,   // children: at least one matches (OR)
    but_not,  // children: [kept, excluded] (a NOT b)
    near,     // children: [a, b] within `distance` words; `ordered`: a before b (pre/N)
  };
  Kind kind = Kind::term;
  std::vector<std::string> words;
  std::string text;
  std::vector<QueryNode> children;
  std::size_t distance = 0;
  bool ordered = false;
};

class QueryError : public std::invalid_argument {
 public:
  QueryError(std::size_t position, const std::string& reason);
  std::size_t position() const { return position_; }  // code points from 1; 0: the whole query

 private:
  std::size_t position_;
};

// The query's tree; QueryError as above.
QueryNode parse_query(std::string_view query);

// A canonical text of the tree, e.g. (AND lease (NEAR/5 notice "of default")), for logs and tests.
std::string describe(const QueryNode& node);

}  // namespace platform::text_search
