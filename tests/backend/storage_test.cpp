// Case collections and chunking over a real store in a temporary directory, with embedding
// functions chosen by the test (table-driven vectors, or OpenAI's API served by the fake).
#include "backend/core/storage.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <stdlib.h>

#include <cmath>
#include <map>
#include <sstream>

#include "backend/common/chunking.h"
#include "backend/common/embeddings.h"
#include "backend/logging.h"
#include "backend/settings.h"
#include "fake_openai/fake_openai.h"
#include "service/service_process.h"

namespace {

using namespace verquill;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using Json = nlohmann::ordered_json;
namespace emb = common::embeddings;
namespace storage = core::storage;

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

class StorageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static testsupport::TempDir home;
    setenv("HOME", home.path().c_str(), 1);
    unsetenv("CHROMA_EMBED_MODEL");
    settings::load_settings();
    log_stream_ = new std::ostringstream;
    logging::add_destination(std::make_shared<spdlog::sinks::ostream_sink_mt>(*log_stream_));
  }
  void SetUp() override {
    log_stream_->str("");
    common::chunking::init_text_splitter(1200, 150);
    storage::open_store(dir_.path() / "store");
    emb::set_embedding_function(std::make_unique<emb::DummyEmbeddingFunction>());
  }
  std::string log() const { return log_stream_->str(); }
  std::vector<Json> records(const std::string& case_id) {
    std::vector<Json> out;
    for (const auto& r : storage::store_client().get_collection("case_" + case_id)->get(1000, 0)) {
      out.push_back(
          Json{{"id", r.id}, {"document", r.document}, {"metadata", Json::parse(r.metadata_json)}});
    }
    return out;
  }

  testsupport::TempDir dir_;
  static std::ostringstream* log_stream_;
};
std::ostringstream* StorageTest::log_stream_ = nullptr;

TEST_F(StorageTest, PrepareChunksIdsAndMetadata) {
  std::string words;
  while (words.size() < 100) words += "lorem ";
  words.resize(99);
  words += "z";  // 100 characters, words and blanks, starting and ending with a letter
  auto one = storage::prepare_chunks("c1", words, "a.txt");
  ASSERT_EQ(one.documents.size(), 1u);
  EXPECT_EQ(one.documents[0], words);
  EXPECT_EQ(one.metadatas[0].dump(), R"({"case_id":"c1","source":"a.txt","chunk_index":0})");
  EXPECT_EQ(one.ids[0], "c1:a.txt:0");

  EXPECT_EQ(storage::prepare_chunks("c1", "x", "x:y.txt").ids[0], "c1:x:y.txt:0");

  common::chunking::init_text_splitter(30, 5);
  auto three = storage::prepare_chunks(
      "c1", "alpha beta gamma delta epsilon zeta eta theta iota kappa", "a.txt");
  ASSERT_EQ(three.documents.size(), 2u);
  auto more = storage::prepare_chunks("c1", std::string(80, 'a'), "a.txt");
  ASSERT_EQ(more.ids, (std::vector<std::string>{"c1:a.txt:0", "c1:a.txt:1", "c1:a.txt:2"}));
  for (std::size_t i = 0; i < more.metadatas.size(); ++i)
    EXPECT_EQ(more.metadatas[i]["chunk_index"], i);
}

TEST_F(StorageTest, BlankContentGivesNothingWithAWarning) {
  for (const char* blank : {"", "   ", "\t\n", "\xc2\xa0\xe2\x80\x83"}) {
    log_stream_->str("");
    auto chunks = storage::prepare_chunks("c1", blank, "a.txt");
    EXPECT_TRUE(chunks.documents.empty() && chunks.metadatas.empty() && chunks.ids.empty());
    EXPECT_THAT(log(), HasSubstr("[WARNING] verquill: Empty content for source a.txt, skipping"));
    EXPECT_EQ(storage::upsert_content("c1", blank, "a.txt"), 0u);
    EXPECT_THAT(log(), Not(HasSubstr("Upserted")));
  }
  EXPECT_EQ(storage::describe(std::string("c1"))["status"], "Not Found");
}

TEST_F(StorageTest, LongTextBreaksAtTheParagraphWithinTheSizes) {
  std::string text;
  while (text.size() < 1000) text += "word ";
  text.resize(1000);
  text += "\n\n";
  while (text.size() < 5000) text += "more ";
  text.resize(5000);
  auto chunks = storage::prepare_chunks("c", text, "s");
  ASSERT_GT(chunks.documents.size(), 3u);
  EXPECT_EQ(chunks.documents[0], text.substr(0, 999));  // trimmed at the paragraph break
  for (const auto& d : chunks.documents) EXPECT_LE(d.size(), 1200u);
}

