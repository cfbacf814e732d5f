#include "fake_openai/fake_openai.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include <httplib.h>
#include <sys/socket.h>

namespace {

using json = nlohmann::json;

// Start value and multiplier of 64-bit FNV-1a, which embed() uses to hash words. Changing either
// one moves words to other dimensions, and so changes every similarity a test relies on.
constexpr std::uint64_t FNV_OFFSET_BASIS = 14695981039346656037ULL;
constexpr std::uint64_t FNV_PRIME = 1099511628211ULL;
constexpr const char* JSON_CONTENT_TYPE = "application/json";
constexpr const char* INVALID_REQUEST = "invalid_request_error";

// Lowers ASCII letters only and ignores the locale. Header names are stored and looked up through
// this function, which makes RecordedRequest::header() case-insensitive.
std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  return out;
}

// Bytes from 0x80 up count as word bytes, so a multi-byte UTF-8 letter does not split its word. An
// apostrophe does split: "don't" is two words.
bool is_word_byte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c >= 0x80;
}

// Takes three bytes at a time as one 24-bit number and emits four 6-bit digits, then pads the
// rest. "Man" gives "TWFu", "Ma" gives "TWE=" and "M" gives "TQ==".
std::string base64_encode(const unsigned char* data, std::size_t size) {
  static constexpr char ALPHABET[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((size + 2) / 3 * 4);
  std::size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two bytes.
  for (; i + 2 < size; i += 3) {
    const std::uint32_t n = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out += ALPHABET[(n >> 18) & 63];
    out += ALPHABET[(n >> 12) & 63];
    out += ALPHABET[(n >> 6) & 63];
    out += ALPHABET[n & 63];
  }
  if (i + 1 == size) {
    const std::uint32_t n = data[i] << 16;
    out += ALPHABET[(n >> 18) & 63];
    out += ALPHABET[(n >> 12) & 63];
    out += "==";
  } else if (i + 2 == size) {
    const std::uint32_t n = (data[i] << 16) | (data[i + 1] << 8);
    out += ALPHABET[(n >> 18) & 63];
    out += ALPHABET[(n >> 12) & 63];
    out += ALPHABET[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

// Encodes the vector's memory as it lies, so the byte order of the host becomes the byte order on
// the wire. The assertion stops a build where the two would differ.
std::string floats_to_base64(const std::vector<float>& values) {
  static_assert(std::endian::native == std::endian::little,
                "the base64 encoding is little-endian float32");
  return base64_encode(reinterpret_cast<const unsigned char*>(values.data()),
                       values.size() * sizeof(float));
}

// Counts the starts of runs of word bytes, which stands in for a tokenizer in the usage numbers.
// "Hello, world!" counts 2 and a text of punctuation alone counts 0.
std::size_t count_words(std::string_view text) {
  std::size_t words = 0;
  bool in_word = false;
  for (unsigned char c : text) {
    const bool word = is_word_byte(c);
    if (word && !in_word) ++words;
    in_word = word;
  }
  return words;
}

// Keeps the first five and the last two characters, so "abcdefghij" becomes "abcde***ij". Keys of
// up to eight characters are hidden whole, since those seven would give nearly all of them away.
std::string mask_key(std::string_view key) {
  if (key.size() <= 8) return "***";
  return std::string(key.substr(0, 5)) + "***" + std::string(key.substr(key.size() - 2));
}

// An unset param or code is written as an explicit null, so the four members are present in each
// error object. Used for plain failures and for errors sent inside a stream.
json error_body(const FakeOpenAI::Failure& failure) {
  json error = {{"message", failure.message},
                {"type", failure.type},
                {"param", failure.param ? json(*failure.param) : json(nullptr)},
                {"code", failure.code ? json(*failure.code) : json(nullptr)}};
  return json{{"error", std::move(error)}};
}

FakeOpenAI::Failure invalid_request(std::string message, std::optional<std::string> param = {},
                                    std::optional<std::string> code = {}) {
  FakeOpenAI::Failure failure;
  failure.status = 400;
  failure.message = std::move(message);
  failure.type = INVALID_REQUEST;
  failure.param = std::move(param);
  failure.code = std::move(code);
  return failure;
}

// Adds 127.0.0.1 to no_proxy / NO_PROXY (once per process), so that clients which honour
// the proxy environment variables reach the fake directly.
void bypass_proxies_for_loopback() {
  // The environment belongs to the whole process, so constructing several fakes must not append
  // the entry again. An existing list is extended, not replaced.
  static std::once_flag once;
  std::call_once(once, [] {
    for (const char* name : {"no_proxy", "NO_PROXY"}) {
      const char* current = std::getenv(name);
      const std::string value = current == nullptr ? "" : current;
      if (value == "*" || ("," + value + ",").find(",127.0.0.1,") != std::string::npos) continue;
      const std::string extended =
          value.empty() ? "127.0.0.1,localhost" : value + ",127.0.0.1,localhost";
      ::setenv(name, extended.c_str(), 1);
    }
  });
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Helpers of the public types.

FakeOpenAI::Failure FakeOpenAI::Failure::server_error(int status) {
  Failure failure;
  failure.status = status;
  return failure;
}

// Without retry_after the reply carries no Retry-After header, which lets a test see the client's
// own back-off instead of one the server dictates.
FakeOpenAI::Failure FakeOpenAI::Failure::rate_limited(std::optional<std::string> retry_after) {
  Failure failure;
  failure.status = 429;
  failure.message = "Rate limit reached for requests. Limit: 3000 / min. Please try again in 20ms.";
  failure.type = "requests";
  failure.code = "rate_limit_exceeded";
  failure.retry_after = std::move(retry_after);
  return failure;
}

FakeOpenAI::Failure FakeOpenAI::Failure::bad_request(std::string message) {
  return invalid_request(std::move(message));
}

// Like the other factories here, this sets only the field it is about. The fields left unset let
// handle() and answer_chat() fall through to their next source, so an outcome with only a delay
// still gets the usual answer.
FakeOpenAI::Outcome FakeOpenAI::Outcome::reply(std::string content) {
  Outcome outcome;
  outcome.content = std::move(content);
  return outcome;
}

// The tokens carry their own delays. A request that does not ask for a stream gets the same tokens
// joined into one content string.
FakeOpenAI::Outcome FakeOpenAI::Outcome::stream(std::vector<Token> tokens) {
  Outcome outcome;
  outcome.tokens = std::move(tokens);
  return outcome;
}

FakeOpenAI::Outcome FakeOpenAI::Outcome::broken_stream(StreamBreak how) {
  Outcome outcome;
  outcome.stream_break = std::move(how);
  return outcome;
}

// The stream sends this many tokens, then an error event, and then ends its body properly.
// cut_after() instead drops the connection with the body unfinished.
FakeOpenAI::StreamBreak FakeOpenAI::StreamBreak::error_after(std::size_t tokens, Failure error) {
  StreamBreak how;
  how.after_tokens = tokens;
  how.error = std::move(error);
  return how;
}

FakeOpenAI::StreamBreak FakeOpenAI::StreamBreak::cut_after(std::size_t tokens) {
  StreamBreak how;
  how.after_tokens = tokens;
  how.cut = true;
  return how;
}

FakeOpenAI::Outcome FakeOpenAI::Outcome::fail(Failure failure) {
  Outcome outcome;
  outcome.failure = std::move(failure);
  return outcome;
}

FakeOpenAI::Outcome FakeOpenAI::Outcome::wait(std::chrono::milliseconds delay) {
  Outcome outcome;
  outcome.delay = delay;
  return outcome;
}

// The body is sent with status 200 and the JSON content type whatever it holds, and before the
// request's own body is checked. This is how a test serves malformed or unexpected answers.
FakeOpenAI::Outcome FakeOpenAI::Outcome::raw(std::string body) {
  Outcome outcome;
  outcome.raw_body = std::move(body);
  return outcome;
}

// Returns an empty string both for a header that is absent and for one sent empty.
std::string FakeOpenAI::RecordedRequest::header(std::string_view name) const {
  const auto it = headers.find(lower(name));
  return it == headers.end() ? std::string() : it->second;
}

// Splits text so that each token carries the whitespace before it and the tokens joined give back
// the exact text. "Hello big world\n" gives "Hello", " big" and " world\n". Empty text gives no
// tokens, and text of whitespace alone gives one.
std::vector<std::string> FakeOpenAI::tokens_of(std::string_view text) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  std::vector<std::string> tokens;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t begin = i;
    while (i < text.size() && space(text[i])) ++i;
    while (i < text.size() && !space(text[i])) ++i;
    tokens.emplace_back(text.substr(begin, i - begin));
  }
  // Whitespace that ends the text goes with the last word.
  if (tokens.size() > 1 && space(tokens.back().back())) {
    // Only the last token can end in whitespace, because the others stop at the end of a word. The
    // size check above leaves a lone whitespace token in place, as there is no word to join it to.
    tokens[tokens.size() - 2] += tokens.back();
    tokens.pop_back();
  }
  return tokens;
}

// Builds a deterministic bag-of-words vector of unit length: each word adds 1 or -1 to one
// dimension. Texts that share words get similar vectors, while case, punctuation and word order
// make no difference.
std::vector<float> FakeOpenAI::embed(std::string_view text, std::size_t dimensions) {
  if (dimensions == 0) throw std::invalid_argument("dimensions must be positive");
  std::vector<double> sums(dimensions, 0.0);
  std::size_t i = 0;
  while (i < text.size()) {
    if (!is_word_byte(static_cast<unsigned char>(text[i]))) {
      ++i;
      continue;
    }
    std::uint64_t hash = FNV_OFFSET_BASIS;
    for (; i < text.size() && is_word_byte(static_cast<unsigned char>(text[i])); ++i) {
      unsigned char c = static_cast<unsigned char>(text[i]);
      if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
      // Xor before multiply is the FNV-1a order. The product is meant to wrap modulo 2^64, which
      // unsigned arithmetic guarantees.
      hash = (hash ^ c) * FNV_PRIME;
    }
    // The remainder picks the dimension and the top bit picks the sign. Signs let words that
    // collide in a dimension cancel on average instead of making unrelated texts look alike.
    sums[hash % dimensions] += (hash >> 63) != 0 ? -1.0 : 1.0;
  }
  double norm = 0.0;
  for (double v : sums) norm += v * v;
  norm = std::sqrt(norm);
  std::vector<float> vector(dimensions, 0.0f);
  // Reached for text without words and also when colliding words cancel out exactly. A fixed unit
  // vector avoids the division by zero and keeps the length at 1.
  if (norm == 0.0) {
    vector[0] = 1.0f;
    return vector;
  }
  // Two words in different dimensions, one used twice, give sums of 2 and 1 in size; the norm is
  // the root of 5, so the values become about 0.894 and 0.447.
  for (std::size_t d = 0; d < dimensions; ++d) vector[d] = static_cast<float>(sums[d] / norm);
  return vector;
}

// ---------------------------------------------------------------------------------------------
// The server.

struct FakeOpenAI::State {
  Options options;
  httplib::Server server;
  std::thread thread;
  int port = 0;
  // Set by the server thread when the accept loop returns. The constructor reads it without the
  // mutex to tell a loop that failed to start from one that is still starting, hence the atomic.
  std::atomic<bool> listen_ended{false};

  // Guards the fields below once the server runs. It is not recursive, so no code may hold it
  // while it calls the chat handler, drops an InFlightGuard or writes to a client.
  mutable std::mutex mutex;
  // Waiters with different conditions share this variable: the gate, delays, stream pauses and the
  // test's own waits. It is therefore signalled with notify_all, as notify_one could wake a waiter
  // whose condition has not changed.
  mutable std::condition_variable changed;
  bool stopping = false;
  bool gate_open = true;
  std::size_t gate_passes = 0;  // requests let through while the gate is closed
  std::optional<std::string> api_key;
  std::deque<Outcome> embedding_outcomes;
  std::deque<Outcome> chat_outcomes;
  std::chrono::milliseconds embedding_delay{0};
  std::chrono::milliseconds chat_delay{0};
  std::chrono::milliseconds token_delay{0};
  std::string chat_reply = DEFAULT_CHAT_REPLY;
  ChatHandler chat_handler;
  std::vector<RecordedRequest> records;
  // Runs parallel to `records`: both are appended under one lock and cleared under one lock, so
  // equal indexes belong together.
  std::vector<std::uint64_t> record_ids;  // of each record, for a stream to find its own
  std::uint64_t next_record_id = 0;
  std::size_t in_flight = 0;
  std::size_t max_in_flight = 0;
  // Numbers the chat answers. It is separate from next_record_id because a refused request is
  // recorded too but uses up no answer number.
  std::uint64_t next_id = 1;

  std::deque<Outcome>& outcomes(Endpoint endpoint) {
    return endpoint == Endpoint::EMBEDDINGS ? embedding_outcomes : chat_outcomes;
  }

  // A streamed chat answer as it is to be written.
  struct StreamPlan {
    std::string id;
    json model;
    std::vector<Token> tokens;
    std::optional<StreamBreak> stream_break;
    std::uint64_t record_id = 0;
  };

  void handle(Endpoint endpoint, const httplib::Request& request, httplib::Response& response);
  void answer_embeddings(const json& body, const Outcome& outcome, httplib::Response& response);
  // `in_flight` is held until the answer has been written. True when the answer is an event
  // stream written by a content provider (after the handler has returned).
  bool answer_chat(const json& body, const Outcome& outcome, httplib::Response& response,
                   std::uint64_t record_id, std::shared_ptr<void> in_flight);
  // Writes a streamed answer; false when it ends without ending the body (cut, client gone).
  bool write_stream(const StreamPlan& plan, httplib::DataSink& sink);
  // Waits `delay`; false when the client goes away or the fake stops meanwhile.
  bool pause(std::chrono::milliseconds delay, httplib::DataSink& sink);
  // The record of the request with `id`, or nullptr once cleared. Called with `mutex` held.
  RecordedRequest* record_of(std::uint64_t id);
};

namespace {

// A body set in the failure replaces the generated error object, but is still sent as JSON. The
// extra headers are added to the retry headers, not instead of them.
void send_failure(const FakeOpenAI::Failure& failure, httplib::Response& response) {
  response.status = failure.status;
  if (failure.retry_after) response.set_header("Retry-After", *failure.retry_after);
  if (failure.retry_after_ms) response.set_header("retry-after-ms", *failure.retry_after_ms);
  for (const auto& [name, value] : failure.headers) response.set_header(name, value);
  response.set_content(failure.body ? *failure.body : error_body(failure).dump(),
                       JSON_CONTENT_TYPE);
}

// Counts a request as in flight (and records it) for as long as it is served.
class InFlightGuard {
 public:
  InFlightGuard(std::mutex& mutex, std::condition_variable& changed, std::size_t& in_flight,
                std::size_t& max_in_flight, std::vector<FakeOpenAI::RecordedRequest>& records,
                std::vector<std::uint64_t>& record_ids, std::uint64_t record_id,
                FakeOpenAI::RecordedRequest record)
      : mutex_(mutex), changed_(changed), in_flight_(in_flight) {
    {
      std::lock_guard lock(mutex_);
      ++in_flight_;
      max_in_flight = std::max(max_in_flight, in_flight_);
      // Includes the request itself: the first of several concurrent requests records 1, the next
      // 2.
      record.in_flight_at_arrival = in_flight_;
      records.push_back(std::move(record));
      record_ids.push_back(record_id);
    }
    // Signalled after the lock is released, so that a woken thread does not at once block on the
    // mutex.
    changed_.notify_all();
  }
  ~InFlightGuard() {
    {
      std::lock_guard lock(mutex_);
      --in_flight_;
    }
    changed_.notify_all();
  }
  InFlightGuard(const InFlightGuard&) = delete;
  InFlightGuard& operator=(const InFlightGuard&) = delete;

 private:
  std::mutex& mutex_;
  std::condition_variable& changed_;
  std::size_t& in_flight_;
};

// Replaces the response's body with the same bytes sent in chunks, without a Content-Length.
void send_chunked(httplib::Response& response) {
  // Shared because the provider is a copyable std::function that the server calls after this
  // function has returned.
  auto body = std::make_shared<std::string>(std::move(response.body));
  response.body.clear();
  std::string content_type = response.get_header_value("Content-Type");
  // Response headers are a multimap, and setting the provider adds a Content-Type of its own.
  // Without the erase the reply could carry the header twice.
  response.headers.erase("Content-Type");
  response.set_chunked_content_provider(
      content_type, [body](std::size_t offset, httplib::DataSink& sink) {
        constexpr std::size_t CHUNK_BYTES = 16 * 1024;
        // The server calls the provider again with the offset reached so far. A body of 40000
        // bytes goes out as 16384, 16384 and 7232 bytes, and the next call ends it; an empty body
        // ends on the first call.
        if (offset < body->size()) {
          return sink.write(body->data() + offset, std::min(CHUNK_BYTES, body->size() - offset));
        }
        sink.done();
        return true;
      });
}

}  // namespace

// Order matters: the request is recorded and counted first, then gated, then checked for its key,
// and only then given an outcome. A request refused for its key therefore leaves the queue
// untouched, and one held at the gate has not claimed an outcome yet.
void FakeOpenAI::State::handle(Endpoint endpoint, const httplib::Request& request,
                               httplib::Response& response) {
  RecordedRequest record;
  record.path = request.path;
  for (const auto& [name, value] : request.headers) record.headers.emplace(lower(name), value);
  record.raw_body = request.body;
  // Parses without exceptions, so a malformed body is still recorded. It is stored as null, which
  // makes invalid JSON and a literal null body take the same error branch below.
  record.body = json::parse(request.body, nullptr, /*allow_exceptions=*/false);
  if (record.body.is_discarded()) record.body = nullptr;
  // The body and the authorization header are copied here because the record is moved into the
  // guard below.
  const json body = record.body;
  const std::string authorization = record.header("authorization");

  std::uint64_t record_id = 0;
  {
    // The id is taken under an earlier lock than the one that stores the record, so concurrent
    // requests may be stored out of id order. record_of() therefore compares ids and does not
    // assume that they are sorted.
    std::lock_guard lock(mutex);
    record_id = next_record_id++;
  }
  // The guard outlives the lock below, so it never takes the mutex while the lock holds it. A
  // streamed answer keeps it until it has been written.
  auto guard = std::make_shared<InFlightGuard>(mutex, changed, in_flight, max_in_flight, records,
                                               record_ids, record_id, std::move(record));
  std::unique_lock lock(mutex);
  // The predicate spends a pass as it lets the request through. That happens once per request,
  // since the wait ends as soon as the predicate returns true. After close_gate_after(2) two
  // requests go on and the third waits until the gate opens or the fake stops.
  changed.wait(lock, [&] {
    if (gate_open || stopping) return true;
    if (gate_passes == 0) return false;
    --gate_passes;
    return true;
  });

  // Read after the gate, so a key set while the request was held there applies to it.
  if (api_key) {
    const std::string prefix = "Bearer ";
    if (authorization.empty()) {
      FakeOpenAI::Failure failure;
      failure.status = 401;
      failure.type = INVALID_REQUEST;
      failure.message =
          "You didn't provide an API key. You need to provide your API key in an Authorization "
          "header using Bearer auth (i.e. Authorization: Bearer YOUR_KEY), or as the password "
          "field (with blank username) if you're accessing the API from your browser and are "
          "prompted for a username and password. You can obtain an API key from "
          "https://platform.openai.com/account/api-keys.";
      lock.unlock();
      send_failure(failure, response);
      return;
    }
    if (authorization != prefix + *api_key) {
      // rfind at position 0 tests for the prefix. Without "Bearer " in front, the whole header
      // value is masked and quoted as the key.
      const std::string given =
          authorization.rfind(prefix, 0) == 0 ? authorization.substr(prefix.size()) : authorization;
      FakeOpenAI::Failure failure;
      failure.status = 401;
      failure.type = INVALID_REQUEST;
      failure.code = "invalid_api_key";
      failure.message = "Incorrect API key provided: " + mask_key(given) +
                        ". You can find your API key at "
                        "https://platform.openai.com/account/api-keys.";
      lock.unlock();
      send_failure(failure, response);
      return;
    }
  }

  auto& queue = outcomes(endpoint);
  Outcome outcome;
  // With an empty queue the outcome stays at its defaults and the endpoint gives its usual answer.
  if (!queue.empty()) {
    outcome = std::move(queue.front());
    queue.pop_front();
  }
  const auto delay =
      outcome.delay + (endpoint == Endpoint::EMBEDDINGS ? embedding_delay : chat_delay);
  // Both delays add up: 50 ms in the outcome and 100 ms on the endpoint make 150 ms. The wait
  // releases the mutex, so other requests go on, and it ends early when the fake stops.
  if (delay.count() > 0) changed.wait_for(lock, delay, [&] { return stopping; });
  // Must come before the answer is built: answer_chat() takes the mutex itself, and so does the
  // guard's destructor if the guard is dropped there.
  lock.unlock();

  bool streams = false;
  // The order of the branches is their precedence. A scripted failure or raw body wins even over a
  // request that is itself invalid.
  if (outcome.failure) {
    send_failure(*outcome.failure, response);
  } else if (outcome.raw_body) {
    response.status = 200;
    response.set_content(*outcome.raw_body, JSON_CONTENT_TYPE);
  } else if (body.is_null()) {
    send_failure(invalid_request(
                     "We could not parse the JSON body of your request. (HINT: This likely means "
                     "you aren't using your HTTP library correctly. The OpenAI API expects a JSON "
                     "payload, but what was sent was not valid JSON. If you have trouble figuring "
                     "out how to fix this, please contact us through our help center at "
                     "help.openai.com.)"),
                 response);
  } else if (!body.is_object() || !body.contains("model") || !body["model"].is_string()) {
    send_failure(invalid_request("you must provide a model parameter"), response);
  } else if (endpoint == Endpoint::EMBEDDINGS) {
    answer_embeddings(body, outcome, response);
  } else {
    // Hands over the guard, so that a streamed answer can keep the request in flight after this
    // function returns. For other answers it is dropped when answer_chat() returns.
    streams = answer_chat(body, outcome, response, record_id, std::move(guard));
  }
  // Applies to failures and raw bodies as well. A stream from write_stream() is excluded because
  // it already has a chunked provider and no body to move.
  if (outcome.chunked && !streams) send_chunked(response);
}

// Checks the input, format and dimensions before any vector is computed, so a refused request gets
// one error and no partial list. The scripted outcome has no influence here; the caller has
// already dealt with its failure, raw body and delay.
void FakeOpenAI::State::answer_embeddings(const json& body, const Outcome& /*outcome*/,
                                          httplib::Response& response) {
  const std::string invalid_input =
      "'$.input' is invalid. Please check the API reference: "
      "https://platform.openai.com/docs/api-reference.";
  if (!body.contains("input")) {
    send_failure(invalid_request("'input' is a required property", "input"), response);
    return;
  }
  std::vector<std::string> inputs;
  const json& input = body["input"];
  if (input.is_string()) {
    inputs.push_back(input.get<std::string>());
  } else if (input.is_array() && !input.empty()) {
    for (const auto& item : input) {
      // Arrays of token numbers are refused along with other non-strings, because embed() works on
      // text.
      if (!item.is_string()) {
        send_failure(invalid_request(invalid_input, "input"), response);
        return;
      }
      inputs.push_back(item.get<std::string>());
    }
  } else {
    send_failure(invalid_request(invalid_input, "input"), response);
    return;
  }
  if (inputs.size() > MAX_EMBEDDING_INPUTS) {
    send_failure(invalid_request("'$.input' is too long. Maximum length is " +
                                     std::to_string(MAX_EMBEDDING_INPUTS) + ", but " +
                                     std::to_string(inputs.size()) + " were given.",
                                 "input"),
                 response);
    return;
  }
  const std::string format = body.value("encoding_format", std::string("float"));
  if (format != "float" && format != "base64") {
    send_failure(
        invalid_request("'" + format + "' is not one of ['float', 'base64']", "encoding_format"),
        response);
    return;
  }
  std::size_t dimensions = EMBEDDING_DIMENSIONS;
  if (body.contains("dimensions")) {
    // Refusing values below 1 here keeps embed() from throwing on zero dimensions.
    if (!body["dimensions"].is_number_integer() || body["dimensions"].get<long long>() < 1) {
      send_failure(invalid_request("Invalid 'dimensions'", "dimensions"), response);
      return;
    }
    dimensions = body["dimensions"].get<std::size_t>();
  }

  // Written by hand: the answer can be tens of megabytes, which a json value would build and
  // escape several times over.
  std::string reply = R"({"object":"list","data":[)";
  std::size_t tokens = 0;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const std::vector<float> vector = FakeOpenAI::embed(inputs[i], dimensions);
    // An input counts as at least one token: "Hello, world!" and "" together give 2 + 1 = 3.
    tokens += std::max<std::size_t>(1, count_words(inputs[i]));
    if (i > 0) reply += ',';
    reply += R"({"object":"embedding","index":)";
    // Answers keep the order of the inputs, and equal texts each get their own entry, so a client
    // can match vectors to inputs by index.
    reply += std::to_string(i);
    reply += R"(,"embedding":)";
    if (format == "base64") {
      reply += '"';
      reply += floats_to_base64(vector);
      reply += '"';
    } else {
      reply += json(vector).dump();
    }
    reply += '}';
  }
  reply += R"(],"model":)";
  // Dumped as JSON, which quotes and escapes whatever model name the client sent.
  reply += body["model"].dump();
  reply += R"(,"usage":)";
  reply += json{{"prompt_tokens", tokens}, {"total_tokens", tokens}}.dump();
  reply += '}';
  response.status = 200;
  response.set_content(std::move(reply), JSON_CONTENT_TYPE);
}

// Settles the content first, so that the streamed and the whole answer draw on the same sources.
// The parameter `in_flight` is the request's guard and hides the counter of the same name in
// State.
bool FakeOpenAI::State::answer_chat(const json& body, const Outcome& outcome,
                                    httplib::Response& response, std::uint64_t record_id,
                                    std::shared_ptr<void> in_flight) {
  if (!body.contains("messages") || !body["messages"].is_array() || body["messages"].empty()) {
    send_failure(invalid_request("'messages' must be a non-empty array", "messages"), response);
    return false;
  }
  for (const auto& message : body["messages"]) {
    if (!message.is_object() || !message.contains("role") || !message["role"].is_string()) {
      send_failure(invalid_request("Invalid 'messages': every message needs a 'role'", "messages"),
                   response);
      return false;
    }
  }

  // Only a JSON true asks for a stream; 1 or "true" does not compare equal to it.
  const bool streamed = body.contains("stream") && body["stream"] == true;
  if (streamed) {
    std::lock_guard lock(mutex);
    // Marks what the request asked for, so the flag also stays set when the chat handler refuses
    // the prompt below.
    if (RecordedRequest* record = record_of(record_id)) record->streamed = true;
  }
  if (streamed && outcome.raw_stream) {
    {
      std::lock_guard lock(mutex);
      // The raw stream is handed over as one finished body and write_stream() does not run for it,
      // so the record is marked as ended here.
      if (RecordedRequest* record = record_of(record_id)) record->stream_ended = true;
    }
    response.status = 200;
    response.set_content(*outcome.raw_stream, "text/event-stream");
    return false;
  }

  json content;
  // The first source that is set wins: null content, fixed content, joined tokens, then the
  // handler, then the default reply.
  if (outcome.null_content) {
    content = nullptr;
  } else if (outcome.content) {
    content = *outcome.content;
  } else if (!outcome.tokens.empty()) {
    std::string joined;
    for (const auto& token : outcome.tokens) joined += token.text;
    content = std::move(joined);
  } else {
    ChatHandler handler;
    std::string reply;
    {
      std::lock_guard lock(mutex);
      // Copied under the lock and called outside it, so a handler may use the fake's own methods
      // without a deadlock. Several requests can be in the handler at once, so any state it shares
      // needs its own protection.
      handler = chat_handler;
      reply = chat_reply;
    }
    if (handler) {
      std::optional<std::string> picked;
      try {
        // A handler can throw a Failure to choose the error reply. Another exception leaves this
        // function and reaches the server's exception handler.
        picked = handler(body);
      } catch (const Failure& failure) {
        send_failure(failure, response);
        return false;
      }
      if (!picked) {
        Failure failure = Failure::server_error();
        failure.message = "The fake model has no reply for this prompt.";
        send_failure(failure, response);
        return false;
      }
      content = std::move(*picked);
    } else {
      content = std::move(reply);
    }
  }

  std::size_t prompt_tokens = 0;
  for (const auto& message : body["messages"]) {
    // Content given as an array of parts adds nothing to the prompt's count.
    if (message.contains("content") && message["content"].is_string()) {
      prompt_tokens += count_words(message["content"].get<std::string>());
    }
  }
  const std::size_t completion_tokens =
      content.is_string() ? count_words(content.get<std::string>()) : 0;
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mutex);
    // Taken only once the request is known to get an answer, so refused requests leave no gaps and
    // the first answer is "chatcmpl-fake1".
    id = next_id++;
  }
  if (streamed) {
    auto plan = std::make_shared<StreamPlan>();
    plan->id = "chatcmpl-fake" + std::to_string(id);
    plan->model = body["model"];
    plan->stream_break = outcome.stream_break;
    plan->record_id = record_id;
    // Scripted tokens are sent as they are, with their own delays. Other content is split by
    // tokens_of() and each piece gets the outcome's token delay. Null content leaves the list
    // empty, so the stream has only its first and last chunks.
    if (!outcome.tokens.empty()) {
      plan->tokens = outcome.tokens;
    } else if (content.is_string()) {
      for (auto& text : tokens_of(content.get<std::string>())) {
        plan->tokens.push_back(Token{std::move(text), outcome.token_delay});
      }
    }
    response.status = 200;
    response.set_header("Cache-Control", "no-cache");
    response.set_chunked_content_provider(
        "text/event-stream", [this, plan, in_flight](std::size_t, httplib::DataSink& sink) {
          return write_stream(*plan, sink);
        });
    return true;
  }
  const json reply = {
      {"id", "chatcmpl-fake" + std::to_string(id)},
      {"object", "chat.completion"},
      {"created", static_cast<std::int64_t>(std::time(nullptr))},
      {"model", body["model"]},
      {"choices",
       json::array({{{"index", 0},
                     {"message", {{"role", "assistant"}, {"content", std::move(content)}}},
                     {"logprobs", nullptr},
                     {"finish_reason", "stop"}}})},
      {"usage",
       {{"prompt_tokens", prompt_tokens},
        {"completion_tokens", completion_tokens},
        {"total_tokens", prompt_tokens + completion_tokens}}}};
  response.status = 200;
  response.set_content(reply.dump(), JSON_CONTENT_TYPE);
  return false;
}

