// Search queries read into their trees: the operators litigation support staff use, their
// precedence, words folded as the index folds them, and a refusal that names where and why.
#include "text_search/query.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace {

using platform::text_search::describe;
using platform::text_search::parse_query;
using platform::text_search::QueryError;

// The trees show how tightly the operators bind: w/N and pre/N first, then NOT, then AND or plain
// juxtaposition, then OR. So "a b NOT c" takes c away from b alone, while "a w/5 b NOT c" takes it
// away from the whole proximity group.
TEST(SearchQuery, ReadsEveryOperatorWithItsPrecedence) {
  struct Case {
    const char* query;
    const char* tree;
  } cases[] = {
      {"lease", "lease"},
      {"Lease Termination", "(AND lease termination)"},
      {"lease AND termination AND notice", "(AND lease termination notice)"},
      {"lease and termination", "(AND lease and termination)"},  // operators only in capitals
      {"\"Notice of Default\"", "\"notice of default\""},
      {"\"notice\"", "notice"},
      {"indemnif*", "indemnif*"},
      {"ACME-000123", "\"acme 000123\""},
      {"source:\"pleadings/\"", "source:\"pleadings/\""},
      {"source:exhibits/ deposit", "(AND source:\"exhibits/\" deposit)"},
      {"a OR b c", "(OR a (AND b c))"},
      {"a b OR c", "(OR (AND a b) c)"},
      {"a OR b OR c", "(OR a b c)"},
      {"a NOT b", "(NOT a b)"},
      {"a NOT b NOT c", "(NOT (NOT a b) c)"},
      {"a b NOT c", "(AND a (NOT b c))"},
      {"a AND NOT b", "(NOT a b)"},
      {"(a OR b) NOT c", "(NOT (OR a b) c)"},
      {"a w/5 b", "(W/5 a b)"},
      {"a W/5 b", "(W/5 a b)"},
      {"a pre/3 \"b c\"", "(PRE/3 a \"b c\")"},
      {"a w/5 b NOT c", "(NOT (W/5 a b) c)"},
      {"x OR a w/2 b", "(OR x (W/2 a b))"},
      {"term* w/10 \"late fee\"", "(W/10 term* \"late fee\")"},
      {"((a))", "a"},
      {"Café OR CAFE", "(OR cafe cafe)"},
      {"smith & jones", "(AND smith jones)"},  // "&" is no word
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    // The described tree also shows what reading normalizes: words are folded, a chain of one
    // operator becomes one group, and a phrase of a single word becomes a plain term.
    EXPECT_EQ(describe(parse_query(c.query)), c.tree);
  }
}

// Positions count from 1 and point at the operator, bracket, quote or word at fault: in "(a OR b)
// w/5 c" the w is the tenth character. Position 0 is kept for an empty query, which has no such
// place.
TEST(SearchQuery, ARefusalNamesThePositionAndTheReason) {
  struct Case {
    const char* query;
    std::size_t position;
    const char* reason;
  } cases[] = {
      {"", 0, "empty"},
      {"   ", 0, "empty"},
      {"NOT a", 1, "NOT goes between two terms"},
      {"a OR", 3, "OR needs a term after it"},
      {"OR a", 1, "OR needs a term before it"},
      {"a AND", 3, "AND needs a term after it"},
      {"(a OR b", 1, "not closed"},
      {"a OR b)", 7, "closes no ("},
      {"()", 1, "hold nothing"},
      {"\"open phrase", 1, "quote opened here is not closed"},
      {"a w/0 b", 3, "distance"},
      {"(a OR b) w/5 c", 10, "joins terms or phrases"},
      {"a w/5", 3, "needs a term after it"},
      {"source:", 1, "needs the start of a source"},
      {"\"...\"", 1, "holds no word"},
      {"lé NOT", 4, "NOT needs a term after it"},  // positions count characters, not bytes
      {"ab-cd*", 1, "must be one word"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    try {
      parse_query(c.query);
      // Reached only when parse_query returns, so a query that is wrongly accepted fails the test
      // instead of passing unnoticed.
      ADD_FAILURE() << "parsed";
    } catch (const QueryError& e) {
      EXPECT_EQ(e.position(), c.position) << e.what();
      EXPECT_THAT(e.what(), ::testing::HasSubstr(c.reason));
      // An empty query is checked for its reason only, since there is no character to name in the
      // message.
      if (c.position > 0) {
        EXPECT_THAT(e.what(), ::testing::StartsWith("at character " + std::to_string(c.position)));
      }
    }
  }
}

}  // namespace
