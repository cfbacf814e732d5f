// The case store and chunking over a real store in a temporary directory, with embedding
// functions chosen by the test (table-driven vectors, or OpenAI's API served by the fake).
#include "backend/cases/case_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <sstream>

#include "backend/common/chunking.h"
#include "backend/common/embeddings.h"
#include "backend/common/openai_client.h"
#include "backend/core/errors.h"
#include "backend/ingestion/pipeline.h"
#include "backend/ingestion/sources.h"
#include "backend/logging.h"
#include "backend/settings.h"
#include "fake_openai/fake_openai.h"
#include "service/service_process.h"
#include "text_search/query.h"
#include "vector_store/vector_store.h"

namespace {

using namespace verquill;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using Json = nlohmann::ordered_json;
namespace emb = common::embeddings;

// Vectors chosen per text; unknown texts get the first axis.
class TableEmbedding : public emb::EmbeddingFunction {
 public:
  explicit TableEmbedding(std::map<std::string, std::vector<float>> table)
      : table_(std::move(table)) {}
  std::string name() const override { return "TableEmbedding"; }
  emb::Vectors embed(const std::vector<std::string>& texts) const override {
    emb::Vectors out;
    for (const auto& t : texts) {
      auto it = table_.find(t);
      out.push_back(it != table_.end() ? it->second : std::vector<float>{1.0f, 0.0f});
    }
    return out;
  }

 private:
  std::map<std::string, std::vector<float>> table_;
};

// A one-element vector whose squared length, in single precision, is exactly `target` as a float.
std::vector<float> at_squared_distance(float target) {
  float x = std::sqrt(target);
  for (int step = 0; step < 64 && x * x != target; ++step) {
    x = x * x < target ? std::nextafter(x, 2.0f) : std::nextafter(x, 0.0f);
  }
  return {x, 0.0f};
}

cases::Chunk chunk(const std::string& case_id, const std::string& text, const std::string& source,
                   std::size_t index) {
  return {cases::chunk_id(case_id, source, index), text, {case_id, source, index}};
}

class CaseStoreTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static testsupport::TempDir home;
    setenv("HOME", home.path().c_str(), 1);
    unsetenv("CHROMA_EMBED_MODEL");
    unsetenv("STORE_BACKEND");
    settings_ = new settings::Settings(settings::load_settings());
    log_stream_ = new std::ostringstream;
    logging::add_destination(std::make_shared<spdlog::sinks::ostream_sink_mt>(*log_stream_));
  }
  void SetUp() override {
    log_stream_->str("");
    use_chunker(1200, 150);
    use_embedding(std::make_unique<emb::DummyEmbeddingFunction>());
  }
  // A store on the test's directory (a fresh client on the same files) embedding with `function`.
  void use_embedding(std::unique_ptr<emb::EmbeddingFunction> function) {
    pipeline_.reset();
    cases_.reset();
    embedding_ = std::move(function);
    cases_ = std::make_unique<cases::CaseStore>(
        cases::open_vector_store(*settings_, dir_.path() / "store"), *embedding_);
    make_pipeline();
  }
  void use_chunker(std::int64_t size, std::int64_t overlap) {
    chunker_ = std::make_unique<common::chunking::Chunker>(size, overlap);
    if (cases_) make_pipeline();
  }
  void make_pipeline() {
    pipeline_ = std::make_unique<ingestion::Pipeline>(*cases_, *chunker_, extractor_,
                                                      ingestion::Pipeline::Limits{});
  }
  std::size_t upsert_content(const std::string& case_id, const std::string& content,
                             const std::string& source) {
    return pipeline_->upsert_content(case_id, content, source);
  }
  std::string log() const { return log_stream_->str(); }
  std::vector<Json> records(const std::string& case_id) {
    std::vector<Json> out;
    for (const auto& r : cases_->store_client().get_collection("case_" + case_id)->get(1000, 0)) {
      out.push_back(
          Json{{"id", r.id}, {"document", r.document}, {"metadata", Json::parse(r.metadata_json)}});
    }
    return out;
  }

  testsupport::TempDir dir_;
  ingestion::TextExtractor extractor_{platform::documents::Limits{}, 1000};
  std::unique_ptr<common::chunking::Chunker> chunker_;
  std::unique_ptr<emb::EmbeddingFunction> embedding_;
  std::unique_ptr<cases::CaseStore> cases_;
  std::unique_ptr<ingestion::Pipeline> pipeline_;
  static settings::Settings* settings_;
  static std::ostringstream* log_stream_;
};
settings::Settings* CaseStoreTest::settings_ = nullptr;
std::ostringstream* CaseStoreTest::log_stream_ = nullptr;

