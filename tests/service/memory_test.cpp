// The service's resident memory once idle again, over real HTTP against the fake OpenAI server:
// what a burst of work frees goes back to the system, and a failure logged with its stack trace
// keeps little. Each case runs a service of its own with the allocator as the service bounds it,
// and again with as many malloc arenas as glibc would allow on a machine of 16 cores
// (MALLOC_ARENA_MAX=128), where what each arena keeps adds up. No figure depends on timing:
// the idle memory is polled until it is within its bound (or a generous give-up).
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fake_openai/fake_openai.h"
#include "service/service_process.h"

namespace {

using testsupport::ServiceProcess;

constexpr double MIB = 1024.0 * 1024.0;

// The sanitizers bring allocators of their own, which keep memory by design.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool GLIBC_ALLOCATOR = false;
#else
constexpr bool GLIBC_ALLOCATOR = true;
#endif

// Resident anonymous memory of process `pid` (the allocator's arenas and other private maps,
// not the libraries or mapped vector files), in bytes.
double anonymous_bytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("RssAnon:", 0) == 0) return std::stod(line.substr(8)) * 1024.0;
  }
  return 0.0;
}

// About `bytes` of prose whose words depend on `seed`.
std::string prose(std::size_t seed, std::size_t bytes) {
  std::string text;
  for (std::size_t i = 0; text.size() < bytes; ++i) {
    text += "Witness " + std::to_string((seed * 7919 + i) % 10007) + " signed exhibit " +
            std::to_string(i % 97) + " of the agreement";
    text += i % 9 == 8 ? ".\n\n" : ". ";
  }
  return text;
}

// `count` requests from `connections` keep-alive connections; how many were not answered 200.
std::size_t from_connections(
    const ServiceProcess& svc, std::size_t count, std::size_t connections,
    const std::function<httplib::Result(httplib::Client&, std::size_t)>& send, int expected = 200) {
  std::atomic<std::size_t> next{0}, failed{0};
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < connections; ++t) {
    threads.emplace_back([&] {
      auto client = svc.client();
      client.set_keep_alive(true);
      client.set_read_timeout(120, 0);
      for (std::size_t i = next++; i < count; i = next++) {
        const auto res = send(client, i);
        if (!res || res->status != expected) ++failed;
      }
    });
  }
  for (auto& t : threads) t.join();
  return failed;
}

struct Load {
  const char* name;
  // Runs the burst; how many requests were not answered as expected.
  std::size_t (*run)(const ServiceProcess& svc);
  double bound_mib;  // idle anonymous memory afterwards, over the service's before it
};

// 32 documents of about 1.5 MiB from 16 connections: about 60 000 chunks embedded and written.
std::size_t ingestion(const ServiceProcess& svc) {
  return from_connections(svc, 32, 16, [](httplib::Client& client, std::size_t i) {
    return client.Post(
        "/advisors/retrieval/store_document/",
        httplib::MultipartFormDataItems{{"case_id", "case-" + std::to_string(i % 8), "", ""},
                                        {"document", prose(i, 1536 * 1024),
                                         "exhibit-" + std::to_string(i) + ".txt", "text/plain"}});
  });
}

// 200 questions that the chat model refuses with 401, from 16 connections: each is logged as
// a failure with its stack trace.
std::size_t failures(const ServiceProcess& svc) {
  auto client = svc.client();
  const auto stored = client.Post(
      "/advisors/retrieval/store_content/",
      httplib::MultipartFormDataItems{
          {"case_id", "c", "", ""}, {"content", prose(1, 600), "", ""}, {"source", "s", "", ""}});
  if (!stored || stored->status != 200) return 1;
  return from_connections(
      svc, 200, 16,
      [](httplib::Client& client, std::size_t i) {
        // Close to the record, so that the chat model is asked.
        const httplib::Params params{{"question", prose(1, 100) + std::to_string(i)},
                                     {"case_id", "c"}};
        return client.Get(
            httplib::append_query_params("/advisors/retrieval/question_case/", params));
      },
      500);
}

struct Case {
  Load load;
  std::optional<std::string> arena_max;  // MALLOC_ARENA_MAX for the service; none: its own bound
};

class IdleMemory : public ::testing::TestWithParam<Case> {};

TEST_P(IdleMemory, ReturnsNearWhereItWasBeforeTheBurst) {
  if (!GLIBC_ALLOCATOR) GTEST_SKIP() << "a sanitizer's allocator is in use";
  const Case& c = GetParam();
  FakeOpenAI::Options fake_options;
  fake_options.keep_alive = true;
  FakeOpenAI fake(fake_options);
  fake.set_chat_handler([](const nlohmann::json&) -> std::optional<std::string> {
    FakeOpenAI::Failure refused;
    refused.status = 401;
    refused.message = "Incorrect API key provided.";
    refused.type = "invalid_request_error";
    refused.code = "invalid_api_key";
    throw refused;
  });
  ServiceProcess::Options options;
  options.env = {
      {"OPENAI_BASE_URL", fake.base_url()},
      {"OPENAI_API_KEY", "sk-test"},
      {"VECTOR_CACHE_BYTES", "0"},  // no case kept in memory: what stays is the allocator's
      {"MALLOC_ARENA_MAX", c.arena_max},
      {"MALLOC_TRIM_THRESHOLD_", std::nullopt},
      {"MALLOC_MMAP_THRESHOLD_", std::nullopt}};
  ServiceProcess svc(std::move(options));
  const double before = anonymous_bytes(svc.pid());
  ASSERT_EQ(c.load.run(svc), 0u) << svc.log_text();
  double over = 0.0;
  const bool within = testsupport::eventually([&] {
    over = (anonymous_bytes(svc.pid()) - before) / MIB;
    return over < c.load.bound_mib;
  });
  EXPECT_TRUE(within) << "idle anonymous memory " << over << " MiB over the " << before / MIB
                      << " MiB before " << c.load.name << "; bound " << c.load.bound_mib << " MiB";
}

const Load INGESTION{"ingestion", ingestion, 40.0};
const Load FAILURES{"failures logged with their traces", failures, 10.0};

INSTANTIATE_TEST_SUITE_P(Loads, IdleMemory,
                         ::testing::Values(Case{INGESTION, std::nullopt}, Case{INGESTION, "128"},
                                           Case{FAILURES, std::nullopt}, Case{FAILURES, "128"}),
                         [](const auto& info) {
                           return std::string(info.param.load.run == ingestion ? "Ingestion"
                                                                               : "Failures") +
                                  (info.param.arena_max ? "ManyArenas" : "BoundArenas");
                         });

}  // namespace
