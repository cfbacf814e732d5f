/*
 * Runs the client against a fake server and checks what comes back, what was sent and how long it
 * meant to wait. A test first changes the options and queues outcomes on the fake, then makes a
 * call, which builds the client on first use, and last reads the fake's recorded requests and the
 * recorded sleeps. With an empty queue the fake gives a default good answer, so an unexpected
 * retry shows up as a success or a higher request count. The concurrency and stop tests close the
 * fake's gate to hold requests in place while other threads call the same client. The last tests
 * cover the options read from environment variables.
 */
#include "openai/client.h"

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <future>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "openai/embeddings.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using platform::openai::ApiError;
using platform::openai::Cancelled;
using platform::openai::ChatMessage;
using platform::openai::Client;
using platform::openai::ClientOptions;
using Endpoint = FakeOpenAI::Endpoint;
using Failure = FakeOpenAI::Failure;
using Outcome = FakeOpenAI::Outcome;
using openai_test::API_KEY;

const std::vector<ChatMessage> ONE_QUESTION = {{"user", "What is the statute of limitations?"}};

// Holds the fake server, the recorder of retry waits and the options that a test may change before
// its first call.
class ClientTest : public ::testing::Test {
 protected:
  // Uses fake_ and sleeps_ to make the options, which works because both are declared, and so
  // constructed, before options_. The client is declared last and is therefore destroyed first,
  // while the server and the recorder still exist.
  ClientTest() : options_(openai_test::client_options(fake_, sleeps_)) {}

  // Builds the client from the options as they stand at the first call. Later changes to options_
  // need client_.reset() or a separate Client. The building takes no lock, so a test has to call
  // this once before other threads do.
  Client& client() {
    if (!client_) client_ = std::make_unique<Client>(options_);
    return *client_;
  }
  std::string ask() { return client().create_chat_completion("gpt-4o-mini", ONE_QUESTION, 0.0); }

  // Runs `call`, which must throw ApiError, and returns the error.
  template <typename Call>
  ApiError expect_api_error(Call call) {
    // Just ApiError is caught; another exception leaves the function and GoogleTest reports it as
    // a failure of the test.
    try {
      call();
    } catch (const ApiError& error) {
      return error;
    }
    ADD_FAILURE() << "no ApiError was thrown";
    // Lets the test go on after the recorded failure. No test expects status -1, so checks of the
    // status fail as well.
    return ApiError(-1, "none");
  }

  FakeOpenAI fake_{openai_test::fake_options()};
  openai_test::SleepRecorder sleeps_;
  ClientOptions options_;
  std::unique_ptr<Client> client_;
};

// One failure and one good answer are queued for each status, so a call takes two requests and one
// wait.
TEST_F(ClientTest, RetryableFailureIsRetriedOnceThenSucceeds) {
  for (int status : {408, 409, 429, 500, 502, 503}) {
    SCOPED_TRACE(status);
    // Also sets the request count back to zero, which is why the count below is 2 in each round.
    // The recorded sleeps are not cleared and add up to 6 over the six statuses.
    fake_.clear();
    Failure failure = Failure::server_error(status);
    failure.message = "transient";
    fake_.enqueue_chat(Outcome::fail(failure));
    fake_.enqueue_chat(Outcome::reply("recovered"));
    EXPECT_EQ(ask(), "recovered");
    EXPECT_EQ(fake_.request_count(), 2u);
  }
  EXPECT_EQ(sleeps_.delays().size(), 6u);
}

TEST_F(ClientTest, PersistentServerErrorFailsAfterThreeAttempts) {
  for (int i = 0; i < 3; ++i) fake_.enqueue_chat(Outcome::fail(Failure::server_error(500)));
  // Must stay in the queue: the first attempt and two retries use up the three failures, with a
  // wait between attempts and none after the last.
  fake_.enqueue_chat(Outcome::reply("too late"));
  const ApiError error = expect_api_error([&] { ask(); });
  EXPECT_EQ(error.status(), 500);
  EXPECT_STREQ(error.what(),
               "The server had an error while processing your request. Sorry about that!");
  EXPECT_EQ(error.type(), "server_error");
  EXPECT_EQ(fake_.request_count(), 3u);
  EXPECT_EQ(sleeps_.delays().size(), 2u);
}

TEST_F(ClientTest, MaxRetriesBoundsTheAttempts) {
  for (int max_retries : {0, 1, 4}) {
    SCOPED_TRACE(max_retries);
    fake_.clear();
    options_.max_retries = max_retries;
    // A client of its own for each round, since client() would keep the one built with the first
    // limit.
    Client client(options_);
    // Queues one failure for the first attempt and one for each retry. With max_retries 4 that is
    // 5 failures and 5 requests; a further attempt would get the default answer and the call would
    // not throw.
    for (int i = 0; i <= max_retries; ++i)
      fake_.enqueue_chat(Outcome::fail(Failure::rate_limited()));
    EXPECT_THROW(client.create_chat_completion("m", ONE_QUESTION, 0.0), ApiError);
    EXPECT_EQ(fake_.request_count(), static_cast<std::size_t>(max_retries + 1));
  }
}

