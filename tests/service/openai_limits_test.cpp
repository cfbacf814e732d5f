// The OpenAI limits of the running service: one cap on requests in flight for the whole process,
// a size cap on answers, and the identifier length, each taken from its setting.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fake_openai/fake_openai.h"
#include "service/service_process.h"
#include "service/uploads.h"

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using ::testing::HasSubstr;
using testsupport::paragraphs;
using testsupport::ServiceProcess;

TEST(OpenAILimits, IngestionAndQuestionsTogetherKeepWithinOneProcessWideCap) {
  FakeOpenAI fake;
  // The delays hold each request open long enough for others to overlap it; with instant answers
  // the peak checked at the end might never reach the cap.
  fake.set_delay(FakeOpenAI::Endpoint::EMBEDDINGS, 50ms);
  fake.set_delay(FakeOpenAI::Endpoint::CHAT, 50ms);
  ServiceProcess svc({.env = {{"OPENAI_BASE_URL", fake.base_url()},
                              {"OPENAI_API_KEY", "sk-test"},
                              {"OPENAI_MAX_CONCURRENCY", "2"},
                              {"CHUNK_SIZE", "100"},
                              {"CHUNK_OVERLAP", "0"}}});
  // Makes a client for each call, so the upload thread shares no connection with the other
  // requests.
  auto post = [&](const std::string& path, const httplib::MultipartFormDataItems& items) {
    auto client = svc.client();
    client.set_read_timeout(120, 0);
    return client.Post(path, items);
  };
  // The questions need a case with stored text: over an empty case the chat model is not asked,
  // and the chat count below would stay 0.
  ASSERT_EQ(post("/advisors/retrieval/store_content/", {{"case_id", "asked", "", ""},
                                                        {"content", "the lease", "", ""},
                                                        {"source", "lease.txt", "", ""}})
                ->status,
            200);
  fake.clear();

  // Ten batches of 100 chunks, embedded ahead in parallel, while questions are asked.
  std::vector<testsupport::ZipEntry> entries;
  // 10 files of 100 paragraphs, each paragraph a chunk of its own at this chunk size, give the
  // 1000 chunks expected below.
  for (int f = 0; f < 10; ++f) {
    entries.push_back(
        {"text/f" + std::to_string(f) + ".txt", paragraphs("word" + std::to_string(f), 100)});
  }
  const std::string archive = testsupport::make_zip(entries);
  // std::launch::async forces a thread of its own; a deferred call would run only at upload.get(),
  // after the questions were started, and need not overlap them.
  auto upload = std::async(std::launch::async, [&] {
    return post(
        "/advisors/retrieval/store_zip_texts/",
        {{"case_id", "bulk", "", ""}, {"zip_file", archive, "case.zip", "application/zip"}});
  });
  std::vector<std::future<int>> questions;
  for (int i = 0; i < 6; ++i) {
    questions.push_back(std::async(std::launch::async, [&] {
      auto client = svc.client();
      client.set_read_timeout(120, 0);
      auto res = client.Get("/advisors/retrieval/question_case/?question=lease&case_id=asked");
      // No answer becomes 0, which fails the comparison with 200 below instead of dereferencing an
      // empty result.
      return res ? res->status : 0;
    }));
  }
  const auto uploaded = upload.get();
  ASSERT_TRUE(uploaded);
  EXPECT_EQ(uploaded->status, 200) << uploaded->body;
  EXPECT_EQ(json::parse(uploaded->body)["total_chunks"], 1000);
  for (auto& question : questions) EXPECT_EQ(question.get(), 200);
  EXPECT_EQ(fake.requests(FakeOpenAI::Endpoint::CHAT).size(), 6u);
  // Equality checks both sides: 3 or more would break the cap, and 1 would mean that nothing
  // overlapped. Separate caps of 2 for embeddings and chat could let 4 through.
  EXPECT_EQ(fake.max_in_flight(), 2u);
}

TEST(OpenAILimits, SettingsReachTheClientAndTheIdentifierCheck) {
  FakeOpenAI fake;
  ServiceProcess svc({.env = {{"OPENAI_BASE_URL", fake.base_url()},
                              {"OPENAI_API_KEY", "sk-test"},
                              {"OPENAI_MAX_RESPONSE_BYTES", "200"},
                              {"MAX_ID_LENGTH", "5"}}});
  // Six characters, one over the limit of 5; the store below uses "abcde", exactly at the limit,
  // and gets past this check.
  auto res = svc.client().Get("/advisors/retrieval/describe_index/?case_id=abcdef");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 422);
  EXPECT_EQ(res->body, R"({"detail":"Invalid case_id: longer than 5 characters"})");

  // An embeddings answer is far larger than 200 bytes: the call fails, the service goes on.
  res = svc.client().Post("/advisors/retrieval/store_content/",
                          "case_id=abcde&content=some%20words&source=s.txt",
                          "application/x-www-form-urlencoded");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  EXPECT_THAT(svc.log_text(),
              HasSubstr("The answer from /embeddings is larger than the limit of 200 bytes."));
  // One request over both calls: the refused identifier led to none, and the oversized answer was
  // not asked for again.
  EXPECT_EQ(fake.request_count(), 1u);
  EXPECT_TRUE(svc.running());
}

TEST(OpenAILimits, LimitsBelowOneStopStartUp) {
  for (const char* key : {"OPENAI_MAX_CONCURRENCY", "OPENAI_MAX_RESPONSE_BYTES", "MAX_ID_LENGTH"}) {
    for (const char* value : {"0", "-3", "many"}) {
      SCOPED_TRACE(std::string(key) + "=" + value);
      // Start-up is meant to fail, so the constructor must not wait for a service that is ready.
      ServiceProcess svc({.env = {{key, value}}, .wait_ready = false});
      const auto status = svc.wait_exit();
      ASSERT_TRUE(status.has_value()) << "the service kept running";
      EXPECT_NE(*status, 0);
      // The message has to name the setting at fault, not just end the process.
      EXPECT_THAT(svc.stderr_text(), HasSubstr(key));
    }
  }
}

}  // namespace
