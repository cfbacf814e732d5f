// A fake OpenAI-compatible HTTP server for tests and benchmarks.
//
// Serves POST /v1/embeddings and POST /v1/chat/completions on 127.0.0.1 in OpenAI's wire
// format. Embeddings are deterministic unit vectors derived from the words of each text, so
// that texts sharing words are close. Each endpoint can be scripted with a queue of outcomes
// (reply, failure, delay, raw body); every request is recorded for inspection. All members
// are safe to call from any thread while the server runs.
//
// A chat request with "stream": true is answered as OpenAI streams: server-sent events of
// "chat.completion.chunk" objects (the assistant's role, then one event per token of the reply,
// then the finish reason), then "data: [DONE]". The tokens, and a delay before each, can be
// scripted; so can an error event or a cut connection part-way. The record of a streamed request
// gives the time each token was written and whether the client went away before the end.
//
// The first FakeOpenAI of a process adds 127.0.0.1 to no_proxy / NO_PROXY, so that clients
// which honour the proxy environment variables reach it directly.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

class FakeOpenAI {
 public:
  static constexpr std::size_t EMBEDDING_DIMENSIONS = 1536;
  static constexpr std::size_t MAX_EMBEDDING_INPUTS = 2048;
  static constexpr const char* EMBEDDINGS_PATH = "/v1/embeddings";
  static constexpr const char* CHAT_PATH = "/v1/chat/completions";
  static constexpr const char* DEFAULT_CHAT_REPLY = "This is the fake model's reply.";

  enum class Endpoint { EMBEDDINGS, CHAT };

  struct Options {
    int port = 0;  // 0 picks a free port
    // When set, every request must carry "Authorization: Bearer <api_key>" or gets a 401.
    std::optional<std::string> api_key;
    std::size_t threads = 32;
    // Keep connections open between requests. Off by default so that destroying the fake
    // never waits for a client's idle connection to time out.
    bool keep_alive = false;
  };

  // An error reply. Unless `body` is given, the body is OpenAI's
  // {"error":{"message","type","param","code"}}.
  struct Failure {
    int status = 500;
    std::string message =
        "The server had an error while processing your request. Sorry about that!";
    std::string type = "server_error";
    std::optional<std::string> code;
    std::optional<std::string> param;
    std::optional<std::string> retry_after;      // value of the Retry-After header
    std::optional<std::string> retry_after_ms;   // value of the retry-after-ms header
    std::optional<std::string> body;             // replaces the error body verbatim
    std::map<std::string, std::string> headers;  // further response headers

    static Failure server_error(int status = 500);
    static Failure rate_limited(std::optional<std::string> retry_after = std::nullopt);
    static Failure bad_request(std::string message);
  };

  // One token of a streamed chat answer, written `delay` after the one before it (the first:
  // after the event that gives the role, which follows the head at once).
  struct Token {
    std::string text;
    std::chrono::milliseconds delay{0};
  };

  // A streamed chat answer that breaks off once `after_tokens` tokens are written (at once when
  // there are fewer): with an error event, {"error": {...}} as `error` gives it (the body's
  // chunked coding then ends, without [DONE]), or, when `cut`, by closing the connection in the
  // middle of the body.
  struct StreamBreak {
    std::size_t after_tokens = 0;
    bool cut = false;
    Failure error = Failure::server_error();

    static StreamBreak error_after(std::size_t tokens, Failure error = Failure::server_error());
    static StreamBreak cut_after(std::size_t tokens);
  };

  // What the server does with one request. Precedence: failure, raw_body, raw_stream (streamed
  // requests), null_content, content, then the endpoint's default. `delay` applies first in
  // every case (before the head of a streamed answer).
  struct Outcome {
    std::chrono::milliseconds delay{0};
    std::optional<Failure> failure;
    std::optional<std::string> raw_body;  // sent verbatim with status 200
    bool null_content = false;            // chat: "content": null
    std::optional<std::string> content;   // chat: the reply text (embeddings ignore it)
    // Sends the answer in chunked transfer encoding, without a Content-Length header.
    bool chunked = false;
    // Streamed chat requests only. The tokens of the answer; when empty, the reply split as
    // tokens_of() splits it, each token written `token_delay` after the one before.
    std::vector<Token> tokens{};
    std::chrono::milliseconds token_delay{0};
    std::optional<StreamBreak> stream_break{};
    // The body of the event stream, sent verbatim (status 200, text/event-stream).
    std::optional<std::string> raw_stream{};

