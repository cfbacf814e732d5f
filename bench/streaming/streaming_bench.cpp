// A cited answer streamed by the real service (GET /advisors/retrieval/ask/ with
// Accept: text/event-stream) from the fake model, which writes a scripted reply token by token
// with delays between them. Per round, the time from the fake writing its first token to the
// client holding the first `token` event (both clocks of this process), the same for the last
// token, and whether the joined token texts are the answer. Medians and 90th percentiles.
//
//   streaming_bench [--rounds 30] [--tokens 40] [--gap-ms 10]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bench_args.h"
#include "fake_openai/fake_openai.h"
#include "service/service_process.h"

namespace {

using Clock = std::chrono::steady_clock;
using json = nlohmann::json;

double ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t rounds = bench::option(argc, argv, "rounds", 30);
  const std::size_t words = bench::option(argc, argv, "tokens", 40);
  const auto gap = std::chrono::milliseconds(bench::option(argc, argv, "gap-ms", 10));

  FakeOpenAI fake;
  testsupport::ServiceProcess svc(
      {.env = {{"OPENAI_BASE_URL", fake.base_url()}, {"OPENAI_API_KEY", "sk-bench"}}});
  const std::string document = "The tenant pays rent monthly to the landlord.";
  auto client = svc.client();
  client.Post("/advisors/retrieval/store_content/",
              httplib::Params{{"case_id", "bench"}, {"content", document}, {"source", "lease"}});

  std::string answer;
  for (std::size_t i = 0; i < words; ++i) answer += (i ? " rent" : "Rent");
  answer += " [1].";
  const std::string reply =
      answer + "\nCITATIONS:\n" +
      json::array({{{"n", 1}, {"quote", "The tenant pays rent monthly"}}}).dump();

  std::vector<double> first, last;
  std::size_t same_text = 0;
  for (std::size_t r = 0; r < rounds; ++r) {
    std::vector<FakeOpenAI::Token> tokens;
    for (const auto& t : FakeOpenAI::tokens_of(reply)) tokens.push_back({t, gap});
    fake.clear();
    fake.enqueue_chat(FakeOpenAI::Outcome::stream(tokens));
    std::optional<Clock::time_point> first_event, last_event;
    std::string buffer, text;
    client.set_read_timeout(60, 0);
    client.Get(
        "/advisors/retrieval/ask/?question=tenant%20pays%20rent%20monthly%20landlord"
        "&case_ids=bench",
        httplib::Headers{{"Accept", "text/event-stream"}}, [&](const char* data, std::size_t size) {
          const auto now = Clock::now();
          buffer.append(data, size);
          for (std::size_t end; (end = buffer.find("\n\n")) != std::string::npos;) {
            const std::string event = buffer.substr(0, end);
            buffer.erase(0, end + 2);
            if (event.rfind("event: token\n", 0) != 0) continue;
            if (!first_event) first_event = now;
            last_event = now;
            const auto at = event.find("data: ");
            text += json::parse(event.substr(at + 6))["text"].get<std::string>();
          }
          return true;
        });
    const auto chats = fake.requests(FakeOpenAI::Endpoint::CHAT);
    if (chats.empty() || chats[0].token_times.empty() || !first_event) {
      std::fprintf(stderr, "round %zu: no stream\n", r + 1);
      continue;
    }
    // The last token of the answer is the one before the marker line's.
    std::size_t answer_tokens = 0;
    for (std::string joined; answer_tokens < tokens.size() && joined.size() < answer.size();) {
      joined += tokens[answer_tokens++].text;
    }
    first.push_back(ms_between(chats[0].token_times.front(), *first_event));
    last.push_back(ms_between(chats[0].token_times[answer_tokens - 1], *last_event));
    same_text += text == answer ? 1 : 0;
  }
  std::printf("streamed cited answers: %zu rounds, %zu tokens %lld ms apart\n", first.size(), words,
              static_cast<long long>(gap.count()));
  std::printf(
      "  model's first token -> client's first token event: median %.2f ms, p90 %.2f ms"
      " (goal 5 ms: %.2fx of it)\n",
      bench::median(first), percentile(first, 0.9), bench::median(first) / 5.0);
  std::printf(
      "  model's last answer token -> client's last token event: median %.2f ms, p90 "
      "%.2f ms\n",
      bench::median(last), percentile(last, 0.9));
  std::printf("  streamed text equal to the answer: %zu of %zu rounds\n", same_text, first.size());
}
