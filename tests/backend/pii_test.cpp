// The PII advisor: number writing and rounding, model-reply parsing, corpus reading and the
// excerpt budget as functions; then the three analyses and their jobs through the real binary
// over HTTP, on a store seeded directly (chunks of chosen lengths and metadata) and a fake chat
// model scripted per document.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "backend/advisors/pii/corpus.h"
#include "backend/advisors/pii/numbers.h"
#include "backend/advisors/pii/prompts.h"
#include "backend/advisors/pii/reply_parsing.h"
#include "backend/advisors/pii/text.h"
#include "fake_openai/fake_openai.h"
#include "service/service_process.h"
#include "vector_store/vector_store.h"

namespace {

namespace pii = verquill::advisors::pii;
using Json = nlohmann::ordered_json;
using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::ServiceProcess;
using testsupport::TempDir;
using namespace std::chrono_literals;

// The tests compare whole prompts with this copy of the wording, character by character, so a
// change to the detection prompt must be made here as well. The opening words also matter to
// ChatScripts::key_of, which tells this prompt from the consolidation prompt by what follows
// "legal compliance expert".
const std::string DETECTION_TEMPLATE =
    "You are a legal compliance expert specializing in identifying Personally Identifiable "
    "Information (PII) in documents.\n"
    "\n"
    "Analyze the following document excerpts and identify any PII violations. Look for:\n"
    "- Social Security Numbers (SSN)\n"
    "- Credit card numbers\n"
    "- Bank account numbers\n"
    "- Driver's license numbers\n"
    "- Passport numbers\n"
    "- Email addresses (personal)\n"
    "- Phone numbers (personal)\n"
    "- Home addresses\n"
    "- Medical record numbers\n"
    "- Health information\n"
    "- Biometric data\n"
    "- Date of birth combined with other identifiers\n"
    "- Any other sensitive personal information\n"
    "\n"
    "For each PII violation found, provide:\n"
    "1. The type of PII (e.g., \"SSN\", \"Email\", \"Address\")\n"
    "2. The specific text containing the PII (redact the actual sensitive data)\n"
    "3. The source document\n"
    "4. Severity level (High, Medium, Low)\n"
    "5. A brief explanation of why this is a concern\n"
    "\n"
    "Document Excerpts:\n"
    "{context}\n"
    "\n"
    "Provide your analysis in a structured format with clear sections for each violation found. If "
    "no PII is detected, state that clearly.";

// The source placeholder stands twice, in the opening sentence and in the sample JSON, and both
// must be filled. ChatScripts::key_of finds the document's name through the words before the first
// one, so rewording that sentence also means changing the marker there.
const std::string COUNT_TEMPLATE =
    "You are a legal compliance expert specializing in identifying Personally Identifiable "
    "Information (PII) in documents.\n"
    "\n"
    "Analyze the following excerpts from the document \"{source}\" and count every distinct PII "
    "incident. Look for:\n"
    "- Social Security Numbers (SSN)\n"
    "- Credit card numbers\n"
    "- Bank account numbers\n"
    "- Driver's license numbers / Passport numbers\n"
    "- Personal email addresses\n"
    "- Personal phone numbers\n"
    "- Home / physical addresses\n"
    "- Medical record numbers / health information\n"
    "- Biometric data\n"
    "- Date of birth combined with other identifiers\n"
    "- Any other sensitive personal information\n"
    "\n"
    "Document Excerpts:\n"
    "{context}\n"
    "\n"
    "Respond with ONLY a valid JSON object \u2014 no markdown, no extra text \u2014 in exactly "
    "this format:\n"
    "{\n"
    "  \"source\": \"{source}\",\n"
    "  \"pii_incident_count\": <integer>,\n"
    "  \"pii_types_found\": [\"list\", \"of\", \"pii\", \"type\", \"strings\"],\n"
    "  \"severity_breakdown\": {\n"
    "    \"high\": <integer>,\n"
    "    \"medium\": <integer>,\n"
    "    \"low\": <integer>\n"
    "  }\n"
    "}\n"
    "\n"
    "Count each distinct occurrence as one incident. If the same piece of PII appears more than "
    "once, count each appearance.";

// It names its document in the same words as the count prompt, so one script keyed by a source
// answers both kinds of prompt. A document used by both routes therefore needs a reply that holds
// the fields of both.
const std::string RICHNESS_TEMPLATE =
    "You are a legal compliance expert and data privacy analyst.\n"
    "\n"
    "Analyze the following excerpts from the document \"{source}\" and return a detailed PII "
    "richness profile.\n"
    "\n"
    "Document Excerpts:\n"
    "{context}\n"
    "\n"
    "Respond with ONLY a valid JSON object \u2014 no markdown, no extra text \u2014 in exactly "
    "this format:\n"
    "{\n"
    "  \"source\": \"{source}\",\n"
    "  \"total_pii_incidents\": <integer \u2014 total distinct PII occurrences>,\n"
    "  \"pii_type_counts\": {\n"
    "    \"<PII type label>\": <count>,\n"
    "    ...\n"
    "  },\n"
    "  \"severity_breakdown\": {\n"
    "    \"high\": <integer>,\n"
    "    \"medium\": <integer>,\n"
    "    \"low\": <integer>\n"
    "  },\n"
    "  \"unique_individuals_affected\": <integer \u2014 best estimate of distinct people whose PII "
    "appears>,\n"
    "  \"pii_density_score\": <float 0.0-10.0 \u2014 how densely packed PII is relative to content "
    "volume>,\n"
    "  \"contains_pii\": <true | false>\n"
    "}\n"
    "\n"
    "Rules:\n"
    "- Count each distinct occurrence of PII separately.\n"
    "- pii_density_score: 0 = no PII, 10 = extremely dense (almost every sentence has PII).\n"
    "- Estimate unique_individuals_affected conservatively.";

// One character, U+2026, not three full stops. The progress texts of jobs end with it, and the
// tests compare those texts exactly.
const std::string ELLIPSIS = "\u2026";

// Fills the expected prompts independently of pii::fill_template, so the two can be checked
// against each other. The text to look for must not be empty, because an empty string is found at
// each position and the loop would not end.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  // The search goes on behind the inserted text, so a replacement that contains the searched text
  // is not replaced again.
  for (std::size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size()) {
    text.replace(pos, from.size(), to);
  }
  return text;
}

// n copies of a two-byte character: n code points, 2n bytes.
std::string wide_text(std::size_t n) {
  std::string s;
  // U+00E9 in UTF-8. Since characters and bytes differ by a factor of two, a limit counted in
  // bytes would cut at other chunks than the tests expect.
  for (std::size_t i = 0; i < n; ++i) s += "\xC3\xA9";
  return s;
}

// ---------------------------------------------------------------------------------------------
// Numbers

TEST(PiiNumbers, RoundsToNearerAndBreaksExactTiesToEven) {
  struct Case {
    double x;
    int places;
    double expected;
  };
  // Only values that binary can hold exactly are real ties: 0.125 lies midway and goes to the even
  // 0.12, 0.375 to the even 0.38, 0.25 to 0.2. The double nearest to 0.35 lies a little below it,
  // so it gives 0.3 without any tie. 1e300 has no digits after the point and must come back
  // unchanged.
  const Case cases[] = {
      {1.0 / 8, 2, 0.12},
      {0.375, 2, 0.38},
      {2.675, 2, 2.67},  // 2.675 lies below the tie
      {(6.99 + 7.0) / 2, 2, 7.0},
      {5.0 / 3, 2, 1.67},
      {100.0 / 3, 1, 33.3},
      {200.0 / 3, 1, 66.7},
      {0.004, 2, 0.0},
      {-1.005, 2, -1.0},  // -1.005 lies above -1.005
      {0.25, 1, 0.2},
      {0.35, 1, 0.3},
      {1e300, 2, 1e300},
  };
  for (const auto& c : cases) {
    // Compared exactly, not within a tolerance: the result must be the very double that the
    // decimal literal gives, or its shortest text would show stray digits in the replies.
    EXPECT_EQ(pii::round_half_even(c.x, c.places), c.expected) << c.x << " to " << c.places;
  }
}

TEST(PiiNumbers, ShortestFormReadsBackWithADecimalPoint) {
  // The text has just enough digits to read back as the same double, hence the seventeen digits of
  // 0.1 + 0.2. Whole values keep ".0", so they stay fractions in JSON. 1e15 is still written out
  // while 1e16 takes an exponent; on the small side 0.0001 is written out and 1.5e-5 is not.
  // Exponents have at least two digits.
  const std::pair<double, const char*> cases[] = {
      {3.0, "3.0"},
      {2.5, "2.5"},
      {100.0, "100.0"},
      {0.0, "0.0"},
      {1.67, "1.67"},
      {0.1 + 0.2, "0.30000000000000004"},
      {-0.5, "-0.5"},
      {1e16, "1e+16"},
      {1e15, "1000000000000000.0"},
      {0.0001, "0.0001"},
      {1.5e-5, "1.5e-05"},
      {1.25e100, "1.25e+100"},
      {123456.789, "123456.789"},
  };
  for (const auto& [x, text] : cases) EXPECT_EQ(pii::shortest_repr(x), text);
}

