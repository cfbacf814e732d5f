// The job registry (status replies, progress rules, expiry with an injected clock), the same
// cases for the in-memory registry and the PostgreSQL one, and the executor that runs jobs on a
// bounded queue.
#include "backend/core/jobs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <regex>
#include <set>

#include "backend/core/errors.h"
#include "backend/core/jobs_postgres.h"
#include "job_registries.h"

namespace {

using verquill::core::jobs::InMemoryJobRegistry;
using verquill::core::jobs::JobExecutor;
using verquill::core::jobs::JobRegistry;
using verquill::core::jobs::Json;
using verquill::core::jobs::PostgresJobRegistry;
using verquill::core::jobs::testing::FakeClock;
using verquill::core::jobs::testing::fresh_database;

// How each kind of registry is made for the shared cases, and what keeps its instance alive
// while time passes.
struct InMemory {
  static std::optional<std::string> unavailable_reason() { return std::nullopt; }
  void start(JobRegistry::Clock clock) {
    registry = std::make_unique<InMemoryJobRegistry>(std::move(clock));
  }
  // Jobs held in memory do not depend on heartbeats, so there is nothing to refresh.
  void keep_alive() {}
  std::unique_ptr<InMemoryJobRegistry> registry;
};

struct Postgres {
  static std::optional<std::string> unavailable_reason() {
    return testsupport::TestCluster::unavailable_reason();
  }
  void start(JobRegistry::Clock clock) {
    // A new database for each start, so the size() checks count only the jobs of the running test.
    pool = std::make_unique<platform::postgres::ConnectionPool>(fresh_database(), 2);
    // No heartbeat thread: keep_alive() beats in its place, on the fake clock.
    registry = std::make_unique<PostgresJobRegistry>(
        *pool, PostgresJobRegistry::Options{std::move(clock), 30, std::chrono::milliseconds(0)});
    registry->ensure_schema();
  }
  void keep_alive() { registry->heartbeat(); }
  std::unique_ptr<platform::postgres::ConnectionPool> pool;
  std::unique_ptr<PostgresJobRegistry> registry;  // after the pool: it goes first
};

// Runs each shared case once per kind. A kind has to offer unavailable_reason(), start(),
// keep_alive() and a `registry` pointer; the cases themselves see only the JobRegistry interface.
template <typename Kind>
class JobRegistryContract : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip returns before start(), so `registry` is still null then; gtest does not run the
    // body of a skipped test, so reg() is not reached.
    if (const auto reason = Kind::unavailable_reason()) GTEST_SKIP() << *reason;
    kind_.start(clock_.fn());
  }
  JobRegistry& reg() { return *kind_.registry; }
  // Time passes while the registry's instance keeps running.
  void pass(double seconds) {
    // The beat has to follow the move and come before any lookup. After pass(1000), a PostgreSQL
    // job whose last beat is 1000 s old would otherwise be failed as stale, its limit being 30 s.
    clock_.now += seconds;
    kind_.keep_alive();
  }

 private:
  // Declared before kind_, so it is destroyed after the registry, whose clock function points to
  // it.
  FakeClock clock_;
  Kind kind_;
};

using Kinds = ::testing::Types<InMemory, Postgres>;
// gtest calls GetName for each type and uses the text in the suite's name in place of the type's
// index.
class KindNames {
 public:
  template <typename T>
  static std::string GetName(int) {
    // Every type other than InMemory is called "Postgres", so a third kind needs a branch of its
    // own here.
    return std::is_same_v<T, InMemory> ? "InMemory" : "Postgres";
  }
};
TYPED_TEST_SUITE(JobRegistryContract, Kinds, KindNames);

// The reply is compared as text, which makes the order of the four keys part of what both
// registries must keep. The `this->` is needed because the fixture is a template that depends on
// the type parameter.
TYPED_TEST(JobRegistryContract, NewJobIsPendingWithNullFieldsInOrder) {
  const auto id = this->reg().create_job();
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{12}"))) << id;
  const auto reply = this->reg().get_job(id);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->dump(), R"({"status":"pending","progress":null,"result":null,"error":null})");
}

// "b" replaces "a" while the job is pending; "c" comes after the end and is dropped, yet "b" stays
// in the finished reply.
TYPED_TEST(JobRegistryContract, ProgressIsKeptOnlyWhilePending) {
  auto& reg = this->reg();
  const auto id = reg.create_job();
  reg.update_job_progress(id, "a");
  reg.update_job_progress(id, "b");
  reg.complete_job(id, Json{{"answer", "x"}});
  reg.update_job_progress(id, "c");
  EXPECT_EQ(reg.get_job(id)->dump(),
            R"({"status":"done","progress":"b","result":{"answer":"x"},"error":null})");
}

