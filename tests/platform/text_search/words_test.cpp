// Words as the full-text index sees them: Unicode word boundaries, nothing but words, folded the
// same way in every script, each with its span in code points.
#include "text_search/words.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

using platform::text_search::fold;
using platform::text_search::Word;
using platform::text_search::words_of;

std::vector<std::string> folded_words(const std::string& text) {
  std::vector<std::string> out;
  for (const auto& w : words_of(text)) out.push_back(w.folded);
  return out;
}

TEST(Words, AreFoldedAlikeInEveryScript) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> words;
  } cases[] = {
      {"latin accents and case",
       "Café CAFÉ cafe naïve Ångström",
       {"cafe", "cafe", "cafe", "naive", "angstrom"}},
      {"full case folding", "STRASSE Straße", {"strasse", "strasse"}},
      {"greek tonos and breathings", "Ἀθῆναι ΑΘΗΝΑΙ Αθήνα", {"αθηναι", "αθηναι", "αθηνα"}},
      {"final sigma folds", "ΟΔΟΣ οδος", {"οδοσ", "οδοσ"}},
      {"cyrillic short i loses its breve", "Йод йод иод", {"иод", "иод", "иод"}},
      {"hebrew niqqud", "שָׁלוֹם שלום", {"שלום", "שלום"}},
      {"arabic harakat", "كَتَبَ كتب", {"كتب", "كتب"}},
      {"vietnamese stacked marks", "Việt Nam viet nam", {"viet", "nam", "viet", "nam"}},
      {"numbers and identifiers",
       "ACME-000123 exhibit 14, 3.5%",
       {"acme", "000123", "exhibit", "14", "3.5"}},
      {"apostrophes keep a word whole", "don't Smith's", {"don't", "smith's"}},
      {"punctuation and space are no words", " -- !? ... \t\n", {}},
      {"empty", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(folded_words(c.text), c.words);
  }
}

TEST(Words, ScriptsWithoutSpacesAreCutIntoWords) {
  // ICU's dictionaries cut Chinese and Thai; each piece is a word of its own.
  const auto chinese = folded_words("合同终止");
  EXPECT_GE(chinese.size(), 2u);
  std::string joined;
  for (const auto& w : chinese) joined += w;
  EXPECT_EQ(joined, "合同终止");
  EXPECT_GE(folded_words("สัญญาเช่า").size(), 2u);
  // Kana are words too.
  EXPECT_FALSE(folded_words("カタカナ").empty());
}

TEST(Words, KeepTheirSpansInCodePoints) {
  const std::string text = "Ünïcödé — “quoted” 𝐁old end";
  const auto words = words_of(text);
  ASSERT_EQ(words.size(), 4u);
  const std::vector<std::pair<std::size_t, std::size_t>> spans = {
      {0, 7}, {11, 17}, {19, 23}, {24, 27}};
  for (std::size_t i = 0; i < words.size(); ++i) {
    SCOPED_TRACE(words[i].folded);
    EXPECT_EQ(words[i].start, spans[i].first);
    EXPECT_EQ(words[i].end, spans[i].second);
  }
  EXPECT_EQ(words[0].folded, "unicode");
  EXPECT_EQ(words[1].folded, "quoted");
  EXPECT_EQ(words[3].folded, "end");
}

TEST(Words, FoldIsWhatWordsAreFoldedWith) {
  for (const std::string text : {"Ἀθῆναι", "STRAẞE", "Ça", "ÉCOLE"}) {
    SCOPED_TRACE(text);
    const auto words = words_of(text);
    ASSERT_EQ(words.size(), 1u);
    EXPECT_EQ(fold(text), words[0].folded);
  }
  EXPECT_EQ(fold("Crème Brûlée"), "creme brulee");
}