TEST(PiiNumbers, ConversionsToIntegerAndFraction) {
  // One value goes through both conversions, because they do not accept the same input: the text
  // "3.0" fails as an integer and reads as the fraction 3.0.
  struct Case {
    Json value;
    std::optional<std::int64_t> integer;  // nullopt: the conversion fails
    std::optional<double> fraction;
  };
  // Numbers are cut towards zero, so 1.9 gives 1 and -1.9 gives -1, and booleans count as 1 and 0.
  // Text must be a whole number to become an integer; spaces around it and a sign are allowed.
  // Null, arrays, objects, empty text and text with a space inside fail both ways.
  const Case cases[] = {
      {3, 3, 3.0},
      {1.9, 1, 1.9},
      {-1.9, -1, -1.9},
      {true, 1, 1.0},
      {false, 0, 0.0},
      {"2", 2, 2.0},
      {" -7\n", -7, -7.0},
      {"+4", 4, 4.0},
      {"3.0", std::nullopt, 3.0},
      {"5", 5, 5.0},
      {"1e2", std::nullopt, 100.0},
      {".5", std::nullopt, 0.5},
      {"abc", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"1 2", std::nullopt, std::nullopt},
      {nullptr, std::nullopt, std::nullopt},
      {Json::array(), std::nullopt, std::nullopt},
      {Json::object(), std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    if (c.integer) {
      EXPECT_EQ(pii::to_integer(c.value), *c.integer) << c.value.dump();
    } else {
      // Failure is the NumberError type, not a default of 0, so a caller has to decide what an
      // unusable value means.
      EXPECT_THROW(pii::to_integer(c.value), pii::NumberError) << c.value.dump();
    }
    if (c.fraction) {
      EXPECT_EQ(pii::to_fraction(c.value), *c.fraction) << c.value.dump();
    } else {
      EXPECT_THROW(pii::to_fraction(c.value), pii::NumberError) << c.value.dump();
    }
  }
}

TEST(PiiNumbers, SumsKeepIntegersUntilAFractionJoins) {
  pii::Number total = pii::Number::integer(0);
  // plus returns the sum and the result has to be assigned. True adds 1, so the total is 0 + 2 + 1
  // = 3, still an integer and written without a point.
  total = total.plus(2).plus(true);
  EXPECT_FALSE(total.is_fraction());
  EXPECT_EQ(total.text(), "3");
  EXPECT_EQ(total.to_json().dump(), "3");
  total = total.plus(0.5);
  EXPECT_TRUE(total.is_fraction());
  EXPECT_EQ(total.text(), "3.5");
  // A fraction with a whole value turns the sum into a fraction too: 0 plus 3.0 is written "3.0",
  // not "3".
  EXPECT_EQ(pii::Number::integer(0).plus(3.0).to_json().dump(), "3.0");
  // Sums are stricter than to_integer: the text "3" is refused here although text with a whole
  // number converts there. A reply that gives its count as text therefore fails the aggregation,
  // which the fail-count-text case relies on.
  for (const Json& bad : {Json("3"), Json(nullptr), Json::array(), Json::object()}) {
    EXPECT_THROW(total.plus(bad), pii::NumberError) << bad.dump();
  }
}

TEST(PiiNumbers, Truthiness) {
  // Zero, empty text, null and empty containers are false and the rest is true. That makes the
  // text "false" true, and an array holding just 0 as well. The richness test has a profile whose
  // contains_pii is the text "false".
  const std::pair<Json, bool> cases[] = {
      {true, true},
      {false, false},
      {0, false},
      {2, true},
      {0.0, false},
      {0.1, true},
      {"", false},
      {"false", true},
      {nullptr, false},
      {Json::array(), false},
      {Json::array({0}), true},
      {Json::object(), false},
  };
  for (const auto& [value, expected] : cases)
    EXPECT_EQ(pii::truthy(value), expected) << value.dump();
}

// ---------------------------------------------------------------------------------------------
// Model replies

TEST(PiiReplyParsing, ParsesOneJsonValueOrFallsBack) {
  // No input below parses to this object, so seeing it in a result proves that the fallback was
  // taken.
  const Json fallback = {{"fallback", true}};
  struct Case {
    std::string raw;
    std::string expected;  // dump of the result
  };
  // Keys keep their order and 2.0 stays a fraction. A fence is taken off when the reply starts
  // with it, but prose before or after the JSON makes the reply unreadable. A fence inside a
  // string ends the block early: the case with x```y leaves an unfinished object. The reply null
  // is a value of its own and not the fallback, and a byte order mark is not trimmed. Brackets
  // inside a string do not count as nesting.
  const Case cases[] = {
      {R"({"b": 1, "a": 2.0})", R"({"b":1,"a":2.0})"},
      {"  \n{\"a\": 1}\n\t ", R"({"a":1})"},
      {"```json\n{\"a\": 1}\n```", R"({"a":1})"},
      {"```\n{\"a\": 1}\n```", R"({"a":1})"},
      {"```json{\"a\": 1}", R"({"a":1})"},  // no closing fence: everything after the first
      {"```JSON\n{\"a\": 1}\n```", R"({"fallback":true})"},
      {"Here it is: {\"a\": 1}", R"({"fallback":true})"},
      {"{\"a\": 1} Hope this helps.", R"({"fallback":true})"},
      {"```json\n{\"a\": \"x```y\"}\n```", R"({"fallback":true})"},
      {"[1, 2]", "[1,2]"},
      {"\"text\"", "\"text\""},
      {"3.0", "3.0"},
      {"null", "null"},
      {"", R"({"fallback":true})"},
      {"{'a': 1}", R"({"fallback":true})"},
      {"{\"a\": 1,}", R"({"fallback":true})"},
      {"NaN", R"({"fallback":true})"},
      {"\xEF\xBB\xBF{\"a\": 1}", R"({"fallback":true})"},
      {"\xC2\xA0{\"a\": 1}\xE3\x80\x80", R"({"a":1})"},  // Unicode spaces are trimmed
      // Nesting: 512 levels are read; deeper counts as unreadable, however deep.
      {std::string(512, '[') + std::string(512, ']'),
       std::string(512, '[') + std::string(512, ']')},
      {std::string(513, '[') + std::string(513, ']'), R"({"fallback":true})"},
      {"```json\n" + std::string(513, '{') + "\n```", R"({"fallback":true})"},
      {std::string(100000, '[') + std::string(100000, ']'), R"({"fallback":true})"},
      {"[\"" + std::string(1000, '[') + "\"]", "[\"" + std::string(1000, '[') + "\"]"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(pii::_parse_llm_json(c.raw, fallback).dump(), c.expected) << c.raw;
}

TEST(PiiText, TemplatesFillOnlyTheirPlaceholders) {
  // Filling is a single pass: x brings in the text {y}, which stays as it is although y has a
  // value. The lone brace and the unknown {z} are left alone.
  EXPECT_EQ(pii::fill_template("a {x} {y} {x}{ {z}", {{"x", "{y}"}, {"y", "2"}}),
            "a {y} 2 {y}{ {z}");
  // The source's name looks like a placeholder and must survive. The expected text is therefore
  // built with the context first and the source last; the other way round, replace_all would put
  // the context into the name.
  EXPECT_EQ(pii::count_prompt("s{context}", "C"),
            replace_all(replace_all(COUNT_TEMPLATE, "{context}", "C"), "{source}", "s{context}"));
  EXPECT_EQ(pii::richness_prompt("doc.txt", "C"),
            replace_all(replace_all(RICHNESS_TEMPLATE, "{source}", "doc.txt"), "{context}", "C"));
  EXPECT_EQ(pii::detection_prompt("C"), replace_all(DETECTION_TEMPLATE, "{context}", "C"));
}

TEST(PiiText, CodePointsAndTrimming) {
  // One, two, three and four bytes: ten bytes in all, four code points.
  EXPECT_EQ(pii::code_points("a\xC3\xA9\xE2\x80\xA6\xF0\x9F\x98\x80"), 4u);
  // The literal is split after \x1f because the following letter a is a hexadecimal digit and
  // would otherwise be read as part of the escape. The control character U+001F and the line
  // separator U+2028 count as whitespace at the ends, while the space between a and b stays.
  EXPECT_EQ(pii::strip_whitespace(" \t\x1f"
                                  "a b\xE2\x80\xA8\n"),
            "a b");
  EXPECT_EQ(pii::strip_whitespace("\xC3\xA9"), "\xC3\xA9");  // é is no space
  EXPECT_EQ(pii::strip_whitespace(" \n "), "");
}

// ---------------------------------------------------------------------------------------------
// Corpus reading and the excerpt budget

// Writes chunks (metadata JSON text, text) into the case's collection of the store at `dir`.
void seed(const std::filesystem::path& dir, const std::string& case_id,
          const std::vector<std::pair<std::string, std::string>>& chunks) {
  // The store is open just for the length of this call. It is closed again before the corpus test
  // or the service opens the same directory.
  platform::vectors::VectorStore store(dir);
  // The collection is created even when there are no chunks, which is how the "empty" case comes
  // to exist with nothing in it.
  auto collection = store.get_or_create_collection("case_" + case_id);
  std::vector<std::string> ids, documents, metadatas;
  std::vector<std::vector<float>> vectors;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    // The index makes the ids distinct within a case; with equal ids, upsert would replace a chunk
    // instead of adding one. Entry i of each of the four lists describes chunk i.
    ids.push_back(case_id + ":" + std::to_string(i));
    metadatas.push_back(chunks[i].first);
    documents.push_back(chunks[i].second);
    // All chunks get the same vector, since none of these tests ranks chunks by similarity.
    vectors.push_back({1.0f, 0.0f, 0.0f, 0.0f});
  }
  collection->upsert(ids, documents, metadatas, vectors);
}

// The case_id in the metadata is the constant "c", whatever collection the chunk goes into. The
// tests tell documents apart by the source alone.
std::string meta(const std::string& source, int index = 0) {
  return Json{{"case_id", "c"}, {"source", source}, {"chunk_index", index}}.dump();
}

// A document of chunks with the given texts, all under one source.
std::vector<std::pair<std::string, std::string>> document(const std::string& source,
                                                          const std::vector<std::string>& texts) {
  std::vector<std::pair<std::string, std::string>> chunks;
  for (std::size_t i = 0; i < texts.size(); ++i) chunks.push_back({meta(source, int(i)), texts[i]});
  return chunks;
}

TEST(PiiCorpus, ReadsEveryRecordInPagesAndGroupsBySourceOfFirstOccurrence) {
  TempDir dir;
  std::vector<std::pair<std::string, std::string>> chunks;
  for (int i = 0; i < 1001; ++i) {
    // Indices 0 and 2 of each three belong to B and index 1 to A, so B is seen first. This sets
    // the order by first occurrence apart from an alphabetical one.
    const std::string source = i % 3 == 0 ? "B" : i % 3 == 1 ? "A" : "B";
    chunks.push_back({meta(source, i), "text " + std::to_string(i)});
  }
  // Three ways in which a chunk can lack a source; all of them must end up under "unknown". By
  // their indices, chunks 5 and 9 would have belonged to B and chunk 7 to A.
  chunks[5].first = "";                     // no metadata
  chunks[7].first = "{}";                   // empty map
  chunks[9].first = R"({"case_id": "c"})";  // no source
  seed(dir.path(), "paged", chunks);

  const verquill::common::embeddings::DummyEmbeddingFunction embedding;
  const verquill::cases::CaseStore cases(
      std::make_unique<platform::vectors::VectorStore>(dir.path()), embedding);
  const auto corpus = pii::_get_all_documents(pii::_get_collection(cases, "paged"));
  ASSERT_EQ(corpus.chunk_texts.size(), 1001u);
  EXPECT_EQ(corpus.chunk_texts[0], "text 0");
  // The last text stands at its own index, so no page was dropped, read twice or put out of order.
  EXPECT_EQ(corpus.chunk_texts[1000], "text 1000");
  EXPECT_EQ(corpus.sources, (std::vector<std::string>{"B", "A", "unknown"}));

  const auto groups = pii::_group_by_source(corpus);
  ASSERT_EQ(groups.size(), 3u);
  // A group points at its source's name instead of holding a copy, and the numbers in its chunks
  // are indices into the corpus. The corpus must therefore outlive the groups.
  EXPECT_EQ(*groups[0].source, "B");
  EXPECT_EQ(*groups[2].source, "unknown");
  EXPECT_EQ(groups[2].chunks, (std::vector<std::uint32_t>{5, 7, 9}));
  // B has 667 - 2 = 665 chunks, A has 334 - 1 = 333 and "unknown" has 3, which makes 1001: each
  // chunk is in a group and none is counted twice.
  EXPECT_EQ(groups[0].chunks.size() + groups[1].chunks.size() + groups[2].chunks.size(), 1001u);
  EXPECT_EQ(groups[1].chunks.front(), 1u);
}

TEST(PiiCorpus, BudgetTakesEntriesWhileTheyFitAndStopsAtTheFirstThatDoesNot) {
  struct Case {
    std::vector<std::size_t> entry_lengths;  // "[Chunk i]\n" (10 characters) included
    std::size_t taken;
  };
  // The budget is 120000 characters of entries, and the separators between them are not counted:
  // two entries of 60000 fit although the joined text is 7 characters longer. In the second case
  // 100000 + 30000 is too much, and reading stops there even though the 10 characters after it
  // would fit.
  const Case cases[] = {
      {{60000, 60000, 10}, 2},   // exactly 120000 is within the budget
      {{100000, 30000, 10}, 1},  // the third is never tried
      {{150000, 10}, 1},         // the first is taken however long
      {{10, 10, 10}, 3},
  };
  for (const auto& c : cases) {
    pii::Corpus corpus;
    corpus.sources = {"doc"};
    // The pointer goes into corpus.sources, so that vector must not grow once the group exists.
    pii::DocumentGroup group{&corpus.sources[0], {}};
    for (std::size_t i = 0; i < c.entry_lengths.size(); ++i) {
      // Ten characters are taken off for the head "[Chunk i]\n", which has that length for
      // one-digit chunk numbers. An entry length of 10 thus means an empty chunk text, and such an
      // entry still counts as taken.
      corpus.chunk_texts.push_back(wide_text(c.entry_lengths[i] - 10));
      // Position 0 in corpus.sources; source_of runs parallel to chunk_texts.
      corpus.source_of.push_back(0);
      group.chunks.push_back(static_cast<std::uint32_t>(i));
    }
    const auto context = pii::build_document_context(corpus, group);
    EXPECT_EQ(context.chunks_analyzed, c.taken);
    std::string expected;
    std::size_t length = 0;
    for (std::size_t i = 0; i < c.taken; ++i) {
      if (i > 0) expected += "\n\n---\n\n";
      expected += "[Chunk " + std::to_string(i + 1) + "]\n" + corpus.chunk_texts[i];
      // The expected length adds up the entries without separators, the same measure the budget
      // uses. The log lines show it as the approximate number of characters.
      length += c.entry_lengths[i];
    }
    EXPECT_EQ(context.text, expected);
    EXPECT_EQ(context.length, length);
  }
}

// ---------------------------------------------------------------------------------------------
// The analyses through the real binary

// How the fake model answers one prompt: a reply after a delay, a failure, or a reply held until
// the test releases it.
struct Script {
  std::string reply{};
  std::chrono::milliseconds delay{0};
  bool fail = false;
  bool held = false;
};

// Scripts keyed by what a prompt is about: a document's source for the per-document prompts,
// "batch:{n}" for the detection batch whose first chunk is n, "consolidate" for the merge.
class ChatScripts {
 public:
  // Scripts stay until they are replaced, also from one test to the next, because the fixture
  // shares one ChatScripts. A test has to set each key whose answer it depends on.
  void set(const std::string& key, Script script) {
    std::lock_guard lock(mutex_);
    scripts_[key] = std::move(script);
  }
  // The release is remembered, so it may come before the request that waits for it. It is not
  // taken back either: a later held script under the same key would not wait. All waiters are
  // woken because requests for different keys wait on the same condition.
  void release(const std::string& key) {
    std::lock_guard lock(mutex_);
    released_.insert(key);
    changed_.notify_all();
  }
  // Called for requests that are under way at the same time, while the test's own thread may set
  // or release scripts; the state shared between them is used under the lock.
  std::optional<std::string> answer(const Json& request) {
    const std::string prompt = request["messages"][0]["content"].get<std::string>();
    const std::string key = key_of(prompt);
    std::unique_lock lock(mutex_);
    const auto it = scripts_.find(key);
    // A missing script does not stop the test here. The answer names the key, so it turns up in a
    // failed comparison of a detection report; for the per-document prompts it is no JSON and
    // counts as an unreadable reply.
    if (it == scripts_.end()) return "no script for " + key;
    // A copy, because the lock is given up during the wait and before the delay, and the test may
    // replace the script meanwhile.
    const Script script = it->second;
    if (script.held) {
      // After 30 seconds the reply goes out even without a release, so a test that fails before
      // releasing does not block the service for good.
      changed_.wait_for(lock, 30s, [&] { return released_.count(key) > 0; });
    }
    // Sleeping with the lock held would make the requests wait for each other, and the tests of
    // batch order and completion order need their delays to run side by side.
    lock.unlock();
    std::this_thread::sleep_for(script.delay);
    // The text comes back in the service's error detail and in its log, where the tests look for
    // "model refused" and the key.
    if (script.fail) throw FakeOpenAI::Failure::bad_request("model refused " + key);
    return script.reply;
  }
  // The order of the checks matters. The consolidation prompt is known by its opening words before
  // its content, made of model reports, is searched. The per-document prompts come next, since
  // they contain "[Chunk " too and would otherwise be taken for detection batches.
  static std::string key_of(const std::string& prompt) {
    if (prompt.starts_with("You are a legal compliance expert. The following"))
      return "consolidate";
    const std::string doc_marker = "excerpts from the document \"";
    if (const auto at = prompt.find(doc_marker); at != std::string::npos) {
      const auto begin = at + doc_marker.size();
      // Reads up to the next quotation mark, so the sources in these tests must not contain one.
      // The count prompt for o2.txt gives the key "o2.txt".
      return prompt.substr(begin, prompt.find('"', begin) - begin);
    }
    const auto at = prompt.find("[Chunk ");
    if (at == std::string::npos) return "?";
    // Seven is the length of "[Chunk ". Detection numbers chunks through the whole case and not
    // per batch, so a batch that opens with "[Chunk 3] Source: s.txt" gives "batch:3" even if it
    // is the second batch.
    return "batch:" + prompt.substr(at + 7, prompt.find(']', at) - at - 7);
  }

 private:
  // Guards scripts_ and released_.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, Script> scripts_;
  std::set<std::string> released_;
};

// Chunks of the detection cases: part lengths (head "[Chunk i] Source: s.txt\n" included).
std::vector<std::pair<std::string, std::string>> parts_of_lengths(
    const std::vector<std::size_t>& lengths) {
  std::vector<std::pair<std::string, std::string>> chunks;
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    // The head grows with the digits of the chunk number, so it is measured. For chunk 1 it has 24
    // characters, and a part of 30 gets 6 characters of text. A length below the head's would wrap
    // around, as the sizes are unsigned.
    const std::size_t head = ("[Chunk " + std::to_string(i + 1) + "] Source: s.txt\n").size();
    chunks.push_back({meta("s.txt", int(i)), wide_text(lengths[i] - head)});
  }
  return chunks;
}

std::string profile(const Json& fields) {
  return fields.dump();
}

// One store, one fake model and one service serve the whole suite, so the tests share what the
// service and the scripts remember. Each test uses cases seeded beforehand, sets its scripts,
// calls the service over HTTP, and then compares the reply, the prompts the fake model received
// and the log.
class PiiService : public ::testing::Test {
 protected:
  // The order is fixed: the fake model must exist before the service is told its address, and the
  // cases are written before the service opens the store's directory. A new test's case has to be
  // seeded here, not in the test.
  static void SetUpTestSuite() {
    store_ = new TempDir;
    fake_ = new FakeOpenAI;
    scripts_ = new ChatScripts;
    // The handler goes through the static pointer at each request, so scripts_ has to stay valid
    // for as long as the fake model can be called.
    fake_->set_chat_handler(
        [](const nlohmann::json& request) { return scripts_->answer(request); });
    const auto dir = store_->path();

    // The sources are not in sorted order and the last chunk has no metadata, so the detection
    // reply shows both the sorting of its sources and the name "unknown".
    seed(dir, "one",
         {{meta("b.txt"), "Call me on 555-0100"},
          {meta("A.txt"), "SSN 123-45-6789"},
          {"", "free text"}});
    seed(dir, "empty", {});
    // Three ways to cut at 120000 characters: split-a fills the first batch exactly, split-b has a
    // part that is longer than the budget by itself, and in split-fail no two parts fit together,
    // which gives three batches.
    seed(dir, "split-a", parts_of_lengths({70000, 50000, 30}));
    seed(dir, "split-b", parts_of_lengths({30, 200000, 30}));
    seed(dir, "split-fail", parts_of_lengths({100000, 100000, 100000}));

    // Average: one case per row of the average table, documents "{case}-{i}".
    for (const auto& [case_id, counts] : average_rows()) {
      std::vector<std::pair<std::string, std::string>> chunks;
      for (std::size_t i = 0; i < counts.size(); ++i) {
        chunks.push_back({meta(case_id + "-" + std::to_string(i)), "text"});
      }
      seed(dir, case_id, chunks);
    }
    // One document for each kind of answer: prose, fenced JSON, a failed call, and JSON without a
    // count.
    seed(dir, "avg-mixed",
         {{meta("plain.txt"), "a"},
          {meta("fenced.txt"), "b"},
          {meta("down.txt"), "c"},
          {meta("nocount.txt"), "d"}});
    seed(dir, "avg-order", {{meta("o1.txt"), "a"}, {meta("o2.txt"), "b"}, {meta("o3.txt"), "c"}});
    for (const auto& [case_id, reply] : failing_rows())
      seed(dir, case_id, {{meta(case_id + ".txt"), "x"}});

    std::vector<std::pair<std::string, std::string>> rich;
    for (int i = 1; i <= 7; ++i) rich.push_back({meta("r" + std::to_string(i)), "chunk"});
    seed(dir, "rich", rich);
    for (const auto& row : rating_rows()) {
      std::vector<std::pair<std::string, std::string>> chunks;
      for (std::size_t i = 0; i < row.profiles.size(); ++i) {
        chunks.push_back({meta(row.case_id + "-" + std::to_string(i)), "text"});
      }
      seed(dir, row.case_id, chunks);
    }
    // With the 10 characters of each head, big.txt has two entries of 60000 that fill the budget
    // exactly, huge.txt starts with one of 150000, and skip.txt has 100000 followed by 30000. The
    // short last chunk of each would fit by its own length but is not reached.
    auto budget = document("big.txt", {wide_text(59990), wide_text(59990), "x"});
    for (auto& c : document("huge.txt", {wide_text(149990), "y"})) budget.push_back(c);
    for (auto& c : document("skip.txt", {wide_text(99990), wide_text(29990), "z"}))
      budget.push_back(c);
    seed(dir, "budget", budget);
    seed(dir, "job3", {{meta("j1"), "a"}, {meta("j2"), "b"}, {meta("j3"), "c"}});
    seed(dir, "deep", {{meta("deep.txt"), "a"}, {meta("flat.txt"), "b"}});

    // Started last, when the store has been written and closed and the fake model can answer.
    service_ = new ServiceProcess({.env = {{"OPENAI_BASE_URL", fake_->base_url()},
                                           {"OPENAI_API_KEY", "sk-test"},
                                           {"CHROMA_PERSIST_DIR", dir.string()}}});
  }
  // The service goes first, as it uses both the fake model and the store. The fake model goes
  // before the scripts, because its handler reads them.
  static void TearDownTestSuite() {
    delete service_;
    delete fake_;
    delete scripts_;
    delete store_;
  }
  // Forgets the requests of the test before, so that chat_prompts and request_count cover the
  // current test. The scripts are left in place.
  void SetUp() override { fake_->clear(); }

  // The counts the model reports, one per document. They give 5/3, 1/8, 0/2 and 3.5/2, that is a
  // plain rounding, an exact tie, zero, and a sum that turns into a fraction.
  static std::map<std::string, std::vector<Json>> average_rows() {
    return {{"avg-122", {1, 2, 2}},
            {"avg-eighth", {1, 0, 0, 0, 0, 0, 0, 0}},
            {"avg-zero", {0, 0}},
            {"avg-fraction", {2.5, 1}}};
  }
  // Replies that are readable JSON but have the wrong shape: no object at all, counts given as
  // text, a list where a map belongs, a null count, and text in place of the severity map. They
  // lead to an error, unlike unreadable replies, which count as zero. fail-count-text has the
  // count fields of both routes, so one reply serves both.
  static std::map<std::string, std::string> failing_rows() {
    return {{"fail-array", "[1, 2]"},
            {"fail-count-text", R"({"pii_incident_count": "3", "total_pii_incidents": "3"})"},
            {"fail-types-array", R"({"pii_type_counts": ["SSN"]})"},
            {"fail-type-null", R"({"pii_type_counts": {"SSN": null}})"},
            {"fail-severity-text", R"({"severity_breakdown": "high"})"}};
  }
  struct RatingRow {
    std::string case_id;
    std::vector<Json> profiles;
    // Percentage of the documents that contain PII, rounded to one place.
    double coverage;
    // Mean density rounded to two places; the rating is chosen from this value.
    double avg_density;
    std::string rating;
    std::string summary;
  };
  // Each row puts a mean at or near a change of rating. 6.99 and 7.0 average 6.995, which rounds
  // to 7.0 and so becomes Critical. (2 + 0 + 0)/3 gives 0.67 and Low. 0.004 rounds to 0.0 and
  // gives None even though the document contains PII.
  static std::vector<RatingRow> rating_rows() {
    // A document without PII that still counts in the mean and in the coverage, as in 1 of 3
    // documents or 33.3%.
    const Json none = {{"pii_density_score", 0}, {"contains_pii", false}};
    return {
        {"rate-critical",
         {{{"pii_density_score", 6.99}}, {{"pii_density_score", 7.0}}},
         0.0,
         7.0,
         "Critical",
         "Dataset richness: Critical. 0/2 document(s) contain PII (0.0% coverage). 0 total "
         "incident(s) across 0 estimated individual(s). Average density score: 7.0/10."},
        {"rate-high",
         {{{"pii_density_score", 4.5}, {"contains_pii", true}}},
         100.0,
         4.5,
         "High",
         "Dataset richness: High. 1/1 document(s) contain PII (100.0% coverage). 0 total "
         "incident(s) across 0 estimated individual(s). Average density score: 4.5/10."},
        {"rate-medium",
         {{{"pii_density_score", 2},
           {"total_pii_incidents", 1},
           {"unique_individuals_affected", 1.5}},
          none,
          none},
         33.3,
         0.67,
         "Low",
         "Dataset richness: Low. 1/3 document(s) contain PII (33.3% coverage). 1 total "
         "incident(s) across 1.5 estimated individual(s). Average density score: 0.67/10."},
        {"rate-two-thirds",
         {{{"pii_density_score", 3}, {"contains_pii", true}},
          {{"pii_density_score", 3}, {"contains_pii", 1}},
          none},
         66.7,
         2.0,
         "Medium",
         "Dataset richness: Medium. 2/3 document(s) contain PII (66.7% coverage). 0 total "
         "incident(s) across 0 estimated individual(s). Average density score: 2.0/10."},
        {"rate-tiny",
         {{{"pii_density_score", 0.004}, {"contains_pii", true}}},
         100.0,
         0.0,
         "None",
         "Dataset richness: None. 1/1 document(s) contain PII (100.0% coverage). 0 total "
         "incident(s) across 0 estimated individual(s). Average density score: 0.0/10."},
        {"rate-negative",
         {{{"pii_density_score", -1}}},
         0.0,
         -1.0,
         "None",
         "Dataset richness: None. 0/1 document(s) contain PII (0.0% coverage). 0 total "
         "incident(s) across 0 estimated individual(s). Average density score: -1.0/10."},
    };
  }

  // Checks the status and returns the parsed body. Without any response it records a failure and
  // returns null. The parser keeps the order of the keys, so a caller can compare dumps.
  static Json get(const std::string& path, int expected_status = 200) {
    auto client = service_->client();
    // Longer than the 30 seconds a held script can wait, so a slow model shows up in the reply and
    // not as a broken connection.
    client.set_read_timeout(60, 0);
    auto res = client.Get(path);
    EXPECT_TRUE(res) << path;
    if (!res) return nullptr;
    EXPECT_EQ(res->status, expected_status) << path << " -> " << res->body;
    return Json::parse(res->body);
  }

  // Polls the job until `done` holds for its status reply (or 30 s pass) and returns the reply.
  static Json poll(const std::string& job_id, const std::function<bool(const Json&)>& done) {
    // When the time runs out the last status is returned as it is. The caller's own comparison
    // then fails and shows how far the job had come.
    Json status;
    for (int i = 0; i < 3000; ++i) {
      status = get("/advisors/pii/status?job_id=" + job_id);
      if (done(status)) break;
      std::this_thread::sleep_for(10ms);
    }
    return status;
  }
  // Any status but "pending" ends the wait, an error included, so callers still have to check
  // which one it was.
  static Json finished(const std::string& job_id) {
    return poll(job_id, [](const Json& s) { return s["status"] != "pending"; });
  }

  // Returns the prompts in the order the fake model recorded them, and checks on the way that each
  // request is a single user message. Prompts sent side by side may arrive in any order.
  std::vector<std::string> chat_prompts() const {
    std::vector<std::string> prompts;
    for (const auto& r : fake_->requests(FakeOpenAI::Endpoint::CHAT)) {
      EXPECT_EQ(r.body["messages"].size(), 1u);
      EXPECT_EQ(r.body["messages"][0]["role"], "user");
      prompts.push_back(r.body["messages"][0]["content"].get<std::string>());
    }
    return prompts;
  }

  // Static because the suite's setup and teardown are static functions; they create and delete
  // these objects, and the tests merely use them.
  static TempDir* store_;
  static FakeOpenAI* fake_;
  static ChatScripts* scripts_;
  static ServiceProcess* service_;
};

TempDir* PiiService::store_ = nullptr;
FakeOpenAI* PiiService::fake_ = nullptr;
ChatScripts* PiiService::scripts_ = nullptr;
ServiceProcess* PiiService::service_ = nullptr;

TEST_F(PiiService, DetectionInOneBatchSendsEveryChunkWithItsSource) {
  // The blank space and line breaks around the report must be gone from the reply's analysis.
  scripts_->set("batch:1", {.reply = "\n  Found an SSN in A.txt.  \n"});
  const Json reply = get("/advisors/pii/detect?case_id=one");
  const Json expected = {
      {"case_id", "one"},
      {"total_chunks", 3},
      {"chunks_analyzed", 3},
      {"sources_analyzed", {"A.txt", "b.txt", "unknown"}},
      {"analysis", "Found an SSN in A.txt."},
      {"summary",
       "Comprehensively analyzed all 3 document chunks from 3 source file(s) for "
       "PII violations."}};
  // Comparing the dumps checks the order of the keys as well as the values. The sources are
  // sorted, while the prompt below keeps the chunks in the order in which they were stored.
  EXPECT_EQ(reply.dump(), expected.dump());
  const auto prompts = chat_prompts();
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_EQ(prompts[0], replace_all(DETECTION_TEMPLATE, "{context}",
                                    "[Chunk 1] Source: b.txt\nCall me on 555-0100\n\n---\n\n"
                                    "[Chunk 2] Source: A.txt\nSSN 123-45-6789\n\n---\n\n"
                                    "[Chunk 3] Source: unknown\nfree text"));
  EXPECT_THAT(service_->log_text(), HasSubstr("PII detect: retrieving 3 chunks from case one"));
  EXPECT_THAT(service_->log_text(), HasSubstr("PII detect batch 1/1 (3 chunks)"));
}

TEST_F(PiiService, DetectionCutsBatchesByCharactersAndConsolidatesInBatchOrder) {
  struct Case {
    std::string case_id;
    std::vector<std::vector<int>> batches;  // chunk numbers of each batch
  };
  // The budget covers a part with its head but not the separators, so 70000 + 50000 still makes
  // one batch. In split-b the 200000 fit neither after the first 30 nor together with the last 30.
  const Case cases[] = {
      {"split-a", {{1, 2}, {3}}},    // 70000 + 50000 is exactly the budget
      {"split-b", {{1}, {2}, {3}}},  // the long part stands alone
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.case_id);
    // Both cases run in one test, so the prompts of the first must be dropped before those of the
    // second are counted.
    fake_->clear();
    // The first batch finishes last: reports still stand in batch order.
    for (const auto& batch : c.batches) {
      const std::string key = "batch:" + std::to_string(batch.front());
      scripts_->set(key, {.reply = "report " + key, .delay = batch.front() == 1 ? 300ms : 0ms});
    }
    scripts_->set("consolidate", {.reply = " merged report \n"});
    const Json reply = get("/advisors/pii/detect?case_id=" + c.case_id);
    EXPECT_EQ(reply["analysis"], "merged report");
    EXPECT_EQ(reply["chunks_analyzed"], 3);

    const auto prompts = chat_prompts();
    ASSERT_EQ(prompts.size(), c.batches.size() + 1);
    // The consolidation prompt is the last one because it is built from the reports of all
    // batches. The ones before it arrive in any order and are sorted further down for the
    // comparison.
    std::vector<std::string> batch_prompts(prompts.begin(), prompts.end() - 1);
    std::vector<std::string> expected_prompts;
    std::string combined;
    for (std::size_t b = 0; b < c.batches.size(); ++b) {
      std::string context;
      for (int n : c.batches[b]) {
        if (!context.empty()) context += "\n\n---\n\n";
        const std::size_t head = ("[Chunk " + std::to_string(n) + "] Source: s.txt\n").size();
        // The same lengths as in the seeding of split-a and split-b; a change there has to be
        // repeated here.
        const std::size_t lengths[2][3] = {{70000, 50000, 30}, {30, 200000, 30}};
        const std::size_t length = lengths[c.case_id == "split-a" ? 0 : 1][n - 1];
        context += "[Chunk " + std::to_string(n) + "] Source: s.txt\n" + wide_text(length - head);
      }
      expected_prompts.push_back(replace_all(DETECTION_TEMPLATE, "{context}", context));
      if (b > 0) combined += "\n\n";
      // Batches are numbered from 1 by their position, but the scripted report is keyed by the
      // first chunk. For split-a the second heading says Batch 2 above the report of "batch:3".
      combined += "=== Batch " + std::to_string(b + 1) +
                  " Analysis ===\nreport batch:" + std::to_string(c.batches[b].front());
    }
    std::sort(batch_prompts.begin(), batch_prompts.end());
    std::sort(expected_prompts.begin(), expected_prompts.end());
    // A plain truth check, since EXPECT_EQ would print both lists on a failure, with prompts of up
    // to 200000 characters.
    EXPECT_TRUE(batch_prompts == expected_prompts);
    EXPECT_EQ(prompts.back(),
              "You are a legal compliance expert. The following are PII analysis results from "
              "multiple document batches for the same case. Please consolidate them into a "
              "single, coherent report listing all unique PII violations found, avoiding "
              "duplication.\n\n" +
                  combined);
    EXPECT_THAT(service_->log_text(),
                HasSubstr("Consolidating " + std::to_string(c.batches.size()) +
                          " batch results into a single PII report"));
  }
}