TEST_F(CaseStoreTest, PrepareChunksIdsAndMetadata) {
  std::string words;
  while (words.size() < 100) words += "lorem ";
  words.resize(99);
  words += "z";  // 100 characters, words and blanks, starting and ending with a letter
  auto one = chunker_->prepare_chunks("c1", words, "a.txt");
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].text, words);
  EXPECT_EQ(one[0].metadata.case_id, "c1");
  EXPECT_EQ(one[0].metadata.source, "a.txt");
  EXPECT_EQ(one[0].metadata.chunk_index, 0u);
  EXPECT_EQ(one[0].id, "c1:a.txt:0");

  EXPECT_EQ(chunker_->prepare_chunks("c1", "x", "x:y.txt")[0].id, "c1:x:y.txt:0");

  const common::chunking::Chunker small(30, 5);
  auto three = small.prepare_chunks(
      "c1", "alpha beta gamma delta epsilon zeta eta theta iota kappa", "a.txt");
  ASSERT_EQ(three.size(), 2u);
  auto more = small.prepare_chunks("c1", std::string(80, 'a'), "a.txt");
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < more.size(); ++i) {
    ids.push_back(more[i].id);
    EXPECT_EQ(more[i].metadata.chunk_index, i);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"c1:a.txt:0", "c1:a.txt:1", "c1:a.txt:2"}));
}

// The code points [start, end) of a UTF-8 text.
std::string code_point_span(const std::string& text, std::size_t start, std::size_t end) {
  std::size_t at = 0, from = std::string::npos, to = text.size();
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (at == start && from == std::string::npos) from = i;
    if (at == end) {
      to = i;
      break;
    }
    ++at;
  }
  return from == std::string::npos ? std::string() : text.substr(from, to - from);
}

std::size_t form_feeds_before(const std::string& text, std::size_t code_points) {
  return static_cast<std::size_t>(std::count(
      text.begin(),
      text.begin() + static_cast<std::ptrdiff_t>(code_point_span(text, 0, code_points).size()),
      '\f'));
}

