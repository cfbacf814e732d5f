#include "openai/json_depth.h"

#include <string>

#include <gtest/gtest.h>

namespace {

using platform::openai::within_json_depth;

TEST(JsonDepth, CountsOpenArraysAndObjectsOutsideStrings) {
  struct Case {
    std::string text;
    std::size_t max_depth;
    bool within;
  };
  const Case cases[] = {
      {"", 0, true},
      {"42", 0, true},
      {"[]", 0, false},
      {"[]", 1, true},
      {R"({"a": [1, {"b": []}]})", 4, true},
      {R"({"a": [1, {"b": []}]})", 3, false},
      {"[[]][[]][[]]", 2, true},  // depth returns to zero between values
      {R"(["[[[[", "{{{{"])", 1, true},
      {R"(["\"[[[[", 2])", 1, true},  // an escaped quote does not end the string
      {R"(["\\", [[]]])", 2, false},  // an escaped backslash does not escape the quote
      {"]]]]]]][[", 2, true},         // stray closers do not make room for later openers
      {"]]]]]]][[[", 2, false},
      {"[\"unterminated [[[[", 1, true},  // a parser stops at the string: nothing deeper
  };
  for (const auto& c : cases) {
    EXPECT_EQ(within_json_depth(c.text, c.max_depth), c.within) << c.text << " / " << c.max_depth;
  }
}

TEST(JsonDepth, DefaultLimitIs512Levels) {
  EXPECT_TRUE(within_json_depth(std::string(512, '[') + std::string(512, ']')));
  EXPECT_FALSE(within_json_depth(std::string(513, '{')));
  EXPECT_FALSE(within_json_depth(std::string(10'000'000, '[')));
}

}  // namespace
