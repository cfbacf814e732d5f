// The job registry kept in PostgreSQL: replies identical to the in-memory registry's, jobs shared
// by instances on one database, owners that stop heartbeating, the schema made by instances
// starting together, the heartbeat thread, and the executor running jobs over it.
#include "backend/core/jobs_postgres.h"

#include <gtest/gtest.h>

#include <functional>
#include <latch>
#include <memory>
#include <thread>
#include <vector>

#include "backend/core/errors.h"
#include "job_registries.h"
#include "postgres/connection.h"

namespace {

using verquill::core::jobs::InMemoryJobRegistry;
using verquill::core::jobs::JobExecutor;
using verquill::core::jobs::JobRegistry;
using verquill::core::jobs::Json;
using verquill::core::jobs::PostgresJobRegistry;
using verquill::core::jobs::testing::FakeClock;
using verquill::core::jobs::testing::fresh_database;
namespace pg = platform::postgres;

// Seconds on the fake clock. An age of exactly 30 still counts as alive, so the tests step 30 and
// then 0.001 more to land on each side of the limit.
constexpr double STALE_AFTER = 30;

// A database shared by service instances, each a registry with a pool of its own. The
// instances beat by hand (no thread), on the fake clock.
class PostgresJobRegistryTest : public ::testing::Test {
 protected:
  // GTEST_SKIP returns from SetUp, so without a cluster no database is asked for and the test body
  // does not run.
  void SetUp() override {
    if (const auto reason = testsupport::TestCluster::unavailable_reason()) {
      GTEST_SKIP() << *reason;
    }
    url_ = fresh_database();
  }

  // The returned reference stays good when a later call grows the vector: growing moves the
  // unique_ptr members, while the registry itself stays where it is on the heap. Tests rely on
  // this to hold two instances at once.
  PostgresJobRegistry& start_instance() {
    auto& instance = instances_.emplace_back();
    instance.pool = std::make_unique<pg::ConnectionPool>(url_, 2);
    instance.registry = std::make_unique<PostgresJobRegistry>(
        *instance.pool,
        PostgresJobRegistry::Options{clock_.fn(), STALE_AFTER, std::chrono::milliseconds(0)});
    // Runs for each instance, so a second one on the same database has to cope with a schema that
    // is already there.
    instance.registry->ensure_schema();
    return *instance.registry;
  }

  const std::string& url() const { return url_; }

  // One step of this clock ages the jobs of all instances alike. The function handed to the
  // registries holds a pointer to it, so it is declared before instances_ and outlives them.
  FakeClock clock_;

 private:
  // The registry is built on the pool, so it is declared second and destroyed first.
  struct Instance {
    std::unique_ptr<pg::ConnectionPool> pool;
    std::unique_ptr<PostgresJobRegistry> registry;
  };
  std::string url_;
  std::vector<Instance> instances_;
};

// Each case does the same to a job of either registry; the replies must be the same text.
struct ReplyCase {
  const char* name;
  // Takes the id as an argument because each registry makes an id of its own for the case.
  std::function<void(JobRegistry&, const std::string& id)> steps;
};

const Json NESTED = Json::parse(R"({
  "zebra": {"b": [1, 2.5, -0.0, 1e300, 18446744073709551615, -9223372036854775808],
            "a": {"deep": [[], {}, [null, true, false]]}},
  "alpha": "Zürich — 東京 🚀 \"quoted\" \\ back\nline \u0000 nul",
  "": "empty key",
  "Ω": 0.1
})");

