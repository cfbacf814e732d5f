#include "text_splitter/recursive_splitter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "text_splitter/utf8.h"

namespace platform::text {
namespace {

using Chunks = std::vector<std::string>;
const std::vector<std::string> DEFAULT_SEPARATORS = {"\n\n", "\n", " ", ""};

// Exact outputs, worked out by hand from the merge rules and cross-checked against the
// JavaScript splitter this one reproduces.
struct ExactCase {
  std::string name;
  std::string text;
  std::size_t chunk_size;
  std::size_t chunk_overlap;
  Chunks expected;
  std::vector<std::string> separators = DEFAULT_SEPARATORS;
};

void PrintTo(const ExactCase& c, std::ostream* os) {
  *os << c.name;
}

class ExactSplit : public testing::TestWithParam<ExactCase> {};

TEST_P(ExactSplit, MatchesHandCheckedChunks) {
  const ExactCase& c = GetParam();
  const RecursiveCharacterTextSplitter splitter(c.chunk_size, c.chunk_overlap, c.separators);
  EXPECT_EQ(splitter.split_text(c.text), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Contract, ExactSplit,
    testing::Values(
        ExactCase{"EmptyText", "", 10, 3, {}},
        ExactCase{"BlankTextGivesNothing", " \n\n \t\u00a0", 10, 3, {}},
        ExactCase{"ShortTextIsOneTrimmedPiece", "  hello world \n", 100, 10, {"hello world"}},
        ExactCase{"TextOfExactlyChunkSizeIsOnePiece", "abcd efghi", 10, 3, {"abcd efghi"}},
        ExactCase{"NonAsciiWhiteSpaceTrimmed", "\u00a0\u3000word\u2009\ufeff", 10, 3, {"word"}},
        // A space-first splitter would start with "a b\n\nc d e".
        ExactCase{
            "ParagraphBreakPreferred", "a b\n\nc d e f g h", 10, 0, {"a b", "c d e f g", "h"}},
        ExactCase{
            "NewlinePreferredOverSpace", "a b\nc d e f g h", 10, 0, {"a b", "c d e f g", "h"}},
        ExactCase{"SpaceSplit", "aaaa bbbb cccc", 10, 0, {"aaaa bbbb", "cccc"}},
        ExactCase{
            "UnbrokenTokenSplitBetweenCharacters", "abcdefghijkl", 5, 0, {"abcde", "fghij", "kl"}},
        // The kept separator counts towards the first character chunk, then is trimmed.
        ExactCase{
            "LongWordAmongShortOnes", "ab cdefghijkl mn", 5, 0, {"ab", "cdef", "ghijk", "l", "mn"}},
        ExactCase{"RecursesThroughEachSeparator",
                  "one two\n\nthree four five\nsix",
                  10,
                  3,
                  {"one two", "three", "four five", "six"}},
        ExactCase{"CarriedCharacterOverlap", "abcdefghij", 4, 1, {"abcd", "defg", "ghij"}},
        ExactCase{
            "CarriedWordOverlap", "aa bb cc dd ee ff", 10, 3, {"aa bb cc", "cc dd ee", "ee ff"}},
        // "ccc" plus its separator is 4 code points, more than the overlap of 3.
        ExactCase{"OverlapDropsPiecesLongerThanIt",
                  "aaa bbb ccc ddd eee",
                  10,
                  3,
                  {"aaa bbb", "ccc ddd", "eee"}},
        ExactCase{"CountsTwoByteCharacters",
                  "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9",
                  5,
                  0,
                  {"\u00e9\u00e9\u00e9\u00e9\u00e9", "\u00e9\u00e9"}},
        ExactCase{"CountsAstralCharactersOnce",
                  "\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600",
                  4,
                  0,
                  {"\U0001F600\U0001F600\U0001F600\U0001F600", "\U0001F600\U0001F600"}},
        ExactCase{"TypographicPunctuation",
                  "\u201cab\u201d \u2014 cd\u2026",
                  5,
                  1,
                  {"\u201cab\u201d", "\u2014", "cd\u2026"}},
        // After the last separator, an over-long piece is split between characters.
        ExactCase{"SeparatorsExhaustedFallsBackToCharacters",
                  "ab\n\ncdefghij",
                  5,
                  0,
                  {"ab", "cde", "fghij"},
                  {"\n\n"}},
        // Every occurrence starts a piece, also one that overlaps the occurrence before it:
        // "b", "a", "aab" (not "b", "aaab").
        ExactCase{"OverlappingSeparatorOccurrences", "baaab", 3, 0, {"ba", "aab"}, {"aa"}},
        // When no separator occurs at all, the over-long text comes back whole, untrimmed.
        ExactCase{"NoSeparatorOccursKeepsTextWhole", "  abcdefgh", 5, 0, {"  abcdefgh"}, {"\n\n"}},
        ExactCase{"EmptySeparatorListSplitsCharacters", "abcdefg", 3, 0, {"abc", "def", "g"}, {}},
        // Single characters as long as the chunk size are returned as they are.
        ExactCase{"ChunkSizeOneKeepsSpaces", "a b c", 1, 0, {"a", " ", "b", " ", "c"}},
        // "\r\n\r\n" holds no "\n\n": the break falls at each "\n" instead.
        ExactCase{"CrlfParagraphs", "ab cd\r\n\r\nef gh", 8, 0, {"ab cd", "ef gh"}}),
    [](const testing::TestParamInfo<ExactCase>& info) { return info.param.name; });

// A text of numbered words (so no two stretches of it are equal) with paragraph breaks,
// line breaks, long unbroken tokens and non-ASCII characters of every UTF-8 length.
std::string varied_text() {
  const std::string_view words[] = {"contract", "\u00e9t\u00e9", "\u201cnotice\u201d",
                                    "\u2014",   "\U0001F600ok",  "na\u00efve",
                                    "clause",   "\u00a7"};
  std::string text;
  for (int i = 0; i < 3000; ++i) {
    text += words[static_cast<std::size_t>(i) % std::size(words)];
    text += std::to_string(i);
    if (i % 97 == 0) {
      text += "\n\n";
    } else if (i % 31 == 0) {
      text += "\n";
    } else if (i % 401 == 0) {
      for (int k = 0; k < 150; ++k) text += "x\u00fc" + std::to_string(k);  // unbroken token
    } else {
      text += ' ';
    }
  }
  return text;
}

// Finds each chunk in the text, in order, starting no earlier than `overlap` code points
// before the end of the chunk before it (nor before that chunk's start: after trimming, two
// chunks may start at the same place). Stops at the first chunk not found so.
std::vector<std::size_t> chunk_positions(std::string_view text, const Chunks& chunks,
                                         std::size_t overlap) {
  std::vector<std::size_t> positions;
  std::size_t from = 0;
  for (const std::string& chunk : chunks) {
    const std::size_t at = text.find(chunk, from);
    if (at == std::string_view::npos) break;
    positions.push_back(at);
    from = at + chunk.size();
    for (std::size_t back = 0; back < overlap && from > at; ++back) {
      do {
        --from;
      } while (from > at && (static_cast<unsigned char>(text[from]) & 0xC0) == 0x80);
    }
  }
  return positions;
}

struct SizeCase {
  std::size_t chunk_size;
  std::size_t chunk_overlap;
};

void PrintTo(const SizeCase& c, std::ostream* os) {
  *os << c.chunk_size << "/" << c.chunk_overlap;
}

class SplitProperties : public testing::TestWithParam<SizeCase> {};

TEST_P(SplitProperties, ChunksFitOverlapLittleAndFollowTheText) {
  const auto [size, overlap] = GetParam();
  const std::string text = varied_text();
  const Chunks chunks = RecursiveCharacterTextSplitter(size, overlap).split_text(text);
  ASSERT_GT(chunks.size(), 2u);

  // Chunks are pieces of the text, in text order, each overlapping the one before by at most
  // `overlap` code points.
  ASSERT_EQ(chunk_positions(text, chunks, overlap).size(), chunks.size());
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    EXPECT_FALSE(chunks[i].empty()) << "chunk " << i;
    EXPECT_LE(count_code_points(chunks[i]), size) << "chunk " << i;
    EXPECT_EQ(trim_white_space(chunks[i]), chunks[i]) << "chunk " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, SplitProperties,
                         testing::Values(SizeCase{1200, 150}, SizeCase{100, 20}, SizeCase{37, 36},
                                         SizeCase{10, 0}, SizeCase{3, 1}));

// Replaces every non-ASCII code point by one ASCII letter.
std::string ascii_shadow(std::string_view text) {
  std::string out;
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x80) {
      out += c;
    } else if (b >= 0xC0) {
      out += 'x';
    }
  }
  return out;
}

TEST(NonAsciiText, LengthsCountCodePoints) {
  const std::string text = varied_text();  // no non-ASCII white space in it
  const RecursiveCharacterTextSplitter splitter(1200, 150);
  const Chunks chunks = splitter.split_text(text);
  const Chunks shadow_chunks = splitter.split_text(ascii_shadow(text));

  // Cutting by code points puts the cuts at the same characters as in the ASCII text.
  ASSERT_EQ(chunks.size(), shadow_chunks.size());
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    EXPECT_EQ(ascii_shadow(chunks[i]), shadow_chunks[i]) << "chunk " << i;
  }
  const bool some_chunk_is_longer_in_bytes = std::any_of(
      chunks.begin(), chunks.end(), [](const std::string& c) { return c.size() > 1200; });
  EXPECT_TRUE(some_chunk_is_longer_in_bytes);
}

