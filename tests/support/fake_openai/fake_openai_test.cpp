#include "fake_openai/fake_openai.h"

#include <cmath>
#include <cstring>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

namespace {

using json = nlohmann::json;
using Endpoint = FakeOpenAI::Endpoint;

double dot(const std::vector<float>& a, const std::vector<float>& b) {
  double sum = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) sum += static_cast<double>(a[i]) * b[i];
  return sum;
}

std::vector<float> decode_base64_floats(const std::string& text) {
  std::vector<unsigned char> bytes;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (char c : text) {
    if (c == '=') break;
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    buffer = (buffer << 6) | static_cast<std::uint32_t>(std::strchr(alphabet, c) - alphabet);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes.push_back(static_cast<unsigned char>((buffer >> bits) & 0xFF));
    }
  }
  std::vector<float> values(bytes.size() / sizeof(float));
  std::memcpy(values.data(), bytes.data(), values.size() * sizeof(float));
  return values;
}

class FakeOpenAITest : public ::testing::Test {
 protected:
  httplib::Result post(const std::string& path, const json& body,
                       const httplib::Headers& headers = {}) {
    httplib::Client client("127.0.0.1", fake_.port());
    return client.Post(path, headers, body.dump(), "application/json");
  }
  httplib::Result chat(const std::string& content, const httplib::Headers& headers = {}) {
    return post(FakeOpenAI::CHAT_PATH,
                {{"model", "gpt-4o-mini"},
                 {"messages", {{{"role", "user"}, {"content", content}}}},
                 {"temperature", 0}},
                headers);
  }
  static std::string reply_content(const httplib::Result& result) {
    return json::parse(result->body)["choices"][0]["message"]["content"].get<std::string>();
  }

  FakeOpenAI fake_;
};

TEST(FakeOpenAIEmbed, VectorsAreDeterministicUnitLengthAndCaseInsensitive) {
  const auto a = FakeOpenAI::embed("The contract was breached in 2021.");
  ASSERT_EQ(a.size(), FakeOpenAI::EMBEDDING_DIMENSIONS);
  EXPECT_NEAR(dot(a, a), 1.0, 1e-5);
  EXPECT_EQ(a, FakeOpenAI::embed("The contract was breached in 2021."));
  EXPECT_EQ(a, FakeOpenAI::embed("the CONTRACT, was breached in 2021"));
  EXPECT_EQ(FakeOpenAI::embed("", 8).size(), 8u);
}

TEST(FakeOpenAIEmbed, TextWithoutWordsGetsTheFixedUnitVector) {
  for (const char* text : {"", "   ", "?!, ..."}) {
    const auto v = FakeOpenAI::embed(text);
    EXPECT_FLOAT_EQ(v[0], 1.0f) << '"' << text << '"';
    EXPECT_NEAR(dot(v, v), 1.0, 1e-6);
  }
}

TEST(FakeOpenAIEmbed, SharedWordsMakeTextsCloser) {
  const auto query = FakeOpenAI::embed("breach of the employment contract");
  const auto related = FakeOpenAI::embed("the employment contract and its breach");
  const auto unrelated = FakeOpenAI::embed("sunny weather forecast for tomorrow");
  EXPECT_GT(dot(query, related), 0.5);
  EXPECT_GT(dot(query, related), dot(query, unrelated) + 0.3);
}

TEST_F(FakeOpenAITest, EmbeddingsFollowTheWireFormatInBothEncodings) {
  const std::vector<std::string> inputs = {"first text", "second text", ""};
  for (const std::string format : {"float", "base64"}) {
    auto result =
        post(FakeOpenAI::EMBEDDINGS_PATH,
             {{"model", "text-embedding-3-small"}, {"input", inputs}, {"encoding_format", format}});
    ASSERT_TRUE(result);
    ASSERT_EQ(result->status, 200) << result->body;
    const json reply = json::parse(result->body);
    EXPECT_EQ(reply["object"], "list");
    EXPECT_EQ(reply["model"], "text-embedding-3-small");
    EXPECT_TRUE(reply["usage"]["prompt_tokens"].is_number_integer());
    ASSERT_EQ(reply["data"].size(), inputs.size());
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      const json& item = reply["data"][i];
      EXPECT_EQ(item["object"], "embedding");
      EXPECT_EQ(item["index"], i);
      const auto vector = format == "float" ? item["embedding"].get<std::vector<float>>()
                                            : decode_base64_floats(item["embedding"]);
      EXPECT_EQ(vector, FakeOpenAI::embed(inputs[i])) << format << " " << i;
    }
  }
}

