// The service's bounded resources over HTTP: background jobs on a bounded queue, stopping on
// SIGTERM (draining, then cancelling what outlives the grace period), and the temporary files of
// processes that ended without removing them.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fake_openai/fake_openai.h"
#include "service/service_process.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::eventually;
using testsupport::ServiceProcess;
using testsupport::TempDir;
using Env = std::map<std::string, std::optional<std::string>>;

// Drives a real service process over HTTP against a fake OpenAI server and checks what happens at
// its limits: a full job queue, SIGTERM with work in flight, and scratch directories whose owner
// has ended. The job and shutdown tests share one order of steps: store a document, close the
// fake's gate so that model calls hang, start work, wait until the calls are in flight, act, then
// open the gate. Waiting on the in-flight count, not on a sleep, fixes what the service is busy
// with when the test acts. Outcomes are read from replies, the exit status and the log text.
std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  // The search resumes one character after each match, so overlapping matches count too: "aa"
  // occurs twice in "aaa".
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// One fake and one service using it. A failed check in store() leaves only store() itself, since
// ASSERT returns from the function it stands in; the test then goes on.
struct Service {
  explicit Service(Env env = {}) {
    // emplace leaves an existing key alone, so a test that passes its own value for either setting
    // keeps it.
    env.emplace("OPENAI_BASE_URL", fake.base_url());
    env.emplace("OPENAI_API_KEY", "sk-test");
    // The process starts in the body, not in the initializer list, because its environment needs
    // the fake's address first.
    svc.emplace(ServiceProcess::Options{.env = std::move(env)});
  }

  json get(const std::string& path, int expected_status = 200) {
    auto res = svc->client().Get(path);
    EXPECT_TRUE(res) << path;
    if (!res) return nullptr;
    EXPECT_EQ(res->status, expected_status) << path << " -> " << res->body;
    return json::parse(res->body);
  }

  void store(const std::string& case_id, const std::string& content) {
    auto res = svc->client().Post(
        "/advisors/retrieval/store_content/",
        httplib::Params{{"case_id", case_id}, {"content", content}, {"source", "note.txt"}});
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
  }

  // Converting to std::string throws when the reply has no "job_id", so a refused start ends the
  // test here instead of passing on an empty id.
  std::string start_question(const std::string& case_id) {
    return get(
        "/advisors/retrieval/"
        "start?question=Where%20was%20the%20contract%20signed%20in%20Paris&case_id=" +
        case_id)["job_id"];
  }

  // The job's status once it is no longer pending.
  json finished_job(const std::string& job_id) {
    json reply;
    // The result of the wait is not checked: if it gives up, the last reply goes back still
    // "pending" and the caller's comparison with "done" fails.
    eventually([&] {
      reply = get("/advisors/retrieval/status?job_id=" + job_id);
      return reply["status"] != "pending";
    });
    return reply;
  }

  bool log_has(const std::string& text) const {
    return svc->log_text().find(text) != std::string::npos;
  }

  FakeOpenAI fake;  // outlives the service, which may still be calling it while stopping
  std::optional<ServiceProcess> svc;
};

// Compared with a whole status reply, so a job that has already reported progress does not match.
const json PENDING = {
    {"status", "pending"}, {"progress", nullptr}, {"result", nullptr}, {"error", nullptr}};

// ---------------------------------------------------------------------------------------------
// Background jobs

TEST(JobQueue, StartsBeyondTheQueueAre503WithNoJobAndQueuedJobsRunWhenAWorkerFrees) {
  // One worker and one waiting place: the first job runs, the second waits, and a third start has
  // nowhere to go.
  Service s({{"JOB_WORKERS", "1"}, {"JOB_QUEUE_LIMIT", "1"}});
  s.store("c1", "The contract was signed in Paris.");
  s.fake.close_gate();
  const std::string running = s.start_question("c1");
  ASSERT_TRUE(s.fake.wait_for_in_flight(1));  // the only worker is inside the job's model call
  const std::string queued = s.get("/advisors/pii/start?action=richness&case_id=c1")["job_id"];
  // Waiting, it has not started: a running richness job would show "Retrieving 1 chunks…".
  EXPECT_EQ(s.get("/advisors/pii/status?job_id=" + queued), PENDING);

  // Both kinds of start are tried, as question and PII jobs wait in the same queue: here a PII job
  // fills it and a question is refused.
  for (const std::string refused : {"/advisors/retrieval/start?question=q&case_id=c1",
                                    "/advisors/pii/start?action=detect&case_id=c1"}) {
    const json reply = s.get(refused, 503);
    ASSERT_TRUE(reply.is_object()) << refused;
    EXPECT_EQ(reply.size(), 1u) << refused;
    EXPECT_TRUE(reply["detail"].is_string()) << refused;
  }

  s.fake.open_gate();
  EXPECT_EQ(s.finished_job(running)["status"], "done");
  const json richness = s.finished_job(queued);
  EXPECT_EQ(richness["status"], "done") << richness;
  EXPECT_EQ(richness["result"]["case_id"], "c1");
  // Only the two accepted jobs were ever created; and the queue takes jobs again.
  const std::string log = s.svc->log_text();
  // The log was copied before the last start below; read after it, the question count would be 2.
  EXPECT_EQ(occurrences(log, "Started background question job"), 1u) << log;
  EXPECT_EQ(occurrences(log, "Started background job"), 1u) << log;
  EXPECT_EQ(s.finished_job(s.start_question("c1"))["status"], "done");
}