TEST(ChunkProvenance, EveryChunkIsItsDocumentsTextAtItsSpanOnItsPages) {
  std::string pages;
  for (int page = 1; page <= 6; ++page) {
    if (page > 1) pages += "\f";
    if (page == 3) continue;  // a blank page
    for (int line = 0; line < 4; ++line) {
      pages += "Page " + std::to_string(page) + " line " + std::to_string(line) +
               " — señor Müller’s ŝtatement 証言\n";
    }
  }
  std::string long_words;
  while (long_words.size() < 5000) long_words += "étude ünd 語 ";
  struct Case {
    const char* name;
    std::string text;
    bool paged;
    std::int64_t size, overlap;
    std::size_t part;
  } cases[] = {
      {"ascii", "alpha beta gamma delta epsilon zeta eta theta iota kappa", false, 30, 5, 100},
      {"leading and trailing blanks", "  \n\n alpha beta\n\ngamma delta  \n", false, 12, 3, 100},
      {"multi-byte", long_words, false, 50, 10, 100},
      {"multi-byte in parts", long_words, false, 50, 10, 7},
      {"pages", pages, true, 60, 15, 100},
      {"pages in parts", pages, true, 40, 0, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const common::chunking::Chunker chunker(c.size, c.overlap);
    std::vector<cases::Chunk> chunks;
    chunker.prepare_chunks_in_parts(
        "c", c.text, "s", c.part,
        [&](cases::Chunks& part) { chunks.insert(chunks.end(), part.begin(), part.end()); },
        c.paged);
    ASSERT_FALSE(chunks.empty());
    for (const auto& chunk : chunks) {
      const auto& m = chunk.metadata;
      ASSERT_TRUE(m.char_start && m.char_end);
      EXPECT_EQ(code_point_span(c.text, *m.char_start, *m.char_end), chunk.text);
      if (c.paged) {
        ASSERT_TRUE(m.page_start && m.page_end);
        EXPECT_EQ(*m.page_start, form_feeds_before(c.text, *m.char_start) + 1);
        EXPECT_EQ(*m.page_end, form_feeds_before(c.text, *m.char_end) + 1);
        // Every page marker in the chunk lies on a page of its range.
        for (std::size_t at = chunk.text.find("Page "); at != std::string::npos;
             at = chunk.text.find("Page ", at + 1)) {
          const std::size_t page = std::stoul(chunk.text.substr(at + 5));
          EXPECT_GE(page, *m.page_start);
          EXPECT_LE(page, *m.page_end);
        }
      } else {
        EXPECT_FALSE(m.page_start || m.page_end);
      }
    }
  }
}

TEST_F(CaseStoreTest, ChunkMetadataIsStoredAsTheJsonEarlierVersionsWroteWithItsSpan) {
  EXPECT_EQ(upsert_content("c1", "  some words", "a.txt"), 1u);
  const auto stored = records("c1");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0]["metadata"].dump(),
            R"({"case_id":"c1","source":"a.txt","chunk_index":0,"char_start":2,"char_end":12})");
  EXPECT_EQ(stored[0]["id"], "c1:a.txt:0");
}

TEST_F(CaseStoreTest, ChunksStoredWithoutASourceReadBackAsUnknown) {
  // Metadata as other writers and earlier versions left it: none, an empty map, no source, a
  // source that is not text.
  auto collection = cases_->store_client().get_or_create_collection("case_old");
  collection->upsert({"1", "2", "3", "4"}, {"none", "empty", "no source", "number"},
                     {"", "{}", R"({"case_id":"old"})", R"({"source":7})"},
                     {{1.0f, 0.0f}, {1.0f, 0.0f}, {1.0f, 0.0f}, {1.0f, 0.0f}});
  const auto page = cases_->read_case("old").page(10, 0);
  std::vector<std::string> shown;
  for (const auto& c : page) shown.push_back(c.text + "=" + c.metadata.source_or_unknown());
  EXPECT_THAT(shown, ElementsAre("none=unknown", "empty=unknown", "no source=unknown", "number=7"));
  // The question's sources name only chunks that have one.
  use_embedding(std::make_unique<TableEmbedding>(std::map<std::string, std::vector<float>>{}));
  EXPECT_THAT(cases_->query_case("old", "q", 10).sources, ElementsAre("7"));
}

TEST_F(CaseStoreTest, AMissingCaseAnswersByItsOneRule) {
  EXPECT_TRUE(cases_->query_case("ghost", "anything", 10).chunks.empty());
  EXPECT_THROW(cases_->read_case("ghost"), core::CaseNotFound);
  EXPECT_THROW(cases_->list_documents("ghost"), core::CaseNotFound);
  EXPECT_THROW(cases_->delete_document("ghost", "a.txt"), core::CaseNotFound);
  EXPECT_EQ(cases_->describe(std::string("ghost"))["status"], "Not Found");
  EXPECT_NO_THROW(cases_->delete_case_collection("ghost"));
  // None of these made the case.
  EXPECT_TRUE(cases_->store_client().list_collections().empty());
  upsert_content("real", "text", "a.txt");
  EXPECT_THROW(cases_->delete_document("real", "b.txt"), core::DocumentNotFound);
}