TEST_F(FakeOpenAITest, EmbeddingsHonourRequestedDimensions) {
  auto result = post(FakeOpenAI::EMBEDDINGS_PATH,
                     {{"model", "m"}, {"input", {"short vectors"}}, {"dimensions", 256}});
  ASSERT_TRUE(result);
  ASSERT_EQ(result->status, 200);
  const auto vector = json::parse(result->body)["data"][0]["embedding"].get<std::vector<float>>();
  EXPECT_EQ(vector, FakeOpenAI::embed("short vectors", 256));
  EXPECT_NEAR(dot(vector, vector), 1.0, 1e-5);
}

TEST_F(FakeOpenAITest, EmbeddingsAcceptASingleStringInput) {
  auto result = post(FakeOpenAI::EMBEDDINGS_PATH, {{"model", "m"}, {"input", "lone text"}});
  ASSERT_TRUE(result);
  ASSERT_EQ(result->status, 200);
  const json reply = json::parse(result->body);
  ASSERT_EQ(reply["data"].size(), 1u);
  EXPECT_EQ(reply["data"][0]["embedding"].get<std::vector<float>>(),
            FakeOpenAI::embed("lone text"));
}

TEST_F(FakeOpenAITest, MalformedRequestsGetOpenAIStyle400s) {
  const struct {
    const char* name;
    std::string path;
    std::string body;
  } cases[] = {
      {"not json", FakeOpenAI::EMBEDDINGS_PATH, "{not json"},
      {"no model", FakeOpenAI::EMBEDDINGS_PATH, R"({"input":["a"]})"},
      {"no input", FakeOpenAI::EMBEDDINGS_PATH, R"({"model":"m"})"},
      {"empty input", FakeOpenAI::EMBEDDINGS_PATH, R"({"model":"m","input":[]})"},
      {"number input", FakeOpenAI::EMBEDDINGS_PATH, R"({"model":"m","input":[1]})"},
      {"bad format", FakeOpenAI::EMBEDDINGS_PATH,
       R"({"model":"m","input":["a"],"encoding_format":"int8"})"},
      {"too many inputs", FakeOpenAI::EMBEDDINGS_PATH,
       json{{"model", "m"}, {"input", std::vector<std::string>(2049, "x")}}.dump()},
      {"no messages", FakeOpenAI::CHAT_PATH, R"({"model":"m"})"},
      {"message without role", FakeOpenAI::CHAT_PATH,
       R"({"model":"m","messages":[{"content":"hi"}]})"},
  };
  httplib::Client client("127.0.0.1", fake_.port());
  for (const auto& c : cases) {
    auto result = client.Post(c.path, c.body, "application/json");
    ASSERT_TRUE(result) << c.name;
    EXPECT_EQ(result->status, 400) << c.name;
    const json body = json::parse(result->body);
    EXPECT_EQ(body["error"]["type"], "invalid_request_error") << c.name;
    EXPECT_TRUE(body["error"]["message"].is_string()) << c.name;
  }
}

