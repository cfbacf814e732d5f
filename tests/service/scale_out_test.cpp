// Several service processes on one PostgreSQL database, as a scaled-out deployment runs them:
// what one instance writes, the others answer from; jobs started on one are polled on another;
// an instance with a streaming replica reads collections from it, yet never serves data older
// than the database's; when the primary goes and its replica is promoted, every instance serves
// again with every write it acknowledged; and a database that is down or stops answering gets
// 503 in bounded time.
//
// Each test makes clusters of its own (this suite is registered once, not in a SQLite variant).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fake_openai/fake_openai.h"
#include "postgres/connection.h"
#include "postgres/test_cluster.h"
#include "service/service_process.h"

namespace {

using json = nlohmann::json;
using platform::postgres::Connection;
using ::testing::Contains;
using ::testing::ContainsRegex;
using testsupport::eventually;
using testsupport::ServiceProcess;
using testsupport::TempDir;
using testsupport::TestCluster;

constexpr const char* RETRIEVAL = "/advisors/retrieval";

// One service instance on the PostgreSQL backend, with a store directory of its own. Its log
// file receives DEBUG records.
class Instance {
 public:
  Instance(const FakeOpenAI& fake, const std::string& database_url,
           const std::optional<std::string>& read_urls = std::nullopt,
           std::map<std::string, std::optional<std::string>> env = {}) {
    env.insert({
        {"STORE_BACKEND", "postgres"},
        {"DATABASE_URL", database_url},
        {"DATABASE_READ_URLS", read_urls},
        {"CHROMA_PERSIST_DIR", (store_.path() / "store").string()},
        {"OPENAI_BASE_URL", fake.base_url()},
        {"OPENAI_API_KEY", "sk-test"},
    });
    svc_.emplace(ServiceProcess::Options{.env = std::move(env)});
  }

  ServiceProcess& process() { return *svc_; }

  // Stores `text` as document `source` of `case_id`; the reply, or nothing when the request
  // got no answer.
  httplib::Result store(const std::string& case_id, const std::string& text,
                        const std::string& source) const {
    auto client = svc_->client();
    client.set_connection_timeout(std::chrono::seconds(5));
    return client.Post(
        std::string(RETRIEVAL) + "/store_content/",
        httplib::Params{{"case_id", case_id}, {"content", text}, {"source", source}});
  }

  // store(), expecting success; the number of chunks written.
  int store_ok(const std::string& case_id, const std::string& text, const std::string& source) {
    const auto res = store(case_id, text, source);
    EXPECT_TRUE(res) << source;
    if (!res) return 0;
    EXPECT_EQ(res->status, 200) << source << " -> " << res->body;
    return res->status == 200 ? json::parse(res->body).value("chunks", 0) : 0;
  }

  // GET `path` with `params`, expecting `status`; the JSON reply (null without one).
  json get(const std::string& path, const httplib::Params& params, int status = 200) const {
    const auto res = svc_->client().Get(path, params, httplib::Headers{});
    EXPECT_TRUE(res) << path;
    if (!res) return nullptr;
    EXPECT_EQ(res->status, status) << path << " -> " << res->body;
    return json::parse(res->body, nullptr, false);
  }

  json question(const std::string& case_id, const std::string& question) const {
    return get(std::string(RETRIEVAL) + "/question_case/",
               {{"question", question}, {"case_id", case_id}});
  }

  std::vector<std::string> sources_answering(const std::string& case_id,
                                             const std::string& text) const {
    const json reply = question(case_id, text);
    if (!reply.is_object() || !reply.contains("sources")) return {};
    return reply["sources"].get<std::vector<std::string>>();
  }

  std::vector<std::string> listed_sources(const std::string& case_id) const {
    const json reply = get(std::string(RETRIEVAL) + "/documents/", {{"case_id", case_id}});
    std::vector<std::string> sources;
    if (!reply.is_object()) return sources;
    for (const auto& d : reply["documents"]) sources.push_back(d["source"]);
    return sources;
  }

