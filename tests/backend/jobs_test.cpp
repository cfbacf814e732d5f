// The job registry (status replies, progress rules, expiry with an injected clock) and the
// executor that runs jobs on a bounded queue.
#include "backend/core/jobs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <regex>
#include <set>

#include "backend/core/errors.h"

namespace {

using verquill::core::jobs::JobExecutor;
using verquill::core::jobs::JobRegistry;
using verquill::core::jobs::Json;

struct FakeClock {
  double now = 1'000'000.0;
  JobRegistry::Clock fn() {
    return [this] { return now; };
  }
};

TEST(JobRegistry, NewJobIsPendingWithNullFieldsInOrder) {
  FakeClock clock;
  JobRegistry reg(clock.fn());
  const auto id = reg.create_job();
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{12}"))) << id;
  const auto reply = reg.get_job(id);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->dump(), R"({"status":"pending","progress":null,"result":null,"error":null})");
}

TEST(JobRegistry, ProgressIsKeptOnlyWhilePending) {
  FakeClock clock;
  JobRegistry reg(clock.fn());
  const auto id = reg.create_job();
  reg.update_job_progress(id, "a");
  reg.update_job_progress(id, "b");
  reg.complete_job(id, Json{{"answer", "x"}});
  reg.update_job_progress(id, "c");
  EXPECT_EQ(reg.get_job(id)->dump(),
            R"({"status":"done","progress":"b","result":{"answer":"x"},"error":null})");
}

TEST(JobRegistry, FailedJobCarriesItsText) {
  FakeClock clock;
  JobRegistry reg(clock.fn());
  const auto id = reg.create_job();
  reg.fail_job(id, "model unreachable");
  EXPECT_EQ(reg.get_job(id)->dump(),
            R"({"status":"error","progress":null,"result":null,"error":"model unreachable"})");
}

TEST(JobRegistry, UnknownIdsChangeNothing) {
  FakeClock clock;
  JobRegistry reg(clock.fn());
  const auto id = reg.create_job();
  reg.complete_job("nope", Json::object());
  reg.fail_job("nope", "x");
  reg.update_job_progress("nope", "x");
  EXPECT_FALSE(reg.get_job("nope"));
  EXPECT_EQ(reg.size(), 1u);
  EXPECT_EQ((*reg.get_job(id))["status"], "pending");
}

TEST(JobRegistry, JobsExpireStrictlyAfterTheirLifetimeCountedFromTheirEnd) {
  FakeClock clock;
  JobRegistry reg(clock.fn());
  const auto done = reg.create_job();
  reg.complete_job(done, Json::object());
  const auto failed = reg.create_job();
  const auto pending = reg.create_job();
  clock.now += 1000;
  reg.fail_job(failed, "late");

  clock.now += 800;  // exactly 1800 s after `done` ended
  EXPECT_TRUE(reg.get_job(done));
  clock.now += 0.001;
  // One lookup, for any id, removes every expired job.
  EXPECT_TRUE(reg.get_job(pending));
  EXPECT_EQ(reg.size(), 2u);
  EXPECT_FALSE(reg.get_job(done));

  clock.now += 1000;  // 1800.001 s after `failed` ended
  EXPECT_FALSE(reg.get_job(failed));
  EXPECT_EQ(reg.size(), 1u);
}

TEST(JobRegistry, ARunLongerThanTheLifetimeKeepsItsResultForAFullLifetime) {
  FakeClock clock;
  JobRegistry reg(clock.fn());
  const auto id = reg.create_job();
  clock.now += 100'000;  // still pending: never expires
  EXPECT_EQ((*reg.get_job(id))["status"], "pending");
  reg.update_job_progress(id, "almost");
  reg.complete_job(id, Json{{"answer", 42}});
  clock.now += 1800;
  EXPECT_EQ(reg.get_job(id)->dump(),
            R"({"status":"done","progress":"almost","result":{"answer":42},"error":null})");
  clock.now += 0.001;
  EXPECT_FALSE(reg.get_job(id));
}

TEST(JobRegistry, CreationSweepsEndedJobsSoAnUnpolledRegistryStaysBounded) {
  FakeClock clock;
  JobRegistry reg(clock.fn());
  for (int i = 0; i < 100; ++i) reg.complete_job(reg.create_job(), Json::object());
  const auto running = reg.create_job();
  clock.now += 1801;
  reg.create_job();
  EXPECT_EQ(reg.size(), 2u);
  EXPECT_TRUE(reg.get_job(running));
}

TEST(JobRegistry, IdsAreDistinct) {
  JobRegistry reg;
  std::set<std::string> ids;
  for (int i = 0; i < 1000; ++i) ids.insert(reg.create_job());
  EXPECT_EQ(ids.size(), 1000u);
}

TEST(JobExecutor, AFullQueueRefusesWithoutAJobAndStoppingFailsWaitingJobsWithoutRunningThem) {
  JobRegistry reg;
  std::stop_source stop;
  JobExecutor executor(reg, 1, 1, stop.get_token());
  std::promise<void> started, release;
  auto released = release.get_future();
  std::atomic<int> ran = 0;
  executor.start([&](const std::string&) {
    started.set_value();
    released.wait();
    ++ran;
  });
  started.get_future().wait();  // the one worker is busy
  const auto waiting = executor.start([&](const std::string&) { ++ran; });
  EXPECT_THROW(executor.start([&](const std::string&) { ++ran; }), verquill::core::JobQueueFull);
  EXPECT_EQ(reg.size(), 2u);

  stop.request_stop();
  release.set_value();
  EXPECT_TRUE(executor.drain_until(std::chrono::steady_clock::time_point::max()));
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(reg.get_job(waiting)->dump(),
            R"({"status":"error","progress":null,"result":null,"error":"Service stopping"})");
  EXPECT_THROW(executor.start([&](const std::string&) { ++ran; }), verquill::core::ServiceStopping);
  EXPECT_EQ(reg.size(), 2u);
}

}  // namespace