TEST_F(FakeOpenAITest, AuthorizationIsCheckedWhenAKeyIsExpected) {
  fake_.set_api_key("sk-test-right-key-0000");
  auto missing = chat("hi");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 401);
  EXPECT_NE(json::parse(missing->body)["error"]["message"].get<std::string>().find(
                "You didn't provide an API key"),
            std::string::npos);

  auto wrong = chat("hi", {{"Authorization", "Bearer sk-test-wrong-key-89"}});
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 401);
  const json error = json::parse(wrong->body)["error"];
  EXPECT_EQ(error["message"],
            "Incorrect API key provided: sk-te***89. You can find your API key at "
            "https://platform.openai.com/account/api-keys.");
  EXPECT_EQ(error["type"], "invalid_request_error");
  EXPECT_TRUE(error["param"].is_null());
  EXPECT_EQ(error["code"], "invalid_api_key");

  auto right = chat("hi", {{"Authorization", "Bearer sk-test-right-key-0000"}});
  ASSERT_TRUE(right);
  EXPECT_EQ(right->status, 200);
}

TEST_F(FakeOpenAITest, ScriptedOutcomesComeInOrderThenDefaultsResume) {
  FakeOpenAI::Failure limited = FakeOpenAI::Failure::rate_limited("3");
  limited.retry_after_ms = "2500";
  limited.headers["x-request-id"] = "req_123";
  fake_.enqueue_chat(FakeOpenAI::Outcome::fail(limited));
  fake_.enqueue_chat(FakeOpenAI::Outcome::reply("  scripted\n"));
  FakeOpenAI::Outcome null_reply;
  null_reply.null_content = true;
  fake_.enqueue_chat(null_reply);
  fake_.enqueue_chat(FakeOpenAI::Outcome::raw(R"({"custom":true})"));
  EXPECT_EQ(fake_.pending_outcomes(Endpoint::CHAT), 4u);
  EXPECT_EQ(fake_.pending_outcomes(Endpoint::EMBEDDINGS), 0u);

  auto first = chat("q");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 429);
  EXPECT_EQ(first->get_header_value("Retry-After"), "3");
  EXPECT_EQ(first->get_header_value("retry-after-ms"), "2500");
  EXPECT_EQ(first->get_header_value("x-request-id"), "req_123");
  EXPECT_EQ(json::parse(first->body)["error"]["code"], "rate_limit_exceeded");

  auto second = chat("q");
  ASSERT_TRUE(second);
  EXPECT_EQ(reply_content(second), "  scripted\n");

  auto third = chat("q");
  ASSERT_TRUE(third);
  EXPECT_TRUE(json::parse(third->body)["choices"][0]["message"]["content"].is_null());

  auto fourth = chat("q");
  ASSERT_TRUE(fourth);
  EXPECT_EQ(fourth->body, R"({"custom":true})");

  auto fifth = chat("q");
  ASSERT_TRUE(fifth);
  const json reply = json::parse(fifth->body);
  EXPECT_EQ(reply["object"], "chat.completion");
  EXPECT_EQ(reply["model"], "gpt-4o-mini");
  EXPECT_EQ(reply["choices"][0]["message"]["role"], "assistant");
  EXPECT_EQ(reply["choices"][0]["finish_reason"], "stop");
  EXPECT_EQ(reply_content(fifth), FakeOpenAI::DEFAULT_CHAT_REPLY);

  fake_.set_chat_reply("new default");
  EXPECT_EQ(reply_content(chat("q")), "new default");
}

TEST_F(FakeOpenAITest, ScriptedFailureCanReplaceTheBodyAndEmbeddingsHaveTheirOwnQueue) {
  FakeOpenAI::Failure gateway = FakeOpenAI::Failure::server_error(502);
  gateway.body = "<html>Bad gateway</html>";
  fake_.enqueue_embeddings(FakeOpenAI::Outcome::fail(gateway));
  auto chat_result = chat("q");
  ASSERT_TRUE(chat_result);
  EXPECT_EQ(chat_result->status, 200);
  auto failed = post(FakeOpenAI::EMBEDDINGS_PATH, {{"model", "m"}, {"input", {"a"}}});
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, 502);
  EXPECT_EQ(failed->body, "<html>Bad gateway</html>");
}

