// Ingestion and index endpoints over HTTP: documents, texts, ZIP archives (layout, batching,
// failures, hostile archives), deletion and description of case indexes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fake_openai/fake_openai.h"
#include "service/service_process.h"
#include "service/uploads.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;
using testsupport::eventually;
using testsupport::make_zip;
using testsupport::paragraphs;
using testsupport::ServiceProcess;
using testsupport::TempDir;
using testsupport::ZipEntry;

// ---------------------------------------------------------------------------------------------
// The service with the fake OpenAI server and a temporary directory of its own.

using Env = std::map<std::string, std::optional<std::string>>;

// Members are destroyed in reverse order, so the process stops before the fake server it calls and
// the directory it writes to are gone. Keep svc last for that reason. Each test makes its own
// Service and so begins with no collections and no recorded requests.
struct Service {
  explicit Service(Env env = {}) {
    fs::create_directories(tmp_dir());
    // emplace leaves an existing key alone, so a test that passes its own value for one of these
    // variables keeps it.
    env.emplace("OPENAI_BASE_URL", fake.base_url());
    env.emplace("OPENAI_API_KEY", "sk-test");
    env.emplace("TMPDIR", tmp_dir().string());
    // Started last, when the temporary directory exists and the address of the fake server is
    // known.
    svc.emplace(ServiceProcess::Options{.env = std::move(env)});
  }

  // One level below scratch, so that a test can look beside it for files that an archive managed
  // to write outside.
  fs::path tmp_dir() const { return scratch.path() / "tmp"; }

  // The path is relative to /advisors/retrieval. The long read timeout leaves room for large
  // archives and for requests that a test holds back at the fake server's gate.
  httplib::Result post(const std::string& path, const httplib::MultipartFormDataItems& items) {
    auto client = svc->client();
    client.set_read_timeout(120, 0);
    return client.Post("/advisors/retrieval" + path, items);
  }

  // Error replies are parsed as well, provided the caller names the expected status. A failed
  // connection is recorded as a test failure and gives a null value, since a function that returns
  // a value cannot use ASSERT_TRUE.
  json post_json(const std::string& path, const httplib::MultipartFormDataItems& items,
                 int expected_status = 200) {
    auto res = post(path, items);
    EXPECT_TRUE(res) << path;
    if (!res) return nullptr;
    EXPECT_EQ(res->status, expected_status) << path << " -> " << res->body;
    return json::parse(res->body);
  }

  // The file name can be chosen because the service judges the upload by its extension before it
  // looks at the bytes.
  json zip(const std::string& case_id, const std::string& bytes, int expected_status = 200,
           const std::string& filename = "case.zip") {
    return post_json(
        "/store_zip_texts/",
        {{"case_id", case_id, "", ""}, {"zip_file", bytes, filename, "application/zip"}},
        expected_status);
  }

  // std::nullopt leaves the parameter out, while an empty string sends "case_id=" with no value;
  // both cases are tested. The id goes into the URL unescaped, so it must hold only characters
  // that are valid there.
  json describe(const std::optional<std::string>& case_id) {
    std::string path = "/advisors/retrieval/describe_index/";
    if (case_id) path += "?case_id=" + *case_id;
    auto res = svc->client().Get(path);
    EXPECT_TRUE(res);
    if (!res) return nullptr;
    EXPECT_EQ(res->status, 200) << res->body;
    return json::parse(res->body);
  }

  // Every text sent for embedding, in request order.
  std::vector<std::string> embedded_texts() const {
    std::vector<std::string> texts;
    for (const auto& r : fake.requests(FakeOpenAI::Endpoint::EMBEDDINGS)) {
      for (const auto& t : r.body["input"]) texts.push_back(t.get<std::string>());
    }
    return texts;
  }

  // One number for each request, the count of texts it carried, which shows how the service
  // grouped its chunks.
  std::vector<std::size_t> embedding_request_sizes() const {
    std::vector<std::size_t> sizes;
    for (const auto& r : fake.requests(FakeOpenAI::Endpoint::EMBEDDINGS)) {
      sizes.push_back(r.body["input"].size());
    }
    return sizes;
  }

  // Nothing left in the service's temporary directory but its own scratch directory, empty.
  bool tmp_dir_empty() const {
    // rfind with position 0 can match only at the start of the name, so it is a prefix test. The
    // run directory itself may stay, but a leftover file or unpacked folder inside it makes the
    // result false.
    for (const auto& entry : fs::directory_iterator(tmp_dir())) {
      if (entry.path().filename().string().rfind("verquill-run-", 0) != 0 ||
          !fs::is_empty(entry.path())) {
        return false;
      }
    }
    return true;
  }

  TempDir scratch;
  FakeOpenAI fake;
  std::optional<ServiceProcess> svc;
};