// ---------------------------------------------------------------------------------------------
// Stopping

TEST(Shutdown, RequestAndJobRunningAtSigtermFinishWithinTheGraceAndTheProcessExits0) {
  Service s;  // the default grace period, 30 s, is far longer than this takes
  s.store("c1", "The contract was signed in Paris.");
  s.fake.close_gate();
  const std::string job = s.start_question("c1");
  // The request blocks until the gate opens, so it needs a thread of its own.
  auto request = std::async(std::launch::async, [&] {
    return s.svc->client().Get(
        "/advisors/retrieval/question_case/"
        "?question=Where%20was%20the%20contract%20signed%20in%20Paris&case_id=c1");
  });
  // One call belongs to the job and one to the request. Signalling sooner could stop the service
  // before it had taken up both.
  ASSERT_TRUE(s.fake.wait_for_in_flight(2));
  s.svc->signal(SIGTERM);
  // The gate stays closed until the log shows that shutdown has begun, so both pieces of work
  // finish during the drain and not before it.
  ASSERT_TRUE(eventually([&] { return s.log_has("Shutting down (signal 15)"); }));
  s.fake.open_gate();

  const auto answered = request.get();
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->status, 200) << answered->body;
  EXPECT_EQ(json::parse(answered->body)["answer"], FakeOpenAI::DEFAULT_CHAT_REPLY);
  EXPECT_EQ(s.svc->wait_exit(std::chrono::seconds(60)), 0);
  const std::string log = s.svc->log_text();
  EXPECT_THAT(log, HasSubstr("Job " + job + " completed for case c1"));
  EXPECT_THAT(log, HasSubstr("Server stopped"));
  // Without these two lines in the log, the job ended by itself and was not cancelled.
  EXPECT_THAT(log, Not(HasSubstr("Service stopping")));
  EXPECT_THAT(log, Not(HasSubstr("Grace period over")));
}

// With the gate closed the running job cannot finish within the 1 s grace, and with one worker the
// second job cannot leave the queue, so cancelling is checked for a running and for a waiting job.
TEST(Shutdown, JobsOutlivingTheGraceEndWithServiceStoppingAndTheProcessExits0) {
  Service s({{"SHUTDOWN_GRACE_SECONDS", "1"}, {"JOB_WORKERS", "1"}});
  s.store("c1", "The contract was signed in Paris.");
  s.fake.close_gate();
  const std::string running = s.start_question("c1");
  ASSERT_TRUE(s.fake.wait_for_in_flight(1));
  const std::string queued = s.start_question("c1");
  s.svc->signal(SIGTERM);
  ASSERT_TRUE(eventually([&] { return s.log_has("Grace period over"); }));
  // The running job is let out of its model call; it stops before the next one.
  s.fake.open_gate();

  EXPECT_EQ(s.svc->wait_exit(std::chrono::seconds(60)), 0);
  const std::string log = s.svc->log_text();
  EXPECT_THAT(log, HasSubstr("Job " + running + " failed: Service stopping"));
  EXPECT_THAT(log, HasSubstr("Job " + queued + " failed: Service stopping"));
  EXPECT_THAT(log, HasSubstr("Server stopped"));
  // No chat request arrived, so the job stopped between the call it was held in and its chat call.
  EXPECT_TRUE(s.fake.requests(FakeOpenAI::Endpoint::CHAT).empty());
}