TEST_F(PiiService, DetectionFailingBatchAnswers500AfterTheOtherCallsEnded) {
  scripts_->set("batch:1", {.reply = "one", .delay = 300ms});
  // Fails at once while the other two calls still have 300 ms to go, so an answer sent straight
  // after the failure would leave calls in flight.
  scripts_->set("batch:2", {.fail = true});
  scripts_->set("batch:3", {.reply = "three", .delay = 300ms});
  const Json reply = get("/advisors/pii/detect?case_id=split-fail", 500);
  EXPECT_EQ(reply["detail"], "Failed to detect PII: model refused batch:2");
  // The error was answered after the remaining calls had ended; nothing still runs for a request
  // that is already over.
  EXPECT_EQ(fake_->in_flight(), 0u);
  const auto prompts = chat_prompts();
  EXPECT_EQ(prompts.size(), 3u);  // no consolidation
  EXPECT_THAT(
      service_->log_text(),
      HasSubstr(
          "[ERROR] verquill: Error detecting PII for case split-fail: model refused batch:2\n"));
}

TEST_F(PiiService, EmptyCollectionGivesEachAnalysisItsEmptyReplyWithoutAModelCall) {
  EXPECT_EQ(get("/advisors/pii/detect?case_id=empty").dump(),
            Json({{"case_id", "empty"},
                  {"total_chunks", 0},
                  {"chunks_analyzed", 0},
                  {"sources_analyzed", Json::array()},
                  {"analysis", "No documents found in this case."},
                  {"summary", "No documents to analyze."}})
                .dump());
  // The reply for an empty case has no total_pii_incidents, while the reply for a case with
  // documents has it. The average is the fraction 0.0 and not the integer 0.
  EXPECT_EQ(get("/advisors/pii/average_pii_doc?case_id=empty").dump(),
            R"({"case_id":"empty","total_documents":0,"average_pii_per_document":0.0,)"
            R"("per_document_breakdown":[],"summary":"No documents found in this case."})");
  EXPECT_EQ(get("/advisors/pii/richness?case_id=empty").dump(),
            R"({"case_id":"empty","total_documents":0,"documents_with_pii":0,)"
            R"("pii_coverage_rate":0.0,"total_pii_incidents":0,"average_pii_per_document":0.0,)"
            R"("average_density_score":0.0,"total_unique_individuals_affected":0,)"
            R"("pii_type_frequency":{},"severity_totals":{"high":0,"medium":0,"low":0},)"
            R"("top_pii_documents":[],"per_document_profiles":[],)"
            R"("overall_richness_rating":"None","summary":"No documents found in this case."})");
  // Counted after all three analyses, so none of them asked the model.
  EXPECT_EQ(fake_->request_count(), 0u);
}