// Searches from the newest record, which is usually the one meant. The pointer is good only while
// the mutex stays held, because a new request may make the vector reallocate and clear() empties
// it.
FakeOpenAI::RecordedRequest* FakeOpenAI::State::record_of(std::uint64_t id) {
  for (std::size_t i = record_ids.size(); i-- > 0;) {
    if (record_ids[i] == id) return &records[i];
  }
  return nullptr;
}

// Sleeps in slices of at most 10 ms, so 25 ms becomes about 10, 10 and 5. With no delay it returns
// true without probing the client, and the write that follows then finds out.
bool FakeOpenAI::State::pause(std::chrono::milliseconds delay, httplib::DataSink& sink) {
  // The client's going is noticed within a slice, not only at the next write.
  constexpr std::chrono::milliseconds SLICE{10};
  const auto until = std::chrono::steady_clock::now() + delay;
  std::unique_lock lock(mutex);
  for (;;) {
    if (stopping) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return true;
    // The probe of the client's socket runs without the mutex, so that it does not hold up other
    // requests.
    lock.unlock();
    if (!sink.is_writable()) return false;
    lock.lock();
    changed.wait_for(lock, std::min<std::chrono::steady_clock::duration>(SLICE, until - now),
                     [&] { return stopping; });
  }
}