TEST_F(CaseStoreTest, BlankContentGivesNothingWithAWarning) {
  for (const char* blank : {"", "   ", "\t\n", "\xc2\xa0\xe2\x80\x83"}) {
    log_stream_->str("");
    auto chunks = chunker_->prepare_chunks("c1", blank, "a.txt");
    EXPECT_TRUE(chunks.empty());
    EXPECT_THAT(log(), HasSubstr("[WARNING] verquill: Empty content for source a.txt, skipping"));
    EXPECT_EQ(upsert_content("c1", blank, "a.txt"), 0u);
    EXPECT_THAT(log(), Not(HasSubstr("Upserted")));
  }
  EXPECT_EQ(cases_->describe(std::string("c1"))["status"], "Not Found");
}

TEST_F(CaseStoreTest, LongTextBreaksAtTheParagraphWithinTheSizes) {
  std::string text;
  while (text.size() < 1000) text += "word ";
  text.resize(1000);
  text += "\n\n";
  while (text.size() < 5000) text += "more ";
  text.resize(5000);
  auto chunks = chunker_->prepare_chunks("c", text, "s");
  ASSERT_GT(chunks.size(), 3u);
  EXPECT_EQ(chunks[0].text, text.substr(0, 999));  // trimmed at the paragraph break
  for (const auto& c : chunks) EXPECT_LE(c.text.size(), 1200u);
}

TEST_F(CaseStoreTest, EmptyBatchTouchesNothing) {
  EXPECT_EQ(cases_->upsert_batch("c1", {}), 0u);
  EXPECT_THAT(log(), Not(HasSubstr("Getting collection")));
  const auto d = cases_->describe(std::string("c1"));
  EXPECT_EQ(d.dump(), R"({"case_id":"c1","collection":null,"count":0,"status":"Not Found"})");
}

TEST_F(CaseStoreTest, ReindexingReplacesEveryChunkOfTheEarlierVersion) {
  use_chunker(5, 0);
  EXPECT_EQ(upsert_content("c1", "aaaa bbbb cccc dddd eeee", "doc.txt"), 5u);
  EXPECT_THAT(log(), HasSubstr("[INFO] verquill: Getting collection for case c1"));
  EXPECT_THAT(log(),
              HasSubstr("[DEBUG] verquill: Embedding function type: DummyEmbeddingFunction"));
  EXPECT_THAT(log(), HasSubstr("[INFO] verquill: Upserted 5 chunks for case=c1, source=doc.txt"));
  EXPECT_EQ(upsert_content("c1", "xxxx yyyy zzzz", "doc.txt"), 3u);

  // The shorter version leaves none of the earlier one's higher-numbered chunks behind.
  const auto d = cases_->describe(std::string("c1"));
  EXPECT_EQ(d.dump(), R"({"case_id":"c1","collection":"case_c1","count":3})");
  std::vector<std::string> docs;
  for (const auto& r : records("c1")) docs.push_back(r["document"]);
  EXPECT_THAT(docs, ElementsAre("xxxx", "yyyy", "zzzz"));
  const auto listed = cases_->list_documents("c1");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].source, "doc.txt");
  EXPECT_EQ(listed[0].chunks, 3u);
  EXPECT_EQ(listed[0].characters, 14u);
  EXPECT_EQ(listed[0].sha256, "aa38e69ac3b0bf90b3b5e59542e99b58755c292276ec9d1703595b22f2f59dee");

  // The same text again is unchanged: nothing embedded or written.
  log_stream_->str("");
  EXPECT_EQ(upsert_content("c1", "xxxx yyyy zzzz", "doc.txt"), 3u);
  EXPECT_THAT(log(),
              HasSubstr("Unchanged: 3 chunks for case=c1, source=doc.txt; nothing embedded"));
  EXPECT_THAT(log(), Not(HasSubstr("Upserted")));
}