TEST_F(StorageTest, EmptyBatchTouchesNothing) {
  EXPECT_EQ(storage::upsert_batch("c1", {}, {}, {}), 0u);
  EXPECT_THAT(log(), Not(HasSubstr("Getting collection")));
  const auto d = storage::describe(std::string("c1"));
  EXPECT_EQ(d.dump(), R"({"case_id":"c1","collection":null,"count":0,"status":"Not Found"})");
}

TEST_F(StorageTest, ReindexingReplacesEveryChunkOfTheEarlierVersion) {
  common::chunking::init_text_splitter(5, 0);
  EXPECT_EQ(storage::upsert_content("c1", "aaaa bbbb cccc dddd eeee", "doc.txt"), 5u);
  EXPECT_THAT(log(), HasSubstr("[INFO] verquill: Getting collection for case c1"));
  EXPECT_THAT(log(),
              HasSubstr("[DEBUG] verquill: Embedding function type: DummyEmbeddingFunction"));
  EXPECT_THAT(log(), HasSubstr("[INFO] verquill: Upserted 5 chunks for case=c1, source=doc.txt"));
  EXPECT_EQ(storage::upsert_content("c1", "xxxx yyyy zzzz", "doc.txt"), 3u);

  // The shorter version leaves none of the earlier one's higher-numbered chunks behind.
  const auto d = storage::describe(std::string("c1"));
  EXPECT_EQ(d.dump(), R"({"case_id":"c1","collection":"case_c1","count":3})");
  std::vector<std::string> docs;
  for (const auto& r : records("c1")) docs.push_back(r["document"]);
  EXPECT_THAT(docs, ElementsAre("xxxx", "yyyy", "zzzz"));
  const auto listed = storage::list_documents("c1");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].source, "doc.txt");
  EXPECT_EQ(listed[0].chunks, 3u);
  EXPECT_EQ(listed[0].characters, 14u);
  EXPECT_EQ(listed[0].sha256, "aa38e69ac3b0bf90b3b5e59542e99b58755c292276ec9d1703595b22f2f59dee");
}

TEST_F(StorageTest, QueryKeepsHitsWithinTheCutOffAndSortsSources) {
  const auto near = at_squared_distance(0.2f);
  const auto edge = at_squared_distance(0.85f);
  const auto far = at_squared_distance(0.86f);
  emb::set_embedding_function(std::make_unique<TableEmbedding>(std::map<std::string,
                                                                        std::vector<float>>{
      {"q", {0.0f, 0.0f}}, {"near", near}, {"edge", edge}, {"far", far}, {"near2", {0.0f, 0.5f}}}));
  const std::vector<std::string> docs = {"near", "edge", "far", "near2"};
  const std::vector<Json> metas = {Json{{"case_id", "c"}, {"source", "b.txt"}, {"chunk_index", 0}},
                                   Json{{"case_id", "c"}, {"source", "a.txt"}, {"chunk_index", 0}},
                                   Json{{"case_id", "c"}, {"source", "c.txt"}, {"chunk_index", 0}},
                                   Json{{"case_id", "c"}, {"source", "b.txt"}, {"chunk_index", 1}}};
  ASSERT_EQ(storage::upsert_batch("c", docs, metas, {"1", "2", "3", "4"}), 4u);

  const auto result = storage::query_case("c", "q", 10);
  std::vector<std::string> texts;
  for (const auto& c : result.chunks) texts.push_back(c.text);
  EXPECT_THAT(texts, ElementsAre("near", "near2", "edge"));  // nearest first, 0.86 dropped
  EXPECT_THAT(result.sources, ElementsAre("a.txt", "b.txt"));
  EXPECT_EQ(result.chunks[0].metadata.dump(),
            R"({"case_id":"c","source":"b.txt","chunk_index":0})");

  // Exactly k hits are asked for; the cut-off applies afterwards.
  EXPECT_THAT(storage::query_case("c", "q", 1).sources, ElementsAre("b.txt"));
  // The store's cache events reach the application log at DEBUG.
  EXPECT_THAT(log(), HasSubstr("[DEBUG] verquill: vector cache: miss case_c, loaded 4 vectors"));
  EXPECT_THAT(log(), HasSubstr("[DEBUG] verquill: vector cache: hit case_c;"));
}

TEST_F(StorageTest, QueryOfACaseNeverIndexedWarnsAndCreatesNothing) {
  const auto result = storage::query_case("ghost", "anything", 10);
  EXPECT_TRUE(result.chunks.empty());
  EXPECT_TRUE(result.sources.empty());
  EXPECT_THAT(log(), HasSubstr("[WARNING] verquill: Failed to get collection for query: "));
  EXPECT_THAT(log(), HasSubstr("case_ghost"));
  EXPECT_EQ(storage::describe(std::string("ghost"))["status"], "Not Found");
  EXPECT_TRUE(storage::store_client().list_collections().empty());
}

