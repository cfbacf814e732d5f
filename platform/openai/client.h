// A client for OpenAI's HTTP API (embeddings and chat completions, also streamed), over libcurl.
//
// Requests are retried the way the official SDKs do it: connection errors, time-outs, 408,
// 409, 429 and 5xx answers are retried with exponential backoff and jitter, honouring the
// server's Retry-After / retry-after-ms headers; other failures raise ApiError at once. The API
// key never appears in an error message.
//
// A Client bounds what it takes in: an answer body larger than max_response_bytes is not read
// further, and one nested deeper than MAX_JSON_DEPTH is not parsed; either fails that call
// (ApiError type "invalid_response"), without a retry. It also bounds what it sends out: at most
// max_concurrency attempts of all its callers are in flight at once, the others wait in arrival
// order. The wait for a slot is not part of an attempt: it starts no time-out and uses up no
// retry, and no slot is held while backing off between attempts.
//
// A Client can be stopped through the stop token of its options (and a streamed call through its
// own token too): once it is requested, every call under way ends promptly with Cancelled, wherever
// it is (sending, waiting for the answer, backing off before a retry, waiting for a slot), and
// every later call ends with Cancelled before it sends anything. An answer that had fully arrived
// is still returned.
//
// Thread safety: a Client may be used from any number of threads at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace platform::openai {

inline constexpr const char* DEFAULT_BASE_URL = "https://api.openai.com/v1";

struct ClientOptions {
  std::string base_url = DEFAULT_BASE_URL;
  std::string api_key;  // empty: no Authorization header is sent
  std::optional<std::string> organization, project;
  std::chrono::milliseconds timeout{600000};  // whole request, per attempt
  int max_retries = 2;
  std::chrono::milliseconds initial_retry_delay{500};
  std::chrono::milliseconds max_retry_delay{8000};
  // Time allowed to establish a connection (within `timeout`).
  std::chrono::milliseconds connect_timeout{10000};
  // Waits between attempts; empty means waiting for the delay or for `stop`, whichever comes
  // first. Tests install a recorder here so that retries need no real waiting; such a wait is
  // not cut short by `stop`, but no attempt follows it once `stop` is requested.
  std::function<void(std::chrono::milliseconds)> retry_sleep;
  // Largest answer body read, in bytes; a larger one fails the call.
  std::size_t max_response_bytes = std::size_t{64} << 20;
  // Attempts in flight at once, over every caller of the Client (0 counts as 1).
  std::size_t max_concurrency = 16;
  // Once requested, the calls of the Client end with Cancelled (see above). A default token is
  // never requested.
  std::stop_token stop;
};

// Reads OPENAI_BASE_URL (default DEFAULT_BASE_URL), OPENAI_API_KEY, OPENAI_ORG_ID and
// OPENAI_PROJECT_ID. An empty OPENAI_BASE_URL counts as unset; trailing slashes are dropped.
ClientOptions options_from_environment();

// A failed request. status() is the HTTP status, or 0 when no answer arrived (connection
// error, time-out). what() is OpenAI's own error message when the answer carried one. A
// successful status whose answer is malformed gives type() "invalid_response".
class ApiError : public std::runtime_error {
 public:
  ApiError(int status, const std::string& message, std::string type = {}, std::string code = {})
      : std::runtime_error(message),
        status_(status),
        type_(std::move(type)),
        code_(std::move(code)) {}

  int status() const noexcept { return status_; }
  const std::string& type() const noexcept { return type_; }  // e.g. "invalid_request_error"
  const std::string& code() const noexcept { return code_; }  // e.g. "invalid_api_key"

 private:
  int status_;
  std::string type_;
  std::string code_;
};

// A call abandoned because the Client's stop token was requested. It is no ApiError: nothing
// failed on the other side, and asking again is pointless.
class Cancelled : public std::runtime_error {
 public:
  Cancelled() : std::runtime_error("Request cancelled.") {}
};

struct ChatMessage {
  std::string role;  // "system", "user", "assistant"
  std::string content;
};

class Client {
 public:
  // Throws std::invalid_argument when a header value (key, organization, project) holds a
  // control character or the base URL is empty.
  explicit Client(ClientOptions options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const std::string& base_url() const;  // without trailing slash

  // Callers waiting for a slot to send their request (for monitoring and tests).
  std::size_t requests_waiting() const;

  // POSTs `body` to base_url + path ("/embeddings") and returns the parsed JSON answer. Each
  // call below throws ApiError when the request fails and Cancelled when it was stopped.
  nlohmann::json post_json(std::string_view path, const nlohmann::json& body);

  // One request for all `inputs` (the caller keeps within the API's limits; see
  // embeddings.h). Returns one vector per input, in input order. No inputs, no request.
  std::vector<std::vector<float>> create_embeddings(const std::string& model,
                                                    const std::vector<std::string>& inputs);

  // Returns choices[0].message.content exactly as received; a null content gives "".
  std::string create_chat_completion(const std::string& model,
                                     const std::vector<ChatMessage>& messages, double temperature);

  // A chat completion streamed as it is written: POSTs with "stream": true, reads the answer's
  // event stream (see event_stream.h) as it arrives and calls `on_delta`, on the calling thread,
  // with each piece of the text that is not empty; returns the whole text, once [DONE] has come.
  // A successful answer that is JSON (a server that does not stream) is read as
  // create_chat_completion() reads it, and its text goes to `on_delta` in one piece.
  //
  // Failures are retried as for the other calls only until a piece has reached `on_delta`; after
  // that, a broken connection or a time-out is ApiError (status 0) at once. ApiError, without a
  // retry, also for an error object in the stream (OpenAI's message, type and code, status 200),
  // and type "invalid_response" for an event that is no chunk of a chat completion, a stream
  // that ends without [DONE], or an answer over max_response_bytes. An exception from `on_delta`
  // abandons the transfer and is rethrown as it is.
  //
  // Once `cancel` or the Client's stop token is requested, the call ends promptly with Cancelled
  // wherever it waits (for a slot, for the answer, between pieces, backing off); an answer whose
  // [DONE] had come is still returned. The time-out of ClientOptions bounds each attempt whole,
  // and the attempt holds one of the Client's slots (max_concurrency) until its stream ends.
  std::string stream_chat_completion(const std::string& model,
                                     const std::vector<ChatMessage>& messages, double temperature,
                                     const std::function<void(std::string_view delta)>& on_delta,
                                     std::stop_token cancel = {});

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::openai