TEST_F(CaseStoreTest, QueryKeepsHitsWithinTheCutOffAndSortsSources) {
  const auto near = at_squared_distance(0.2f);
  const auto edge = at_squared_distance(0.85f);
  const auto far = at_squared_distance(0.86f);
  use_embedding(std::make_unique<TableEmbedding>(std::map<std::string, std::vector<float>>{
      {"q", {0.0f, 0.0f}}, {"near", near}, {"edge", edge}, {"far", far}, {"near2", {0.0f, 0.5f}}}));
  const cases::Chunks chunks = {chunk("c", "near", "b.txt", 0), chunk("c", "edge", "a.txt", 0),
                                chunk("c", "far", "c.txt", 0), chunk("c", "near2", "b.txt", 1)};
  ASSERT_EQ(cases_->upsert_batch("c", chunks), 4u);

  const auto result = cases_->query_case("c", "q", 10);
  std::vector<std::string> texts;
  for (const auto& c : result.chunks) texts.push_back(c.text);
  EXPECT_THAT(texts, ElementsAre("near", "near2", "edge"));  // nearest first, 0.86 dropped
  EXPECT_THAT(result.sources, ElementsAre("a.txt", "b.txt"));
  EXPECT_EQ(result.chunks[0].metadata.source, "b.txt");
  EXPECT_EQ(result.chunks[0].metadata.chunk_index, 0u);

  // Exactly k hits are asked for; the cut-off applies afterwards.
  EXPECT_THAT(cases_->query_case("c", "q", 1).sources, ElementsAre("b.txt"));
  // The store's cache events reach the application log at DEBUG.
  EXPECT_THAT(log(), HasSubstr("[DEBUG] verquill: vector cache: miss case_c, loaded 4 vectors"));
  EXPECT_THAT(log(), HasSubstr("[DEBUG] verquill: vector cache: hit case_c;"));
}

TEST_F(CaseStoreTest, QueryOfACaseNeverIndexedWarnsAndCreatesNothing) {
  const auto result = cases_->query_case("ghost", "anything", 10);
  EXPECT_TRUE(result.chunks.empty());
  EXPECT_TRUE(result.sources.empty());
  EXPECT_THAT(log(), HasSubstr("[WARNING] verquill: Failed to get collection for query: "));
  EXPECT_THAT(log(), HasSubstr("case_ghost"));
  EXPECT_EQ(cases_->describe(std::string("ghost"))["status"], "Not Found");
  EXPECT_TRUE(cases_->store_client().list_collections().empty());
}

TEST_F(CaseStoreTest, SearchGivesTheMatchedChunksWithTheirIdsAndAMissingCaseIsEmpty) {
  // Documents, whose chunks belong to their sources.
  ASSERT_EQ(upsert_content("c", "The lease ends in June.", "a.txt"), 1u);
  ASSERT_EQ(upsert_content("c", "Nothing here.", "n.txt"), 1u);
  ASSERT_EQ(upsert_content("c", "A lease, and a lease again.", "b.txt"), 1u);
  const auto query = platform::text_search::parse_query("lease");
  const auto found = cases_->search("c", query, 10, 0);
  EXPECT_EQ(found.total, 2u);
  EXPECT_THAT(found.sources, ElementsAre("a.txt", "b.txt"));
  ASSERT_EQ(found.hits.size(), 2u);
  // The chunk with the word twice in fewer words first.
  EXPECT_EQ(found.hits[0].id, "c:b.txt:0");
  EXPECT_EQ(found.hits[0].chunk.text, "A lease, and a lease again.");
  EXPECT_EQ(found.hits[0].chunk.metadata.source, "b.txt");
  EXPECT_EQ(found.hits[1].id, "c:a.txt:0");
  EXPECT_GT(found.hits[0].score, found.hits[1].score);
  // A page of it.
  const auto second = cases_->search("c", query, 1, 1);
  EXPECT_EQ(second.total, 2u);
  ASSERT_EQ(second.hits.size(), 1u);
  EXPECT_EQ(second.hits[0].id, "c:a.txt:0");

  const auto ghost = cases_->search("ghost", query, 10, 0);
  EXPECT_EQ(ghost.total, 0u);
  EXPECT_TRUE(ghost.hits.empty());
  EXPECT_THAT(cases_->store_client().list_collections(), ElementsAre("case_c"));
}