// With these settings each paragraph from paragraphs() becomes one chunk, so paragraphs("alpha",
// 5) makes 5 chunks and the tests can state exact counts.
const Env SMALL_CHUNKS = {{"CHUNK_SIZE", "100"}, {"CHUNK_OVERLAP", "0"}};

// ---------------------------------------------------------------------------------------------
// Documents and texts

TEST(StoreDocument, SourceIsTheDocumentIdOrElseTheFileName) {
  Service s;
  struct Case {
    std::optional<std::string> document_id;
    std::string expected_source;
  };
  // An empty document_id counts as absent and falls back to the file name.
  for (const Case& c :
       {Case{std::nullopt, "memo.txt"}, Case{"", "memo.txt"}, Case{"exhibit-7", "exhibit-7"}}) {
    httplib::MultipartFormDataItems items = {
        {"case_id", "c1", "", ""}, {"document", "Hello there.", "memo.txt", "text/plain"}};
    if (c.document_id) items.push_back({"document_id", *c.document_id, "", ""});
    const json reply = s.post_json("/store_document/", items);
    // Both sides are serialised from parsed JSON, whose keys are sorted, so this compares the
    // values and says nothing about the order in which the service wrote them.
    EXPECT_EQ(reply.dump(), json({{"message", "Document stored successfully"},
                                  {"case_id", "c1"},
                                  {"source", c.expected_source},
                                  {"chunks", 1}})
                                .dump())
        << c.expected_source;
  }
  // Key order as written by the service.
  const auto res = s.post("/store_document/",
                          {{"case_id", "c1", "", ""}, {"document", "Hi.", "a.txt", "text/plain"}});
  EXPECT_EQ(
      res->body,
      R"({"message":"Document stored successfully","case_id":"c1","source":"a.txt","chunks":1})");
}

TEST(StoreDocument, InvalidUtf8IsDroppedAndLineEndingsKept) {
  Service s;
  // The stray bytes FF FE, the cut sequence E2 82 and the encoded surrogate ED A0 80 vanish
  // without a replacement character. The cut sequence stood between two spaces, hence the double
  // space after "end" in the expected text.
  const std::string bytes = "caf\xC3\xA9 \xFF\xFEok\r\nend \xE2\x82 x \xED\xA0\x80y";
  s.post_json("/store_document/",
              {{"case_id", "c1", "", ""}, {"document", bytes, "d.txt", "text/plain"}});
  EXPECT_THAT(s.embedded_texts(), ElementsAre("caf\xC3\xA9 ok\r\nend  x y"));
}

// Text that is empty or only whitespace is a success with 0 chunks, not an error. It must not
// create the collection either, so the case is still unknown afterwards.
TEST(StoreDocument, EmptyDocumentAndBlankContentWriteNothing) {
  Service s;
  EXPECT_EQ(s.post_json("/store_document/", {{"case_id", "c1", "", ""},
                                             {"document", "", "e.txt", "text/plain"}})["chunks"],
            0);
  EXPECT_EQ(s.post_json("/store_content/", {{"case_id", "c1", "", ""},
                                            {"content", " \t\n ", "", ""},
                                            {"source", "b", "", ""}})["chunks"],
            0);
  EXPECT_EQ(s.describe("c1")["status"], "Not Found");
  EXPECT_EQ(s.fake.requests(FakeOpenAI::Endpoint::EMBEDDINGS).size(), 0u);
}