// Sends the role chunk, one chunk per token, then the stop chunk and the end marker, unless a
// planned break comes first. Each way out calls end(), so a test that waits for the stream to
// finish sees it marked whatever happened.
bool FakeOpenAI::State::write_stream(const StreamPlan& plan, httplib::DataSink& sink) {
  const auto chunk = [&](json delta, json finish_reason) {
    const json event = {{"id", plan.id},
                        {"object", "chat.completion.chunk"},
                        {"created", static_cast<std::int64_t>(std::time(nullptr))},
                        {"model", plan.model},
                        {"choices", json::array({{{"index", 0},
                                                  {"delta", std::move(delta)},
                                                  {"logprobs", nullptr},
                                                  {"finish_reason", std::move(finish_reason)}}})}};
    return "data: " + event.dump() + "\n\n";
  };
  const auto write = [&](const std::string& text) { return sink.write(text.data(), text.size()); };
  // Ends the record's stream; `cancelled` when the client went away first.
  const auto end = [&](bool cancelled) {
    {
      std::lock_guard lock(mutex);
      if (RecordedRequest* record = record_of(plan.record_id)) {
        record->stream_ended = true;
        record->cancelled = cancelled;
      }
    }
    changed.notify_all();
  };
  std::chrono::milliseconds extra_delay{0};
  {
    std::lock_guard lock(mutex);
    // Read once per stream, so set_token_delay() affects streams that start later and not one
    // already running.
    extra_delay = token_delay;
  }

  if (!write(chunk({{"role", "assistant"}, {"content", ""}}, nullptr))) {
    end(true);
    return false;
  }
  // With five tokens, a break after 2 stops before the third, and a break after 9 is lowered to 5
  // and comes after the last token. Without a break the value is 6, which the loop does not reach.
  const std::size_t break_at = plan.stream_break
                                   ? std::min(plan.stream_break->after_tokens, plan.tokens.size())
                                   : plan.tokens.size() + 1;
  for (std::size_t i = 0;; ++i) {
    // Tested before the check for the end of the tokens, so a break after the last token replaces
    // the regular ending.
    if (i == break_at) {
      if (plan.stream_break->cut) {
        // The fake itself ends the stream here, so the record does not count as cancelled by the
        // client.
        end(false);
        return false;  // the connection closes in the middle of the chunked body
      }
      const bool written = write("data: " + error_body(plan.stream_break->error).dump() + "\n\n");
      end(!written);
      if (!written) return false;
      sink.done();
      return true;
    }
    if (i == plan.tokens.size()) break;
    const Token& token = plan.tokens[i];
    // A false result has two causes, the client leaving or the fake stopping. `stopping` is read
    // again below, because only the first is recorded as cancelled.
    if (!pause(token.delay + extra_delay, sink)) {
      bool stopped = false;
      {
        std::lock_guard lock(mutex);
        stopped = stopping;
      }
      end(!stopped);
      return false;
    }
    if (!write(chunk({{"content", token.text}}, nullptr))) {
      end(true);
      return false;
    }
    {
      std::lock_guard lock(mutex);
      if (RecordedRequest* record = record_of(plan.record_id)) {
        // Taken after the write succeeded, so the times cover only tokens handed to the
        // connection.
        record->token_times.push_back(std::chrono::steady_clock::now());
      }
    }
    changed.notify_all();
  }
  // Clients of this API take the [DONE] line as the end of the events, and the stop chunk before
  // it tells them that the answer is complete.
  if (!write(chunk(json::object(), "stop")) || !write("data: [DONE]\n\n")) {
    end(true);
    return false;
  }
  end(false);
  sink.done();
  return true;
}