TEST(Words, InvalidUtf8IsNoWordAndDoesNotShiftTheRest) {
  const std::string text = std::string("ab \xff\xfe cd");
  const auto words = words_of(text);
  ASSERT_EQ(words.size(), 2u);
  EXPECT_EQ(words[1].folded, "cd");
  EXPECT_EQ(words[1].start, 6u);  // a, b, space, two bad bytes, space
}

// A reader used for text after text gives what words_of gives for each, and where each word
// lies in bytes as well as in code points.
TEST(Words, AReaderKeptForManyTextsReadsEachAsWordsOfDoes) {
  const std::vector<std::string> texts = {"Ünïcödé — “quoted” 𝐁old end",
                                          "",
                                          "ACME-000123 and the LEASE",
                                          "ab \xff\xfe cd \xe2\x82 ef",
                                          "合同终止 Αθήνα",
                                          " ,; ",
                                          "STRAẞE Ça"};
  platform::text_search::WordReader reader;
  for (int round = 0; round < 2; ++round) {
    for (const auto& text : texts) {
      SCOPED_TRACE(text);
      const auto expected = words_of(text);
      std::vector<platform::text_search::WordSpan> spans;
      std::vector<std::string> folded;
      reader.read(text, [&](const platform::text_search::WordSpan& w) {
        spans.push_back(w);
        folded.emplace_back(w.folded);
      });
      ASSERT_EQ(spans.size(), expected.size());
      for (std::size_t i = 0; i < spans.size(); ++i) {
        EXPECT_EQ(folded[i], expected[i].folded);
        EXPECT_EQ(spans[i].start, expected[i].start);
        EXPECT_EQ(spans[i].end, expected[i].end);
        // The bytes of the span are the word as written: folded alone, they are the word.
        const std::string written =
            text.substr(spans[i].byte_start, spans[i].byte_end - spans[i].byte_start);
        EXPECT_EQ(fold(written), expected[i].folded) << written;
      }
      const auto words = reader.words(text);
      ASSERT_EQ(words.size(), expected.size());
      for (std::size_t i = 0; i < words.size(); ++i) EXPECT_EQ(words[i].folded, expected[i].folded);
    }
  }
}

// Every word a reader gives, with its spans in code points and bytes.
struct ReadWord {
  std::string folded;
  std::size_t start, end, byte_start, byte_end;
  bool operator==(const ReadWord&) const = default;
};

std::ostream& operator<<(std::ostream& out, const ReadWord& w) {
  return out << '"' << w.folded << "\" [" << w.start << ',' << w.end << ") bytes [" << w.byte_start
             << ',' << w.byte_end << ')';
}

std::vector<ReadWord> read_all(platform::text_search::WordReader& reader, const std::string& text) {
  std::vector<ReadWord> out;
  reader.read(text, [&](const platform::text_search::WordSpan& w) {
    out.push_back({std::string(w.folded), w.start, w.end, w.byte_start, w.byte_end});
  });
  return out;
}