TEST(StoreContent, BothPathsStoreAndReindexingLeavesNoStaleChunk) {
  Service s(SMALL_CHUNKS);
  // Both paths share the case and the source, so the second call indexes the first one's text
  // anew. The count of embedding requests afterwards shows that the unchanged chunks were
  // recognised.
  for (const std::string path : {"/store_content/", "/store_contents/"}) {
    const auto res = s.post(path, {{"case_id", "c2", "", ""},
                                   {"content", paragraphs("alpha", 5), "", ""},
                                   {"source", "x:y.txt", "", ""}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(
        res->body,
        R"({"message":"Content stored successfully","case_id":"c2","source":"x:y.txt","chunks":5})");
  }
  // The second path sent the same text: nothing embedded again.
  EXPECT_EQ(s.embedding_request_sizes(), (std::vector<std::size_t>{5}));
  s.post_json("/store_content/", {{"case_id", "c2", "", ""},
                                  {"content", paragraphs("beta", 3), "", ""},
                                  {"source", "x:y.txt", "", ""}});
  // The shorter version replaced every chunk of the earlier one.
  EXPECT_EQ(s.describe("c2")["count"], 3);
  // Five alpha chunks were there and three beta chunks came; a count of 5 would mean that the last
  // two alpha chunks had survived.
  EXPECT_THAT(s.svc->log_text(), HasSubstr("Upserted 3 chunks for case=c2, source=x:y.txt"));
}

// The client gets a fixed detail, while the cause from the embedding server appears only in the
// log.
TEST(StoreDocumentAndContent, EmbeddingFailureGives500WithoutTheMessage) {
  Service s;
  struct Case {
    std::string path;
    httplib::MultipartFormDataItems items;
    std::string detail;
    std::string log;
  };
  const std::vector<Case> cases = {
      {"/store_document/",
       {{"case_id", "c1", "", ""}, {"document", "Some text.", "a.txt", "text/plain"}},
       "Failed to store document",
       "[ERROR] verquill: Error in store_document: "},
      {"/store_content/",
       {{"case_id", "c1", "", ""}, {"content", "Some text.", "", ""}, {"source", "a", "", ""}},
       "Failed to store content",
       "[ERROR] verquill: Error in store_content: "},
  };
  for (const auto& c : cases) {
    // One queued outcome answers one embedding request, so it is queued again for each case. Were
    // the service to repeat the refused request, the repeat would meet no queued failure.
    s.fake.enqueue_embeddings(
        FakeOpenAI::Outcome::fail(FakeOpenAI::Failure::bad_request("embedding refused here")));
    const json reply = s.post_json(c.path, c.items, 500);
    EXPECT_EQ(reply, json({{"detail", c.detail}}));
    // The log grows across both cases, but each looks for a prefix with its own handler name, so
    // the first case's record cannot satisfy the second.
    EXPECT_THAT(s.svc->log_text(), HasSubstr(c.log));
  }
  EXPECT_THAT(s.svc->log_text(), HasSubstr("embedding refused here"));
}

// ---------------------------------------------------------------------------------------------
// Deletion and description

// ---------------------------------------------------------------------------------------------
// A deletion that lands while an ingestion is under way wins over it

const json DELETED_DURING_INGESTION = {{"detail", "Case c1 was deleted during ingestion"}};

TEST(DeleteDuringIngestion, ZipStopsAtItsNextBatchWith409AndTheCollectionStaysDeleted) {
  // Each file makes 100 chunks, which is enough to fill a batch. The first batch is therefore
  // a.txt and the second b.txt, and the deletion can be placed exactly between them.
  Env env = SMALL_CHUNKS;
  env.emplace("INGEST_EMBED_WORKERS", "1");  // batches embedded one after the other, in order
  Service s(env);
  const std::string archive = make_zip(
      {{"text/a.txt", paragraphs("alpha", 100)}, {"text/b.txt", paragraphs("bravo", 100)}});
  // The gate is set before the upload starts, or the second batch could slip through.
  s.fake.close_gate_after(1);  // the first batch's embeddings pass, the second's are held
  // The upload runs on another thread because its reply comes only after the gate opens, and this
  // thread has to delete the case in the meantime.
  auto ingestion = std::async(std::launch::async, [&] {
    return s.post("/store_zip_texts/", {{"case_id", "c1", "", ""},
                                        {"zip_file", archive, "case.zip", "application/zip"}});
  });
  // A count of 100 shows that the first batch is stored and not merely embedded. Until then the
  // case is unknown and its count reads 0.
  ASSERT_TRUE(eventually([&] { return s.describe("c1").value("count", 0) == 100; }));
  EXPECT_EQ(s.post_json("/delete_case_index/", {{"case_id", "c1", "", ""}}),
            json({{"message", "Index deleted"}, {"case_id", "c1"}}));
  // Opened only after the deletion has been answered, so the second batch's embeddings come back
  // to a case that is already gone.
  s.fake.open_gate();

  const auto reply = ingestion.get();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 409);
  EXPECT_EQ(json::parse(reply->body), DELETED_DURING_INGESTION);
  EXPECT_EQ(s.describe("c1")["status"], "Not Found");
  EXPECT_TRUE(s.tmp_dir_empty());
  // Ingestions that begin after the deletion write as usual.
  EXPECT_EQ(s.zip("c1", make_zip({{"text/a.txt", paragraphs("alpha", 3)}}))["total_chunks"], 3);
  // Exactly 3: neither the 100 chunks written before the deletion nor the held batch may reappear.
  EXPECT_EQ(s.describe("c1")["count"], 3);
}

// Covers the routes that store a single text, where the deletion falls between the embedding
// request and the write.
TEST(DeleteDuringIngestion, TextEmbeddedBeforeTheDeleteIsNotWritten) {
  struct Case {
    const char* path;
    httplib::MultipartFormDataItems items;
  };
  const std::vector<Case> cases = {
      {"/store_content/",
       {{"case_id", "c1", "", ""}, {"content", "late words", "", ""}, {"source", "late", "", ""}}},
      {"/store_document/",
       {{"case_id", "c1", "", ""}, {"document", "late words", "late.txt", "text/plain"}}},
  };
  Service s;
  for (const auto& c : cases) {
    // Stored while the gate is open, so that there is a collection to delete. In the second round
    // this also writes to a case that the first round deleted, which must work again.
    s.post_json("/store_content/", {{"case_id", "c1", "", ""},
                                    {"content", "earlier words", "", ""},
                                    {"source", "early", "", ""}});
    s.fake.close_gate();
    auto storing = std::async(std::launch::async, [&] { return s.post(c.path, c.items); });
    // Waits until the text has reached the fake server. Deleting earlier could put the deletion
    // before the start of the ingestion, which would then rightly succeed.
    ASSERT_TRUE(s.fake.wait_for_in_flight(1)) << c.path;
    s.post_json("/delete_case_index/", {{"case_id", "c1", "", ""}});
    // The embeddings arrive after the deletion, so the service has everything it needs for the
    // write and must still refuse it with 409.
    s.fake.open_gate();

    const auto reply = storing.get();
    ASSERT_TRUE(reply) << c.path;
    EXPECT_EQ(reply->status, 409) << c.path;
    EXPECT_EQ(json::parse(reply->body), DELETED_DURING_INGESTION) << c.path;
    EXPECT_EQ(s.describe("c1")["status"], "Not Found") << c.path;
  }
}

// An unknown case is described with status 200, a null collection and a count of 0, so callers
// have to read the status field rather than the HTTP status.
TEST(IndexManagement, DescribeOneAllAndNotFoundThenDeleteTwice) {
  Service s;
  for (const std::string c : {"a", "b"}) {
    s.post_json(
        "/store_content/",
        {{"case_id", c, "", ""}, {"content", "text of " + c, "", ""}, {"source", "s", "", ""}});
  }
  EXPECT_EQ(s.describe("a").dump(), R"({"case_id":"a","collection":"case_a","count":1})");
  EXPECT_EQ(s.describe("zz").dump(),
            R"({"case_id":"zz","collection":null,"count":0,"status":"Not Found"})");
  const json all = s.describe(std::nullopt);
  EXPECT_THAT(all, UnorderedElementsAre(json({{"name", "case_a"}, {"count", 1}}),
                                        json({{"name", "case_b"}, {"count", 1}})));
  // An empty case_id is treated like a missing one and lists all collections.
  EXPECT_EQ(s.describe(""), all);

  // Deleting is idempotent for the client: the second call gets the same reply although nothing is
  // left to delete. Only the log tells the two apart.
  for (int i = 0; i < 2; ++i) {
    const auto res = s.post("/delete_case_index/", {{"case_id", "a", "", ""}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, R"({"message":"Index deleted","case_id":"a"})");
  }
  const std::string log = s.svc->log_text();
  // The second search starts where the first record was found, so the records must appear in the
  // order of the two calls.
  const auto deleted = log.find("[INFO] verquill: Deleted collection case_a");
  ASSERT_NE(deleted, std::string::npos);
  EXPECT_NE(log.find("[INFO] verquill: Collection case_a did not exist", deleted),
            std::string::npos);
  EXPECT_EQ(s.describe("a")["status"], "Not Found");
}

// ---------------------------------------------------------------------------------------------
// ZIP archives

TEST(StoreZip, FileNameMustEndInZipAndIsTestedBeforeReading) {
  Service s;
  const std::string archive = make_zip({{"text/a.txt", "Alpha text."}});
  // The extension is compared without regard to case.
  EXPECT_EQ(s.zip("c1", archive, 200, "CASE.ZIP")["files_indexed"], 1);
  // The name must end in ".zip" with the dot: "zip" alone is refused, and so is a name with ".zip"
  // in the middle.
  for (const std::string name : {"case.tar", "case.zip.txt", "zip"}) {
    EXPECT_EQ(s.zip("c1", archive, 400, name), json({{"detail", "Uploaded file must be a ZIP"}}));
  }
  // Under a .zip name, bytes that are no archive give 500. The 400 here shows that the name was
  // judged before the content was opened.
  EXPECT_EQ(s.zip("c1", "not a zip at all", 400, "x.tar"),
            json({{"detail", "Uploaded file must be a ZIP"}}));
  EXPECT_TRUE(s.tmp_dir_empty());
  EXPECT_THAT(s.svc->log_text(), HasSubstr("[INFO] verquill: ENTERED /store_zip_texts/"));
}

TEST(StoreZip, ReplyAndLayoutRules) {
  Service s;
  // Four files count as indexed: .notes.txt, crlf.txt, empty.txt and m.txt. The empty one makes no
  // chunk, hence 3 chunks. The upper case extension, the nested file and the file outside text/
  // are passed over, and x.txt is a directory despite its name, so it is skipped with a warning.
  const std::string archive = make_zip({
      {"text/", ""},
      {"text/m.txt", "Main memo words."},
      {"text/.notes.txt", "Hidden notes words."},
      {"text/a.TXT", "upper case extension"},
      {"text/sub/a.txt", "nested file"},
      {"b.txt", "top level file"},
      {"text/x.txt/", ""},
      {"text/x.txt/inner.txt", "inside a directory"},
      {"text/empty.txt", ""},
      {"text/crlf.txt", "one\r\ntwo\rthree\xFF end"},
  });
  const auto res =
      s.post("/store_zip_texts/",
             {{"case_id", "c1", "", ""}, {"zip_file", archive, "case.zip", "application/zip"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
  // Unlike store_document, archive texts have "\r\n" and a lone "\r" turned into "\n"; the invalid
  // byte is dropped in both.
  EXPECT_EQ(
      res->body,
      R"({"message":"ZIP indexed successfully","case_id":"c1","files_indexed":4,"total_chunks":3})");
  // One write, files in code point order.
  EXPECT_THAT(s.embedded_texts(),
              ElementsAre("Hidden notes words.", "one\ntwo\nthree end", "Main memo words."));
  const std::string log = s.svc->log_text();
  EXPECT_THAT(log, HasSubstr("[WARNING] verquill: Skipping x.txt: "));
  EXPECT_THAT(log, HasSubstr("Empty content for source empty.txt, skipping"));
  EXPECT_EQ(s.describe("c1")["count"], 3);
  EXPECT_TRUE(s.tmp_dir_empty());
}

TEST(StoreZip, MissingTextFolderIsRefusedWithTheListing) {
  Service s;
  // A text/ folder deeper down, here docs/text/, does not count; it must be at the top level.
  const std::string archive = make_zip({{"docs/text/a.txt", "words"}, {"readme.md", "r"}});
  EXPECT_EQ(s.zip("c9", archive, 400, "../up/..\\dir\\upload.zip"),
            json({{"detail", "ZIP does not contain 'text/' folder"}}));
  const std::string log = s.svc->log_text();
  EXPECT_THAT(
      log, HasSubstr("[WARNING] verquill: ZIP from case c9 missing 'text/' folder. contents: ["));
  // Only the last part of the uploaded name is used, with both '/' and '\' as separators, so the
  // upload cannot choose a directory. It appears in the listing next to the unpacked entries.
  EXPECT_THAT(log, HasSubstr("/upload.zip'"));
  EXPECT_THAT(log, HasSubstr("/docs'"));
  EXPECT_THAT(log, HasSubstr("/readme.md'"));
  // A refusal with 400 is logged as a warning and must not pass through the error record for
  // failed ingestions.
  EXPECT_THAT(log, Not(HasSubstr("Error in store_zip_texts")));
  EXPECT_TRUE(s.tmp_dir_empty());

  // A file named "text" passes the test and yields nothing.
  EXPECT_EQ(s.zip("c9", make_zip({{"text", "plain file"}})),
            json({{"message", "ZIP indexed successfully"},
                  {"case_id", "c9"},
                  {"files_indexed", 0},
                  {"total_chunks", 0}}));
  EXPECT_EQ(s.describe("c9")["status"], "Not Found");
}

TEST(StoreZip, BatchesOfAHundredChunksOrMore) {
  Service s(SMALL_CHUNKS);
  // Files are gathered until at least 100 chunks are waiting: a.txt gives 60, b.txt brings it to
  // 120 and that batch goes out whole. The 60 chunks of c.txt are written at the end.
  const json reply = s.zip("c1", make_zip({{"text/a.txt", paragraphs("alpha", 60)},
                                           {"text/b.txt", paragraphs("bravo", 60)},
                                           {"text/c.txt", paragraphs("charlie", 60)}}));
  EXPECT_EQ(reply["files_indexed"], 3);
  EXPECT_EQ(reply["total_chunks"], 180);
  // The batches may be embedded at the same time, so the requests are compared in any order. The
  // log records below must still come in file order.
  EXPECT_THAT(s.embedding_request_sizes(), UnorderedElementsAre(120u, 60u));
  const std::string log = s.svc->log_text();
  const auto first =
      log.find("Indexed a batch of 120 chunks for case c1: 2 files, 120 chunks so far");
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_NE(log.find("Indexed a batch of 60 chunks for case c1: 3 files, 180 chunks so far", first),
            std::string::npos);
  EXPECT_EQ(s.describe("c1")["count"], 180);
}

TEST(StoreZip, FailedWriteIsSkippedAndRetriedWithTheNextFile) {
  // With one worker the failure of the first batch is known before c.txt is added, so the retry is
  // predictable.
  Service s(Env{{"CHUNK_SIZE", "100"}, {"CHUNK_OVERLAP", "0"}, {"INGEST_EMBED_WORKERS", "1"}});
  s.fake.enqueue_embeddings(
      FakeOpenAI::Outcome::fail(FakeOpenAI::Failure::bad_request("batch refused")));
  const json reply = s.zip("c1", make_zip({{"text/a.txt", paragraphs("alpha", 60)},
                                           {"text/b.txt", paragraphs("bravo", 60)},
                                           {"text/c.txt", paragraphs("charlie", 60)}}));
  // The first write is tried at b.txt with 120 chunks and refused. Those chunks stay pending,
  // c.txt adds 60, and the next write carries all 180. The warning names b.txt because that file
  // triggered the failed write, yet nothing from it is lost.
  EXPECT_EQ(reply["files_indexed"], 3);
  EXPECT_EQ(reply["total_chunks"], 180);
  const std::string log = s.svc->log_text();
  EXPECT_THAT(log, HasSubstr("[WARNING] verquill: Skipping b.txt: "));
  EXPECT_THAT(log, HasSubstr("batch refused"));
  EXPECT_THAT(log,
              HasSubstr("Indexed a batch of 180 chunks for case c1: 3 files, 180 chunks so far"));
  EXPECT_EQ(s.describe("c1")["count"], 180);
}

// One short file never fills a batch, so its only write is the final one. No later file can carry
// a retry, and the failure becomes the reply. Here the detail does include the cause, unlike in
// the routes for single texts.
TEST(StoreZip, FailedFinalWriteFailsTheRequest) {
  Service s(Env{{"INGEST_EMBED_WORKERS", "1"}});
  s.fake.enqueue_embeddings(
      FakeOpenAI::Outcome::fail(FakeOpenAI::Failure::bad_request("final refused")));
  const json reply = s.zip("c1", make_zip({{"text/a.txt", "a few words"}}), 500);
  EXPECT_THAT(reply["detail"].get<std::string>(), StartsWith("Failed to process ZIP file: "));
  EXPECT_THAT(reply["detail"].get<std::string>(), HasSubstr("final refused"));
  EXPECT_TRUE(s.tmp_dir_empty());
}

TEST(StoreZip, NotAnArchiveGives500WithTwoErrorRecords) {
  Service s;
  const json reply = s.zip("c1", "this is plain text, not an archive", 500);
  const std::string detail = reply["detail"];
  EXPECT_THAT(detail, StartsWith("Failed to process ZIP file: "));
  // The wording of the archive error is not fixed here, so it is taken from the reply and then
  // looked up in the log, which ties the two together.
  const std::string message = detail.substr(std::string("Failed to process ZIP file: ").size());
  EXPECT_FALSE(message.empty());
  const std::string log = s.svc->log_text();
  const auto first = log.find("[ERROR] verquill: Error in store_zip_texts: " + message + "\n");
  ASSERT_NE(first, std::string::npos) << log;
  // Searching from first + 1 passes over the record just found, so this has to be a second one.
  EXPECT_NE(log.find("[ERROR] verquill: ", first + 1), std::string::npos);
  EXPECT_TRUE(s.tmp_dir_empty());
}

TEST(StoreZip, HostileEntryNamesStayBeneathTheTemporaryDirectory) {
  Service s;
  const fs::path outside = s.scratch.path() / "outside";
  fs::create_directories(outside);
  // Leading slashes, drive letters, "." and ".." are dropped and backslashes count as separators,
  // so "C:\text\drive.txt" ends up as text/drive.txt. Six entries land in text/ this way. The mode
  // 0120777 marks link.txt as a symbolic link.
  const std::string archive = make_zip({
      {"../text/up.txt", "up words"},
      {"/text/abs.txt", "absolute words"},
      {"C:\\text\\drive.txt", "drive words"},
      {"C:/text/./drive2.txt", "second drive words"},
      {"..//../text/deep.txt", "deep words"},
      {"../../escaped.txt", "must not escape"},
      {outside.string() + "/abs-escape.txt", "must not escape either"},
      {"text/link.txt", "/etc/hostname", 0, 0120777},
  });
  const json reply = s.zip("c1", archive);
  EXPECT_EQ(reply["files_indexed"], 6);
  // The link's text is its target path "/etc/hostname", not the content of that file on the host:
  // the entry is written as an ordinary file and not as a link.
  EXPECT_THAT(s.embedded_texts(), ElementsAre("absolute words", "deep words", "drive words",
                                              "second drive words", "/etc/hostname", "up words"));
  EXPECT_TRUE(fs::is_empty(outside));
  // "../../escaped.txt" is looked for at both levels above the run directory, beside tmp and
  // inside it.
  EXPECT_FALSE(fs::exists(s.scratch.path() / "escaped.txt"));
  EXPECT_FALSE(fs::exists(s.tmp_dir() / "escaped.txt"));
  EXPECT_TRUE(s.tmp_dir_empty());
}

TEST(StoreZip, HostileArchivesAreRefusedByTheLimits) {
  struct Case {
    std::string label;
    Env env;
    std::vector<ZipEntry> entries;
    std::string detail;
  };
  // Each case is built to hit one limit. For the total size, neither 600-byte file exceeds 1000
  // bytes, but together they make 1200. The last case needs no setting: the entry declares 1000
  // bytes and unpacks to 8 MiB, so declared sizes alone cannot be relied on.
  const std::vector<Case> cases = {
      {"entries",
       {{"ZIP_MAX_ENTRIES", "3"}},
       {{"text/a.txt", "a"}, {"text/b.txt", "b"}, {"text/c.txt", "c"}, {"text/d.txt", "d"}},
       "ZIP archive holds more than 3 entries"},
      {"total size",
       {{"ZIP_MAX_TOTAL_BYTES", "1000"}},
       {{"text/a.txt", std::string(600, 'a')}, {"text/b.txt", std::string(600, 'b')}},
       "ZIP archive expands to more than 1000 bytes"},
      {"compression ratio",
       {{"ZIP_MAX_COMPRESSION_RATIO", "100"}},
       {{"text/bomb.txt", "", 16 << 20}},
       "ZIP entry text/bomb.txt is compressed more than 100 to 1"},
      {"compression ratio of the whole archive",
       {{"ZIP_MAX_COMPRESSION_RATIO", "100"}},
       [] {
         // Each entry just under the size from which one entry's ratio is checked.
         std::vector<ZipEntry> entries;
         // Six entries of 1048575 bytes make 6291450 in all, so only a check over the whole
         // archive can catch them.
         for (int i = 0; i < 6; ++i) {
           entries.emplace_back("text/part" + std::to_string(i) + ".txt", "", (1 << 20) - 1);
         }
         return entries;
       }(),
       "ZIP archive is compressed more than 100 to 1"},
      {"size that lies",
       {},
       {{"text/bomb.txt", "", 8 << 20, std::nullopt, 1000}},
       "ZIP entry text/bomb.txt holds more data than it declares"},
  };
  for (const auto& c : cases) {
    // The limits come from the environment of the process, so each case needs a service of its
    // own.
    Service s(c.env);
    // 413 sets a breached limit apart from the 500 for a broken archive. No file may be left
    // behind and no part of the case stored.
    EXPECT_EQ(s.zip("c1", make_zip(c.entries), 413), json({{"detail", c.detail}})) << c.label;
    EXPECT_TRUE(s.tmp_dir_empty()) << c.label;
    EXPECT_EQ(s.describe("c1")["status"], "Not Found") << c.label;
  }
}

TEST(StoreZip, ArchivesCompressedWithinTheRatioPass) {
  // 1.5 MiB of varied text: expands to more than the ratio is checked from, compressed far less.
  std::string text;
  // The changing numbers keep the text from compressing as well as a repeated word would. 3u << 19
  // is 1572864 bytes.
  for (int i = 0; text.size() < (3u << 19); ++i) text += "word" + std::to_string(i * 7919) + ' ';
  // The large chunk size keeps the number of chunks small, since only the ratio matters here.
  Service s(Env{{"ZIP_MAX_COMPRESSION_RATIO", "20"}, {"CHUNK_SIZE", "100000"}});
  const json reply = s.zip("c1", make_zip({{"text/a.txt", text}}));
  EXPECT_EQ(reply["files_indexed"], 1);
}

TEST(StoreZip, TooManyChunksAreRefusedBeforeAnyEmbedding) {
  struct Case {
    std::string max_chunks;
    int status;
  };
  // The limit is inclusive: the archive makes 4 + 2 + 0 = 6 chunks, which a limit of 6 accepts and
  // a limit of 5 refuses.
  for (const Case& c : {Case{"5", 413}, Case{"6", 200}}) {
    Env env = SMALL_CHUNKS;
    env.emplace("ZIP_MAX_CHUNKS", c.max_chunks);
    Service s(env);
    // 6 chunks from two files, and a blank file that makes none.
    const std::string archive = make_zip({{"text/a.txt", paragraphs("alpha", 4)},
                                          {"text/b.txt", paragraphs("bravo", 2)},
                                          {"text/c.txt", " \n "}});
    const json reply = s.zip("c1", archive, c.status);
    if (c.status == 413) {
      EXPECT_EQ(reply, json({{"detail", "ZIP archive makes more than 5 chunks"}}));
      // No request at all means that the chunks were counted before the first batch was sent, so a
      // refused archive costs no embedding calls.
      EXPECT_EQ(s.fake.request_count(), 0u);
      EXPECT_EQ(s.describe("c1")["status"], "Not Found");
      EXPECT_TRUE(s.tmp_dir_empty());
    } else {
      EXPECT_EQ(reply["total_chunks"], 6) << c.max_chunks;
    }
  }
}

TEST(StoreZip, ChunkLimitBelowOneStopsStartUp) {
  for (const char* value : {"0", "-1", "lots"}) {
    // The service is expected never to become ready, so waiting for that would only delay the
    // test. Zero, a negative number and a word are all refused at start-up, with the variable
    // named on stderr.
    ServiceProcess svc({.env = {{"ZIP_MAX_CHUNKS", value}}, .wait_ready = false});
    const auto status = svc.wait_exit();
    // An empty status means that the process had not exited, so it has to be ruled out before the
    // value is read.
    ASSERT_TRUE(status.has_value()) << value << ": the service kept running";
    EXPECT_NE(*status, 0) << value;
    EXPECT_THAT(svc.stderr_text(), HasSubstr("ZIP_MAX_CHUNKS")) << value;
  }
}

TEST(StoreZip, LongFileGoesThroughInPartsWithTheSameChunks) {
  // 2 500 chunks in one file: written in parts, numbered on across them.
  Service s(SMALL_CHUNKS);
  const json reply = s.zip("c1", make_zip({{"text/long.txt", paragraphs("delta", 2500)}}));
  EXPECT_EQ(reply["files_indexed"], 1);
  EXPECT_EQ(reply["total_chunks"], 2500);
  // Distinct ids: the numbering runs on from one part to the next.
  EXPECT_EQ(s.describe("c1")["count"], 2500);
  // Each paragraph is one chunk, embedded once (the parts' requests may arrive in any order).
  std::vector<std::string> expected;
  const std::string text = paragraphs("delta", 2500);
  // Splits at blank lines: "p1\n\np2" gives "p1", then at moves 2 past its end to "p2". After the
  // last paragraph find returns npos, min turns that into the text size, and at passes the end of
  // the text, which stops the loop.
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = std::min(text.find("\n\n", at), text.size());
    expected.push_back(text.substr(at, end - at));
    at = end + 2;
  }
  std::vector<std::string> texts = s.embedded_texts();
  std::sort(texts.begin(), texts.end());
  std::sort(expected.begin(), expected.end());
  // Comparing the sorted lists also shows that no paragraph was sent twice or split across two
  // parts.
  EXPECT_EQ(texts, expected);

  // Between short files, in a second case; sent again, nothing is embedded.
  const std::string mixed = make_zip({{"text/a.txt", paragraphs("alpha", 3)},
                                      {"text/long.txt", text},
                                      {"text/z.txt", paragraphs("zeta", 2)}});
  const json first = s.zip("c2", mixed);
  EXPECT_EQ(first["files_indexed"], 3);
  // 3 + 2500 + 2 chunks: the long file neither swallows nor drops its short neighbours.
  EXPECT_EQ(first["total_chunks"], 2505);
  EXPECT_EQ(s.describe("c2")["count"], 2505);
  // Forgets the requests made so far, so the count of 0 below speaks for the second upload alone.
  s.fake.clear();
  const json again = s.zip("c2", mixed);
  EXPECT_EQ(again["files_indexed"], 3);
  EXPECT_EQ(again["total_chunks"], 2505);
  EXPECT_EQ(s.fake.request_count(), 0u);
}

// Guards against an ingestion blocking the whole service while it waits for embeddings.
TEST(StoreZip, OtherRequestsAreAnsweredWhileAnIngestionWaits) {
  Service s;
  s.fake.close_gate();
  auto ingestion = std::async(std::launch::async, [&] {
    return s.post("/store_zip_texts/", {{"case_id", "c1", "", ""},
                                        {"zip_file", make_zip({{"text/a.txt", "held words"}}),
                                         "case.zip", "application/zip"}});
  });
  ASSERT_TRUE(s.fake.wait_for_in_flight(1));
  auto client = s.svc->client();
  const auto version = client.Get("/api/version");
  ASSERT_TRUE(version);
  EXPECT_EQ(version->status, 200);
  // A 404 for an unknown job is a proper answer from the handler, which is all that is needed
  // here.
  const auto status = client.Get("/advisors/retrieval/status?job_id=nope");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, 404);
  // Checked after both replies, to prove that they came during the wait and not after it.
  EXPECT_EQ(s.fake.in_flight(), 1u);  // the ingestion is still waiting
  // Must come before get(), which would otherwise block until the client's read timeout.
  s.fake.open_gate();
  const auto res = ingestion.get();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

}  // namespace