FakeOpenAI::FakeOpenAI() : FakeOpenAI(Options{}) {}

// Binds and starts listening before it returns, so port() and base_url() are usable at once.
// Throws std::runtime_error if the port cannot be bound or the accept loop ends immediately.
FakeOpenAI::FakeOpenAI(Options options) : state_(std::make_unique<State>()) {
  bypass_proxies_for_loopback();
  // The callbacks and the thread below keep this reference. State lives on the heap, so its
  // address stays the same for as long as the fake exists.
  State& state = *state_;
  state.options = options;
  state.api_key = options.api_key;
  // A request occupies a pool thread while it is held at the gate, delayed or streamed. This
  // number therefore limits how many can be in flight, and a test that waits for more would time
  // out.
  const std::size_t threads = std::max<std::size_t>(1, options.threads);
  state.server.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  // One request per connection makes the server close it after each answer, so clients have to
  // reconnect each time.
  if (!options.keep_alive) state.server.set_keep_alive_max_count(1);
  // An idle kept-alive connection also occupies a pool thread, so it is given up after one second.
  state.server.set_keep_alive_timeout(1);
  state.server.set_tcp_nodelay(true);
  state.server.Post(EMBEDDINGS_PATH,
                    [&state](const httplib::Request& request, httplib::Response& response) {
                      state.handle(Endpoint::EMBEDDINGS, request, response);
                    });
  state.server.Post(CHAT_PATH,
                    [&state](const httplib::Request& request, httplib::Response& response) {
                      state.handle(Endpoint::CHAT, request, response);
                    });
  // Turns an exception from a request, such as one thrown by a chat handler, into an error reply
  // that carries its text. Exceptions not derived from std::exception keep the default message.
  state.server.set_exception_handler(
      [](const httplib::Request&, httplib::Response& response, std::exception_ptr error) {
        Failure failure = Failure::server_error();
        try {
          if (error) std::rethrow_exception(error);
        } catch (const std::exception& e) {
          failure.message = std::string("fake server failure: ") + e.what();
        } catch (...) {
        }
        send_failure(failure, response);
      });

  // Remember the listening socket: httplib listens with a backlog of 5, which drops the
  // connections of bursts of concurrent clients (each then waits a second to retry).
  int listening_socket = -1;
  state.server.set_socket_options([&listening_socket](socket_t sock) {
    // Setting this callback replaces the library's own, so its defaults are applied here by hand.
    // The callback writes to a local of the constructor and must run only during the bind below.
    httplib::default_socket_options(sock);
    listening_socket = sock;
  });

  const char* host = "127.0.0.1";
  // Port 0 lets the system choose a free port, which allows several fakes to run side by side.
  if (options.port == 0) {
    state.port = state.server.bind_to_any_port(host);
  } else if (state.server.bind_to_port(host, options.port)) {
    state.port = options.port;
  } else {
    state.port = -1;
  }
  if (state.port <= 0) {
    throw std::runtime_error("fake OpenAI server: cannot bind 127.0.0.1:" +
                             std::to_string(options.port));
  }
  // Calling listen again on a socket that already listens only changes its backlog.
  if (listening_socket >= 0) ::listen(listening_socket, SOMAXCONN);
  state.thread = std::thread([&state] {
    state.server.listen_after_bind();
    state.listen_ended = true;
  });
  // stop() only takes effect once the accept loop runs; wait for it so that the destructor
  // can always end the loop.
  while (!state.server.is_running() && !state.listen_ended) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (state.listen_ended) {
    // Needed before the throw: the destructor does not run for an object whose constructor throws,
    // and destroying a joinable std::thread ends the process.
    state.thread.join();
    throw std::runtime_error("fake OpenAI server: the accept loop ended at once");
  }
}