    static Outcome reply(std::string content);
    // A streamed answer of these tokens (a request that is not streamed gets them joined).
    static Outcome stream(std::vector<Token> tokens);
    // A streamed answer that breaks off as `how` says; its tokens are the reply's.
    static Outcome broken_stream(StreamBreak how);
    static Outcome fail(Failure failure);
    static Outcome wait(std::chrono::milliseconds delay);  // the default answer, late
    static Outcome raw(std::string body);
  };

  // Picks the chat reply from the request body. std::nullopt answers with a 500 failure; a
  // thrown Failure is answered as that failure.
  using ChatHandler = std::function<std::optional<std::string>(const nlohmann::json& request)>;

  struct RecordedRequest {
    std::string path;
    std::map<std::string, std::string> headers;  // lower-case names
    nlohmann::json body;                         // null when the body is not JSON
    std::string raw_body;
    std::size_t in_flight_at_arrival = 0;  // requests being served, this one included
    // A chat request answered with an event stream (as far as it has got when recorded): when
    // each token's event had been written to the client, whether the stream has ended (by
    // [DONE], an error event, a cut or the client going), and whether the client went away
    // before its end.
    bool streamed = false;
    std::vector<std::chrono::steady_clock::time_point> token_times{};
    bool stream_ended = false;
    bool cancelled = false;

    // The header's value, or "" when absent; the name is matched case-insensitively.
    std::string header(std::string_view name) const;
  };

  FakeOpenAI();
  explicit FakeOpenAI(Options options);
  ~FakeOpenAI();
  FakeOpenAI(const FakeOpenAI&) = delete;
  FakeOpenAI& operator=(const FakeOpenAI&) = delete;

  int port() const;
  std::string base_url() const;  // "http://127.0.0.1:<port>/v1"

  // The deterministic unit vector that the server returns for `text`: lower-case ASCII
  // alphanumeric words (bytes >= 0x80 count as word characters) are hashed with FNV-1a
  // into a signed dimension each; the sum is L2-normalised. A text without words, or whose
  // words cancel out, gets the unit vector along dimension 0.
  static std::vector<float> embed(std::string_view text,
                                  std::size_t dimensions = EMBEDDING_DIMENSIONS);
  // The tokens in which a reply is streamed unless its outcome gives them: its words, each with
  // the whitespace before it (the first also with any that leads the text, the last with any
  // that ends it), so that they join into the text. No tokens for an empty text.
  static std::vector<std::string> tokens_of(std::string_view text);

  // Scripting.
  void set_api_key(std::optional<std::string> key);
  void enqueue(Endpoint endpoint, Outcome outcome);
  void enqueue_embeddings(Outcome outcome) { enqueue(Endpoint::EMBEDDINGS, std::move(outcome)); }
  void enqueue_chat(Outcome outcome) { enqueue(Endpoint::CHAT, std::move(outcome)); }
  std::size_t pending_outcomes(Endpoint endpoint) const;
  void set_delay(Endpoint endpoint, std::chrono::milliseconds delay);  // every request
  // Added to the delay before every token of every streamed answer.
  void set_token_delay(std::chrono::milliseconds delay);
  void set_chat_reply(std::string reply);      // default reply
  void set_chat_handler(ChatHandler handler);  // replaces the default reply; {} removes it

  // Holds every request of both endpoints, after it is recorded, until the gate opens
  // again. Lets a test observe how many requests a client keeps in flight at once.
  void close_gate();
  void open_gate();
  // Closes the gate behind the next `passes` requests: those go through, the ones after them
  // are held until the gate opens.
  void close_gate_after(std::size_t passes);
  // Waits until at least `count` requests are in flight; false when `timeout` passes first.
  bool wait_for_in_flight(std::size_t count,
                          std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Waits until no request is in flight (a streamed one is until its stream has ended); false
  // when `timeout` passes first.
  bool wait_for_idle(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  // Inspection.
  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests(Endpoint endpoint) const;
  // Every text input of the embedding requests so far, in the order they came.
  std::vector<std::string> embedded_texts() const;
  std::size_t request_count() const;
  std::size_t in_flight() const;
  std::size_t max_in_flight() const;  // peak since start or the last clear()
  // Forgets the recorded requests and the peak; keeps scripted outcomes and settings.
  void clear();

 private:
  struct State;
  std::unique_ptr<State> state_;
};