const ReplyCase REPLY_CASES[] = {
    {"pending", [](JobRegistry&, const std::string&) {}},
    {"progress", [](JobRegistry& r, const std::string& id) { r.update_job_progress(id, "half"); }},
    {"empty progress",
     [](JobRegistry& r, const std::string& id) { r.update_job_progress(id, ""); }},
    {"done with nested result",
     [](JobRegistry& r, const std::string& id) {
       r.update_job_progress(id, "Übersetzung läuft");
       r.complete_job(id, NESTED);
     }},
    {"done with null result",
     [](JobRegistry& r, const std::string& id) { r.complete_job(id, {}); }},
    {"done with a bare string",
     [](JobRegistry& r, const std::string& id) { r.complete_job(id, "ünïcode"); }},
    {"done with an array",
     [](JobRegistry& r, const std::string& id) {
       // Two plain numbers in braces make the array [3,1]; a pair led by a string, as in
       // Json{{"k", "v"}}, makes an object.
       r.complete_job(id, {3, 1});
     }},
    {"failed", [](JobRegistry& r, const std::string& id) { r.fail_job(id, "modèle injoignable"); }},
    {"progress after the end is dropped",
     [](JobRegistry& r, const std::string& id) {
       r.fail_job(id, "x");
       r.update_job_progress(id, "late");
     }},
    {"completed after failing keeps the error",
     [](JobRegistry& r, const std::string& id) {
       // The first ending wins: the later complete_job must leave the status, the error and the
       // null result as they were.
       r.fail_job(id, "first");
       r.complete_job(id, Json{{"k", "v"}});
     }},
    {"failed after completing keeps the result",
     [](JobRegistry& r, const std::string& id) {
       r.complete_job(id, Json{{"k", "v"}});
       r.fail_job(id, "second");
     }},
};

// Both registries read the same clock, which does not move here, so jobs left by earlier cases
// neither go stale nor expire.
TEST_F(PostgresJobRegistryTest, RepliesAreTheInMemoryRegistrysToTheByte) {
  auto& stored = start_instance();
  InMemoryJobRegistry memory(clock_.fn());
  for (const auto& c : REPLY_CASES) {
    SCOPED_TRACE(c.name);
    const auto stored_id = stored.create_job();
    const auto memory_id = memory.create_job();
    c.steps(stored, stored_id);
    c.steps(memory, memory_id);
    const auto expected = memory.get_job(memory_id);
    const auto reply = stored.get_job(stored_id);
    ASSERT_TRUE(expected && reply);
    // Compares text rather than Json values, so a change in key order or in how a number is
    // written, such as -0.0 turning into 0.0, fails too.
    EXPECT_EQ(reply->dump(), expected->dump());
  }
}

TEST_F(PostgresJobRegistryTest, AJobStartedOnOneInstanceIsFollowedAndEndedOnAnother) {
  auto& a = start_instance();
  auto& b = start_instance();
  EXPECT_NE(a.instance_id(), b.instance_id());

  const auto done = a.create_job();
  EXPECT_EQ((*b.get_job(done))["status"], "pending");
  a.update_job_progress(done, "step 2 of 3");
  EXPECT_EQ((*b.get_job(done))["progress"], "step 2 of 3");
  a.complete_job(done, NESTED);
  const auto reply = b.get_job(done);
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["status"], "done");
  EXPECT_EQ((*reply)["result"].dump(), NESTED.dump());  // same keys, in the same order

  const auto failed = b.create_job();
  b.fail_job(failed, "échec");
  EXPECT_EQ(a.get_job(failed)->dump(),
            R"({"status":"error","progress":null,"result":null,"error":"échec"})");

  // Removal is not limited to the instance that created the job. The size below counts the whole
  // database: the one job left is `done`, which `a` created.
  a.remove_job(failed);
  EXPECT_FALSE(b.get_job(failed));
  EXPECT_EQ(b.size(), 1u);
}