 private:
  TempDir store_;
  std::optional<ServiceProcess> svc_;
};

class ScaleOut : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const auto reason = TestCluster::unavailable_reason()) GTEST_SKIP() << *reason;
    primary_ = std::make_unique<TestCluster>();
    url_ = primary_->create_database("verquill");
  }

  // Waits until `replica` has replayed everything the primary has written so far.
  static bool caught_up(const TestCluster& primary, const TestCluster& replica) {
    Connection on_primary(primary.url());
    const std::string written =
        on_primary.execute("SELECT pg_current_wal_lsn()::text").get_text(0, 0);
    return eventually([&] {
      Connection on_replica(replica.url());
      return on_replica.execute("SELECT pg_last_wal_replay_lsn() >= $1::pg_lsn", {written})
                 .get_text(0, 0) == "t";
    });
  }

  FakeOpenAI fake_;
  std::unique_ptr<TestCluster> primary_;
  std::string url_;
};

// While the database is down, every route that needs it answers 503 with the same detail, and
// the instance serves again once the database is back.
TEST_F(ScaleOut, ADatabaseThatIsDownAnswers503OnEveryRouteThatNeedsIt) {
  Instance a(fake_, url_);
  EXPECT_EQ(a.store_ok("c1", "The lease of the harbour warehouse ends in May.", "lease.txt"), 1);
  primary_->stop();

  struct Request {
    const char* name;
    std::function<httplib::Result(httplib::Client&)> send;
  };
  const std::string r = RETRIEVAL;
  const Request requests[] = {
      {"delete_case_index",
       [&](httplib::Client& c) {
         return c.Post(r + "/delete_case_index/", httplib::Params{{"case_id", "c1"}});
       }},
      {"describe_index of a case",
       [&](httplib::Client& c) { return c.Get(r + "/describe_index/?case_id=c1"); }},
      {"describe_index of all", [&](httplib::Client& c) { return c.Get(r + "/describe_index/"); }},
      {"documents", [&](httplib::Client& c) { return c.Get(r + "/documents/?case_id=c1"); }},
      {"delete_document",
       [&](httplib::Client& c) {
         return c.Post(r + "/delete_document/",
                       httplib::Params{{"case_id", "c1"}, {"source", "lease.txt"}});
       }},
      {"store_content",
       [&](httplib::Client& c) {
         return c.Post(r + "/store_content/",
                       httplib::Params{
                           {"case_id", "c1"}, {"content", "More words."}, {"source", "more.txt"}});
       }},
      {"question_case",
       [&](httplib::Client& c) { return c.Get(r + "/question_case/?question=lease&case_id=c1"); }},
      {"pii detect", [&](httplib::Client& c) { return c.Get("/advisors/pii/detect?case_id=c1"); }},
      {"job status", [&](httplib::Client& c) { return c.Get(r + "/status?job_id=abc"); }},
  };
  for (const auto& request : requests) {
    auto client = a.process().client();
    client.set_read_timeout(std::chrono::seconds(60));
    const auto res = request.send(client);
    ASSERT_TRUE(res) << request.name;
    EXPECT_EQ(res->status, 503) << request.name << " -> " << res->body;
    EXPECT_EQ(json::parse(res->body, nullptr, false).value("detail", ""),
              "The database is unavailable; try again shortly")
        << request.name;
  }

  primary_->start();
  EXPECT_TRUE(eventually([&] {
    const auto res = a.process().client().Get(r + "/describe_index/?case_id=c1");
    return res && res->status == 200;
  }));
  EXPECT_EQ(a.get(r + "/describe_index/", {{"case_id", "c1"}})["count"], 1);
}

