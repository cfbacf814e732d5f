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

struct DecodeCase {
  std::string_view bytes;
  bool valid;
  std::string_view dropped;  // drop_invalid_utf8
  std::string_view decoded;  // decode_text_file
};

TEST(Utf8Decoding, DropsInvalidSequencesAndNormalisesLineEndingsOnlyWhenAsked) {
  const DecodeCase cases[] = {
      {"", true, "", ""},
      {"plain\r\nline\rend\n", true, "plain\r\nline\rend\n", "plain\nline\nend\n"},
      {"caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x98\x80", true,
       "caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x98\x80"},
      {"a\xff"
       "b\xc3",
       false, "ab", "ab"},  // stray lead bytes, cut character
      {"\xc0\xaf"
       "x",
       false, "x", "x"},  // overlong form
      {"\xed\xa0\x80"
       "y",
       false, "y", "y"},  // surrogate
      {"\xf4\x90\x80\x80"
       "z",
       false, "z", "z"},  // past U+10FFFF
      {"\xe2\x28\xa1"
       "q",
       false, "(q", "(q"},                    // the next character survives
      {"\xc3\r\n\xa9", false, "\r\n", "\n"},  // a line ending inside garbage
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.bytes;
    EXPECT_EQ(drop_invalid_utf8(c.bytes), c.dropped) << c.bytes;
    EXPECT_EQ(decode_text_file(c.bytes), c.decoded) << c.bytes;
  }
}

}  // namespace
}  // namespace platform::text