TEST_F(PiiService, AverageSumsCountsAndRoundsHalfToEven) {
  struct Case {
    std::string case_id;
    std::string total;
    std::string average;
    std::string summary;
  };
  // 5/3 rounds to 1.67. 1/8 is the exact tie 0.125 and goes to the even 0.12. Totals stay integers
  // until a fraction joins: 2.5 + 1 is written 3.5, and the average is 1.75.
  const Case cases[] = {
      {"avg-122", "5", "1.67",
       "Analyzed 3 document(s). Found 5 total PII incident(s). Average: 1.67 incident(s) per "
       "document."},
      {"avg-eighth", "1", "0.12",
       "Analyzed 8 document(s). Found 1 total PII incident(s). Average: 0.12 incident(s) per "
       "document."},
      {"avg-zero", "0", "0.0",
       "Analyzed 2 document(s). Found 0 total PII incident(s). Average: 0.0 incident(s) per "
       "document."},
      {"avg-fraction", "3.5", "1.75",
       "Analyzed 2 document(s). Found 3.5 total PII incident(s). Average: 1.75 incident(s) per "
       "document."},
  };
  const auto rows = average_rows();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.case_id);
    const auto& counts = rows.at(c.case_id);
    for (std::size_t i = 0; i < counts.size(); ++i) {
      scripts_->set(c.case_id + "-" + std::to_string(i),
                    {.reply = Json({{"pii_incident_count", counts[i]}}).dump()});
    }
    const Json reply = get("/advisors/pii/average_pii_doc?case_id=" + c.case_id);
    // The dump tells an integer from a fraction, which comparing the numbers would not, as 5 and
    // 5.0 are equal there.
    EXPECT_EQ(reply["total_pii_incidents"].dump(), c.total);
    EXPECT_EQ(reply["average_pii_per_document"].dump(), c.average);
    EXPECT_EQ(reply["summary"], c.summary);
    EXPECT_EQ(reply["total_documents"], counts.size());
    std::vector<std::string> keys;
    for (const auto& [key, value] : reply.items()) keys.push_back(key);
    EXPECT_THAT(keys, ::testing::ElementsAre("case_id", "total_documents", "total_pii_incidents",
                                             "average_pii_per_document", "per_document_breakdown",
                                             "summary"));
  }
}