TEST_F(StorageTest, DeleteTwiceAndDescribeAll) {
  storage::upsert_content("x", "some text", "a.txt");
  storage::upsert_content("'; DROP TABLE records; --", "other text", "b.txt");
  storage::upsert_content("../../etc", "third", "c.txt");
  const auto all = storage::describe(std::nullopt);
  EXPECT_EQ(all.dump(),
            R"([{"name":"case_x","count":1},{"name":"case_'; DROP TABLE records; --","count":1},)"
            R"({"name":"case_../../etc","count":1}])");
  EXPECT_EQ(storage::describe(std::string("")), all);

  storage::delete_case_collection("x");
  storage::delete_case_collection("x");
  EXPECT_THAT(log(), HasSubstr("[INFO] verquill: Deleted collection case_x"));
  EXPECT_THAT(log(), HasSubstr("[INFO] verquill: Collection case_x did not exist"));
  EXPECT_EQ(storage::describe(std::nullopt).size(), 2u);
}

TEST_F(StorageTest, CollectionsPersistAcrossReopening) {
  storage::upsert_content("p", "persistent words here", "p.txt");
  storage::open_store(dir_.path() / "store");  // a fresh client on the same directory
  EXPECT_EQ(storage::describe(std::string("p"))["count"], 1);
  EXPECT_EQ(storage::query_case("p", "words", 5).sources, std::vector<std::string>{"p.txt"});
}

// OpenAI's embeddings through the fake server.
class OpenAIEmbeddingTest : public StorageTest {
 protected:
  void SetUp() override {
    StorageTest::SetUp();
    setenv("OPENAI_BASE_URL", fake_.base_url().c_str(), 1);
    setenv("OPENAI_API_KEY", "sk-test-key-123456789", 1);
    fake_.set_api_key("sk-test-key-123456789");
    emb::choose_embedding_function();
  }
  void TearDown() override {
    unsetenv("OPENAI_BASE_URL");
    unsetenv("OPENAI_API_KEY");
  }
  FakeOpenAI fake_;
};

TEST_F(OpenAIEmbeddingTest, ChunksAreEmbeddedInOrderAndRetrievalIsMeaningful) {
  EXPECT_THAT(
      log(),
      HasSubstr(
          "[INFO] verquill: Using OpenAI embedding function with model text-embedding-3-small"));
  storage::upsert_content("c", "the contract was signed in Paris", "contract.txt");
  storage::upsert_content("c", "the weather report mentions rain", "weather.txt");
  const auto reqs = fake_.requests(FakeOpenAI::Endpoint::EMBEDDINGS);
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].body["model"], "text-embedding-3-small");
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer sk-test-key-123456789");

  const auto hits = storage::query_case("c", "where was the contract signed", 10);
  ASSERT_FALSE(hits.chunks.empty());
  EXPECT_EQ(hits.chunks[0].metadata["source"], "contract.txt");
}

TEST_F(OpenAIEmbeddingTest, RateLimitIsRetriedAndARefusedKeyFailsWithOpenAIsMessage) {
  fake_.enqueue_embeddings(FakeOpenAI::Outcome::fail(FakeOpenAI::Failure::rate_limited("0")));
  EXPECT_EQ(storage::upsert_content("c", "retry me", "r.txt"), 1u);
  EXPECT_EQ(fake_.requests(FakeOpenAI::Endpoint::EMBEDDINGS).size(), 2u);

  fake_.set_api_key("sk-another-key-000000");
  try {
    storage::upsert_content("c", "refused", "k.txt");
    FAIL() << "expected a failure";
  } catch (const std::exception& e) {
    EXPECT_THAT(e.what(), HasSubstr("Incorrect API key provided"));
    EXPECT_THAT(e.what(), Not(HasSubstr("sk-test-key-123456789")));
  }
  EXPECT_EQ(storage::describe(std::string("c"))["count"], 1);  // the failed batch is not stored
}

TEST(EmbeddingChoice, NoKeyMeansZeroVectorsOfWidth1536) {
  for (const char* key : {static_cast<const char*>(nullptr), "", "  \t"}) {
    if (key)
      setenv("OPENAI_API_KEY", key, 1);
    else
      unsetenv("OPENAI_API_KEY");
    emb::choose_embedding_function();
    EXPECT_EQ(emb::embedding_function().name(), "DummyEmbeddingFunction");
    const auto v = emb::embedding_function().embed({"a", "b", "c"});
    ASSERT_EQ(v.size(), 3u);
    for (const auto& x : v) {
      ASSERT_EQ(x.size(), 1536u);
      for (float f : x) ASSERT_EQ(f, 0.0f);
    }
    EXPECT_TRUE(emb::embedding_function().embed({}).empty());
  }
  unsetenv("OPENAI_API_KEY");
}

}  // namespace
