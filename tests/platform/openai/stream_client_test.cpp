// Streamed chat completions against the fake server: pieces reach the caller as the server
// writes them; failures are retried only until a piece has been passed on; error events, broken
// streams and oversized answers fail the call; cancelling (or stopping the Client) ends it
// promptly, and the server sees the client go.
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "openai/client.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using platform::openai::ApiError;
using platform::openai::Cancelled;
using platform::openai::ChatMessage;
using platform::openai::Client;
using platform::openai::ClientOptions;
using Failure = FakeOpenAI::Failure;
using Outcome = FakeOpenAI::Outcome;
using StreamBreak = FakeOpenAI::StreamBreak;
using Token = FakeOpenAI::Token;
using openai_test::eventually;

const std::vector<ChatMessage> QUESTION = {{"user", "When was the contract signed?"}};

// The pieces a call passed on, with when each came.
struct Pieces {
  // Entry i of `times` belongs to entry i of `texts`; both are appended under the fixture's lock.
  std::vector<std::string> texts;
  std::vector<std::chrono::steady_clock::time_point> times;
  std::string joined() const {
    std::string out;
    for (const auto& t : texts) out += t;
    return out;
  }
};

// Gives each test its own fake server, a recorder in place of real backoff waits, and a Client
// built only when first used. Tests adjust options_ before that first use. The declaration order
// matters: options_ is initialized from fake_ and sleeps_, and client_ is destroyed before all
// three.
class StreamClientTest : public ::testing::Test {
 protected:
  StreamClientTest() : options_(openai_test::client_options(fake_, sleeps_)) {}

  // Nothing guards the creation, so the first call must not be made by two threads at once. Tests
  // that use the Client from several threads make sure it exists first.
  Client& client() {
    if (!client_) client_ = std::make_unique<Client>(options_);
    return *client_;
  }
  // Streams QUESTION, collecting the pieces into `pieces_`.
  std::string stream(std::stop_token cancel = {}) {
    return client().stream_chat_completion(
        "gpt-4o-mini", QUESTION, 0.0,
        [this](std::string_view piece) {
          // Tests poll pieces() from the main thread while the stream runs in another, so both
          // sides take the lock.
          std::lock_guard lock(mutex_);
          pieces_.texts.emplace_back(piece);
          pieces_.times.push_back(std::chrono::steady_clock::now());
        },
        std::move(cancel));
  }
  // Returns a copy made under the lock, which the caller can examine while more pieces arrive.
  Pieces pieces() {
    std::lock_guard lock(mutex_);
    return pieces_;
  }
  // Runs `call` and hands back the ApiError it throws; any other exception passes through. ASSERT
  // macros cannot be used in a function that returns a value, so a missing error is recorded as a
  // failure and a placeholder with status -1 is returned for the caller's remaining checks.
  template <typename Call>
  ApiError expect_api_error(Call call) {
    try {
      call();
    } catch (const ApiError& error) {
      return error;
    }
    ADD_FAILURE() << "no ApiError was thrown";
    return ApiError(-1, "none");
  }

  FakeOpenAI fake_{openai_test::fake_options()};
  openai_test::SleepRecorder sleeps_;
  ClientOptions options_;
  std::unique_ptr<Client> client_;
  std::mutex mutex_;
  Pieces pieces_;
};

TEST_F(StreamClientTest, PiecesArriveAsTheServerWritesThem) {
  fake_.enqueue_chat(Outcome::stream({{"The contract", 0ms}, {" was signed", 400ms}, {".", 0ms}}));
  const std::string text = stream();
  // The server waits 400 ms before the second piece. If pieces are passed on as they come, about
  // that long lies between the first piece's time and this one; a client that collected the whole
  // answer first would show almost no gap. The check below leaves 50 ms of slack.
  const auto returned_at = std::chrono::steady_clock::now();
  EXPECT_EQ(text, "The contract was signed.");
  const Pieces got = pieces();
  EXPECT_EQ(got.texts, (std::vector<std::string>{"The contract", " was signed", "."}));
  ASSERT_EQ(got.times.size(), 3u);
  // The first piece was passed on before the server wrote the second, not with the rest.
  EXPECT_GE(returned_at - got.times[0], 350ms);

  const auto request = fake_.requests().at(0);
  EXPECT_EQ(request.body["stream"], true);
  EXPECT_EQ(request.body["model"], "gpt-4o-mini");
  EXPECT_EQ(request.body["messages"][0]["content"], QUESTION[0].content);
  EXPECT_EQ(request.header("Accept"), "text/event-stream");
  EXPECT_EQ(request.header("Authorization"), "Bearer " + openai_test::API_KEY);
  EXPECT_TRUE(request.streamed);
  EXPECT_FALSE(request.cancelled);
}

