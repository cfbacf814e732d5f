// Words as the full-text index sees them: Unicode word boundaries, nothing but words, folded the
// same way in every script, each with its span in code points.
#include "text_search/words.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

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

}  // namespace