// `stopping` comes first because the join waits for the pool's threads too. A request still held
// at the gate or in a delay would otherwise keep the join from returning.
FakeOpenAI::~FakeOpenAI() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->changed.notify_all();
  state_->server.stop();
  if (state_->thread.joinable()) state_->thread.join();
}

// Read without the lock, because the port is set in the constructor and does not change
// afterwards.
int FakeOpenAI::port() const {
  return state_->port;
}

std::string FakeOpenAI::base_url() const {
  return "http://127.0.0.1:" + std::to_string(state_->port) + "/v1";
}

// Passing no key turns the check off. Requests already past the check are not affected.
void FakeOpenAI::set_api_key(std::optional<std::string> key) {
  std::lock_guard lock(state_->mutex);
  state_->api_key = std::move(key);
}

// Each endpoint has its own first-in, first-out queue. Among concurrent requests, the one that
// first gets through the gate and the key check takes the front outcome.
void FakeOpenAI::enqueue(Endpoint endpoint, Outcome outcome) {
  std::lock_guard lock(state_->mutex);
  state_->outcomes(endpoint).push_back(std::move(outcome));
}

// Zero means that requests have taken the outcomes, not that their answers have been sent.
std::size_t FakeOpenAI::pending_outcomes(Endpoint endpoint) const {
  std::lock_guard lock(state_->mutex);
  return state_->outcomes(endpoint).size();
}