TEST(NonAsciiText, FullSizeChunkMayExceedSizeInBytes) {
  std::string text;
  for (int i = 0; i < 1200; ++i) text += "\u00e9";
  const Chunks chunks = RecursiveCharacterTextSplitter(1200, 150).split_text(text);
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].size(), 2400u);
}

TEST(LongDocument, FirstBreakAtTheParagraphBreak) {
  // 5000 characters: words and single spaces, one paragraph break at character 1000.
  auto words = [](std::size_t length, int first_number) {
    std::string s;
    for (int i = first_number; s.size() < length; ++i) {
      s += 'w';
      s += std::to_string(i);
      s += ' ';
    }
    s.resize(length);
    s.back() = 'z';
    return s;
  };
  const std::string first = words(1000, 0);
  const std::string text = first + "\n\n" + words(3998, 100000);
  ASSERT_EQ(text.size(), 5000u);

  const Chunks chunks = RecursiveCharacterTextSplitter(1200, 150).split_text(text);
  ASSERT_GE(chunks.size(), 4u);
  EXPECT_EQ(chunks[0], first);
  EXPECT_EQ(chunk_positions(text, chunks, 150).size(), chunks.size());
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    EXPECT_LE(count_code_points(chunks[i]), 1200u) << "chunk " << i;
  }
}