TEST_F(FakeOpenAITest, ChatHandlerPicksRepliesFromThePromptOrFails) {
  fake_.set_chat_handler([](const json& request) -> std::optional<std::string> {
    const std::string prompt = request["messages"].back()["content"];
    if (prompt == "echo") return "echo: " + request["model"].get<std::string>();
    if (prompt == "limit") throw FakeOpenAI::Failure::rate_limited();
    return std::nullopt;
  });
  auto echoed = chat("echo");
  ASSERT_TRUE(echoed);
  EXPECT_EQ(reply_content(echoed), "echo: gpt-4o-mini");
  auto limited = chat("limit");
  ASSERT_TRUE(limited);
  EXPECT_EQ(limited->status, 429);
  auto unknown = chat("unknown");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 500);
  EXPECT_EQ(json::parse(unknown->body)["error"]["type"], "server_error");

  fake_.enqueue_chat(FakeOpenAI::Outcome::reply("queued wins"));
  EXPECT_EQ(reply_content(chat("unknown")), "queued wins");
  fake_.set_chat_handler({});
  EXPECT_EQ(reply_content(chat("unknown")), FakeOpenAI::DEFAULT_CHAT_REPLY);
}

TEST_F(FakeOpenAITest, RecordsRequestsWithHeadersAndBodyUntilCleared) {
  chat("recorded", {{"Authorization", "Bearer k"}, {"OpenAI-Organization", "org-1"}});
  post(FakeOpenAI::EMBEDDINGS_PATH, {{"model", "m"}, {"input", {"a"}}},
       {{"OpenAI-Project", "proj-1"}});
  const auto all = fake_.requests();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].path, FakeOpenAI::CHAT_PATH);
  EXPECT_EQ(all[0].header("authorization"), "Bearer k");
  EXPECT_EQ(all[0].header("OpenAI-Organization"), "org-1");
  EXPECT_EQ(all[0].header("OpenAI-Project"), "");
  EXPECT_EQ(all[0].body["messages"][0]["content"], "recorded");
  EXPECT_EQ(all[0].in_flight_at_arrival, 1u);
  EXPECT_EQ(all[1].header("openai-project"), "proj-1");
  ASSERT_EQ(fake_.requests(Endpoint::EMBEDDINGS).size(), 1u);
  EXPECT_EQ(fake_.requests(Endpoint::EMBEDDINGS)[0].body["input"][0], "a");
  EXPECT_EQ(fake_.max_in_flight(), 1u);

  fake_.clear();
  EXPECT_EQ(fake_.request_count(), 0u);
  EXPECT_EQ(fake_.max_in_flight(), 0u);
}

TEST_F(FakeOpenAITest, GateHoldsConcurrentRequestsInFlight) {
  fake_.close_gate();
  std::vector<std::future<int>> calls;
  for (int i = 0; i < 3; ++i) {
    calls.push_back(std::async(std::launch::async, [this] {
      auto result = chat("held");
      return result ? result->status : -1;
    }));
  }
  ASSERT_TRUE(fake_.wait_for_in_flight(3));
  EXPECT_EQ(fake_.in_flight(), 3u);
  fake_.open_gate();
  for (auto& call : calls) EXPECT_EQ(call.get(), 200);
  EXPECT_EQ(fake_.max_in_flight(), 3u);
  EXPECT_EQ(fake_.in_flight(), 0u);
}

TEST(FakeOpenAILifecycle, DestructorEndsHeldAndDelayedRequests) {
  std::future<bool> call;
  {
    FakeOpenAI fake;
    fake.set_delay(Endpoint::CHAT, std::chrono::hours(1));
    call = std::async(std::launch::async, [port = fake.port()] {
      httplib::Client client("127.0.0.1", port);
      auto result = client.Post(FakeOpenAI::CHAT_PATH,
                                R"({"model":"m","messages":[{"role":"user","content":"x"}]})",
                                "application/json");
      return static_cast<bool>(result);
    });
    ASSERT_TRUE(fake.wait_for_in_flight(1));
  }
  call.get();  // returns instead of waiting an hour
}

}  // namespace
