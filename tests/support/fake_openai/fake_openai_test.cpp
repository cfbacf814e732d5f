#include "fake_openai/fake_openai.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

namespace {

using namespace std::chrono_literals;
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

TEST(FakeOpenAITokens, RepliesSplitIntoWordsThatJoinIntoThem) {
  const struct {
    std::string text;
    std::vector<std::string> tokens;
  } cases[] = {
      {"", {}},
      {"one", {"one"}},
      {"This is it.", {"This", " is", " it."}},
      {"  leading and trailing \n", {"  leading", " and", " trailing \n"}},
      {"lines\n\nand\ttabs", {"lines", "\n\nand", "\ttabs"}},
      {"   ", {"   "}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FakeOpenAI::tokens_of(c.text), c.tokens) << '"' << c.text << '"';
  }
}

// A streamed chat call as a client sees it: the events as they arrived, and when.
struct StreamedCall {
  bool transferred = false;  // the whole answer arrived, its body properly ended
  int status = 0;
  std::string content_type;
  std::string body;
  std::vector<std::string> events;                              // the data of each event
  std::vector<std::chrono::steady_clock::time_point> arrivals;  // of each event

  // The content of each chunk's delta that has one, in order.
  std::vector<std::string> deltas() const {
    std::vector<std::string> out;
    for (const auto& e : events) {
      const json event = json::parse(e, nullptr, false);
      if (event.is_object() && event.contains("choices") &&
          event["choices"][0]["delta"].contains("content")) {
        out.push_back(event["choices"][0]["delta"]["content"]);
      }
    }
    return out;
  }
};

// Posts a streamed chat request; `keep_reading` (given the events so far) may end the call early
// by closing the connection.
StreamedCall stream_chat(
    int port, const std::function<bool(const StreamedCall&)>& keep_reading =
                  [](const StreamedCall&) { return true; }) {
  StreamedCall call;
  httplib::Client client("127.0.0.1", port);
  httplib::Request request;
  request.method = "POST";
  request.path = FakeOpenAI::CHAT_PATH;
  request.set_header("Content-Type", "application/json");
  request.body = json{
      {"model", "gpt-4o-mini"},
      {"messages", {{{"role", "user"}, {"content", "stream it"}}}},
      {"stream",
       true}}.dump();
  std::string pending;
  request.content_receiver = [&](const char* data, std::size_t size, std::uint64_t, std::uint64_t) {
    call.body.append(data, size);
    pending.append(data, size);
    for (auto end = pending.find("\n\n"); end != std::string::npos; end = pending.find("\n\n")) {
      const std::string event = pending.substr(0, end);
      pending.erase(0, end + 2);
      EXPECT_EQ(event.rfind("data: ", 0), 0u) << event;
      call.events.push_back(event.substr(6));
      call.arrivals.push_back(std::chrono::steady_clock::now());
    }
    return keep_reading(call);
  };
  httplib::Response response;
  httplib::Error error = httplib::Error::Success;
  call.transferred = client.send(request, response, error);
  call.status = response.status;
  call.content_type = response.get_header_value("Content-Type");
  return call;
}

TEST_F(FakeOpenAITest, StreamedChatFollowsOpenAIsEventStream) {
  const std::string reply = "  The deadline is\nMarch 3. ";
  fake_.set_chat_reply(reply);
  const StreamedCall call = stream_chat(fake_.port());
  ASSERT_TRUE(call.transferred);
  EXPECT_EQ(call.status, 200);
  EXPECT_EQ(call.content_type, "text/event-stream");
  const auto tokens = FakeOpenAI::tokens_of(reply);
  ASSERT_EQ(call.events.size(), tokens.size() + 3);
  const json first = json::parse(call.events.front());
  EXPECT_EQ(first["object"], "chat.completion.chunk");
  EXPECT_EQ(first["model"], "gpt-4o-mini");
  EXPECT_EQ(first["choices"][0]["delta"]["role"], "assistant");
  const json last = json::parse(call.events[call.events.size() - 2]);
  EXPECT_EQ(last["choices"][0]["finish_reason"], "stop");
  EXPECT_TRUE(last["choices"][0]["delta"].empty());
  EXPECT_EQ(call.events.back(), "[DONE]");
  std::vector<std::string> expected = {""};  // the first event's content, with the role
  expected.insert(expected.end(), tokens.begin(), tokens.end());
  EXPECT_EQ(call.deltas(), expected);

  const auto record = fake_.requests().at(0);
  EXPECT_TRUE(record.streamed);
  EXPECT_EQ(record.token_times.size(), tokens.size());
  EXPECT_TRUE(record.stream_ended);
  EXPECT_FALSE(record.cancelled);
  EXPECT_TRUE(std::is_sorted(record.token_times.begin(), record.token_times.end()));
  ASSERT_TRUE(chat("not streamed"));
  EXPECT_FALSE(fake_.requests().at(1).streamed);
}

TEST_F(FakeOpenAITest, ScriptedTokensArriveOneByOneAfterTheirDelays) {
  fake_.enqueue_chat(FakeOpenAI::Outcome::stream({{"Held", 0ms}, {" back", 300ms}, {".", 0ms}}));
  const StreamedCall call = stream_chat(fake_.port());
  ASSERT_TRUE(call.transferred);
  EXPECT_EQ(call.deltas(), (std::vector<std::string>{"", "Held", " back", "."}));
  // The first token reached the client well before the delayed one was written.
  ASSERT_EQ(call.arrivals.size(), 6u);
  EXPECT_GE(call.arrivals[2] - call.arrivals[1], 250ms);
  const auto times = fake_.requests().at(0).token_times;
  ASSERT_EQ(times.size(), 3u);
  EXPECT_GE(times[1] - times[0], 300ms);

  // A request that is not streamed gets the tokens joined.
  fake_.enqueue_chat(FakeOpenAI::Outcome::stream({{"Held", 0ms}, {" back", 0ms}}));
  EXPECT_EQ(reply_content(chat("q")), "Held back");
}

TEST_F(FakeOpenAITest, AClientThatGoesAwayIsRecordedAsCancelled) {
  FakeOpenAI::Outcome slow = FakeOpenAI::Outcome::reply("one two three four five six seven");
  slow.token_delay = 300ms;
  fake_.enqueue_chat(slow);
  const StreamedCall call = stream_chat(fake_.port(), [](const StreamedCall& so_far) {
    return so_far.events.size() < 2;  // gone once the first token has come
  });
  EXPECT_FALSE(call.transferred);
  ASSERT_TRUE(fake_.wait_for_idle());
  const auto record = fake_.requests().at(0);
  EXPECT_TRUE(record.stream_ended);
  EXPECT_TRUE(record.cancelled);
  EXPECT_EQ(record.token_times.size(), 1u);  // noticed while waiting to write the second
}

TEST_F(FakeOpenAITest, AStreamCanBreakOffWithAnErrorEventOrACutConnection) {
  FakeOpenAI::Failure overloaded = FakeOpenAI::Failure::server_error();
  overloaded.message = "The model is overloaded.";
  fake_.set_chat_reply("one two three");
  fake_.enqueue_chat(
      FakeOpenAI::Outcome::broken_stream(FakeOpenAI::StreamBreak::error_after(2, overloaded)));
  const StreamedCall errored = stream_chat(fake_.port());
  EXPECT_TRUE(errored.transferred);
  EXPECT_EQ(errored.status, 200);
  EXPECT_EQ(errored.deltas(), (std::vector<std::string>{"", "one", " two"}));
  ASSERT_FALSE(errored.events.empty());
  EXPECT_EQ(json::parse(errored.events.back())["error"]["message"], "The model is overloaded.");
  EXPECT_EQ(errored.body.find("[DONE]"), std::string::npos);

  fake_.enqueue_chat(FakeOpenAI::Outcome::broken_stream(FakeOpenAI::StreamBreak::cut_after(1)));
  const StreamedCall cut = stream_chat(fake_.port());
  EXPECT_FALSE(cut.transferred);
  EXPECT_EQ(cut.deltas(), (std::vector<std::string>{"", "one"}));
  EXPECT_EQ(cut.body.find("[DONE]"), std::string::npos);

  // Past the tokens there are: after the last of them.
  fake_.enqueue_chat(FakeOpenAI::Outcome::broken_stream(FakeOpenAI::StreamBreak::cut_after(9)));
  EXPECT_EQ(stream_chat(fake_.port()).deltas(),
            (std::vector<std::string>{"", "one", " two", " three"}));
  ASSERT_TRUE(fake_.wait_for_idle());
  for (const auto& record : fake_.requests()) {
    EXPECT_TRUE(record.stream_ended);
    EXPECT_FALSE(record.cancelled);
  }
}

TEST_F(FakeOpenAITest, StreamedRequestsGetFailuresAndRawBodiesAsScripted) {
  fake_.enqueue_chat(FakeOpenAI::Outcome::fail(FakeOpenAI::Failure::rate_limited("1")));
  const StreamedCall limited = stream_chat(fake_.port());
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(json::parse(limited.body)["error"]["code"], "rate_limit_exceeded");

  FakeOpenAI::Outcome raw;
  raw.raw_stream = "data: {\"broken\n\n";
  fake_.enqueue_chat(raw);
  const StreamedCall verbatim = stream_chat(fake_.port());
  EXPECT_EQ(verbatim.status, 200);
  EXPECT_EQ(verbatim.content_type, "text/event-stream");
  EXPECT_EQ(verbatim.body, "data: {\"broken\n\n");

  FakeOpenAI::Outcome null_content;
  null_content.null_content = true;
  fake_.enqueue_chat(null_content);
  const StreamedCall empty = stream_chat(fake_.port());
  EXPECT_EQ(empty.deltas(), std::vector<std::string>{""});
  EXPECT_EQ(empty.events.back(), "[DONE]");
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

TEST(FakeOpenAILifecycle, DestructorEndsAStreamWaitingToWriteItsNextToken) {
  std::future<StreamedCall> call;
  {
    FakeOpenAI fake;
    fake.set_token_delay(std::chrono::hours(1));
    call = std::async(std::launch::async, [port = fake.port()] { return stream_chat(port); });
    ASSERT_TRUE(fake.wait_for_in_flight(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_FALSE(call.get().transferred);  // cut off instead of waiting an hour
}

}  // namespace