TEST_F(PiiService, AverageSendsTheCountPromptAndListsResultsInCompletionOrder) {
  // The delays of 400, 0 and 200 ms make the documents finish as o2, o3, o1. This needs the three
  // calls to run at the same time; one after the other they would finish in the seeded order.
  scripts_->set("o1.txt", {.reply = R"({"pii_incident_count": 1})", .delay = 400ms});
  scripts_->set("o2.txt", {.reply = R"({"pii_incident_count": 2})"});
  scripts_->set("o3.txt", {.reply = R"({"pii_incident_count": 3})", .delay = 200ms});
  const Json reply = get("/advisors/pii/average_pii_doc?case_id=avg-order");
  ASSERT_EQ(reply["per_document_breakdown"].size(), 3u);
  EXPECT_EQ(reply["per_document_breakdown"][0]["source"], "o2.txt");
  EXPECT_EQ(reply["per_document_breakdown"][1]["source"], "o3.txt");
  EXPECT_EQ(reply["per_document_breakdown"][2]["source"], "o1.txt");
  const auto prompts = chat_prompts();
  ASSERT_EQ(prompts.size(), 3u);
  EXPECT_THAT(prompts,
              ::testing::Contains(replace_all(replace_all(COUNT_TEMPLATE, "{source}", "o2.txt"),
                                              "{context}", "[Chunk 1]\nb")));
  EXPECT_THAT(service_->log_text(), HasSubstr("Grouped 3 chunks into 3 source document(s)"));
  // Eleven characters: ten for the head "[Chunk 1]\n" and one for the text.
  EXPECT_THAT(service_->log_text(), HasSubstr("Counting PII in 'o2.txt' (1 chunks, ~11 chars)"));
}