TEST(Shutdown, ModelCallsOutlivingTheGraceAreAbortedAndTheProcessExits0SoonAfter) {
  // The chat call is held far longer than the client's time-outs and retries would let the
  // process wait; at the end of the grace period it is aborted, and the process ends within two
  // seconds of it.
  constexpr auto GRACE = std::chrono::seconds(1);
  constexpr auto AFTER_THE_GRACE = std::chrono::seconds(2);
  const struct {
    const char* name;
    bool as_job;
  } cases[] = {{"a question job", true}, {"a question request", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Service s({{"SHUTDOWN_GRACE_SECONDS", std::to_string(GRACE.count())}});
    s.store("c1", "The contract was signed in Paris.");
    s.fake.set_delay(FakeOpenAI::Endpoint::CHAT, std::chrono::minutes(30));
    std::string job;
    std::future<httplib::Result> request;
    if (c.as_job) {
      job = s.start_question("c1");
    } else {
      request = std::async(std::launch::async, [&] {
        return s.svc->client().Get(
            "/advisors/retrieval/question_case/"
            "?question=Where%20was%20the%20contract%20signed%20in%20Paris&case_id=c1");
      });
    }
    ASSERT_TRUE(
        eventually([&] { return s.fake.requests(FakeOpenAI::Endpoint::CHAT).size() == 1; }));

    const auto signalled = std::chrono::steady_clock::now();
    s.svc->signal(SIGTERM);
    const auto status = s.svc->wait_exit(std::chrono::seconds(20));
    const auto took = std::chrono::steady_clock::now() - signalled;
    EXPECT_EQ(status, 0);
    EXPECT_LT(took, GRACE + AFTER_THE_GRACE)
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";

    const std::string log = s.svc->log_text();
    EXPECT_THAT(log, HasSubstr("Grace period over"));
    EXPECT_THAT(log, HasSubstr("Server stopped"));
    if (c.as_job) {
      EXPECT_THAT(log, HasSubstr("Job " + job + " failed: Service stopping"));
    } else {
      // Not answered, or answered as a request cut short by the stop.
      const auto answered = request.get();
      if (answered) {
        EXPECT_EQ(answered->status, 503) << answered->body;
      }
    }
    EXPECT_EQ(s.fake.requests(FakeOpenAI::Endpoint::CHAT).size(), 1u);  // no retry
  }
}

// ---------------------------------------------------------------------------------------------
// Temporary files of ended processes

std::vector<fs::path> scratch_dirs(const fs::path& tmp) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(tmp)) {
    // Searching backwards from position 0 can match only at the start of the name, which makes
    // this a prefix test.
    if (entry.path().filename().string().rfind("verquill-run-", 0) == 0) {
      found.push_back(entry.path());
    }
  }
  return found;
}

TEST(ScratchFiles, OnlyEntriesOfEndedProcessesAreRemovedAtStart) {
  struct Entry {
    const char* name;
    bool directory;
    int age_hours;  // last modified this long ago (negative: in the future)
    bool locked;    // a running service holds its lock
    bool kept;
  };
  const std::vector<Entry> entries = {
      {"verquill-run-gone01", true, 0, false, false},  // its process ended
      {"verquill-run-live01", true, 0, true, true},    // its process still runs
      {"verquill-zip-old001", true, 2, false, false},  // an earlier version's, stale
      {"verquill-upload-old01", false, 2, false, false},
      {"verquill-zip-recent", true, -1, false, true},  // changed after the start: in use
      {"other-program-dir", true, 2, false, true},     // not ours
      {"verquill-data", false, 2, false, true},
  };
  TempDir tmp;
  std::vector<int> locks;
  for (const auto& e : entries) {
    const fs::path path = tmp.path() / e.name;
    if (e.directory) {
      fs::create_directories(path);
      testsupport::write_file(path / "part.bin", "bytes");
    } else {
      testsupport::write_file(path, "bytes");
    }
    // Set after part.bin is written, because adding a file to a directory updates the directory's
    // own time. An age of -1 gives a time one hour ahead.
    fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(e.age_hours));
    if (e.locked) {
      // The lock lasts as long as this descriptor is open, so it is kept in `locks` until the
      // checks are done. LOCK_NB makes a lock that cannot be had fail at once instead of hanging
      // the test.
      const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
      locks.push_back(fd);
    }
  }

  Service s({{"TMPDIR", tmp.path().string()}});
  for (const auto& e : entries) EXPECT_EQ(fs::exists(tmp.path() / e.name), e.kept) << e.name;
  EXPECT_EQ(scratch_dirs(tmp.path()).size(), 2u);  // the live one and the service's own
  // The three are verquill-run-gone01, verquill-zip-old001 and verquill-upload-old01.
  EXPECT_TRUE(s.log_has("Removed 3 temporary file(s) or folder(s) left by earlier runs"));
  for (const int fd : locks) ::close(fd);
}

// SIGKILL cannot be caught, so the first service has no chance to clean up, and the system drops
// its locks when it ends.
TEST(ScratchFiles, WhatAKilledServiceLeftIsRemovedByTheNextStartAndAStopRemovesItsOwn) {
  TempDir tmp;
  const Env env = {{"TMPDIR", tmp.path().string()}};
  fs::path left;
  {
    Service killed(env);
    const auto dirs = scratch_dirs(tmp.path());
    ASSERT_EQ(dirs.size(), 1u);
    left = dirs[0];
    // Puts a file in the directory, so the next start has to remove a folder that is not empty.
    testsupport::write_file(left / "verquill-upload-abc123", "an upload being received");
    killed.svc->signal(SIGKILL);
    ASSERT_TRUE(killed.svc->wait_exit());
  }
  // Shows that the leftovers outlived the first service; otherwise their absence later would prove
  // nothing about the second.
  ASSERT_TRUE(fs::exists(left / "verquill-upload-abc123"));

  Service next(env);
  const auto dirs = scratch_dirs(tmp.path());
  ASSERT_EQ(dirs.size(), 1u);
  EXPECT_NE(dirs[0], left);
  EXPECT_EQ(next.svc->stop(), 0);
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

}  // namespace