// Plain ASCII is read without ICU; what it gives must be what ICU gives. These are the places
// where a hand-written reading of the word rules goes wrong most easily.
TEST(Words, PlainAsciiReadsAsIcuReadsIt) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> words;
  } cases[] = {
      {"letters join over one apostrophe or full stop",
       "can't e.g. O'Neil's",
       {"can't", "e.g", "o'neil's"}},
      {"two joiners in a row join nothing", "a..b a''b", {"a", "b", "a", "b"}},
      {"digits join over comma, semicolon, full stop",
       "1,000.50 1;2 3'4",
       {"1,000.50", "1;2", "3'4"}},
      {"comma and semicolon do not join letters", "a,b a;b", {"a", "b", "a", "b"}},
      {"colon joins nothing", "a:b 1:2", {"a", "b", "1", "2"}},
      {"at sign is a letter", "x@y.com @ @@ 1@", {"x@y.com", "@", "@@", "1@"}},
      {"letter and digit do not join over a full stop",
       "1.a a.1 a1.b",
       {"1", "a", "a", "1", "a1", "b"}},
      {"underscore joins, a lone one is no word",
       "_ __ a_b _1_ a_.b",
       {"__", "a_b", "_1_", "a_", "b"}},
      {"joiner at either end", ".a. 'b' ,1,", {"a", "b", "1"}},
      {"line breaks and tabs cut", "a\r\nb\tc\vd\fe\n", {"a", "b", "c", "d", "e"}},
      {"other punctuation cuts",
       "a-b/c(d)e\"f#g%h$i",
       {"a", "b", "c", "d", "e", "f", "g", "h", "i"}},
      {"control characters cut",
       std::string("a\0b\x01"
                   "c\x7f"
                   "d",
                   8),
       {"a", "b", "c", "d"}},
      {"a combining mark after a space",
       "a \xcc\x81"
       "b c",
       {"a", "b", "c"}},
      {"ascii next to other scripts", "abc\xc3\xa9 d\xe2\x80\x99s x \xe4\xb8\xad y", {}},
  };
  platform::text_search::WordReader fast;
  platform::text_search::WordReader icu(false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto expected = read_all(icu, c.text);
    EXPECT_EQ(read_all(fast, c.text), expected);
    if (c.words.empty()) continue;
    std::vector<std::string> folded;
    for (const auto& w : expected) folded.push_back(w.folded);
    EXPECT_EQ(folded, c.words);
  }
}

// Random texts of an alphabet rich in ASCII punctuation, with some characters of other scripts,
// combining marks, invalid UTF-8 and line breaks mixed in: the reader with its ASCII path gives
// exactly the words and spans of ICU alone.
TEST(Words, TheAsciiPathAgreesWithIcuOnRandomTexts) {
  const std::vector<std::string> alphabet = {
      "a",
      "b",
      "Z",
      "e",
      "0",
      "1",
      "9",
      "_",
      ".",
      "'",
      ",",
      ";",
      ":",
      "@",
      "-",
      "/",
      "%",
      "$",
      "#",
      "\"",
      "(",
      "!",
      "?",
      "&",
      "+",
      "=",
      "*",
      "~",
      "`",
      "\\",
      "^",
      "|",
      "<",
      "[",
      " ",
      " ",
      " ",
      "\n",
      "\r",
      "\t",
      "\f",
      "\v",
      std::string(1, '\0'),
      "\x7f",
      "\xc3\xa9",          // é
      "\xcc\x81",          // combining acute
      "\xe2\x80\x99",      // right single quotation mark
      "\xe2\x80\x8d",      // zero width joiner
      "\xc2\xa0",          // no-break space
      "\xe2\x80\xa8",      // line separator
      "\xe4\xb8\xad",      // 中
      "\xe0\xb8\x81",      // ก
      "\xe3\x82\xab",      // カ
      "\xf0\x9f\x87\xba",  // regional indicator
      "\xff",
      "\xe2\x82",      // invalid UTF-8
      "\xef\xbc\x8e",  // fullwidth full stop
  };
  std::mt19937_64 random(20270101);
  platform::text_search::WordReader fast;
  platform::text_search::WordReader icu(false);
  for (int round = 0; round < 100000; ++round) {
    // Letters and digits (the first seven) often, so that words meet the joiners; ASCII
    // punctuation next; the whole alphabet in a third of the texts, and now and then in the rest.
    const std::size_t length = random() % 40;
    const std::size_t common = random() % 3 == 0 ? alphabet.size() : 34;
    std::string text;
    for (std::size_t i = 0; i < length; ++i) {
      const auto pick = random() % 8;
      text += alphabet[pick < 3   ? random() % 7
                       : pick < 7 ? random() % common
                                  : random() % alphabet.size()];
    }
    const auto expected = read_all(icu, text);
    const auto got = read_all(fast, text);
    ASSERT_EQ(got, expected) << "text: \"" << text << "\"";
  }
}

}  // namespace