TEST(MatchInChunk, ThePageIsThatOfTheFirstMatchedWord) {
  struct Case {
    std::string what, text, query;
    std::optional<std::size_t> page_start;
    std::optional<std::size_t> page;
    std::string first_highlighted;
  };
  const std::vector<Case> cases = {
      {"on the chunk's first page", "Lease here.\fMore.", "lease", 4, 4, "Lease"},
      {"after two form feeds", "Preamble.\fPage two.\fThe LEASE ends.", "lease", 4, 6, "LEASE"},
      {"the first of several", "One.\fLease.\fLease again.", "lease", 1, 2, "Lease"},
      {"characters of several bytes before it", "Été ça.\fÀ côté: lease.", "lease", 2, 3, "lease"},
      {"a phrase across a page break", "Notice of\fdefault given.", "\"notice of default\"", 7, 7,
       "Notice"},
      {"no word matched (by source alone)", "Intro.\fText.", "source:\"a\"", 5, 5, ""},
      {"a document without pages", "Lease.\fLease.", "lease", std::nullopt, std::nullopt, "Lease"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    cases::RetrievedChunk chunk{c.text, {}};
    chunk.metadata.source = "a.txt";
    chunk.metadata.page_start = c.page_start;
    chunk.metadata.page_end = c.page_start;
    const auto found = cases::match_in_chunk(platform::text_search::parse_query(c.query), chunk);
    EXPECT_EQ(found.page, c.page);
    if (c.first_highlighted.empty()) {
      EXPECT_TRUE(found.snippet.highlights.empty());
      continue;
    }
    ASSERT_FALSE(found.snippet.highlights.empty());
    // Highlights count code points of the snippet.
    const auto& h = found.snippet.highlights.front();
    const std::string& text = found.snippet.text;
    const auto byte_of = [&](std::size_t code_point) {
      std::size_t seen = 0;
      for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        if (seen++ == code_point) return i;
      }
      return text.size();
    };
    EXPECT_EQ(text.substr(byte_of(h.start), byte_of(h.end) - byte_of(h.start)),
              c.first_highlighted);
  }
}

TEST_F(CaseStoreTest, DeleteTwiceAndDescribeAll) {
  upsert_content("x", "some text", "a.txt");
  upsert_content("'; DROP TABLE records; --", "other text", "b.txt");
  upsert_content("../../etc", "third", "c.txt");
  const auto all = cases_->describe(std::nullopt);
  EXPECT_EQ(all.dump(),
            R"([{"name":"case_x","count":1},{"name":"case_'; DROP TABLE records; --","count":1},)"
            R"({"name":"case_../../etc","count":1}])");
  EXPECT_EQ(cases_->describe(std::string("")), all);

  cases_->delete_case_collection("x");
  cases_->delete_case_collection("x");
  EXPECT_THAT(log(), HasSubstr("[INFO] verquill: Deleted collection case_x"));
  EXPECT_THAT(log(), HasSubstr("[INFO] verquill: Collection case_x did not exist"));
  EXPECT_EQ(cases_->describe(std::nullopt).size(), 2u);
}

TEST_F(CaseStoreTest, ADeletionWinsOverAWriteSessionBegunBefore) {
  cases::CaseWriter before(*cases_, "c");
  cases_->delete_case_collection("c");
  EXPECT_THROW(before.write({chunk("c", "late", "a.txt", 0)}, {{0.0f, 1.0f}}), core::CaseDeleted);
  EXPECT_EQ(cases_->describe(std::string("c"))["status"], "Not Found");
  // A session that begins after the deletion writes as usual.
  cases::CaseWriter after(*cases_, "c");
  after.write({chunk("c", "fresh", "a.txt", 0)}, {{0.0f, 1.0f}});
  EXPECT_EQ(cases_->describe(std::string("c"))["count"], 1);
}

