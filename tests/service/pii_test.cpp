// PII routes of the real service over an empty store: every analysis refuses a case without a
// collection with 404, the start route checks its action, and a job over a missing case ends in
// "error" with the same detail. Analyses over stored chunks are tested with a seeded store in the
// backend tests.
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
using ::testing::Not;
using testsupport::ServiceProcess;

// Asks the PII routes about cases that were never stored and compares whole replies as text. The
// JSON type keeps keys in insertion order, so comparing dumps checks the order of the fields as
// well as their values. The direct routes refuse a missing case at once, while the start route
// accepts it and the failure shows only when the job's status is polled.
class PiiEmptyStore : public ServiceWithFakeOpenAI {};

TEST_F(PiiEmptyStore, AnalysesOfACaseWithoutACollectionAre404) {
  for (const std::string route : {"detect", "average_pii_doc", "richness"}) {
    // A case name for each route, so the log check below cannot be met by a line from an earlier
    // round.
    const std::string case_id = "missing-" + route;
    const auto reply = get("/advisors/pii/" + route + "?case_id=" + case_id + "&job_id=x", 404);
    EXPECT_EQ(reply.dump(), ordered({{"detail", "No data found for case_id '" + case_id +
                                                    "'. Please index documents first."}})
                                .dump());
    EXPECT_THAT(svc_->log_text(),
                HasSubstr("[WARNING] verquill: Collection not found for case " + case_id + ": "));
  }
  // The missing collection is noticed before any model call is made.
  EXPECT_EQ(fake_->request_count(), 0u);
}

TEST_F(PiiEmptyStore, StartRefusesAnActionOtherThanTheThree) {
  // A capital letter, a part of a name and a trailing space are refused too: the action must match
  // exactly.
  for (const char* action : {"Detect", "average", "richness ", "x"}) {
    const auto reply = get(std::string("/advisors/pii/start?case_id=c&action=") + action, 400);
    EXPECT_EQ(
        reply.dump(),
        ordered({{"detail", "action must be one of ['detect', 'average_pii_doc', 'richness']"}})
            .dump())
        << action;
  }
  EXPECT_THAT(svc_->log_text(), Not(HasSubstr("Started background job")));
}

TEST_F(PiiEmptyStore, JobOverAMissingCaseEndsInErrorWithThe404Detail) {
  for (const std::string action : {"detect", "average_pii_doc", "richness"}) {
    const auto start = get("/advisors/pii/start?action=" + action + "&case_id=gone");
    const std::string job_id = start["job_id"];
    EXPECT_THAT(job_id, MatchesRegex("[0-9a-f]{12}"));
    EXPECT_EQ(start.dump(), ordered({{"job_id", job_id}, {"status", "pending"}}).dump());
    ordered reply;
    // Sleeps at most 1000 times 10 ms, about 10 s in all; a job still "pending" then fails the
    // comparison below.
    for (int i = 0; i < 1000; ++i) {
      reply = get("/advisors/pii/status?job_id=" + job_id);
      if (reply["status"] != "pending") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(
        reply.dump(),
        ordered({{"status", "error"},
                 {"progress", nullptr},
                 {"result", nullptr},
                 {"error", "No data found for case_id 'gone'. Please index documents first."}})
            .dump());
    // The newline at the end of the expected text shows that nothing follows the detail on that
    // log line.
    EXPECT_THAT(svc_->log_text(),
                HasSubstr("[WARNING] verquill: Job " + job_id + " (" + action +
                          ") failed: No data found for case_id 'gone'. Please index documents "
                          "first.\n"));
  }
}

TEST_F(PiiEmptyStore, StatusOfAnUnknownJobIs404AndMissingParametersAre422) {
  EXPECT_EQ(get("/advisors/pii/status?job_id=0123456789ab", 404).dump(),
            ordered({{"detail", "Job 0123456789ab not found or expired"}}).dump());
  // Every path lacks a required parameter. The second has a job_id, which does not stand in for
  // case_id, and the two start paths each leave out a different one.
  for (const char* path : {"/advisors/pii/detect", "/advisors/pii/average_pii_doc?job_id=x",
                           "/advisors/pii/richness", "/advisors/pii/start?action=detect",
                           "/advisors/pii/start?case_id=c", "/advisors/pii/status"}) {
    get(path, 422);
  }
}

}  // namespace