TEST_F(PostgresJobRegistryTest, AJobWhoseOwnerStoppedBeatingIsReportedStoppedOnceStale) {
  auto& owner = start_instance();
  auto& other = start_instance();
  const auto orphan = owner.create_job();
  const auto kept = other.create_job();
  owner.update_job_progress(orphan, "halfway");

  // Heartbeats keep a job alive long past the limit; the owner's cover only its own jobs.
  for (int i = 0; i < 4; ++i) {
    // Each step is exactly the limit, so one beat per step is just enough. After four steps 120 s
    // have passed, four times what a job survives without a beat.
    clock_.now += STALE_AFTER;
    owner.heartbeat();
    other.heartbeat();
  }
  EXPECT_EQ((*other.get_job(orphan))["status"], "pending");

  // From here on only `other` beats.
  clock_.now += STALE_AFTER;  // exactly the limit: not stale yet
  other.heartbeat();
  EXPECT_EQ((*other.get_job(orphan))["status"], "pending");
  // The owner last beat at 120 s and the clock now reads 150.001 s, an age of 30.001, so this
  // lookup finds the job stale. The progress it had reached stays in the reply.
  clock_.now += 0.001;
  other.heartbeat();
  const auto reply = other.get_job(orphan);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->dump(), R"({"status":"error","progress":"halfway","result":null,)"
                           R"("error":"Service instance stopped"})");
  EXPECT_EQ((*other.get_job(kept))["status"], "pending");

  // Failed for good: a heartbeat does not revive it, and it expires like any failed job,
  // counted from when it was found stale.
  owner.heartbeat();
  EXPECT_EQ(owner.get_job(orphan)->dump(), reply->dump());
  // The job failed at 150.001 s, so it is still there at exactly 1950.001 s and gone 0.001 s
  // later. `other` has to beat after each jump and before the next lookup, or `kept` would go
  // stale as well.
  clock_.now += 1800;
  other.heartbeat();
  EXPECT_TRUE(owner.get_job(orphan));
  clock_.now += 0.001;
  other.heartbeat();
  EXPECT_FALSE(owner.get_job(orphan));
  EXPECT_TRUE(owner.get_job(kept));
}

// Uses size() and never get_job() on the orphan, because a lookup would itself mark it failed and
// start its lifetime from that moment.
TEST_F(PostgresJobRegistryTest, AnOrphanNobodyLooksUpIsSweptALifetimeAfterItWentStale) {
  auto& gone = start_instance();
  auto& alive = start_instance();
  gone.create_job();
  alive.create_job();

  clock_.now += STALE_AFTER + 1800;  // the orphan would have failed, then expired, just now
  // Beats before creating, so that the sweep done by create_job does not take this instance's own
  // first job for an orphan. The three jobs are then the orphan, that first job and the new one.
  alive.heartbeat();
  alive.create_job();
  EXPECT_EQ(alive.size(), 3u);

  clock_.now += 0.001;
  alive.heartbeat();
  alive.create_job();
  EXPECT_EQ(alive.size(), 3u);  // the orphan went, the new job came
}

TEST_F(PostgresJobRegistryTest, InstancesStartingTogetherMakeTheSchemaOnce) {
  std::vector<std::unique_ptr<pg::ConnectionPool>> pools;
  for (int i = 0; i < 4; ++i) {
    pools.push_back(std::make_unique<pg::ConnectionPool>(url(), 1));
    pools.back()->acquire(std::chrono::seconds(10));  // connected before the race starts
  }
  std::atomic<int> failures = 0;
  std::latch ready(static_cast<std::ptrdiff_t>(pools.size()));
  {
    // The inner block makes the jthreads join at its closing brace, so the failure count is read
    // only after all four have finished.
    std::vector<std::jthread> threads;
    for (auto& pool : pools) {
      // The init capture gives each thread its own raw pointer to a pool; the unique_ptrs stay in
      // the vector, which outlives the threads.
      threads.emplace_back([&, pool = pool.get()] {
        try {
          ready.arrive_and_wait();
          PostgresJobRegistry registry(*pool,
                                       {clock_.fn(), STALE_AFTER, std::chrono::milliseconds(0)});
          registry.ensure_schema();
          // The second call checks that repeating it on a finished schema does no harm.
          registry.ensure_schema();
        } catch (const std::exception& e) {
          // An exception leaving a thread's function would end the whole test program, so it is
          // turned into a test failure here.
          ++failures;
          ADD_FAILURE() << e.what();
        }
      });
    }
  }
  EXPECT_EQ(failures, 0);
  auto& registry = start_instance();
  EXPECT_EQ(registry.size(), 0u);
}