// A database that stops answering (every process of its cluster stopped, as a stuck server or a
// network partition looks to the service) fares no worse than one that is down: every route
// that needs it answers 503 within the database timeouts, whether the request draws a pooled
// connection made before or needs a new one, and the instance serves again once the database
// answers.
TEST_F(ScaleOut, ADatabaseThatStopsAnsweringGets503WithinTheTimeoutsOnEveryRouteThatNeedsIt) {
  constexpr auto TIMEOUT = std::chrono::seconds(2);
  // What a request may take beyond the timeout: the service's own work, a loaded machine.
  constexpr auto SLACK = std::chrono::milliseconds(2500);
  const std::string timeout = std::to_string(TIMEOUT.count());
  Instance a(fake_, url_, std::nullopt,
             {{"DATABASE_CONNECT_TIMEOUT_SECONDS", timeout},
              {"DATABASE_STATEMENT_TIMEOUT_SECONDS", timeout}});
  const std::string lease = "The lease of the harbour warehouse ends in May.";
  EXPECT_EQ(a.store_ok("c1", lease, "lease.txt"), 1);
  EXPECT_THAT(a.sources_answering("c1", lease), Contains("lease.txt"));
  const json started = a.get("/advisors/pii/start", {{"action", "detect"}, {"case_id", "c1"}});
  ASSERT_TRUE(started.is_object() && started.contains("job_id")) << started.dump();
  const std::string job_id = started["job_id"];
  const auto job_status = [&] {
    return a.get("/advisors/pii/status", {{"job_id", job_id}})["status"];
  };
  ASSERT_TRUE(eventually([&] { return job_status() == "done"; }));
  primary_->freeze();

  struct Request {
    const char* name;
    std::function<httplib::Result(httplib::Client&)> send;
  };
  const std::string r = RETRIEVAL;
  const Request requests[] = {
      {"store_content",
       [&](httplib::Client& c) {
         return c.Post(r + "/store_content/",
                       httplib::Params{
                           {"case_id", "c1"}, {"content", "More words."}, {"source", "more.txt"}});
       }},
      {"describe_index of a case",
       [&](httplib::Client& c) { return c.Get(r + "/describe_index/?case_id=c1"); }},
      {"describe_index of all", [&](httplib::Client& c) { return c.Get(r + "/describe_index/"); }},
      {"documents", [&](httplib::Client& c) { return c.Get(r + "/documents/?case_id=c1"); }},
      {"question_case",
       [&](httplib::Client& c) { return c.Get(r + "/question_case/?question=lease&case_id=c1"); }},
      {"delete_document",
       [&](httplib::Client& c) {
         return c.Post(r + "/delete_document/",
                       httplib::Params{{"case_id", "c1"}, {"source", "lease.txt"}});
       }},
      {"delete_case_index",
       [&](httplib::Client& c) {
         return c.Post(r + "/delete_case_index/", httplib::Params{{"case_id", "c1"}});
       }},
      {"pii detect", [&](httplib::Client& c) { return c.Get("/advisors/pii/detect?case_id=c1"); }},
      {"pii start",
       [&](httplib::Client& c) { return c.Get("/advisors/pii/start?action=detect&case_id=c1"); }},
      {"pii job status",
       [&](httplib::Client& c) { return c.Get("/advisors/pii/status?job_id=" + job_id); }},
      {"job status", [&](httplib::Client& c) { return c.Get(r + "/status?job_id=abc"); }},
  };
  for (const auto& request : requests) {
    auto client = a.process().client();
    client.set_read_timeout(std::chrono::seconds(60));
    const auto start = std::chrono::steady_clock::now();
    const auto res = request.send(client);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(res) << request.name;
    EXPECT_EQ(res->status, 503) << request.name << " -> " << res->body;
    EXPECT_EQ(json::parse(res->body, nullptr, false).value("detail", ""),
              "The database is unavailable; try again shortly")
        << request.name;
    EXPECT_LT(took, TIMEOUT + SLACK)
        << request.name << " took "
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  }

  primary_->thaw();
  EXPECT_TRUE(eventually([&] {
    const auto res = a.process().client().Get(r + "/describe_index/?case_id=c1");
    return res && res->status == 200;
  }));
  EXPECT_EQ(a.get(r + "/describe_index/", {{"case_id", "c1"}})["count"], 1);
  EXPECT_EQ(job_status(), "done");
  EXPECT_EQ(a.store_ok("c1", "The harbour master signed the lease.", "master.txt"), 1);
  EXPECT_THAT(a.listed_sources("c1"), Contains("master.txt"));
}