TEST_F(CaseStoreTest, CollectionsPersistAcrossReopening) {
  upsert_content("p", "persistent words here", "p.txt");
  use_embedding(std::make_unique<emb::DummyEmbeddingFunction>());  // a fresh client
  EXPECT_EQ(cases_->describe(std::string("p"))["count"], 1);
  EXPECT_EQ(cases_->query_case("p", "words", 5).sources, std::vector<std::string>{"p.txt"});
}

// OpenAI's embeddings through the fake server.
class OpenAIEmbeddingTest : public CaseStoreTest {
 protected:
  void SetUp() override {
    CaseStoreTest::SetUp();
    setenv("OPENAI_BASE_URL", fake_.base_url().c_str(), 1);
    setenv("OPENAI_API_KEY", "sk-test-key-123456789", 1);
    fake_.set_api_key("sk-test-key-123456789");
    client_ = std::make_unique<common::openai::SharedClient>(*settings_);
    use_embedding(emb::choose_embedding_function("text-embedding-3-small", *client_));
  }
  void TearDown() override {
    unsetenv("OPENAI_BASE_URL");
    unsetenv("OPENAI_API_KEY");
  }
  FakeOpenAI fake_;
  std::unique_ptr<common::openai::SharedClient> client_;
};

TEST_F(OpenAIEmbeddingTest, ChunksAreEmbeddedInOrderAndRetrievalIsMeaningful) {
  EXPECT_THAT(log(), HasSubstr("[INFO] verquill: Using OpenAI embedding function with model "
                               "text-embedding-3-small"));
  upsert_content("c", "the contract was signed in Paris", "contract.txt");
  upsert_content("c", "the weather report mentions rain", "weather.txt");
  const auto reqs = fake_.requests(FakeOpenAI::Endpoint::EMBEDDINGS);
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].body["model"], "text-embedding-3-small");
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer sk-test-key-123456789");

  const auto hits = cases_->query_case("c", "where was the contract signed", 10);
  ASSERT_FALSE(hits.chunks.empty());
  EXPECT_EQ(hits.chunks[0].metadata.source, "contract.txt");
}

TEST_F(OpenAIEmbeddingTest, RateLimitIsRetriedAndARefusedKeyFailsWithOpenAIsMessage) {
  fake_.enqueue_embeddings(FakeOpenAI::Outcome::fail(FakeOpenAI::Failure::rate_limited("0")));
  EXPECT_EQ(upsert_content("c", "retry me", "r.txt"), 1u);
  EXPECT_EQ(fake_.requests(FakeOpenAI::Endpoint::EMBEDDINGS).size(), 2u);

  fake_.set_api_key("sk-another-key-000000");
  try {
    upsert_content("c", "refused", "k.txt");
    FAIL() << "expected a failure";
  } catch (const std::exception& e) {
    EXPECT_THAT(e.what(), HasSubstr("Incorrect API key provided"));
    EXPECT_THAT(e.what(), Not(HasSubstr("sk-test-key-123456789")));
  }
  EXPECT_EQ(cases_->describe(std::string("c"))["count"], 1);  // the failed batch is not stored
}

TEST(EmbeddingChoice, NoKeyMeansZeroVectorsOfWidth1536) {
  settings::Settings s;
  const common::openai::SharedClient client(s);
  for (const char* key : {static_cast<const char*>(nullptr), "", "  \t"}) {
    if (key) {
      setenv("OPENAI_API_KEY", key, 1);
    } else {
      unsetenv("OPENAI_API_KEY");
    }
    const auto function = emb::choose_embedding_function("text-embedding-3-small", client);
    EXPECT_EQ(function->name(), "DummyEmbeddingFunction");
    const auto v = function->embed({"a", "b", "c"});
    ASSERT_EQ(v.size(), 3u);
    for (const auto& x : v) {
      ASSERT_EQ(x.size(), 1536u);
      for (float f : x) ASSERT_EQ(f, 0.0f);
    }
    EXPECT_TRUE(function->embed({}).empty());
  }
  unsetenv("OPENAI_API_KEY");
}

}  // namespace
