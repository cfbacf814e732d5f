#include "text_splitter/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "text_splitter/recursive_splitter.h"

namespace platform::text {
namespace {

struct CountCase {
  std::string_view text;
  std::size_t code_points;
};

TEST(CountCodePoints, CountsCodePointsNotBytes) {
  const CountCase cases[] = {
      {"", 0},
      {"abc", 3},
      {"caf\u00e9", 4},                 // 2-byte character
      {"\u201cquote\u201d \u2014", 9},  // 3-byte characters
      {"\U0001F600x", 2},               // 4-byte character, 2 UTF-16 units
      {"\xff\xfe", 2},                  // invalid lead bytes count as one each
      {"\x80\x80", 0},                  // stray continuation bytes count as nothing
  };
  for (const auto& c : cases) {
    EXPECT_EQ(count_code_points(c.text), c.code_points) << '"' << c.text << '"';
  }
}

struct TrimCase {
  std::string_view text;
  std::string_view trimmed;
};

TEST(TrimWhiteSpace, StripsTheJavaScriptTrimSetOnly) {
  const TrimCase cases[] = {
      {"", ""},
      {"  a b  ", "a b"},
      {"\t\n\v\f\r a \r\n", "a"},
      {"\u00a0a\u00a0", "a"},  // no-break space
      {"\u1680\u2000\u2005\u200a a \u2028\u2029", "a"},
      {"\u202f\u205f\u3000a\ufeff", "a"},
      {"\u200ba\u200b", "\u200ba\u200b"},  // zero-width space is not white space
      {"\u0085a\u0085", "\u0085a\u0085"},  // NEL is not white space for trim()
      {"\u180ea", "\u180ea"},              // Mongolian vowel separator is not either
      {"\u00e9 \u00a0", "\u00e9"},         // non-ASCII text next to the space kept
      {"a \xe2\x80", "a \xe2\x80"},        // truncated sequence at the end
      {"\xe2\x80", "\xe2\x80"},
      {"\xa0 a", "\xa0 a"},  // lone continuation byte is not NBSP
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim_white_space(c.text), c.trimmed) << '"' << c.text << '"';
  }
}

struct BlankCase {
  std::string_view text;
  bool blank;
};

TEST(IsBlank, EmptyOrOnlyWhiteSpace) {
  const BlankCase cases[] = {
      {"", true},
      {"   ", true},
      {"\t\n", true},
      {"\u00a0", true},
      {"\r\n\u3000\ufeff \u2009", true},
      {"a", false},
      {"  a  ", false},
      {"\u200b", false},
      {"\x80", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_blank(c.text), c.blank) << '"' << c.text << '"';
  }
}

}  // namespace
}  // namespace platform::text