TEST_F(PiiService, AverageCountsAFailedCallOrAnUnreadableReplyAsZero) {
  scripts_->set("plain.txt", {.reply = "I could not find any PII."});
  // The model names another source here. The service's own name must replace it at the same place
  // among the keys, and a field the service does not know stays in the result.
  scripts_->set("fenced.txt", {.reply = "```json\n{\"note\": \"x\", \"source\": \"other.txt\", "
                                        "\"pii_incident_count\": 4}\n```"});
  scripts_->set("down.txt", {.fail = true});
  // An object without the count is a valid reply: it adds nothing to the sum and is listed as it
  // came, without a count being filled in.
  scripts_->set("nocount.txt", {.reply = R"({"pii_types_found": []})"});
  const Json reply = get("/advisors/pii/average_pii_doc?case_id=avg-mixed");
  EXPECT_EQ(reply["total_pii_incidents"], 4);
  // Documents without a usable count still divide the sum: 4 incidents over 4 documents give 1.0.
  EXPECT_EQ(reply["average_pii_per_document"].dump(), "1.0");
  std::map<std::string, std::string> by_source;
  for (const auto& result : reply["per_document_breakdown"])
    by_source[result["source"]] = result.dump();
  // Starts with the quotation mark that closes the source's name, so that putting the name in
  // front gives the whole fallback result.
  const std::string fallback_tail =
      R"(","pii_incident_count":0,"pii_types_found":[],"severity_breakdown":{"high":0,"medium":0,"low":0},"chunks_analyzed":1,"total_chunks":1})";
  EXPECT_EQ(by_source["plain.txt"], R"({"source":"plain.txt)" + fallback_tail);
  EXPECT_EQ(by_source["down.txt"], R"({"source":"down.txt)" + fallback_tail);
  EXPECT_EQ(
      by_source["fenced.txt"],
      R"({"note":"x","source":"fenced.txt","pii_incident_count":4,"chunks_analyzed":1,"total_chunks":1})");
  EXPECT_EQ(
      by_source["nocount.txt"],
      R"({"pii_types_found":[],"source":"nocount.txt","chunks_analyzed":1,"total_chunks":1})");
  const std::string log = service_->log_text();
  EXPECT_THAT(log, HasSubstr("[WARNING] verquill: LLM call failed for 'down.txt': model refused "
                             "down.txt. Defaulting to 0.\n"));
  // The call itself worked and just its text was unreadable, so no failed call may be logged for
  // it.
  EXPECT_THAT(log, Not(HasSubstr("LLM call failed for 'plain.txt'")));
}