TEST_F(PostgresJobRegistryTest, TheBackgroundThreadBeatsUntilTheRegistryGoes) {
  pg::ConnectionPool pool(url(), 2);
  // Reads the heartbeat column over a connection of its own. Polling with get_job could meet the
  // job before the thread has beaten, 1000 s old against a limit of 30, and fail it for good.
  pg::Connection probe(url());
  std::string id;
  {
    PostgresJobRegistry registry(pool, {clock_.fn(), STALE_AFTER, std::chrono::milliseconds(10)});
    registry.ensure_schema();
    id = registry.create_job();
    clock_.now += 1000;
    // Waits for the thread to write the new time (the bound only keeps a broken thread from
    // hanging the test).
    const auto heartbeat = [&] {
      return probe
          .execute("SELECT extract(epoch FROM heartbeat_at)::float8 FROM jobs WHERE id = $1", {id})
          .get_text(0, 0);
    };
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    // The fake clock starts at 1000000 and was moved by 1000. The thread wakes in real time, every
    // 10 ms, but writes the fake time.
    while (heartbeat() != "1001000") {
      ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "no heartbeat came";
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ((*registry.get_job(id))["status"], "pending");
  }
  // The registry is gone, its thread joined: the job goes stale.
  auto& other = start_instance();
  // The last beat wrote 1001000 at the latest, so the job is now at least 30.001 s old. A thread
  // still running could refresh it and make this check fail.
  clock_.now += STALE_AFTER + 0.001;
  EXPECT_EQ((*other.get_job(id))["error"], "Service instance stopped");
}

TEST_F(PostgresJobRegistryTest, TheExecutorRunsJobsWhoseEndOtherInstancesSee) {
  auto& runner = start_instance();
  auto& poller = start_instance();
  std::string done, failed;
  {
    std::stop_source stop;
    // Two workers and room for ten waiting jobs, so neither start below can be refused.
    JobExecutor executor(runner, 2, 10, stop.get_token());
    verquill::core::jobs::Job answers;
    answers.body = [&](const std::string& id) {
      runner.update_job_progress(id, "1/1");
      return Json{{"answer", "ja"}};
    };
    done = executor.start(std::move(answers));
    verquill::core::jobs::Job fails;
    fails.body = [](const std::string& id) -> Json {
      // The id is put into the message so that the reply also shows that the body was given its
      // own job's id.
      throw verquill::core::CaseNotFound("case-" + id);
    };
    failed = executor.start(std::move(fails));
    // With the latest possible deadline this waits until both jobs have ended, so the poller
    // cannot see them pending.
    EXPECT_TRUE(executor.drain_until(std::chrono::steady_clock::time_point::max()));
  }
  EXPECT_EQ(poller.get_job(done)->dump(),
            R"({"status":"done","progress":"1/1","result":{"answer":"ja"},"error":null})");
  EXPECT_EQ((*poller.get_job(failed))["error"], "Case case-" + failed + " has no index");
}

// The limit must be strictly longer than the interval: 0 against 0 is refused even with no thread
// to beat, and so is 5 s against 5 s, where the least delay of a beat would make live jobs look
// stale.
TEST_F(PostgresJobRegistryTest, AStaleLimitWithinTheHeartbeatIntervalIsRefused) {
  pg::ConnectionPool pool(url(), 1);
  using Options = PostgresJobRegistry::Options;
  EXPECT_THROW(PostgresJobRegistry(pool, Options{{}, 0, std::chrono::milliseconds(0)}),
               std::invalid_argument);
  EXPECT_THROW(PostgresJobRegistry(pool, Options{{}, 5, std::chrono::seconds(5)}),
               std::invalid_argument);
}

}  // namespace