void FakeOpenAI::set_delay(Endpoint endpoint, std::chrono::milliseconds delay) {
  std::lock_guard lock(state_->mutex);
  (endpoint == Endpoint::EMBEDDINGS ? state_->embedding_delay : state_->chat_delay) = delay;
}

void FakeOpenAI::set_token_delay(std::chrono::milliseconds delay) {
  std::lock_guard lock(state_->mutex);
  state_->token_delay = delay;
}

// Used only when neither the outcome nor a handler supplies the content. An installed handler
// takes precedence over this text.
void FakeOpenAI::set_chat_reply(std::string reply) {
  std::lock_guard lock(state_->mutex);
  state_->chat_reply = std::move(reply);
}

// An empty handler removes the current one and brings the fixed reply back.
void FakeOpenAI::set_chat_handler(ChatHandler handler) {
  std::lock_guard lock(state_->mutex);
  state_->chat_handler = std::move(handler);
}

void FakeOpenAI::close_gate() {
  close_gate_after(0);
}

// Replaces passes left over from an earlier call instead of adding to them.
void FakeOpenAI::close_gate_after(std::size_t passes) {
  std::lock_guard lock(state_->mutex);
  state_->gate_open = false;
  state_->gate_passes = passes;
}

void FakeOpenAI::open_gate() {
  {
    std::lock_guard lock(state_->mutex);
    state_->gate_open = true;
  }
  state_->changed.notify_all();
}