TEST_F(PiiService, DeeplyNestedRepliesCountAsUnreadable) {
  // About 200 KB of brackets, 100000 levels deep: once enough to crash the service.
  scripts_->set("deep.txt", {.reply = std::string(100000, '[') + std::string(100000, ']')});
  // Both routes run over the same document, so the reply carries the count field of each.
  scripts_->set("flat.txt", {.reply = R"({"pii_incident_count": 2, "total_pii_incidents": 2})"});
  struct Case {
    std::string route;
    std::string breakdown;  // the key of the per-document results
    std::string deep_result;
  };
  const Case cases[] = {
      {"average_pii_doc", "per_document_breakdown",
       R"({"source":"deep.txt","pii_incident_count":0,"pii_types_found":[],"severity_breakdown":{"high":0,"medium":0,"low":0},"chunks_analyzed":1,"total_chunks":1})"},
      {"richness", "per_document_profiles",
       R"({"source":"deep.txt","total_pii_incidents":0,"pii_type_counts":{},"severity_breakdown":{"high":0,"medium":0,"low":0},"unique_individuals_affected":0,"pii_density_score":0.0,"contains_pii":false,"chunks_analyzed":1,"total_chunks":1})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route);
    const Json reply = get("/advisors/pii/" + c.route + "?case_id=deep");
    // The unreadable document adds 0 to the 2 of flat.txt, and the request as a whole still
    // succeeds.
    EXPECT_EQ(reply["total_pii_incidents"], 2);
    std::map<std::string, std::string> by_source;
    for (const auto& result : reply[c.breakdown]) by_source[result["source"]] = result.dump();
    EXPECT_EQ(by_source["deep.txt"], c.deep_result);
  }
  EXPECT_TRUE(service_->running());
}

TEST_F(PiiService, RepliesThatCannotBeAggregatedAnswer500) {
  struct Case {
    std::string route;
    std::string case_id;
    // Just the start is compared; the rest describes the particular value that could not be used.
    // A check further down makes sure that there is a rest.
    std::string detail_start;
    std::string log_line;
  };
  const std::string avg = "Failed to compute average PII per document: ";
  const std::string rich = "Failed to compute PII dataset richness: ";
  const Case cases[] = {
      {"average_pii_doc", "fail-array", avg,
       "Error computing average PII per document for case fail-array: "},
      {"average_pii_doc", "fail-count-text", avg,
       "Error computing average PII per document for case fail-count-text: "},
      {"richness", "fail-array", rich, "Error computing PII richness for case fail-array: "},
      {"richness", "fail-count-text", rich,
       "Error computing PII richness for case fail-count-text: "},
      {"richness", "fail-types-array", rich,
       "Error computing PII richness for case fail-types-array: "},
      {"richness", "fail-type-null", rich,
       "Error computing PII richness for case fail-type-null: "},
      {"richness", "fail-severity-text", rich,
       "Error computing PII richness for case fail-severity-text: "},
  };
  // One script per document is enough for both routes, because both prompts lead to the same key.
  for (const auto& [case_id, reply] : failing_rows())
    scripts_->set(case_id + ".txt", {.reply = reply});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route + " " + c.case_id);
    const Json reply = get("/advisors/pii/" + c.route + "?case_id=" + c.case_id, 500);
    const std::string detail = reply["detail"];
    EXPECT_TRUE(detail.starts_with(c.detail_start)) << detail;
    EXPECT_GT(detail.size(), c.detail_start.size());
    EXPECT_THAT(service_->log_text(), HasSubstr("[ERROR] verquill: " + c.log_line));
  }
}

TEST_F(PiiService, RichnessAggregatesProfilesInCompletionOrder) {
  // r1 finishes first, r7 last (tasks start in order, four at a time).
  const std::string replies[7] = {
      profile({{"total_pii_incidents", 3},
               {"pii_type_counts", {{"SSN", 1}, {"Email", 3}}},
               {"severity_breakdown", {{"high", "2"}, {"medium", 1.9}, {"High", 5}}},
               {"unique_individuals_affected", 2},
               {"pii_density_score", "5"},
               {"contains_pii", true},
               {"source", "elsewhere"}}),
      profile({{"total_pii_incidents", 3},
               {"pii_type_counts", {{"Phone", 3}, {"SSN", 1}}},
               {"severity_breakdown", {{"high", 1}, {"low", 2}}},
               {"unique_individuals_affected", 1},
               {"pii_density_score", 4.0},
               {"contains_pii", true}}),
      profile({{"total_pii_incidents", 2}, {"contains_pii", false}, {"pii_density_score", 1}}),
      profile({{"total_pii_incidents", 0}, {"contains_pii", true}}),
      profile({{"total_pii_incidents", 1}}),
      "not json at all",
      profile({{"total_pii_incidents", 5}, {"contains_pii", "false"}}),
  };
  for (int i = 0; i < 7; ++i) {
    // With four tasks at a time, r1 to r4 end at 0, 150, 300 and 450 ms. r5 starts when r1 ends
    // and takes 600 ms, r6 ends at about 150 + 750 = 900 and r7 at about 300 + 900 = 1200. The
    // gaps of at least 150 ms keep the order steady.
    scripts_->set("r" + std::to_string(i + 1), {.reply = replies[i], .delay = i * 150ms});
  }
  const Json reply = get("/advisors/pii/richness?case_id=rich");
  std::vector<std::string> keys;
  for (const auto& [key, value] : reply.items()) keys.push_back(key);
  EXPECT_THAT(keys, ::testing::ElementsAre(
                        "case_id", "total_documents", "documents_with_pii", "pii_coverage_rate",
                        "total_pii_incidents", "average_pii_per_document", "average_density_score",
                        "total_unique_individuals_affected", "pii_type_frequency",
                        "severity_totals", "top_pii_documents", "per_document_profiles",
                        "overall_richness_rating", "summary"));
  EXPECT_EQ(reply["total_documents"], 7);
  // A document counts if contains_pii is truthy or if it has incidents. So r3 counts with 2
  // incidents despite its false, r4 by its flag alone and r5 by its incident alone. Only the
  // unreadable r6 is left out, and 6/7 gives 85.7.
  EXPECT_EQ(reply["documents_with_pii"], 6);
  EXPECT_EQ(reply["pii_coverage_rate"].dump(), "85.7");
  // 3 + 3 + 2 + 0 + 1 + 0 + 5, and 14 over 7 documents is 2.0.
  EXPECT_EQ(reply["total_pii_incidents"].dump(), "14");
  EXPECT_EQ(reply["average_pii_per_document"].dump(), "2.0");
  // The text "5" is read as a number and missing scores count as 0: (5 + 4 + 1)/7 is 1.428...,
  // rounded to 1.43.
  EXPECT_EQ(reply["average_density_score"].dump(), "1.43");
  EXPECT_EQ(reply["total_unique_individuals_affected"].dump(), "3");
  // Sorted by count, highest first, although SSN was the first type seen. SSN adds up over two
  // documents, 1 + 1.
  EXPECT_EQ(reply["pii_type_frequency"].dump(), R"({"Email":3,"Phone":3,"SSN":2})");
  // The values are made integers before they are added: high is "2" + 1 = 3, and medium 1.9 is cut
  // to 1. The key "High" differs in case and is not counted.
  EXPECT_EQ(reply["severity_totals"].dump(), R"({"high":3,"medium":1,"low":2})");
  // Highest counts first; r1 and r2 have 3 each and keep their order of completion. r4 and r6 have
  // no incidents and are not listed. The density is shown as the model gave it, so r1 keeps the
  // text "5", and a missing one becomes 0.0.
  EXPECT_EQ(
      reply["top_pii_documents"].dump(),
      R"([{"source":"r7","total_pii_incidents":5,"pii_density_score":0.0,"pii_types_found":[]},)"
      R"({"source":"r1","total_pii_incidents":3,"pii_density_score":"5","pii_types_found":["SSN","Email"]},)"
      R"({"source":"r2","total_pii_incidents":3,"pii_density_score":4.0,"pii_types_found":["Phone","SSN"]},)"
      R"({"source":"r3","total_pii_incidents":2,"pii_density_score":1,"pii_types_found":[]},)"
      R"({"source":"r5","total_pii_incidents":1,"pii_density_score":0.0,"pii_types_found":[]}])");
  std::vector<std::string> order;
  for (const auto& p : reply["per_document_profiles"]) order.push_back(p["source"]);
  EXPECT_THAT(order, ::testing::ElementsAre("r1", "r2", "r3", "r4", "r5", "r6", "r7"));
  // Conversions affect the totals but not the profile, which keeps "2", 1.9 and "High" as
  // received. The source changes from "elsewhere" to r1 in its place, and the two chunk counts are
  // added at the end.
  EXPECT_EQ(
      reply["per_document_profiles"][0].dump(),
      R"({"total_pii_incidents":3,"pii_type_counts":{"SSN":1,"Email":3},)"
      R"("severity_breakdown":{"high":"2","medium":1.9,"High":5},"unique_individuals_affected":2,)"
      R"("pii_density_score":"5","contains_pii":true,"source":"r1","chunks_analyzed":1,"total_chunks":1})");
  EXPECT_EQ(
      reply["per_document_profiles"][5].dump(),
      R"({"source":"r6","total_pii_incidents":0,"pii_type_counts":{},)"
      R"("severity_breakdown":{"high":0,"medium":0,"low":0},"unique_individuals_affected":0,)"
      R"("pii_density_score":0.0,"contains_pii":false,"chunks_analyzed":1,"total_chunks":1})");
  EXPECT_EQ(reply["overall_richness_rating"], "Low");
  EXPECT_EQ(reply["summary"],
            "Dataset richness: Low. 6/7 document(s) contain PII (85.7% coverage). 14 total "
            "incident(s) across 3 estimated individual(s). Average density score: 1.43/10.");
  const auto prompts = chat_prompts();
  EXPECT_THAT(prompts,
              ::testing::Contains(replace_all(replace_all(RICHNESS_TEMPLATE, "{source}", "r4"),
                                              "{context}", "[Chunk 1]\nchunk")));
  EXPECT_THAT(service_->log_text(), HasSubstr("Richness profiling 'r4' (1 chunks, ~15 chars)"));
}