// Statuses that a repeated request would not change: one request, no wait, and the server's
// message, type and code passed on unchanged.
TEST_F(ClientTest, OtherClientErrorsFailAtOnceWithOpenAIsMessage) {
  const struct {
    int status;
    const char* type;
    const char* code;
  } cases[] = {
      {400, "invalid_request_error", "context_length_exceeded"},
      {403, "invalid_request_error", "unsupported_country_region_territory"},
      {404, "invalid_request_error", "model_not_found"},
      {422, "invalid_request_error", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    fake_.clear();
    Failure failure;
    failure.status = c.status;
    failure.message = "message for " + std::to_string(c.status);
    failure.type = c.type;
    // An empty code in the table leaves the failure's code unset, and the error then has to report
    // it as an empty string.
    if (*c.code != '\0') failure.code = c.code;
    fake_.enqueue_chat(Outcome::fail(failure));
    const ApiError error = expect_api_error([&] { ask(); });
    EXPECT_EQ(error.status(), c.status);
    EXPECT_EQ(error.what(), failure.message);
    EXPECT_EQ(error.type(), c.type);
    EXPECT_EQ(error.code(), c.code);
    EXPECT_EQ(fake_.request_count(), 1u);
  }
  EXPECT_TRUE(sleeps_.delays().empty());
}

// Nothing is queued here: the refusal comes from the fake comparing the key with the one it
// expects. The masked form in the message is the server's, and 401 is not retried.
TEST_F(ClientTest, WrongKeyGivesOpenAIsMessageWithoutTheKey) {
  const std::string wrong_key = "sk-test-this-key-is-wrong-89";
  options_.api_key = wrong_key;
  const ApiError error = expect_api_error([&] { ask(); });
  EXPECT_EQ(error.status(), 401);
  EXPECT_EQ(error.code(), "invalid_api_key");
  EXPECT_STREQ(error.what(),
               "Incorrect API key provided: sk-te***89. You can find your API key at "
               "https://platform.openai.com/account/api-keys.");
  EXPECT_EQ(std::string(error.what()).find(wrong_key), std::string::npos);
  EXPECT_EQ(fake_.request_count(), 1u);
}

// Covers both ways an error message is made: from the message field of a JSON error, and from an
// excerpt of a body that is not JSON. The key is replaced by *** in each.
TEST_F(ClientTest, KeyEchoedByTheServerIsScrubbedFromTheMessage) {
  Failure echo;
  echo.status = 400;
  echo.message = "Bad key " + API_KEY + " given";
  fake_.enqueue_chat(Outcome::fail(echo));
  Failure raw = Failure::server_error(502);
  raw.body = "<html>proxy saw " + API_KEY + "</html>";
  // A 502 is retried, so the same body is needed for all three attempts; the error comes from the
  // last one.
  for (int i = 0; i < 3; ++i) fake_.enqueue_embeddings(Outcome::fail(raw));

  const ApiError first = expect_api_error([&] { ask(); });
  EXPECT_EQ(std::string(first.what()), "Bad key *** given");
  const ApiError second = expect_api_error([&] { client().create_embeddings("m", {"x"}); });
  EXPECT_EQ(second.status(), 502);
  EXPECT_EQ(std::string(second.what()), "Error code: 502 - <html>proxy saw ***</html>");
}

// The x-should-retry header outweighs the status in both directions: a 400 is retried when it says
// true, and a 503 is given up when it says false.
TEST_F(ClientTest, ServerCanOverrideTheRetryDecision) {
  Failure retry_me = Failure::bad_request("retry this one");
  retry_me.headers["x-should-retry"] = "true";
  fake_.enqueue_chat(Outcome::fail(retry_me));
  // The queue is empty by the second attempt, so the retry gets the fake's default reply.
  EXPECT_EQ(ask(), FakeOpenAI::DEFAULT_CHAT_REPLY);
  EXPECT_EQ(fake_.request_count(), 2u);

  fake_.clear();
  Failure final_failure = Failure::server_error(503);
  final_failure.headers["x-should-retry"] = "false";
  fake_.enqueue_chat(Outcome::fail(final_failure));
  EXPECT_EQ(expect_api_error([&] { ask(); }).status(), 503);
  EXPECT_EQ(fake_.request_count(), 1u);
}

// The wait is exactly what the server asked for, without jitter. Fractions are accepted and
// rounded to whole milliseconds, so 7.6 becomes 8. When both headers are present the one in
// milliseconds wins: 30 ms and not 5 s. Sixty seconds is the longest wait still accepted.
TEST_F(ClientTest, RetryAfterHeadersSetTheWait) {
  const struct {
    const char* name;
    std::optional<std::string> retry_after;
    std::optional<std::string> retry_after_ms;
    std::chrono::milliseconds expected;
  } cases[] = {
      {"milliseconds", std::nullopt, "20", 20ms},
      {"fractional milliseconds", std::nullopt, "7.6", 8ms},
      {"seconds", "2", std::nullopt, 2000ms},
      {"fractional seconds", "0.25", std::nullopt, 250ms},
      {"milliseconds win", "5", "30", 30ms},
      {"the limit", "60", std::nullopt, 60000ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh recorder for each case, so that the list holds this case's single wait. The hook
    // belongs to the options, so the client has to be built after it is set.
    openai_test::SleepRecorder sleeps;
    options_.retry_sleep = sleeps.hook();
    Client client(options_);
    Failure limited = Failure::rate_limited(c.retry_after);
    limited.retry_after_ms = c.retry_after_ms;
    fake_.enqueue_chat(Outcome::fail(limited));
    EXPECT_EQ(client.create_chat_completion("m", ONE_QUESTION, 0.0),
              FakeOpenAI::DEFAULT_CHAT_REPLY);
    EXPECT_EQ(sleeps.delays(), std::vector<std::chrono::milliseconds>{c.expected});
  }
}

TEST_F(ClientTest, RetryAfterAsHttpDateIsHonoured) {
  char date[64];
  const std::time_t in_thirty_seconds = std::time(nullptr) + 30;
  // HTTP dates are in GMT, so the time is broken down with gmtime_r and not in local time.
  std::tm utc{};
  gmtime_r(&in_thirty_seconds, &utc);
  std::strftime(date, sizeof(date), "%a, %d %b %Y %H:%M:%S GMT", &utc);
  fake_.enqueue_chat(Outcome::fail(Failure::rate_limited(date)));
  ask();
  ASSERT_EQ(sleeps_.delays().size(), 1u);
  // The date has whole seconds and time passes before the client reads it, so the wait comes out a
  // little under 30 s. The lower limit leaves room for a slow machine.
  EXPECT_GE(sleeps_.delays()[0], 25s);
  EXPECT_LE(sleeps_.delays()[0], 30s);
}

// 61 is just over the limit of 60 seconds, 0 and -3 are not positive, and "soon" is neither a
// number nor a date. In each case the client uses its own delay, 100 ms less at most a quarter for
// jitter, so between 75 and 100 ms.
TEST_F(ClientTest, UnreasonableRetryAfterFallsBackToBackoff) {
  options_.initial_retry_delay = 100ms;
  for (const char* value : {"61", "0", "-3", "soon"}) {
    SCOPED_TRACE(value);
    openai_test::SleepRecorder sleeps;
    options_.retry_sleep = sleeps.hook();
    Client client(options_);
    fake_.enqueue_chat(Outcome::fail(Failure::rate_limited(value)));
    client.create_chat_completion("m", ONE_QUESTION, 0.0);
    ASSERT_EQ(sleeps.delays().size(), 1u);
    EXPECT_GE(sleeps.delays()[0], 75ms);
    EXPECT_LE(sleeps.delays()[0], 100ms);
  }
}

// The delay starts at 100 ms, doubles to 200 ms and would then be 400 ms, but the cap holds it at
// 300 ms from there on.
TEST_F(ClientTest, BackoffDoublesWithJitterUpToTheCap) {
  options_.max_retries = 5;
  options_.initial_retry_delay = 100ms;
  options_.max_retry_delay = 300ms;
  // One failure for the first attempt and five for the retries, which gives five waits.
  for (int i = 0; i < 6; ++i) fake_.enqueue_chat(Outcome::fail(Failure::server_error(503)));
  EXPECT_THROW(ask(), ApiError);
  const auto delays = sleeps_.delays();
  const std::vector<std::chrono::milliseconds> ceilings = {100ms, 200ms, 300ms, 300ms, 300ms};
  ASSERT_EQ(delays.size(), ceilings.size());
  for (std::size_t i = 0; i < delays.size(); ++i) {
    EXPECT_LE(delays[i], ceilings[i]) << i;
    // Jitter takes off at most a quarter and adds nothing: the third wait lies between 225 and 300
    // ms.
    EXPECT_GE(delays[i], ceilings[i] * 3 / 4) << i;
  }
}

TEST_F(ClientTest, ConnectionRefusedIsRetriedThenFailsWithStatusZero) {
  int port = 0;
  {
    // Started just to learn a free port. Once the block ends the server is gone, and connecting to
    // that port is refused.
    FakeOpenAI closed;
    port = closed.port();
  }
  options_.base_url = "http://127.0.0.1:" + std::to_string(port) + "/v1";
  const ApiError error = expect_api_error([&] { ask(); });
  // Status 0 stands for a call that got no HTTP answer at all.
  EXPECT_EQ(error.status(), 0);
  // rfind with position 0 tests for a prefix. The rest of the message depends on the system and is
  // printed when the check fails.
  EXPECT_EQ(std::string(error.what()).rfind("Connection error: ", 0), 0u) << error.what();
  EXPECT_EQ(sleeps_.delays().size(), 2u);
}

TEST_F(ClientTest, TimeOutFailsWithStatusZeroAndIsRetried) {
  options_.timeout = 200ms;
  options_.max_retries = 1;
  // The answer would take 30 s, far past the time-out of 200 ms, so the first attempt is
  // abandoned. The retry finds the queue empty and gets the default reply.
  fake_.enqueue_chat(Outcome::wait(30s));
  EXPECT_EQ(ask(), FakeOpenAI::DEFAULT_CHAT_REPLY);
  EXPECT_EQ(fake_.request_count(), 2u);

  // With one retry allowed, two slow answers use up both attempts, and the time-out itself becomes
  // the error.
  fake_.enqueue_chat(Outcome::wait(30s));
  fake_.enqueue_chat(Outcome::wait(30s));
  const ApiError error = expect_api_error([&] { ask(); });
  EXPECT_EQ(error.status(), 0);
  EXPECT_STREQ(error.what(), "Request timed out.");
}

TEST_F(ClientTest, NonJsonErrorBodyGivesStatusAndExcerpt) {
  Failure html = Failure::server_error(404);
  // The body replaces the JSON error that the fake would otherwise send, so there is no message
  // field to read and the client falls back to the status and the text.
  html.body = "<html>Not here</html>";
  fake_.enqueue_chat(Outcome::fail(html));
  const ApiError error = expect_api_error([&] { ask(); });
  EXPECT_EQ(error.status(), 404);
  EXPECT_STREQ(error.what(), "Error code: 404 - <html>Not here</html>");
  EXPECT_EQ(fake_.request_count(), 1u);
}

// The request itself succeeded, so the broken body is reported at once. A retry would have
// received the good default reply and hidden the error.
TEST_F(ClientTest, InvalidJsonInASuccessIsNotRetried) {
  fake_.enqueue_chat(Outcome::raw("{truncated"));
  EXPECT_THROW(ask(), ApiError);
  EXPECT_EQ(fake_.request_count(), 1u);
}

TEST_F(ClientTest, HeadersReachTheServer) {
  options_.organization = "org-verquill";
  options_.project = "proj_legal";
  ask();
  // at() throws if nothing was recorded, so a request that was not sent fails the test instead of
  // reading past the end.
  const auto request = fake_.requests().at(0);
  EXPECT_EQ(request.path, "/v1/chat/completions");
  EXPECT_EQ(request.header("Authorization"), "Bearer " + API_KEY);
  EXPECT_EQ(request.header("OpenAI-Organization"), "org-verquill");
  EXPECT_EQ(request.header("OpenAI-Project"), "proj_legal");
  EXPECT_EQ(request.header("Content-Type"), "application/json");
}

TEST_F(ClientTest, OptionalHeadersAreLeftOutWhenUnset) {
  // The fake has to stop asking for a key, or the call would end with 401 before the headers could
  // be checked.
  fake_.set_api_key(std::nullopt);
  options_.api_key.clear();
  ask();
  const auto request = fake_.requests().at(0);
  EXPECT_FALSE(request.headers.contains("authorization"));
  EXPECT_FALSE(request.headers.contains("openai-organization"));
  EXPECT_FALSE(request.headers.contains("openai-project"));
}

TEST_F(ClientTest, BaseUrlWithTrailingSlashIsTolerated) {
  options_.base_url = fake_.base_url() + "/";
  // The slash is removed when the client is built, so joining it with a path does not give a
  // double slash.
  EXPECT_EQ(client().base_url(), fake_.base_url());
  ask();
  EXPECT_EQ(fake_.requests().at(0).path, "/v1/chat/completions");
}

// A line break in a header value would end that header and start another, so the constructor
// refuses such values before a request exists.
TEST_F(ClientTest, HeaderValuesWithControlCharactersAreRefused) {
  options_.api_key = "sk-secret-key-value\r\nX-Injected: 1";
  try {
    Client client(options_);
    FAIL() << "the key was accepted";
  } catch (const std::invalid_argument& error) {
    // The message must not repeat the key it refuses, since messages tend to end up in logs.
    EXPECT_EQ(std::string(error.what()).find("sk-secret"), std::string::npos);
  }
  options_.api_key = API_KEY;
  options_.project = "proj\n";
  // The braces matter: Client(options_) as a statement would declare a new variable named options_
  // instead of building a client from the fixture's options.
  EXPECT_THROW(Client{options_}, std::invalid_argument);
}

// Two calls on one client show that model and temperature belong to the call and not to the
// client.
TEST_F(ClientTest, ChatSendsMessagesInOrderWithModelAndTemperature) {
  const std::vector<ChatMessage> messages = {{"system", "You are a careful paralegal."},
                                             {"user", "Summarise the deposition."}};
  client().create_chat_completion("gpt-4o-mini", messages, 0.0);
  client().create_chat_completion("gpt-4o", messages, 0.7);
  const auto requests = fake_.requests(Endpoint::CHAT);
  ASSERT_EQ(requests.size(), 2u);
  const auto& body = requests[0].body;
  EXPECT_EQ(body["model"], "gpt-4o-mini");
  // A temperature of zero has to be sent as such and not be mistaken for an unset value.
  EXPECT_EQ(body["temperature"], 0.0);
  ASSERT_EQ(body["messages"].size(), 2u);
  EXPECT_EQ(body["messages"][0],
            (nlohmann::json{{"role", "system"}, {"content", "You are a careful paralegal."}}));
  EXPECT_EQ(body["messages"][1],
            (nlohmann::json{{"role", "user"}, {"content", "Summarise the deposition."}}));
  EXPECT_EQ(requests[1].body["model"], "gpt-4o");
  EXPECT_DOUBLE_EQ(requests[1].body["temperature"].get<double>(), 0.7);
}

// Leading and trailing white space, an empty text and non-ASCII characters come back untouched.
TEST_F(ClientTest, ChatContentIsReturnedExactlyAsReceived) {
  for (const std::string content : {"  \n The answer.\n\n  ", "", "ünïcödé — “quoted”"}) {
    fake_.enqueue_chat(Outcome::reply(content));
    EXPECT_EQ(ask(), content);
  }
  Outcome null_content;
  // A null content is a valid answer and reads as an empty string, whereas an answer without
  // choices is an error.
  null_content.null_content = true;
  fake_.enqueue_chat(null_content);
  EXPECT_EQ(ask(), "");
}

TEST_F(ClientTest, ChatAnswerWithoutChoicesIsAnError) {
  fake_.enqueue_chat(Outcome::raw(R"({"object":"chat.completion","choices":[]})"));
  EXPECT_THROW(ask(), ApiError);
}

TEST_F(ClientTest, EmbeddingsMatchTheServersVectorsInInputOrder) {
  // The empty text and the repeated one must each keep a place of their own: the request carries
  // all four inputs and the result has four vectors.
  const std::vector<std::string> inputs = {"Breach of contract", "negligence claim", "",
                                           "Breach of contract"};
  const auto vectors = client().create_embeddings("text-embedding-3-small", inputs);
  ASSERT_EQ(vectors.size(), inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    EXPECT_EQ(vectors[i], FakeOpenAI::embed(inputs[i])) << i;
  }
  const auto request = fake_.requests(Endpoint::EMBEDDINGS).at(0);
  EXPECT_EQ(request.body["model"], "text-embedding-3-small");
  EXPECT_EQ(request.body["input"], inputs);
}

TEST_F(ClientTest, EmbeddingsAreOrderedByTheAnswersIndex) {
  // The answer lists index 1 before index 0. The client has to place vectors by index, not by
  // position, so "first" gets {1, 0}.
  const nlohmann::json reply = {
      {"object", "list"},
      {"data",
       {{{"object", "embedding"}, {"index", 1}, {"embedding", {0.0, 1.0}}},
        {{"object", "embedding"}, {"index", 0}, {"embedding", {1.0, 0.0}}}}},
      {"model", "m"}};
  fake_.enqueue_embeddings(Outcome::raw(reply.dump()));
  const auto vectors = client().create_embeddings("m", {"first", "second"});
  EXPECT_EQ(vectors, (std::vector<std::vector<float>>{{1.0f, 0.0f}, {0.0f, 1.0f}}));
}

// Two inputs need exactly two items with the indexes 0 and 1, vectors of equal width and finite
// values that fit a 32-bit float. The embedding may be a list of numbers or a base64 string, and
// both forms are checked. 1e39 is a valid double but exceeds the largest float, about 3.4e38.
TEST_F(ClientTest, MalformedEmbeddingAnswersAreErrors) {
  const auto item = [](nlohmann::json index, nlohmann::json embedding) {
    return nlohmann::json{{"object", "embedding"}, {"index", index}, {"embedding", embedding}};
  };
  const struct {
    const char* name;
    nlohmann::json data;
  } cases[] = {
      {"too few", {item(0, {1.0})}},
      {"too many", {item(0, {1.0}), item(1, {1.0}), item(2, {1.0})}},
      {"repeated index", {item(0, {1.0}), item(0, {1.0})}},
      {"index out of range", {item(0, {1.0}), item(2, {1.0})}},
      {"negative index", {item(0, {1.0}), item(-1, {1.0})}},
      {"bad base64", {item(0, "AAAA"), item(1, "A$A=")}},
      {"uneven widths", {item(0, {1.0}), item(1, {1.0, 0.0})}},
      {"a value past float32", {item(0, {1e39}), item(1, {1.0})}},
      {"a value past float32 below", {item(0, {1.0}), item(1, {-1e39})}},
      {"infinity in base64", {item(0, "AACAPw=="), item(1, "AACAfw==")}},
      {"NaN in base64", {item(0, "AADAfw=="), item(1, "AACAPw==")}},
      {"no data", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nlohmann::json reply = {{"object", "list"}, {"model", "m"}};
    // The "no data" case leaves the key out of the answer altogether instead of sending null.
    if (!c.data.is_null()) reply["data"] = c.data;
    fake_.enqueue_embeddings(Outcome::raw(reply.dump()));
    // One malformed answer is queued per case. If the client retried, it would get the fake's
    // well-formed default answer and the call would not throw.
    EXPECT_THROW(client().create_embeddings("m", {"a", "b"}), ApiError);
  }
}

// An empty list is answered locally with an empty result.
TEST_F(ClientTest, NoInputsMakeNoRequest) {
  EXPECT_TRUE(client().create_embeddings("m", {}).empty());
  EXPECT_EQ(fake_.request_count(), 0u);
}

TEST_F(ClientTest, PostJsonReturnsTheAnswerOfAnyPath) {
  const auto reply =
      client().post_json("embeddings", {{"model", "m"}, {"input", "text"}});  // no leading '/'
  EXPECT_EQ(reply["object"], "list");
  EXPECT_EQ(fake_.requests().at(0).path, "/v1/embeddings");
}

TEST_F(ClientTest, ConcurrentCallsOnOneClientGetTheirOwnAnswers) {
  // The answer repeats the question, so a caller that got another caller's answer would notice.
  fake_.set_chat_handler([](const nlohmann::json& request) -> std::optional<std::string> {
    return "re: " + request["messages"][0]["content"].get<std::string>();
  });
  // Built here, before the threads start, because client() creates it without a lock.
  Client& shared = client();
  std::vector<std::future<bool>> calls;
  for (int t = 0; t < 8; ++t) {
    // The number t is captured by value, as the loop changes it while the thread runs. A mismatch
    // travels back as the future's result and is checked on the test's own thread.
    calls.push_back(std::async(std::launch::async, [&shared, t] {
      for (int i = 0; i < 10; ++i) {
        const std::string question = "question " + std::to_string(t) + "/" + std::to_string(i);
        if (shared.create_chat_completion("m", {{"user", question}}, 0.0) != "re: " + question) {
          return false;
        }
      }
      return true;
    }));
  }
  for (auto& call : calls) EXPECT_TRUE(call.get());
  // 8 threads with 10 questions each, and no question asked twice.
  EXPECT_EQ(fake_.request_count(), 80u);
}

// A chat answer whose content is `content`, as the API sends it.
std::string chat_answer(const std::string& content) {
  // The additional braces make "choices" a list with one object in it. dump() takes care of
  // escaping the content.
  return nlohmann::json{{"choices", {{{"message", {{"role", "assistant"}, {"content", content}}}}}}}
      .dump();
}

// A depth of 2 gives [[]], so the text is twice as long as it is deep.
std::string nested_arrays(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// A chat answer with the content "fits", and an "extra" field nested `depth` levels in it.
std::string answer_with_extra_depth(std::size_t depth) {
  const std::string answer = chat_answer("fits");
  // Drops the answer's closing brace, adds the field and closes the object again. That object is
  // itself one level, so a depth of 511 makes an answer of 512 levels.
  return answer.substr(0, answer.size() - 1) + R"(,"extra":)" + nested_arrays(depth) + "}";
}

// Both limits are inclusive: an answer of exactly the allowed size or of 512 levels is read, and
// one byte or one level more fails the call. Such an error is not retried, not even when the
// answer was a 500.
TEST_F(ClientTest, AnswersPastTheSizeOrNestingLimitFailTheCallWithoutARetry) {
  const std::string fits = chat_answer("fits");
  // A chunked answer does not announce its length, so the client can notice the excess just by
  // counting while it reads.
  const auto chunked = [](Outcome outcome) {
    outcome.chunked = true;
    return outcome;
  };
  Failure big_error = Failure::server_error(500);
  // One byte over the limit used for this case. The size error takes the place of the usual
  // handling of a 500, which would have been retried.
  big_error.body = std::string(fits.size() + 1, 'x');
  const std::string too_large = "The answer from /chat/completions is larger than the limit of " +
                                std::to_string(fits.size()) + " bytes.";
  const std::string too_deep = "The answer from /chat/completions nests deeper than 512 levels.";
  // 1 MiB, well above the 200000 bytes of the deepest case, so that the nesting limit decides and
  // not the size limit.
  constexpr std::size_t ROOMY = 1 << 20;
  struct Case {
    std::string name;
    std::size_t limit;
    Outcome outcome;
    std::string error;  // empty: the call answers "fits"
  };
  const std::vector<Case> cases = {
      {"exactly at the size limit", fits.size(), Outcome::raw(fits), ""},
      {"exactly at the size limit, chunked", fits.size(), chunked(Outcome::raw(fits)), ""},
      {"one byte over, announced", fits.size(), Outcome::raw(fits + " "), too_large},
      {"one byte over, chunked", fits.size(), chunked(Outcome::raw(fits + " ")), too_large},
      {"64 MiB over, chunked", fits.size(), chunked(Outcome::raw(std::string(64 << 20, ' '))),
       too_large},
      {"an error body over the limit", fits.size(), Outcome::fail(big_error), too_large},
      {"512 levels", ROOMY, Outcome::raw(answer_with_extra_depth(511)), ""},
      {"513 levels", ROOMY, Outcome::raw(answer_with_extra_depth(512)), too_deep},
      {"100000 levels", ROOMY, Outcome::raw(nested_arrays(100000)), too_deep},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.clear();
    // The client has to be rebuilt, as the size limit changes from case to case.
    client_.reset();
    options_.max_response_bytes = c.limit;
    fake_.enqueue_chat(c.outcome);
    if (c.error.empty()) {
      EXPECT_EQ(ask(), "fits");
    } else {
      const ApiError error = expect_api_error([&] { ask(); });
      EXPECT_EQ(error.what(), c.error);
      EXPECT_EQ(error.type(), "invalid_response");
    }
    EXPECT_EQ(fake_.request_count(), 1u);  // not retried
  }
  EXPECT_TRUE(sleeps_.delays().empty());
}

// For an error status the nesting does not become an error of its own: the status is kept and the
// body is treated as plain text, cut to 500 characters and marked with dots.
TEST_F(ClientTest, DeeplyNestedErrorBodyIsReportedByItsExcerpt) {
  Failure deep = Failure::bad_request("unused");
  deep.body = nested_arrays(100000);
  fake_.enqueue_chat(Outcome::fail(deep));
  const ApiError error = expect_api_error([&] { ask(); });
  EXPECT_EQ(error.status(), 400);
  EXPECT_EQ(error.what(), "Error code: 400 - " + std::string(500, '[') + "...");
}

// Chat calls of one client, each asking `prefix` + its number, on threads of their own.
class Callers {
 public:
  Callers(Client& client, std::string prefix) : client_(client), prefix_(std::move(prefix)) {}
  // The threads use this object and the client, so it must not go away before they have finished.
  ~Callers() { wait(); }
  // Returns at once; the call runs on a new thread, and its place in calls_ fixes its place in the
  // result of wait().
  void start(int number) {
    calls_.push_back(std::async(std::launch::async, [this, number] {
      return client_.create_chat_completion("m", {{"user", prefix_ + std::to_string(number)}}, 0.0);
    }));
  }
  // Gives the answers in the order of start(), whatever order they finished in, and throws if a
  // call failed. A future can be read once, so the list is emptied and the destructor's own wait()
  // then has nothing left to do.
  std::vector<std::string> wait() {
    std::vector<std::string> answers;
    for (auto& call : calls_) answers.push_back(call.get());
    calls_.clear();
    return answers;
  }

 private:
  Client& client_;
  std::string prefix_;
  std::vector<std::future<std::string>> calls_;
};

using openai_test::eventually;

// The questions in the order the server received them, which tells in what order callers got their
// turn.
std::vector<std::string> asked_in_arrival_order(const FakeOpenAI& fake) {
  std::vector<std::string> asked;
  for (const auto& request : fake.requests(Endpoint::CHAT)) {
    asked.push_back(request.body["messages"][0]["content"].get<std::string>());
  }
  return asked;
}

TEST_F(ClientTest, NoMoreRequestsInFlightThanTheCapHoweverManyCallers) {
  options_.max_concurrency = 3;
  // The closed gate keeps requests at the server, so the numbers stand still while they are
  // checked: 12 callers, 3 in flight and 9 waiting in the client.
  fake_.close_gate();
  Callers callers(client(), "q");
  for (int i = 0; i < 12; ++i) callers.start(i);
  ASSERT_TRUE(fake_.wait_for_in_flight(3));
  ASSERT_TRUE(eventually([&] { return client().requests_waiting() == 9; }));
  EXPECT_EQ(fake_.in_flight(), 3u);
  fake_.open_gate();
  EXPECT_EQ(callers.wait().size(), 12u);
  // The highest number seen over the whole run, which also covers the time after the gate opened
  // and the waiting callers moved up.
  EXPECT_EQ(fake_.max_in_flight(), 3u);
  EXPECT_EQ(fake_.request_count(), 12u);
  EXPECT_EQ(client().requests_waiting(), 0u);
}

TEST_F(ClientTest, WaitingCallersGetTheirTurnInArrivalOrder) {
  options_.max_concurrency = 1;
  fake_.close_gate();
  Callers callers(client(), "q");
  callers.start(0);
  // The first caller must hold the only slot before the others start, or one of them could take
  // it.
  ASSERT_TRUE(fake_.wait_for_in_flight(1));
  for (int i = 1; i <= 6; ++i) {
    callers.start(i);
    // The next caller starts once this one is in line. Otherwise the order in which the threads
    // happen to run would decide, and not the order of start().
    ASSERT_TRUE(eventually([&] { return client().requests_waiting() == std::size_t(i); }));
  }
  fake_.open_gate();
  callers.wait();
  EXPECT_EQ(asked_in_arrival_order(fake_),
            (std::vector<std::string>{"q0", "q1", "q2", "q3", "q4", "q5", "q6"}));
}

TEST_F(ClientTest, WaitingForASlotRunsNoTimeOutAndUsesNoRetry) {
  // Each attempt takes 1 s of a 2.5 s time-out; the fourth caller waits about 3 s for its slot.
  options_.max_concurrency = 1;
  // Without retries, a single time-out would fail its call and wait() would throw.
  options_.max_retries = 0;
  options_.timeout = 2500ms;
  fake_.set_delay(Endpoint::CHAT, 1s);
  Callers callers(client(), "q");
  for (int i = 0; i < 4; ++i) callers.start(i);
  EXPECT_EQ(callers.wait().size(), 4u);
  EXPECT_EQ(fake_.request_count(), 4u);
  EXPECT_EQ(fake_.max_in_flight(), 1u);
}

TEST_F(ClientTest, NoSlotIsHeldWhileBackingOff) {
  // With one slot, a second caller is served while the first backs off before its retry.
  options_.max_concurrency = 1;
  std::future<std::string> second;
  // The hook runs in place of the first caller's wait and returns when the second call is
  // finished. If the first caller kept the only slot meanwhile, the second could not start and the
  // test would hang.
  options_.retry_sleep = [&](std::chrono::milliseconds) {
    second = std::async(std::launch::async, [&] {
      return client().create_chat_completion("m", {{"user", "second"}}, 0.0);
    });
    second.wait();
  };
  // The outcomes are used in the order of arrival: the failure goes to the first caller, the next
  // reply to the second caller, and the last to the first caller's retry.
  fake_.enqueue_chat(Outcome::fail(Failure::server_error(503)));
  fake_.enqueue_chat(Outcome::reply("for the second"));
  fake_.enqueue_chat(Outcome::reply("for the first"));
  Client& shared = client();
  EXPECT_EQ(shared.create_chat_completion("m", {{"user", "first"}}, 0.0), "for the first");
  EXPECT_EQ(second.get(), "for the second");
  EXPECT_EQ(asked_in_arrival_order(fake_), (std::vector<std::string>{"first", "second", "first"}));
}

TEST_F(ClientTest, StoppingEndsEveryCallPromptlyWhereverItWaits) {
  // Each case leaves its calls waiting somewhere for far longer than the test waits for them
  // after the stop (a closed gate holds a request until the test opens it).
  const auto chat = [](Client& client) { client.create_chat_completion("m", ONE_QUESTION, 0.0); };
  // Atomic because the hook sets it on the calling thread while the test reads it on its own.
  std::atomic<bool> hook_ran{false};
  struct Case {
    const char* name;
    std::function<void(std::stop_source&)> arrange;
    std::size_t callers;
    std::function<void(Client&)> call;
    std::function<bool()> waiting;  // true once the calls wait where the case says
    std::size_t requests;           // reaching the server, in all
  };
  const std::vector<Case> cases = {
      {"waiting for the answer", [&](std::stop_source&) { fake_.close_gate(); }, 1, chat,
       [&] { return fake_.in_flight() == 1; }, 1},
      {"backing off before a retry",
       [&](std::stop_source&) {
         // Without a hook the client does the waiting itself, and the stop has to wake it from a
         // wait of 60 s, the longest it accepts.
         options_.retry_sleep = {};
         fake_.enqueue_chat(Outcome::fail(Failure::rate_limited("60")));
       },
       1, chat, [&] { return fake_.request_count() == 1 && fake_.in_flight() == 0; }, 1},
      {"waiting for a slot, and the holder for its answer",
       [&](std::stop_source&) {
         // One caller gets the slot and is held at the gate while the other two wait inside the
         // client, so one request reaches the server in all.
         options_.max_concurrency = 1;
         fake_.close_gate();
       },
       3, chat, [&] { return fake_.in_flight() == 1 && client().requests_waiting() == 2; }, 1},
      {"parallel embedding requests", [&](std::stop_source&) { fake_.close_gate(); }, 1,
       [](Client& client) {
         // One text per request and three requests at a time: of the four texts three are in
         // flight when the stop comes, and the fourth must not be sent.
         platform::openai::BatchOptions batches;
         batches.max_inputs_per_request = 1;
         batches.max_parallel = 3;
         platform::openai::embed_texts(client, "m", {"one", "two", "three", "four"}, batches);
       },
       [&] { return fake_.in_flight() == 3; }, 3},
      {"a retry hook's wait, during which the stop came",
       [&](std::stop_source& stop) {
         // The stop comes while the hook runs, and the hook then returns normally. The client has
         // to look at the token again after the wait, or it would send the retry.
         options_.retry_sleep = [&stop, &hook_ran](std::chrono::milliseconds) {
           stop.request_stop();
           hook_ran = true;
         };
         fake_.enqueue_chat(Outcome::fail(Failure::server_error(503)));
       },
       1, chat, [&] { return hook_ran.load(); }, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.clear();
    client_.reset();
    std::stop_source stop;
    // Starts from fresh options, because earlier cases changed the retry hook and the number of
    // slots. This has to come before the token is set and before arrange(), which both write to
    // the options.
    options_ = openai_test::client_options(fake_, sleeps_);
    options_.stop = stop.get_token();
    c.arrange(stop);
    // Built before the threads start, since some of the waiting checks call client() as well.
    Client& shared = client();
    std::vector<std::future<void>> calls;
    for (std::size_t i = 0; i < c.callers; ++i) {
      calls.push_back(std::async(std::launch::async, [&] { c.call(shared); }));
    }
    EXPECT_TRUE(eventually(c.waiting));
    stop.request_stop();
    // The gate is still closed here, so a call that has ended did so because of the stop and not
    // because an answer came.
    for (auto& call : calls) EXPECT_EQ(call.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(fake_.request_count(), c.requests);  // nothing sent after the stop
    fake_.open_gate();                             // lets the server end what it holds
    for (auto& call : calls) EXPECT_THROW(call.get(), Cancelled);
    EXPECT_EQ(shared.requests_waiting(), 0u);
    // Requests still held by the server would otherwise be counted in the next case.
    ASSERT_TRUE(eventually([&] { return fake_.in_flight() == 0; }));
  }
}

TEST_F(ClientTest, AStoppedClientSendsNothing) {
  std::stop_source stop;
  // The stop comes before the client is even built, so both kinds of call have to check the token
  // before their first request.
  stop.request_stop();
  options_.stop = stop.get_token();
  EXPECT_THROW(ask(), Cancelled);
  EXPECT_THROW(client().create_embeddings("m", {"text"}), Cancelled);
  EXPECT_EQ(fake_.request_count(), 0u);
}

// Having a token must not disturb the ordinary path: the failure is waited out and retried as
// usual.
TEST_F(ClientTest, AStopTokenNeverRequestedChangesNothing) {
  std::stop_source stop;
  options_.stop = stop.get_token();
  fake_.enqueue_chat(Outcome::fail(Failure::server_error(503)));
  fake_.enqueue_chat(Outcome::reply("after a retry"));
  EXPECT_EQ(ask(), "after a retry");
  EXPECT_EQ(fake_.request_count(), 2u);
}

// Clears the variables that the options are read from and puts them back afterwards, so that
// neither the machine's own settings nor an earlier test changes the result.
class EnvironmentTest : public ::testing::Test {
 protected:
  static constexpr const char* NAMES[] = {"OPENAI_BASE_URL", "OPENAI_API_KEY", "OPENAI_ORG_ID",
                                          "OPENAI_PROJECT_ID"};
  EnvironmentTest() {
    for (const char* name : NAMES) {
      // The value is copied into a string before unsetenv, which may invalidate the pointer that
      // getenv returned.
      if (const char* value = std::getenv(name)) saved_.emplace_back(name, value);
      unsetenv(name);
    }
  }
  ~EnvironmentTest() override {
    // Clears what the test set before restoring, so a variable that did not exist earlier does not
    // exist afterwards either.
    for (const char* name : NAMES) unsetenv(name);
    for (const auto& [name, value] : saved_) setenv(name.c_str(), value.c_str(), 1);
  }
  std::vector<std::pair<std::string, std::string>> saved_;
};

TEST_F(EnvironmentTest, DefaultsWhenNothingIsSet) {
  const ClientOptions options = platform::openai::options_from_environment();
  EXPECT_EQ(options.base_url, "https://api.openai.com/v1");
  EXPECT_EQ(options.api_key, "");
  EXPECT_FALSE(options.organization);
  EXPECT_FALSE(options.project);
  EXPECT_EQ(options.max_retries, 2);
  EXPECT_EQ(options.timeout, 600s);
}

TEST_F(EnvironmentTest, ReadsEveryVariable) {
  // Both trailing slashes have to go, while the key below keeps its spaces exactly as given.
  setenv("OPENAI_BASE_URL", "http://proxy.internal:8080/v1//", 1);
  setenv("OPENAI_API_KEY", " sk-with-spaces ", 1);
  setenv("OPENAI_ORG_ID", "org-1", 1);
  setenv("OPENAI_PROJECT_ID", "proj-1", 1);
  const ClientOptions options = platform::openai::options_from_environment();
  EXPECT_EQ(options.base_url, "http://proxy.internal:8080/v1");
  EXPECT_EQ(options.api_key, " sk-with-spaces ");
  EXPECT_EQ(options.organization, "org-1");
  EXPECT_EQ(options.project, "proj-1");
}

// A variable set to an empty string gives the default base URL and no organization or project, the
// same as one that does not exist.
TEST_F(EnvironmentTest, EmptyValuesCountAsUnset) {
  for (const char* name : NAMES) setenv(name, "", 1);
  const ClientOptions options = platform::openai::options_from_environment();
  EXPECT_EQ(options.base_url, "https://api.openai.com/v1");
  EXPECT_FALSE(options.organization);
  EXPECT_FALSE(options.project);
}

}  // namespace