TEST(InvalidUtf8, NeitherCrashesNorLoses) {
  const std::string text = "\x80\x80 ab\xff\xfe cd \xe2\x80 \xc2\n\n\xf0\x9f\x98 x\x80y \xc2";
  for (const SizeCase sizes : {SizeCase{1, 0}, SizeCase{3, 1}, SizeCase{8, 2}}) {
    const Chunks chunks =
        RecursiveCharacterTextSplitter(sizes.chunk_size, sizes.chunk_overlap).split_text(text);
    EXPECT_FALSE(chunks.empty());
    for (const std::string& chunk : chunks) EXPECT_NE(text.find(chunk), std::string::npos);
  }
}

TEST(InvalidUtf8, RandomBytesGiveSubstringsOfTheText) {
  // Bytes biased towards separators, white space and UTF-8 lead/continuation bytes, in texts
  // long enough to cross the 64-byte blocks the separator scan works in.
  const unsigned char alphabet[] = {'a', ' ', '\n', '\r', 0x80, 0xA0, 0xBF, 0xC2, 0xE2, 0xF0, 0xFF};
  std::mt19937 random(7);
  for (int round = 0; round < 300; ++round) {
    std::string text(random() % 400, ' ');
    for (char& c : text) c = static_cast<char>(alphabet[random() % std::size(alphabet)]);
    for (const SizeCase sizes : {SizeCase{1, 0}, SizeCase{5, 2}, SizeCase{70, 20}}) {
      const Chunks chunks =
          RecursiveCharacterTextSplitter(sizes.chunk_size, sizes.chunk_overlap).split_text(text);
      for (const std::string& chunk : chunks) {
        ASSERT_FALSE(chunk.empty());
        ASSERT_NE(text.find(chunk), std::string::npos);
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Cutting pieces a window at a time gives the chunks that cutting them all first gives.

Chunks split_with_window(const RecursiveCharacterTextSplitter& splitter, std::string_view text,
                         std::size_t window) {
  Chunks chunks;
  splitter.split_text_in_windows(
      text, [&chunks](std::string_view chunk) { chunks.emplace_back(chunk); }, window);
  return chunks;
}

struct WindowCase {
  std::string name;
  std::string text;
  std::size_t chunk_size;
  std::size_t chunk_overlap;
  std::vector<std::string> separators = DEFAULT_SEPARATORS;
};

std::string repeated(std::string_view unit, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

std::string random_text(std::uint32_t seed, std::size_t units) {
  // Separators, white space the splitter trims (ASCII and not), and code points of 1 to 4 bytes.
  const std::vector<std::string> alphabet = {"a",      "b", " ",      "\n",         "\n\n",
                                             "\u00e9", "z", "\u3000", "\U0001F600", "\u65e5"};
  std::mt19937 random(seed);
  std::string out;
  for (std::size_t i = 0; i < units; ++i) out += alphabet[random() % alphabet.size()];
  return out;
}

std::vector<WindowCase> window_cases() {
  std::vector<WindowCase> cases = {
      {"no separators", std::string(3000, 'a'), 100, 20},
      {"no separators, multi-byte", repeated("\u00e9\U0001F600\u65e5x", 700), 64, 63},
      {"only paragraph breaks", repeated("\n\n", 900), 10, 3},
      {"only line breaks", std::string(1500, '\n'), 7, 0},
      {"only spaces", std::string(1500, ' '), 50, 49},
      {"non-ASCII white space", repeated("\u3000\u00a0 ", 600), 5, 2},
      {"chunk size 1", "ab c\n\nd\u00e9 \U0001F600 " + std::string(300, 'q'), 1, 0},
      {"chunk size 2, overlap 1", repeated("ab cd\n", 300), 2, 1},
      {"pieces exactly the chunk size", repeated(std::string(40, 'k') + "\n\n", 80), 42, 10},
      {"one piece longer than everything", std::string(5000, 'w') + "\n\nend", 1000, 999},
      {"multi-character separator across blocks", repeated("xy--", 500) + "--", 9, 4, {"--", ""}},
      {"no empty separator", repeated("abc def\n", 300), 5, 1, {"\n", " "}},
      {"invalid UTF-8", repeated("\x80\x80 ab\xff\xfe cd \xe2\x80 \xc2\n\n\xf0\x9f", 100), 8, 2},
  };
  for (std::uint32_t seed = 1; seed <= 12; ++seed) {
    const std::size_t size = 1 + seed * 7 % 90;
    cases.push_back({"random " + std::to_string(seed), random_text(seed, 2500), size, seed % size});
  }
  return cases;
}

TEST(WindowedSplit, SameChunksAsCuttingEveryPieceFirst) {
  for (const WindowCase& c : window_cases()) {
    const RecursiveCharacterTextSplitter splitter(c.chunk_size, c.chunk_overlap, c.separators);
    const Chunks plain = split_with_window(splitter, c.text, SIZE_MAX);
    // White space alone makes no chunk; every other text makes some.
    ASSERT_EQ(plain.empty(), is_blank(c.text)) << c.name;
    for (const std::size_t window : {1u, 2u, 3u, 5u, 64u, 1000u}) {
      EXPECT_EQ(split_with_window(splitter, c.text, window), plain)
          << c.name << ", window " << window;
    }
    EXPECT_EQ(splitter.split_text(c.text), plain) << c.name;
    EXPECT_EQ(splitter.count_chunks(c.text), plain.size()) << c.name;
  }
}

TEST(WindowedSplit, SinkGetsViewsIntoTheTextInOrder) {
  const std::string text = varied_text();
  const RecursiveCharacterTextSplitter splitter(100, 20);
  std::vector<std::string_view> views;
  splitter.split_text(text, [&views](std::string_view chunk) { views.push_back(chunk); });
  ASSERT_EQ(views.size(), splitter.split_text(text).size());
  for (std::size_t i = 0; i < views.size(); ++i) {
    EXPECT_GE(views[i].data(), text.data());
    EXPECT_LE(views[i].data() + views[i].size(), text.data() + text.size());
    if (i > 0) {
      EXPECT_GE(views[i].data(), views[i - 1].data());
    }
  }
}

struct BadSizes {
  std::size_t chunk_size;
  std::size_t chunk_overlap;
};

TEST(Construction, RefusesSizesThatCannotWork) {
  for (const BadSizes bad : {BadSizes{0, 0}, BadSizes{10, 10}, BadSizes{10, 11}, BadSizes{1, 1}}) {
    EXPECT_THROW(RecursiveCharacterTextSplitter(bad.chunk_size, bad.chunk_overlap),
                 std::invalid_argument)
        << bad.chunk_size << "/" << bad.chunk_overlap;
  }
  EXPECT_NO_THROW(RecursiveCharacterTextSplitter(1, 0));
}

TEST(Construction, MessageNamesBothSizes) {
  try {
    RecursiveCharacterTextSplitter(100, 150);
    FAIL() << "no exception";
  } catch (const std::invalid_argument& e) {
    const std::string message = e.what();
    EXPECT_NE(message.find("150"), std::string::npos) << message;
    EXPECT_NE(message.find("100"), std::string::npos) << message;
  }
}

TEST(Concurrency, CallsOnOneSplitterDoNotInterfere) {
  const RecursiveCharacterTextSplitter splitter(100, 20);
  const std::string text = varied_text();
  const Chunks expected = splitter.split_text(text);
  std::vector<Chunks> results(4);
  {
    std::vector<std::jthread> threads;
    for (auto& result : results) {
      threads.emplace_back([&splitter, &text, &result] {
        for (int round = 0; round < 5; ++round) result = splitter.split_text(text);
      });
    }
  }
  for (const Chunks& result : results) EXPECT_EQ(result, expected);
}

}  // namespace
}  // namespace platform::text