TEST_F(ScaleOut, InstancesOnOneDatabaseShareDocumentsAndJobs) {
  Instance a(fake_, url_);
  Instance b(fake_, url_);

  // The fake model's embeddings are near for texts sharing most words: the questions repeat the
  // documents.
  const std::string lease = "The lease of the harbour warehouse ends in May.";
  EXPECT_EQ(a.store_ok("shared", lease, "lease.txt"), 1);
  const json answer = b.question("shared", lease);
  EXPECT_EQ(answer["answer"], FakeOpenAI::DEFAULT_CHAT_REPLY);
  EXPECT_THAT(answer["sources"].get<std::vector<std::string>>(), Contains("lease.txt"));
  EXPECT_THAT(b.listed_sources("shared"), Contains("lease.txt"));

  // A PII job started on one instance is polled to its end on the other.
  const json started = a.get("/advisors/pii/start", {{"action", "detect"}, {"case_id", "shared"}});
  ASSERT_TRUE(started.is_object() && started.contains("job_id")) << started.dump();
  const std::string job_id = started["job_id"];
  json status;
  const auto finished = [&] {
    const auto res = b.process().client().Get("/advisors/pii/status?job_id=" + job_id);
    status = res ? json::parse(res->body, nullptr, false) : json();
    return status.is_object() && (status["status"] == "done" || status["status"] == "error");
  };
  ASSERT_TRUE(eventually(finished)) << status.dump();
  ASSERT_EQ(status["status"], "done") << status.dump();
  EXPECT_EQ(status["result"]["case_id"], "shared");
  EXPECT_EQ(status["result"]["sources_analyzed"], json::array({"lease.txt"}));

  // A case deleted on one instance is gone for the other: its question finds what a question
  // over a case that never existed finds.
  const auto deleted = a.process().client().Post(std::string(RETRIEVAL) + "/delete_case_index/",
                                                 httplib::Params{{"case_id", "shared"}});
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->status, 200) << deleted->body;
  const std::string& q = lease;
  const json after = b.question("shared", q);
  EXPECT_EQ(after.dump(), b.question("never-made", q).dump());
  EXPECT_EQ(after["sources"], json::array());
}

// A job whose instance dies while it runs is reported stopped by the others, once its heartbeat
// has gone stale, instead of staying "pending" for ever.
TEST_F(ScaleOut, AJobOfAnInstanceThatDiedReadsStoppedOnTheOthers) {
  const std::map<std::string, std::optional<std::string>> quick = {{"JOB_STALE_SECONDS", "2"}};
  Instance a(fake_, url_, std::nullopt, quick);
  Instance b(fake_, url_, std::nullopt, quick);
  const std::string text = "The notary in Lyon witnessed the signature.";
  a.store_ok("orphan", text, "deed.txt");
  fake_.set_delay(FakeOpenAI::Endpoint::CHAT, std::chrono::minutes(2));  // the job stays busy
  const json started = a.get("/advisors/pii/start", {{"action", "detect"}, {"case_id", "orphan"}});
  ASSERT_TRUE(started.is_object() && started.contains("job_id")) << started.dump();
  const std::string job_id = started["job_id"];
  const auto status_on_b = [&] {
    const auto res = b.process().client().Get("/advisors/pii/status?job_id=" + job_id);
    return res ? json::parse(res->body, nullptr, false) : json();
  };
  ASSERT_EQ(status_on_b()["status"], "pending");
  a.process().signal(SIGKILL);
  json status;
  ASSERT_TRUE(eventually([&] {
    status = status_on_b();
    return status.is_object() && status["status"] != "pending";
  })) << status.dump();
  EXPECT_EQ(status["status"], "error") << status.dump();
  EXPECT_EQ(status["error"], "Service instance stopped") << status.dump();
  fake_.set_delay(FakeOpenAI::Endpoint::CHAT, std::chrono::milliseconds(0));
}

