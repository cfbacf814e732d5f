// Question routes of the real service over an empty store: a case without a collection is an
// empty case (no OpenAI request at all), jobs over it finish "done", and the status route
// answers 404 for ids it does not hold. Questions over stored chunks are tested with a seeded
// store in the backend tests.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "fake_openai/fake_openai.h"
#include "service/service_process.h"
#include "service_with_fake_openai.h"

namespace {

using ordered = nlohmann::ordered_json;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using testsupport::ServiceProcess;

const char* NO_MATCH = "No matching documents found.";

class EmptyStore : public ServiceWithFakeOpenAI {};

TEST_F(EmptyStore, QuestionsOverCasesWithoutCollectionsFindNothing) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/advisors/retrieval/question_case/?question=Who%20signed%3F&case_id=c1", "Who signed?"},
      {"/advisors/retrieval/question_cases/?question=Who%20signed%3F&case_ids=c1", "Who signed?"},
      {"/advisors/retrieval/question_cases/?question=x&case_ids=c1&case_ids=c2&case_ids=c1", "x"},
  };
  for (const auto& [path, question] : cases) {
    const ordered expected = {
        {"question", question}, {"answer", NO_MATCH}, {"sources", ordered::array()}};
    EXPECT_EQ(get(path).dump(), expected.dump()) << path;
  }
  EXPECT_EQ(fake_->request_count(), 0u);
  EXPECT_THAT(svc_->log_text(),
              HasSubstr("[WARNING] verquill: Failed to get collection for query:"));
}

TEST_F(EmptyStore, JobOverAMissingCaseIsDoneWithTheEmptyAnswer) {
  const auto start = get("/advisors/retrieval/start?question=Anything%3F&case_id=nowhere");
  ASSERT_TRUE(start.is_object());
  const std::string job_id = start["job_id"];
  EXPECT_THAT(job_id, MatchesRegex("[0-9a-f]{12}"));
  EXPECT_EQ(start.dump(), ordered({{"job_id", job_id}, {"status", "pending"}}).dump());

  ordered reply;
  for (int i = 0; i < 500; ++i) {
    reply = get("/advisors/retrieval/status?job_id=" + job_id);
    if (reply["status"] != "pending") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const ordered expected = {
      {"status", "done"},
      {"progress", nullptr},
      {"result", {{"question", "Anything?"}, {"answer", NO_MATCH}, {"sources", ordered::array()}}},
      {"error", nullptr}};
  EXPECT_EQ(reply.dump(), expected.dump());
  // Every start gets an id of its own.
  const std::string second = get("/advisors/retrieval/start?question=a&case_id=b")["job_id"];
  EXPECT_NE(second, job_id);
}

TEST_F(EmptyStore, StatusOfAnUnknownJobIs404) {
  for (const std::string id : {"0123456789ab", "x"}) {
    EXPECT_EQ(get("/advisors/retrieval/status?job_id=" + id, 404).dump(),
              ordered({{"detail", "Job " + id + " not found or expired"}}).dump());
  }
}

TEST_F(EmptyStore, QuestionRoutesRefuseMissingParameters) {
  for (const char* path : {
           "/advisors/retrieval/question_case/?question=q",
           "/advisors/retrieval/question_case/?case_id=c",
           "/advisors/retrieval/question_cases/?question=q",
           "/advisors/retrieval/question_cases/?case_ids=c",
           "/advisors/retrieval/start?question=q",
           "/advisors/retrieval/start?case_id=c",
           "/advisors/retrieval/status",
       }) {
    get(path, 422);
  }
}

}  // namespace