TEST_F(StreamClientTest, TheDefaultReplyComesWordByWord) {
  // The spaces at both ends and the line break would reveal any trimming or normalizing of the
  // text.
  fake_.set_chat_reply("  Exactly as\nreceived.  ");
  EXPECT_EQ(stream(), "  Exactly as\nreceived.  ");
  EXPECT_EQ(pieces().texts, FakeOpenAI::tokens_of("  Exactly as\nreceived.  "));
}

TEST_F(StreamClientTest, FailuresBeforeTheFirstPieceAreRetried) {
  const struct {
    const char* name;
    Outcome first;
  } cases[] = {
      {"a 503", Outcome::fail(Failure::server_error(503))},
      {"a 429", Outcome::fail(Failure::rate_limited("1"))},
      {"a connection cut before any text", Outcome::broken_stream(StreamBreak::cut_after(0))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.clear();
    pieces_ = {};
    fake_.enqueue_chat(c.first);
    // This outcome is queued behind the failing one, so only a second request can receive it.
    fake_.enqueue_chat(Outcome::stream({{"second", 0ms}, {" try", 0ms}}));
    EXPECT_EQ(stream(), "second try");
    EXPECT_EQ(pieces().texts, (std::vector<std::string>{"second", " try"}));
    EXPECT_EQ(fake_.request_count(), 2u);
  }
  // The recorder is not cleared between cases: three delays in total fit one backoff for each of
  // the three cases.
  EXPECT_EQ(sleeps_.delays().size(), 3u);
}

TEST_F(StreamClientTest, AFailureAfterAPieceWasPassedOnIsNotRetried) {
  fake_.set_chat_reply("one two three four");
  // The stream breaks after two pieces. A retry would start the answer again and the caller would
  // get "one two" twice, so the error has to surface, and the reply queued next must stay unused.
  fake_.enqueue_chat(Outcome::broken_stream(StreamBreak::cut_after(2)));
  fake_.enqueue_chat(Outcome::reply("never asked for"));
  const ApiError error = expect_api_error([&] { stream(); });
  EXPECT_EQ(error.status(), 0);
  EXPECT_EQ(std::string(error.what()).rfind("Connection error: ", 0), 0u) << error.what();
  EXPECT_EQ(pieces().texts, (std::vector<std::string>{"one", " two"}));
  EXPECT_EQ(fake_.request_count(), 1u);
  EXPECT_TRUE(sleeps_.delays().empty());
}

TEST_F(StreamClientTest, ErrorEventsFailTheCallWithOpenAIsError) {
  Failure overloaded = Failure::server_error();
  overloaded.message = "The model is overloaded.";
  overloaded.code = "overloaded";
  fake_.set_chat_reply("one two three");
  // With 0 no piece has reached the caller, so repeating the call would do no harm, yet the error
  // event still ends it after one request. This differs from a connection cut at the same point,
  // which is retried.
  for (const std::size_t after : {std::size_t{0}, std::size_t{2}}) {
    SCOPED_TRACE(after);
    fake_.clear();
    pieces_ = {};
    fake_.enqueue_chat(Outcome::broken_stream(StreamBreak::error_after(after, overloaded)));
    const ApiError error = expect_api_error([&] { stream(); });
    EXPECT_STREQ(error.what(), "The model is overloaded.");
    EXPECT_EQ(error.type(), "server_error");
    EXPECT_EQ(error.code(), "overloaded");
    EXPECT_EQ(pieces().texts.size(), after);
    EXPECT_EQ(fake_.request_count(), 1u);
  }
}

TEST_F(StreamClientTest, MalformedStreamsAreInvalidResponses) {
  // The blank line is what completes a server-sent event. It stands in an ordinary literal because
  // a raw string would not turn \n into a line break. The third case ends in `data: [DONE]`
  // without a blank line, so that event never completes and the stream counts as unfinished.
  const std::string piece = R"(data: {"choices":[{"index":0,"delta":{"content":"x"}}]})"
                            "\n\n";
  const struct {
    const char* name;
    std::string stream;
    std::string message_part;
  } cases[] = {
      {"no [DONE]", piece, "ended before its [DONE]"},
      {"an empty body", "", "ended before its [DONE]"},
      {"an event cut off before [DONE]", piece + "data: [DONE]", "ended before its [DONE]"},
      {"an event that is not JSON", piece + "data: {oops\n\ndata: [DONE]\n\n", "not JSON"},
      {"a chunk without choices", "data: {\"object\":\"x\"}\n\ndata: [DONE]\n\n", "no choices"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.clear();
    Outcome raw;
    raw.raw_stream = c.stream;
    fake_.enqueue_chat(raw);
    const ApiError error = expect_api_error([&] { stream(); });
    EXPECT_EQ(error.type(), "invalid_response");
    EXPECT_NE(std::string(error.what()).find(c.message_part), std::string::npos) << error.what();
    EXPECT_EQ(fake_.request_count(), 1u);
  }
}

TEST_F(StreamClientTest, AStreamOverTheSizeLimitFailsTheCall) {
  options_.max_response_bytes = 4096;
  // The text amounts to only 200 * 5 = 1000 bytes. The 4096-byte limit is passed only because the
  // JSON and event framing around each word count as well.
  std::vector<Token> tokens(200, Token{"word ", 0ms});
  fake_.enqueue_chat(Outcome::stream(tokens));
  const ApiError error = expect_api_error([&] { stream(); });
  EXPECT_EQ(error.type(), "invalid_response");
  EXPECT_NE(std::string(error.what()).find("larger than the limit of 4096 bytes"),
            std::string::npos);
  EXPECT_LT(pieces().joined().size(), 4096u);
  EXPECT_EQ(fake_.request_count(), 1u);
}

TEST_F(StreamClientTest, AServerThatDoesNotStreamGivesTheTextInOnePiece) {
  // An ordinary JSON completion comes back although a stream was requested; its whole content must
  // go through the callback once and also be the return value.
  fake_.enqueue_chat(Outcome::raw(
      R"({"choices":[{"index":0,"message":{"role":"assistant","content":"All at once."}}]})"));
  EXPECT_EQ(stream(), "All at once.");
  EXPECT_EQ(pieces().texts, std::vector<std::string>{"All at once."});
}

TEST_F(StreamClientTest, AnExceptionFromTheCallerEndsTheTransfer) {
  FakeOpenAI::Outcome slow = Outcome::reply("one two three four five");
  // The pause between words keeps the server writing when the callback throws at the first piece,
  // so there is still a transfer to break off.
  slow.token_delay = 100ms;
  fake_.enqueue_chat(slow);
  EXPECT_THROW(client().stream_chat_completion(
                   "m", QUESTION, 0.0,
                   [](std::string_view) { throw std::runtime_error("the caller's client left"); }),
               std::runtime_error);
  EXPECT_EQ(fake_.request_count(), 1u);
  // The server may notice the closed connection only after the call has returned, so its record is
  // read once it is idle.
  ASSERT_TRUE(fake_.wait_for_idle());
  EXPECT_TRUE(fake_.requests().at(0).cancelled);
}

TEST_F(StreamClientTest, CancellingEndsTheCallPromptlyWhereverItWaits) {
  // Each case leaves the call waiting far longer than the test waits for it after cancelling (a
  // closed gate holds a request until the test opens it). `arrange` may start another call,
  // which the case waits for at its end.
  struct Case {
    const char* name;
    // Runs after options_ is restored and before the stream starts, so a case may still change the
    // options its Client is built from.
    std::function<std::future<void>()> arrange;
    std::function<bool()> waiting;  // true once the call waits where the case says
  };
  const std::vector<Case> cases = {
      {"between two pieces",
       [&] {
         fake_.enqueue_chat(Outcome::stream({{"first", 0ms}, {" never", 60000ms}}));
         return std::future<void>();
       },
       [&] { return pieces().texts.size() == 1; }},
      {"before the head",
       [&] {
         fake_.close_gate();
         return std::future<void>();
       },
       [&] { return fake_.in_flight() == 1; }},
      {"backing off before a retry",
       [&] {
         // The recording hook returns at once, which would leave no wait to cancel. Without it the
         // backoff takes real time. The case knows it has got there when one request was received
         // and none is in flight any more.
         options_.retry_sleep = {};
         fake_.enqueue_chat(Outcome::fail(Failure::rate_limited("60")));
         return std::future<void>();
       },
       [&] { return fake_.request_count() == 1 && fake_.in_flight() == 0; }},
      {"waiting for a slot",
       [&] {
         options_.max_concurrency = 1;
         fake_.close_gate();
         Client& shared = client();  // made here, before two threads use it
         // With max_concurrency 1 and the gate closed, this call keeps the only slot, and the
         // stream has to line up behind it.
         auto holder = std::async(std::launch::async,
                                  [&] { shared.create_chat_completion("m", QUESTION, 0.0); });
         EXPECT_TRUE(fake_.wait_for_in_flight(1));  // it holds the slot before the stream asks
         return holder;
       },
       [&] { return fake_.in_flight() == 1 && client().requests_waiting() == 1; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new Client is needed for each case because cases change options_; the reset options also
    // undo what the previous case changed, such as the removed sleep hook or the concurrency of 1.
    client_.reset();
    fake_.clear();
    pieces_ = {};
    options_ = openai_test::client_options(fake_, sleeps_);
    std::future<void> other = c.arrange();
    std::stop_source cancel;
    auto call = std::async(std::launch::async, [&] { return stream(cancel.get_token()); });
    ASSERT_TRUE(eventually(c.waiting));
    const auto cancelled_at = std::chrono::steady_clock::now();
    cancel.request_stop();
    ASSERT_EQ(call.wait_for(10s), std::future_status::ready);
    // The waits set up above last up to 60 s or until the gate opens, so finishing within 5 s can
    // only come from the cancel.
    EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, 5s);
    EXPECT_THROW(call.get(), Cancelled);
    // In the slot case the one request is the holder's; the cancelled stream sent none.
    EXPECT_EQ(fake_.request_count(), 1u);  // nothing sent after the cancel
    EXPECT_EQ(client().requests_waiting(), 0u);
    // The holder is stuck behind the gate, so the gate must open before other.get(), which would
    // otherwise block. Waiting for idle then keeps the next case's clear() from meeting a request
    // still in progress.
    fake_.open_gate();
    if (other.valid()) other.get();
    ASSERT_TRUE(fake_.wait_for_idle());
  }
}

TEST_F(StreamClientTest, TheServerSeesACancelledStreamGo) {
  fake_.enqueue_chat(Outcome::stream({{"first", 0ms}, {" never", 60000ms}}));
  std::stop_source cancel;
  auto call = std::async(std::launch::async, [&] { return stream(cancel.get_token()); });
  ASSERT_TRUE(eventually([&] { return pieces().texts.size() == 1; }));
  cancel.request_stop();
  EXPECT_THROW(call.get(), Cancelled);
  ASSERT_TRUE(fake_.wait_for_idle());
  const auto record = fake_.requests().at(0);
  EXPECT_TRUE(record.cancelled);
  // Only the first piece was written; the second was still a minute away when the client left.
  EXPECT_EQ(record.token_times.size(), 1u);
}

TEST_F(StreamClientTest, StoppingTheClientEndsAStreamToo) {
  std::stop_source stop;
  // Must be set before the first stream() call, which builds the Client. The stream gets no cancel
  // token of its own here, so only this one can end it.
  options_.stop = stop.get_token();
  fake_.enqueue_chat(Outcome::stream({{"first", 0ms}, {" never", 60000ms}}));
  auto call = std::async(std::launch::async, [&] { return stream(); });
  ASSERT_TRUE(eventually([&] { return pieces().texts.size() == 1; }));
  stop.request_stop();
  ASSERT_EQ(call.wait_for(10s), std::future_status::ready);
  EXPECT_THROW(call.get(), Cancelled);
  EXPECT_THROW(stream(), Cancelled);  // and later ones before they send anything
  EXPECT_EQ(fake_.request_count(), 1u);
}

TEST_F(StreamClientTest, AStreamHoldsItsSlotUntilItEnds) {
  options_.max_concurrency = 1;
  // The 500 ms pause is the window in which the other call must be seen waiting for the slot.
  fake_.enqueue_chat(Outcome::stream({{"slow", 0ms}, {" answer", 500ms}}));
  auto streamed = std::async(std::launch::async, [&] { return stream(); });
  ASSERT_TRUE(eventually([&] { return pieces().texts.size() == 1; }));
  auto other = std::async(std::launch::async,
                          [&] { return client().create_chat_completion("m", QUESTION, 0.0); });
  // Calling client() from several threads is fine by now: the first piece has arrived, so the
  // Client exists.
  ASSERT_TRUE(eventually([&] { return client().requests_waiting() == 1; }));
  EXPECT_EQ(fake_.request_count(), 1u);  // the other call waits for the stream's slot
  EXPECT_EQ(streamed.get(), "slow answer");
  // The queue of outcomes is empty by then, so the second call gets the server's default reply.
  EXPECT_EQ(other.get(), FakeOpenAI::DEFAULT_CHAT_REPLY);
  EXPECT_EQ(fake_.max_in_flight(), 1u);
}

}  // namespace