TEST_F(PiiService, RichnessRatingFollowsTheRoundedMeanDensity) {
  for (const auto& row : rating_rows()) {
    SCOPED_TRACE(row.case_id);
    for (std::size_t i = 0; i < row.profiles.size(); ++i) {
      scripts_->set(row.case_id + "-" + std::to_string(i), {.reply = row.profiles[i].dump()});
    }
    const Json reply = get("/advisors/pii/richness?case_id=" + row.case_id);
    EXPECT_EQ(reply["pii_coverage_rate"], row.coverage);
    // Checked separately because 100 and 100.0 compare as equal, and the reply must carry the
    // fraction.
    EXPECT_TRUE(reply["pii_coverage_rate"].is_number_float());
    EXPECT_EQ(reply["average_density_score"], row.avg_density);
    EXPECT_EQ(reply["overall_richness_rating"], row.rating);
    EXPECT_EQ(reply["summary"], row.summary);
  }
}

TEST_F(PiiService, DocumentsPastTheBudgetAreAnalysedOnTheirFirstEntries) {
  for (const auto* source : {"big.txt", "huge.txt", "skip.txt"}) {
    scripts_->set(source, {.reply = R"({"total_pii_incidents": 1})"});
  }
  const Json reply = get("/advisors/pii/richness?case_id=budget");
  std::map<std::string, std::pair<int, int>> counts;
  for (const auto& p : reply["per_document_profiles"]) {
    counts[p["source"]] = {p["chunks_analyzed"].get<int>(), p["total_chunks"].get<int>()};
  }
  // Pairs of chunks analysed and chunks in the document: big.txt stops at exactly 120000
  // characters, huge.txt gets its overlong first entry and nothing else, and skip.txt ends before
  // its second entry.
  EXPECT_EQ(counts["big.txt"], std::make_pair(2, 3));
  EXPECT_EQ(counts["huge.txt"], std::make_pair(1, 2));
  EXPECT_EQ(counts["skip.txt"], std::make_pair(1, 3));
  EXPECT_THAT(chat_prompts(),
              ::testing::Contains(replace_all(
                  replace_all(RICHNESS_TEMPLATE, "{source}", "big.txt"), "{context}",
                  "[Chunk 1]\n" + wide_text(59990) + "\n\n---\n\n[Chunk 2]\n" + wide_text(59990))));
  // 60000 + 60000; neither the separator nor the two-byte encoding of the text goes into this
  // number.
  EXPECT_THAT(service_->log_text(),
              HasSubstr("Richness profiling 'big.txt' (2 chunks, ~120000 chars)"));
}

TEST_F(PiiService, RichnessJobPostsProgressPerProfileAndEndsDone) {
  for (const auto* source : {"j1", "j2", "j3"}) {
    scripts_->set(source,
                  {.reply = R"({"total_pii_incidents": 1, "contains_pii": true})", .held = true});
  }
  const Json start = get("/advisors/pii/start?action=richness&case_id=job3");
  EXPECT_EQ(start["status"], "pending");
  const std::string job_id = start["job_id"];
  // Waits for the given text but returns the progress last seen, so if it never appears the failed
  // comparison shows both texts.
  const auto progress_is = [&](const std::string& text) {
    return poll(job_id, [&](const Json& s) { return s["progress"] == text; })["progress"];
  };
  EXPECT_EQ(progress_is("Retrieving 3 chunks" + ELLIPSIS), "Retrieving 3 chunks" + ELLIPSIS);
  // Released out of the seeded order: progress counts the documents that are finished, whichever
  // they are, and the result lists j2 first.
  scripts_->release("j2");
  EXPECT_EQ(progress_is("Profiled 1/3 documents" + ELLIPSIS), "Profiled 1/3 documents" + ELLIPSIS);
  EXPECT_EQ(get("/advisors/pii/status?job_id=" + job_id)["status"], "pending");
  scripts_->release("j1");
  EXPECT_EQ(progress_is("Profiled 2/3 documents" + ELLIPSIS), "Profiled 2/3 documents" + ELLIPSIS);
  scripts_->release("j3");
  const Json done = finished(job_id);
  EXPECT_EQ(done["status"], "done");
  EXPECT_EQ(done["progress"], "Profiled 3/3 documents" + ELLIPSIS);
  EXPECT_EQ(done["error"], nullptr);
  // The replies give no density, so the mean is 0.0 and the rating None in spite of three
  // incidents.
  EXPECT_EQ(done["result"]["summary"],
            "Dataset richness: None. 3/3 document(s) contain PII (100.0% coverage). 3 total "
            "incident(s) across 0 estimated individual(s). Average density score: 0.0/10.");
  EXPECT_EQ(done["result"]["per_document_profiles"][0]["source"], "j2");
  // The one registry answers for both advisors.
  EXPECT_EQ(get("/advisors/retrieval/status?job_id=" + job_id)["status"], "done");
  EXPECT_THAT(service_->log_text(),
              HasSubstr("Started background job " + job_id + " for action=richness case_id=job3"));
  EXPECT_THAT(service_->log_text(),
              HasSubstr("Job " + job_id + " (richness) completed for case job3"));
}

TEST_F(PiiService, JobsEndWithTheLastProgressTheirAnalysisPosted) {
  struct Case {
    std::string action;
    std::string case_id;
    Json progress;
  };
  // A single batch needs no merging, so its last progress is the batch itself, while split-a ends
  // with the consolidation. An empty case returns before any progress is posted, which leaves
  // null.
  const Case cases[] = {
      {"detect", "one", "Analyzing batch 1 of 1" + ELLIPSIS},
      {"detect", "split-a", "Consolidating batch results" + ELLIPSIS},
      {"average_pii_doc", "avg-122", "Analyzed 3/3 documents" + ELLIPSIS},
      {"richness", "empty", nullptr},
  };
  // Serves both detection cases, as the first batch of each starts with chunk 1.
  scripts_->set("batch:1", {.reply = "r1"});
  scripts_->set("batch:3", {.reply = "r3"});
  scripts_->set("consolidate", {.reply = "merged"});
  for (int i = 0; i < 3; ++i) {
    scripts_->set("avg-122-" + std::to_string(i), {.reply = R"({"pii_incident_count": 2})"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action + " " + c.case_id);
    const Json start = get("/advisors/pii/start?action=" + c.action + "&case_id=" + c.case_id);
    const Json done = finished(start["job_id"]);
    EXPECT_EQ(done["status"], "done");
    EXPECT_EQ(done["progress"], c.progress);
    // The result is the reply of the same analysis; per-document lists follow completion, so
    // they are compared as sets.
    Json result = done["result"];
    // Runs the whole analysis a second time through the direct route, with the same scripts still
    // set.
    Json direct = get("/advisors/pii/" + c.action + "?case_id=" + c.case_id);
    for (Json* reply : {&result, &direct}) {
      if (!reply->contains("per_document_breakdown")) continue;
      auto& list = (*reply)["per_document_breakdown"];
      std::vector<std::string> entries;
      for (const auto& entry : list) entries.push_back(entry.dump());
      std::sort(entries.begin(), entries.end());
      // Each entry is replaced by its dump in both replies alike, so the comparison below ignores
      // the order of the documents but still checks the order of keys inside an entry.
      list = entries;
    }
    EXPECT_EQ(result.dump(), direct.dump());
  }
}

TEST_F(PiiService, FailedJobKeepsTheDetailOfItsError) {
  // Valid JSON that is not an object, so the call succeeds and the analysis fails when it uses the
  // reply.
  scripts_->set("fail-array.txt", {.reply = "[1, 2]"});
  const Json start = get("/advisors/pii/start?action=average_pii_doc&case_id=fail-array");
  const Json done = finished(start["job_id"]);
  EXPECT_EQ(done["status"], "error");
  EXPECT_EQ(done["result"], nullptr);
  EXPECT_EQ(done["progress"], "Retrieving 1 chunks" + ELLIPSIS);  // the failing step posts none
  EXPECT_TRUE(
      done["error"].get<std::string>().starts_with("Failed to compute average PII per document: "));
  // The job's error is the detail that the direct route answers with status 500, and the log
  // repeats it as a warning about the job.
  EXPECT_THAT(service_->log_text(),
              HasSubstr("[WARNING] verquill: Job " + start["job_id"].get<std::string>() +
                        " (average_pii_doc) failed: Failed to compute average PII per document: "));
}

}  // namespace