// Requests held at the gate count, so a test can close the gate, wait here until its requests have
// arrived and then act while they hang. Returns false on timeout.
bool FakeOpenAI::wait_for_in_flight(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [&] { return state_->in_flight >= count; });
}

// Returns true at once when nothing is in flight, so a request that has not arrived yet is not
// waited for.
bool FakeOpenAI::wait_for_idle(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [&] { return state_->in_flight == 0; });
}

// Returns a copy, so the result stays valid while requests go on arriving, but does not show later
// changes to a running stream.
std::vector<FakeOpenAI::RecordedRequest> FakeOpenAI::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->records;
}

std::vector<FakeOpenAI::RecordedRequest> FakeOpenAI::requests(Endpoint endpoint) const {
  const std::string path = endpoint == Endpoint::EMBEDDINGS ? EMBEDDINGS_PATH : CHAT_PATH;
  std::vector<RecordedRequest> matching;
  std::lock_guard lock(state_->mutex);
  for (const auto& record : state_->records) {
    if (record.path == path) matching.push_back(record);
  }
  return matching;
}

std::vector<std::string> FakeOpenAI::embedded_texts() const {
  std::vector<std::string> texts;
  for (const auto& r : requests(Endpoint::EMBEDDINGS)) {
    // Iterating over a JSON string yields the string itself once, so a single text and an array of
    // texts are handled by the same loop.
    for (const auto& t : r.body["input"]) {
      if (t.is_string()) texts.push_back(t.get<std::string>());
    }
  }
  return texts;
}

std::size_t FakeOpenAI::request_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->records.size();
}

std::size_t FakeOpenAI::in_flight() const {
  std::lock_guard lock(state_->mutex);
  return state_->in_flight;
}

// The peak since construction or the last clear(), with requests waiting at the gate included.
std::size_t FakeOpenAI::max_in_flight() const {
  std::lock_guard lock(state_->mutex);
  return state_->max_in_flight;
}

void FakeOpenAI::clear() {
  std::lock_guard lock(state_->mutex);
  state_->records.clear();
  state_->record_ids.clear();
  // Requests still being served stay counted, so the new peak starts from them and not from zero.
  // Streams whose records are removed here run on without being recorded.
  state_->max_in_flight = state_->in_flight;
}