TEST_F(ScaleOut, AnInstanceReadsFromItsReplicaButNeverServesOlderData) {
  const auto replica = primary_->start_replica();
  Instance a(fake_, url_);
  Instance b(fake_, url_, replica->url("verquill"));

  const std::string log = "The vessel Aurora docked at pier nine.";
  const int chunks = a.store_ok("mirrored", log, "log.txt");
  ASSERT_GT(chunks, 0);
  ASSERT_TRUE(caught_up(*primary_, *replica));
  EXPECT_THAT(b.sources_answering("mirrored", log), Contains("log.txt"));
  EXPECT_THAT(b.process().log_text(), ContainsRegex("loaded " + std::to_string(chunks) +
                                                    " vectors at version [0-9]+ from replica"));

  // Each write through A is seen by B's very next question, whether or not the replica has
  // replayed it yet, and although B holds the collection loaded before it.
  for (const std::string word : {"quartz", "basalt", "granite", "obsidian"}) {
    SCOPED_TRACE(word);
    const std::string cargo = "The hold of the Aurora carried " + word + " blocks.";
    a.store_ok("mirrored", cargo, word + ".txt");
    EXPECT_THAT(b.sources_answering("mirrored", cargo), Contains(word + ".txt"));
  }
}

std::string note_about(const std::string& word) {
  return "A short note about " + word + ".";
}

TEST_F(ScaleOut, AfterThePrimaryIsPromotedAwayEveryAcknowledgedWriteIsServed) {
  const auto replica = primary_->start_replica();
  // Both hosts, of which only the writable one is taken.
  const std::string url = "postgresql://postgres@127.0.0.1:" + std::to_string(primary_->port()) +
                          ",127.0.0.1:" + std::to_string(replica->port()) +
                          "/verquill?target_session_attrs=read-write";
  Instance a(fake_, url);
  Instance b(fake_, url);
  const std::vector<const Instance*> instances = {&a, &b};

  // A client writing small documents through both instances in turn, recording the ones
  // acknowledged with 200. Requests in flight while the primary goes may fail.
  struct Acknowledged {
    std::string source;
    std::string word;
  };
  std::mutex mutex;
  std::vector<Acknowledged> acknowledged;
  std::vector<int> acknowledged_by(instances.size(), 0);
  std::vector<std::string> refused;  // replies other than 200 and 503
  std::atomic<bool> writing{true};
  std::thread writer([&] {
    for (int n = 0; writing; ++n) {
      const std::size_t via = static_cast<std::size_t>(n) % instances.size();
      const std::string word = "marker" + std::to_string(n) + "z";
      const std::string source = "note-" + std::to_string(n) + ".txt";
      const auto res = instances[via]->store("failover", note_about(word), source);
      std::lock_guard lock(mutex);
      if (res && res->status == 200) {
        acknowledged.push_back({source, word});
        ++acknowledged_by[via];
      } else if (res && res->status != 503) {
        refused.push_back(std::to_string(res->status) + " " + res->body);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  struct StopWriter {
    std::atomic<bool>& writing;
    std::thread& writer;
    ~StopWriter() {
      writing = false;
      if (writer.joinable()) writer.join();
    }
  } stop_writer{writing, writer};

  const auto acknowledged_so_far = [&] {
    std::lock_guard lock(mutex);
    return acknowledged_by;
  };
  // Both instances write before the primary goes...
  ASSERT_TRUE(eventually([&] {
    const auto counts = acknowledged_so_far();
    return counts[0] >= 2 && counts[1] >= 2;
  }));
  primary_->stop();
  replica->promote();
  // ...and both write again after its replica took over.
  const auto at_promotion = acknowledged_so_far();
  ASSERT_TRUE(eventually([&] {
    const auto counts = acknowledged_so_far();
    return counts[0] >= at_promotion[0] + 2 && counts[1] >= at_promotion[1] + 2;
  }));
  writing = false;
  writer.join();
  EXPECT_THAT(refused, ::testing::IsEmpty()) << "requests in flight fail only with 503";

  for (std::size_t i = 0; i < instances.size(); ++i) {
    SCOPED_TRACE("instance " + std::to_string(i));
    const auto listed = instances[i]->listed_sources("failover");
    for (const auto& ack : acknowledged) {
      EXPECT_THAT(listed, Contains(ack.source));
      EXPECT_THAT(instances[i]->sources_answering("failover", note_about(ack.word)),
                  Contains(ack.source));
    }
  }
}

}  // namespace