TYPED_TEST(JobRegistryContract, FailedJobCarriesItsText) {
  auto& reg = this->reg();
  const auto id = reg.create_job();
  reg.fail_job(id, "model unreachable");
  EXPECT_EQ(reg.get_job(id)->dump(),
            R"({"status":"error","progress":null,"result":null,"error":"model unreachable"})");
}

// Calls with an unknown id must neither throw nor create a job, and must leave the existing one
// pending.
TYPED_TEST(JobRegistryContract, UnknownIdsChangeNothing) {
  auto& reg = this->reg();
  const auto id = reg.create_job();
  reg.complete_job("nope", Json::object());
  reg.fail_job("nope", "x");
  reg.update_job_progress("nope", "x");
  reg.remove_job("nope");
  EXPECT_FALSE(reg.get_job("nope"));
  EXPECT_EQ(reg.size(), 1u);
  EXPECT_EQ((*reg.get_job(id))["status"], "pending");
}

TYPED_TEST(JobRegistryContract, RemovedJobIsGoneAtOnce) {
  auto& reg = this->reg();
  const auto kept = reg.create_job();
  const auto removed = reg.create_job();
  reg.remove_job(removed);
  EXPECT_FALSE(reg.get_job(removed));
  EXPECT_TRUE(reg.get_job(kept));
  EXPECT_EQ(reg.size(), 1u);
}

TYPED_TEST(JobRegistryContract, JobsExpireStrictlyAfterTheirLifetimeCountedFromTheirEnd) {
  auto& reg = this->reg();
  const auto done = reg.create_job();
  reg.complete_job(done, Json::object());
  const auto failed = reg.create_job();
  const auto pending = reg.create_job();
  this->pass(1000);
  // Created at 0 s but ended at 1000 s, so its lifetime runs to 2800 s. Counted from its creation
  // it would already be gone at 1800.001 s.
  reg.fail_job(failed, "late");

  this->pass(800);  // exactly 1800 s after `done` ended
  EXPECT_TRUE(reg.get_job(done));
  this->pass(0.001);
  // One lookup, for any id, removes every expired job.
  EXPECT_TRUE(reg.get_job(pending));
  // Checked before `done` is looked up, so the count shows that the lookup of `pending` did the
  // removal. `failed` and `pending` are left.
  EXPECT_EQ(reg.size(), 2u);
  EXPECT_FALSE(reg.get_job(done));

  this->pass(1000);  // 1800.001 s after `failed` ended
  EXPECT_FALSE(reg.get_job(failed));
  EXPECT_EQ(reg.size(), 1u);
}

TYPED_TEST(JobRegistryContract, ARunLongerThanTheLifetimeKeepsItsResultForAFullLifetime) {
  auto& reg = this->reg();
  const auto id = reg.create_job();
  this->pass(100'000);  // still pending: never expires
  EXPECT_EQ((*reg.get_job(id))["status"], "pending");
  reg.update_job_progress(id, "almost");
  // Ends at 100000 s, so the result is kept up to and including 101800 s, however long the job ran
  // before.
  reg.complete_job(id, Json{{"answer", 42}});
  this->pass(1800);
  EXPECT_EQ(reg.get_job(id)->dump(),
            R"({"status":"done","progress":"almost","result":{"answer":42},"error":null})");
  this->pass(0.001);
  EXPECT_FALSE(reg.get_job(id));
}

TYPED_TEST(JobRegistryContract, CreationSweepsEndedJobsSoAnUnpolledRegistryStaysBounded) {
  auto& reg = this->reg();
  // These hundred jobs end at once and are never looked up, so only a creation can remove them.
  for (int i = 0; i < 100; ++i) reg.complete_job(reg.create_job(), Json::object());
  const auto running = reg.create_job();
  this->pass(1801);
  reg.create_job();
  // Counted before the lookup below, which would sweep too. The two are the running job, still
  // pending after 1801 s, and the one just created.
  EXPECT_EQ(reg.size(), 2u);
  EXPECT_TRUE(reg.get_job(running));
}

TEST(JobRegistry, IdsAreDistinct) {
  InMemoryJobRegistry reg;
  std::set<std::string> ids;
  // The set drops duplicates, so a size of 1000 means that no id came twice.
  for (int i = 0; i < 1000; ++i) ids.insert(reg.create_job());
  EXPECT_EQ(ids.size(), 1000u);
}

// A job whose body runs `work` and ends with an empty result.
verquill::core::jobs::Job job_running(std::function<void()> work) {
  verquill::core::jobs::Job job;
  // The work is moved into the body because it runs later, on a worker thread, when job_running
  // has already returned.
  job.body = [work = std::move(work)](const std::string&) {
    work();
    return Json::object();
  };
  return job;
}

TEST(JobExecutor, AFullQueueRefusesWithoutAJobAndStoppingFailsWaitingJobsWithoutRunningThem) {
  InMemoryJobRegistry reg;
  std::stop_source stop;
  // One worker and one waiting place: the first job occupies the worker, the second fills the
  // queue and the third is refused.
  JobExecutor executor(reg, 1, 1, stop.get_token());
  std::promise<void> started, release;
  auto released = release.get_future();
  std::atomic<int> ran = 0;
  executor.start(job_running([&] {
    started.set_value();
    released.wait();
    ++ran;
  }));
  // Without this wait the first job might still be in the queue, and the second start would be
  // refused in place of the third.
  started.get_future().wait();  // the one worker is busy
  const auto waiting = executor.start(job_running([&] { ++ran; }));
  EXPECT_THROW(executor.start(job_running([&] { ++ran; })), verquill::core::JobQueueFull);
  // The running job and the waiting one; the refused start left no entry behind.
  EXPECT_EQ(reg.size(), 2u);

  // Stop is requested while the worker is still held. Released first, the worker could take the
  // waiting job and run it, and `ran` would be 2.
  stop.request_stop();
  release.set_value();
  EXPECT_TRUE(executor.drain_until(std::chrono::steady_clock::time_point::max()));
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(reg.get_job(waiting)->dump(),
            R"({"status":"error","progress":null,"result":null,"error":"Service stopping"})");
  // Once stopping, a start is refused with a different error from the full queue's, and again
  // registers no job.
  EXPECT_THROW(executor.start(job_running([&] { ++ran; })), verquill::core::ServiceStopping);
  EXPECT_EQ(reg.size(), 2u);
}

// How a job ends: with its body's result, with the message of the service's own failure, or, for
// any other failure, as its declaration says.
TEST(JobExecutor, AJobEndsAsItsBodyAndItsDeclarationSay) {
  using verquill::core::jobs::Job;
  struct Case {
    const char* name;
    std::function<Json(const std::string&)> body;
    std::string error_prefix;
    // A nullptr here means that the job declares no report of its own.
    verquill::core::OnFailure on_failure;
    std::string reply;
  };
  const auto fails = [](const std::string&) -> Json { throw std::runtime_error("disk on fire"); };
  // The domain error is given a prefix as well, to show that its message is used without it; the
  // prefix goes only before the text of an unexpected failure.
  const Case cases[] = {
      {"result",
       [](const std::string&) {
         return Json{{"answer", 42}};
       },
       "", nullptr, R"({"status":"done","progress":null,"result":{"answer":42},"error":null})"},
      {"domain error", [](const std::string&) -> Json { throw verquill::core::CaseNotFound("x"); },
       "prefix: ", nullptr,
       R"({"status":"error","progress":null,"result":null,"error":"Case x has no index"})"},
      {"unexpected failure", fails, "", nullptr,
       R"({"status":"error","progress":null,"result":null,"error":"disk on fire"})"},
      {"unexpected failure with a prefix", fails, "Failed to process archive: ", nullptr,
       R"({"status":"error","progress":null,"result":null,)"
       R"("error":"Failed to process archive: disk on fire"})"},
      {"unexpected failure with a declaration", fails, "",
       [](const std::string& message) {
         // The two texts differ so that the reply shows which one a poller gets: the second,
         // "Failed: disk on fire".
         return verquill::core::FailureReport{"Error: " + message, "Failed: " + message};
       },
       R"({"status":"error","progress":null,"result":null,"error":"Failed: disk on fire"})"},
  };
  for (const auto& c : cases) {
    InMemoryJobRegistry reg;
    std::string id;
    {
      // A default stop_token has no stop source behind it, so no stop can be requested and each
      // job runs to its own end.
      JobExecutor executor(reg, 1, 10, std::stop_token{});
      Job job;
      job.label = "test";
      job.body = c.body;
      job.error_prefix = c.error_prefix;
      job.on_failure = c.on_failure;
      id = executor.start(std::move(job));
      EXPECT_TRUE(executor.drain_until(std::chrono::steady_clock::time_point::max()));
    }
    // Read after the executor is gone: the ended job belongs to the registry, which is declared
    // outside the inner block.
    EXPECT_EQ(reg.get_job(id)->dump(), c.reply) << c.name;
  }
}

}  // namespace
