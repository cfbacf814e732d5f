/*
 * Sends JSON requests over libcurl and retries failures that may pass. post_json and
 * stream_chat_completion each build the URL, payload and headers once and then loop: perform takes
 * a request slot and pooled handles, transfer drives them while write_header and write_body fill
 * an Attempt, and the loop then returns, throws or backs off. Callers of one Client share its
 * Impl, where pool_mutex guards the idle handles; an Attempt belongs to a single call. A stop
 * token reaches the slot wait, the transfer and the back-off, and normally ends the call with
 * Cancelled.
 */
#include "openai/client.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <stop_token>
#include <utility>

#include <curl/curl.h>

#include "openai/answers.h"
#include "openai/event_stream.h"
#include "openai/json_depth.h"
#include "openai/request_slots.h"

namespace platform::openai {
namespace {

using json = nlohmann::json;

constexpr const char* USER_AGENT = "verquill-openai/1.0";
// Bounds the idle pool, not the number of handles in use; a surplus pair is freed when its lease
// ends.
constexpr std::size_t MAX_IDLE_HANDLES = 16;
// A server asking for a longer wait than this is not obeyed; retry_delay then uses its own
// back-off.
constexpr std::chrono::milliseconds MAX_RETRY_AFTER{60000};
// Longest wait for socket activity before libcurl is run again (its own time-outs shorten it).
constexpr int POLL_INTERVAL_MS = 1000;

void ensure_curl_initialised() {
  static std::once_flag once;
  // If the initialisation throws, call_once leaves the flag unset, so the next Client tries again.
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      throw std::runtime_error("libcurl could not be initialised");
    }
  });
}

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

struct MultiDeleter {
  void operator()(CURLM* handle) const { curl_multi_cleanup(handle); }
};
using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

// Appends to the list and keeps ownership right on failure: curl_slist_append copies the string
// and returns null without touching the old list, which `list` then still owns.
void append_header(HeaderList& list, const std::string& header) {
  curl_slist* extended = curl_slist_append(list.get(), header.c_str());
  if (extended == nullptr) throw std::bad_alloc();
  // The extended list contains the old nodes, so the old pointer has to be released first; a plain
  // reset would free nodes still in use.
  list.release();
  list.reset(extended);
}

// Lowers ASCII letters only, so the result does not depend on the locale.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

// Refuses values that cannot stand in one header line: a CR or LF would end the line early and
// turn the rest into another header. Tabs are refused as well, while bytes from 0x80 up pass.
void require_header_safe(std::string_view what, std::string_view value) {
  // The unsigned type matters: as a signed char, a byte from 0x80 up would be negative and fall
  // under 0x20.
  for (unsigned char c : value) {
    if (c < 0x20 || c == 0x7F) {
      throw std::invalid_argument(std::string(what) + " contains a control character");
    }
  }
}

// Lets a path starting with "/" be appended without doubling the slash. A text of slashes alone
// becomes empty, which the Client constructor rejects.
std::string strip_trailing_slashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// What one attempt produced: either a transport failure or an HTTP answer.
struct Attempt {
  CURLcode curl_code = CURLE_OK;
  // Set by transfer when the multi interface fails, otherwise by perform from libcurl's own
  // message.
  std::string curl_error;
  // Stays 0 when the transfer failed, except when it was cut off for its size.
  long status = 0;
  std::map<std::string, std::string> headers;  // lower-case names, last value wins
  std::string body;
  std::size_t max_body = 0;
  bool body_too_large = false;  // reading stopped once the body passed max_body

  // A streamed answer: the body of a successful answer that is not JSON goes to `stream` piece by
  // piece as it arrives, instead of into `body` (false from it abandons the transfer).
  const std::function<bool(std::string_view)>* stream = nullptr;
  // Borrowed from the lease inside perform; not to be used after perform returns.
  CURL* easy = nullptr;
  enum class Destination { Undecided, Body, Stream };
  // Stays Undecided when no body byte arrives, since write_body makes the choice on the first
  // piece.
  Destination destination = Destination::Undecided;
  std::size_t streamed = 0;  // bytes handed to `stream`
};

// `name` has to be given in lower case, as write_header stores the names that way.
std::optional<std::string> header(const Attempt& attempt, const std::string& name) {
  const auto it = attempt.headers.find(name);
  if (it == attempt.headers.end()) return std::nullopt;
  return it->second;
}

// Where the body of `attempt` goes, decided once its head has arrived.
Attempt::Destination destination_of(const Attempt& attempt) {
  if (attempt.stream == nullptr) return Attempt::Destination::Body;
  long status = 0;
  // The status is asked of libcurl here because attempt.status is filled in only after the
  // transfer.
  curl_easy_getinfo(attempt.easy, CURLINFO_RESPONSE_CODE, &status);
  const std::string type = lower(header(attempt, "content-type").value_or(""));
  // Compares the beginning only, so "application/json; charset=utf-8" counts as JSON.
  const bool is_json = type.rfind("application/json", 0) == 0;
  // Failed answers go to the body even in a streamed call, so that to_error can read the message
  // from them.
  return status >= 200 && status < 300 && !is_json ? Attempt::Destination::Stream
                                                   : Attempt::Destination::Body;
}

// Returning less than was given makes libcurl abandon the transfer.
std::size_t write_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* attempt = static_cast<Attempt*>(user);
  const std::size_t length = size * count;
  const std::string_view piece(data, length);
  if (attempt->destination == Attempt::Destination::Undecided) {
    attempt->destination = destination_of(*attempt);
  }
  if (attempt->destination == Attempt::Destination::Stream) {
    // The limit holds for the sum of the streamed pieces. With max_body 100 and 90 bytes streamed,
    // a piece of 11 ends the transfer and no part of it is handed on.
    if (attempt->streamed > attempt->max_body || length > attempt->max_body - attempt->streamed) {
      attempt->body_too_large = true;
      return 0;
    }
    attempt->streamed += length;
    // A false from the callback is reported to libcurl as zero bytes taken, which ends the
    // transfer with a write error.
    return (*attempt->stream)(piece) ? length : 0;
  }
  if (!append_within(attempt->body, piece, attempt->max_body)) {
    attempt->body_too_large = true;
    return 0;
  }
  return length;
}

// libcurl calls this once per header line, including the status line and the blank line at the
// end; lines without a colon, such as the blank one, are accepted and ignored.
std::size_t write_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* attempt = static_cast<Attempt*>(user);
  const std::string_view line(data, size * count);
  if (line.rfind("HTTP/", 0) == 0) {
    attempt->headers.clear();  // a new response (e.g. after "100 Continue")
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    const std::string name = lower(trim(line.substr(0, colon)));
    std::string value = trim(line.substr(colon + 1));
    if (name == "content-length") {
      // Embedding answers run to megabytes: size the body once. An announced body over the
      // limit is not waited for.
      const unsigned long long length = std::strtoull(value.c_str(), nullptr, 10);
      // Refusing here saves downloading the body. An answer without this header is still bounded
      // piece by piece in write_body.
      if (length > attempt->max_body) {
        attempt->body_too_large = true;
        return 0;
      }
      if (length > 0) attempt->body.reserve(length);
    }
    attempt->headers[name] = std::move(value);
  }
  return size * count;
}

// Accepts a text only if all of it is one finite number: "1.5" gives 1.5, while "5s", "inf" and an
// empty text give nothing.
std::optional<double> parse_number(const std::string& text) {
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

// The wait that the server asks for, from retry-after-ms (milliseconds) or Retry-After
// (seconds or an HTTP date).
std::optional<std::chrono::milliseconds> requested_retry_delay(const Attempt& attempt) {
  if (const auto ms = header(attempt, "retry-after-ms")) {
    // A value that is not a number falls through to Retry-After instead of ending the search.
    if (const auto value = parse_number(*ms)) {
      return std::chrono::milliseconds(static_cast<long long>(std::llround(*value)));
    }
  }
  const auto retry_after = header(attempt, "retry-after");
  if (!retry_after) return std::nullopt;
  if (const auto seconds = parse_number(*retry_after)) {
    // Fractions of a second are kept: "1.5" becomes 1500 ms.
    return std::chrono::milliseconds(static_cast<long long>(std::llround(*seconds * 1000.0)));
  }
  // A text that is no number is tried as an HTTP date. A date already past gives a zero or
  // negative wait, which retry_delay ignores.
  const std::time_t when = curl_getdate(retry_after->c_str(), nullptr);
  if (when == -1) return std::nullopt;
  return std::chrono::milliseconds(
      static_cast<long long>(std::difftime(when, std::time(nullptr)) * 1000.0));
}

double random_unit() {
  // One generator per thread, so concurrent callers need no lock around it.
  thread_local std::mt19937 generator{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(generator);
}

// Chooses the wait before the next attempt: the server's wish if it is above zero and within
// MAX_RETRY_AFTER, else exponential back-off with jitter. With an initial delay of 500 ms and a
// maximum of 8000 ms, three retries taken give 4000 ms, shortened at random to between 3000 and
// 4000; five give 16000, capped to 8000 before the jitter.
std::chrono::milliseconds retry_delay(const ClientOptions& options, const Attempt& attempt,
                                      int retries_taken) {
  if (const auto requested = requested_retry_delay(attempt)) {
    if (requested->count() > 0 && *requested <= MAX_RETRY_AFTER) return *requested;
  }
  // Bounding the exponent keeps the power finite; an infinite one times an initial delay of zero
  // would be NaN.
  const double base = static_cast<double>(options.initial_retry_delay.count()) *
                      std::pow(2.0, std::min(retries_taken, 1000));
  const double capped = std::min(base, static_cast<double>(options.max_retry_delay.count()));
  const double jittered = capped * (1.0 - 0.25 * random_unit());
  return std::chrono::milliseconds(static_cast<long long>(std::max(0.0, jittered)));
}

json chat_request(const std::string& model, const std::vector<ChatMessage>& messages,
                  double temperature) {
  json wire_messages = json::array();
  for (const auto& message : messages) {
    wire_messages.push_back({{"role", message.role}, {"content", message.content}});
  }
  return {{"model", model}, {"messages", std::move(wire_messages)}, {"temperature", temperature}};
}

// Transport failures are always worth a retry here, so callers must first sort out transfers that
// their own callbacks ended, which also show up as curl errors. An x-should-retry of exactly
// "true" or "false" overrules the status.
bool should_retry(const Attempt& attempt) {
  if (attempt.curl_code != CURLE_OK) return true;
  if (const auto forced = header(attempt, "x-should-retry")) {
    if (*forced == "true") return true;
    if (*forced == "false") return false;
  }
  const long status = attempt.status;
  return status == 408 || status == 409 || status == 429 || status >= 500;
}

}  // namespace

// Starts from the defaults of ClientOptions and replaces what the environment sets. Apart from the
// API key, a variable that is set but empty counts as unset.
ClientOptions options_from_environment() {
  ClientOptions options;
  const auto read = [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
  if (auto url = read("OPENAI_BASE_URL"); url && !url->empty()) {
    options.base_url = strip_trailing_slashes(*url);
  }
  if (auto key = read("OPENAI_API_KEY")) options.api_key = std::move(*key);
  if (auto org = read("OPENAI_ORG_ID"); org && !org->empty()) options.organization = *org;
  if (auto project = read("OPENAI_PROJECT_ID"); project && !project->empty()) {
    options.project = *project;
  }
  return options;
}

// State behind a Client, used by concurrent calls: `options` is only read after construction, and
// the idle handles are touched under pool_mutex.
struct Client::Impl {
  explicit Impl(ClientOptions client_options)
      : options(std::move(client_options)), slots(options.max_concurrency) {}

  // A transfer handle and the multi handle that runs it, so that the wait for the answer can be
  // woken when the Client is stopped. The multi handle keeps the connection cache.
  struct Handles {
    EasyHandle easy;
    MultiHandle multi;
  };

  // Has to stay declared before `slots`, whose constructor argument is read from it.
  ClientOptions options;
  RequestSlots slots;  // shared by every caller of the Client
  std::mutex pool_mutex;
  std::vector<Handles> idle_handles;

  // Handles from the pool for the duration of one attempt; they keep their connection cache,
  // so consecutive requests reuse connections.
  class Lease {
   public:
    // Takes the pair returned last, or creates one when the pool is empty. Creation happens
    // outside the lock, so a slow one does not hold up other callers.
    explicit Lease(Impl& impl) : impl_(impl) {
      {
        std::lock_guard lock(impl_.pool_mutex);
        if (!impl_.idle_handles.empty()) {
          handles_ = std::move(impl_.idle_handles.back());
          impl_.idle_handles.pop_back();
        }
      }
      if (handles_.easy) {
        // Clears the options that the previous request set on the handle, including its pointers
        // to that request's data.
        curl_easy_reset(handles_.easy.get());
      } else {
        handles_.easy.reset(curl_easy_init());
        handles_.multi.reset(curl_multi_init());
        if (!handles_.easy || !handles_.multi) {
          throw std::runtime_error("libcurl could not create a handle");
        }
      }
    }
    // Returns the pair to the pool. When the pool is full, the pair is freed as a member, after
    // the lock has been released.
    ~Lease() {
      std::lock_guard lock(impl_.pool_mutex);
      if (impl_.idle_handles.size() < MAX_IDLE_HANDLES) {
        impl_.idle_handles.push_back(std::move(handles_));
      }
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    CURL* easy() const { return handles_.easy.get(); }
    CURLM* multi() const { return handles_.multi.get(); }

   private:
    Impl& impl_;
    Handles handles_;
  };

  std::string scrub(std::string text) const { return scrub_key(std::move(text), options.api_key); }

  // The headers of a request whose answer comes as `accept`.
  HeaderList request_headers(const std::string& accept) const;
  // One attempt; Cancelled when `stop` is requested before its answer has arrived. With
  // `stream`, a successful answer that is not JSON is handed to it as it arrives.
  Attempt perform(const std::string& url, const HeaderList& headers, const std::string& payload,
                  const std::stop_token& stop,
                  const std::function<bool(std::string_view)>* stream = nullptr);
  // Runs the transfer set up on the lease's handles to its end; false when `stop` was requested
  // first (the transfer is then abandoned).
  bool transfer(const Lease& lease, Attempt& attempt, const std::stop_token& stop) const;
  // The wait before a retry; Cancelled when `stop` is requested.
  void back_off(std::chrono::milliseconds delay, const std::stop_token& stop) const;
  ApiError to_error(const Attempt& attempt) const;
};

bool Client::Impl::transfer(const Lease& lease, Attempt& attempt,
                            const std::stop_token& stop) const {
  CURL* easy = lease.easy();
  CURLM* multi = lease.multi();
  // Records a failure of the multi interface as if the transfer had failed, so that callers see it
  // in curl_code like any other transport error.
  const auto multi_failed = [&](CURLMcode code) {
    attempt.curl_code = code == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_FAILED_INIT;
    attempt.curl_error = curl_multi_strerror(code);
  };
  if (const CURLMcode added = curl_multi_add_handle(multi, easy); added != CURLM_OK) {
    multi_failed(added);
    // True means "not stopped", not "succeeded"; the failure is in attempt.curl_code.
    return true;
  }
  // The block below ends before the handle is removed and the lease returned. The stop callback's
  // destructor waits for a wakeup running in another thread, so none can touch the multi handle
  // afterwards.
  bool stopped = false;
  {
    // A stop requested from any thread wakes the poll below at once.
    const std::stop_callback wake(stop, [multi] { curl_multi_wakeup(multi); });
    for (;;) {
      // Tested on each round before libcurl runs. A stop that comes after this test is not lost,
      // since curl_multi_wakeup makes the next poll return at once.
      if (stop.stop_requested()) {
        stopped = true;
        break;
      }
      int running = 0;
      // Does what can be done without blocking; write_header and write_body are called from in
      // here, on this thread.
      if (const CURLMcode code = curl_multi_perform(multi, &running); code != CURLM_OK) {
        multi_failed(code);
        break;
      }
      bool done = false;
      int queued = 0;
      // The queue is read to its end, so no message is left for the next request that uses this
      // multi handle.
      while (const CURLMsg* message = curl_multi_info_read(multi, &queued)) {
        if (message->msg == CURLMSG_DONE && message->easy_handle == easy) {
          attempt.curl_code = message->data.result;
          done = true;
        }
      }
      if (done) break;
      if (running == 0) {  // ended without saying how: count it as a failed connection
        attempt.curl_code = CURLE_RECV_ERROR;
        break;
      }
      if (const CURLMcode code = curl_multi_poll(multi, nullptr, 0, POLL_INTERVAL_MS, nullptr);
          code != CURLM_OK) {
        multi_failed(code);
        break;
      }
    }
  }
  // Removing the handle abandons a transfer still under way and closes its connection.
  curl_multi_remove_handle(multi, easy);
  return !stopped;
}

void Client::Impl::back_off(std::chrono::milliseconds delay, const std::stop_token& stop) const {
  // The hook replaces the wait and is not interrupted by a stop; a stop is noticed once it
  // returns.
  if (options.retry_sleep) {
    options.retry_sleep(delay);
  } else {
    std::mutex mutex;
    std::condition_variable_any woken;
    std::unique_lock lock(mutex);
    // Nothing notifies this condition variable, so the wait ends by time-out or by `stop`. The
    // predicate is always false so that a spurious wakeup does not shorten the delay.
    woken.wait_for(lock, stop, delay, [] { return false; });
  }
  if (stop.stop_requested()) throw Cancelled();
}

HeaderList Client::Impl::request_headers(const std::string& accept) const {
  HeaderList headers;
  append_header(headers, "Content-Type: application/json");
  append_header(headers, "Accept: " + accept);
  append_header(headers, "Expect:");  // no "100 Continue" round trip for large bodies
  if (!options.api_key.empty()) append_header(headers, "Authorization: Bearer " + options.api_key);
  if (options.organization) append_header(headers, "OpenAI-Organization: " + *options.organization);
  if (options.project) append_header(headers, "OpenAI-Project: " + *options.project);
  return headers;
}

// Sets up a leased handle, runs the transfer and reports the outcome in an Attempt. HTTP errors
// and transport failures are returned, not thrown, which leaves the decision to retry with the
// caller.
Attempt Client::Impl::perform(const std::string& url, const HeaderList& headers,
                              const std::string& payload, const std::stop_token& stop,
                              const std::function<bool(std::string_view)>* stream) {
  // Waiting for a slot comes before the attempt, so that it runs no time-out.
  const std::optional<RequestSlots::Slot> slot = slots.acquire(stop);
  if (!slot) throw Cancelled();
  // Declared after the slot and so destroyed before it: the handles are back in the pool before
  // the slot object goes away.
  Lease lease(*this);
  CURL* curl = lease.easy();
  Attempt attempt;
  attempt.max_body = options.max_response_bytes;
  attempt.stream = stream;
  attempt.easy = curl;
  char error_buffer[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  // libcurl does not copy this data, so `payload` has to outlive the transfer. The explicit size
  // on the next line spares it from searching for a terminating null.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, payload.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(curl, CURLOPT_USERAGENT, USER_AGENT);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &attempt);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, write_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &attempt);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
  // Keeps libcurl from using signals for time-outs, which is needed in a program with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
  // Limits the whole transfer, connecting and a streamed answer included, and not just the silence
  // between two pieces.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::min(options.connect_timeout, options.timeout).count()));
  const bool finished = transfer(lease, attempt, stop);
  // A message already set by transfer is kept. The error buffer can be empty, in which case the
  // general text for the code is used.
  if (finished && attempt.curl_code != CURLE_OK && attempt.curl_error.empty()) {
    attempt.curl_error =
        error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(attempt.curl_code);
  }
  // A transfer cut off for its size ends with a curl error, yet its status is still wanted for the
  // ApiError.
  if (attempt.curl_code == CURLE_OK || attempt.body_too_large) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &attempt.status);
  }
  // The handle goes back to the pool: it must not keep pointers into this frame.
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, nullptr);
  // Thrown only now, after the pointers have been cleared, since the lease returns the handle on
  // this path too.
  if (!finished) throw Cancelled();
  return attempt;
}

// Transport failures get status 0, as no usable HTTP answer exists. The time-out is tested first
// because it is a curl error as well and would otherwise be reported as a connection error.
ApiError Client::Impl::to_error(const Attempt& attempt) const {
  if (attempt.curl_code == CURLE_OPERATION_TIMEDOUT) return ApiError(0, "Request timed out.");
  if (attempt.curl_code != CURLE_OK) {
    return ApiError(0, scrub("Connection error: " + attempt.curl_error));
  }
  return error_of_answer(static_cast<int>(attempt.status), attempt.body, options.api_key);
}

// Checks and normalises the options before Impl takes them over; a bad value throws
// std::invalid_argument before libcurl is touched.
Client::Client(ClientOptions options) {
  options.base_url = strip_trailing_slashes(std::move(options.base_url));
  if (options.base_url.empty()) throw std::invalid_argument("the OpenAI base URL is empty");
  require_header_safe("the OpenAI API key", options.api_key);
  if (options.organization) require_header_safe("the OpenAI organization", *options.organization);
  if (options.project) require_header_safe("the OpenAI project", *options.project);
  // A negative count becomes 0, which still means one attempt.
  options.max_retries = std::max(0, options.max_retries);
  ensure_curl_initialised();
  impl_ = std::make_unique<Impl>(std::move(options));
}

// Defined here because destroying impl_ needs the complete Impl type.
Client::~Client() = default;

const std::string& Client::base_url() const {
  return impl_->options.base_url;
}

std::size_t Client::requests_waiting() const {
  return impl_->slots.waiting();
}

// Posts `body` and returns the parsed answer, making at most max_retries + 1 attempts: with
// max_retries 2, the third failure is thrown. A 2xx answer that does not parse is thrown at once
// and not retried.
nlohmann::json Client::post_json(std::string_view path, const nlohmann::json& body) {
  const ClientOptions& options = impl_->options;
  std::string url = options.base_url;
  if (!path.empty() && path.front() != '/') url += '/';
  url += path;
  // Invalid UTF-8 in the body is replaced by U+FFFD; the default handler would throw from dump
  // instead.
  const std::string payload = body.dump(-1, ' ', false, json::error_handler_t::replace);
  const HeaderList headers = impl_->request_headers("application/json");

  for (int retries_taken = 0;; ++retries_taken) {
    const Attempt attempt = impl_->perform(url, headers, payload, options.stop);
    const int status = static_cast<int>(attempt.status);
    if (attempt.body_too_large) {  // not retried: the same answer would come again
      throw ApiError(status,
                     "The answer from " + std::string(path) + " is larger than the limit of " +
                         std::to_string(options.max_response_bytes) + " bytes.",
                     "invalid_response");
    }
    const bool succeeded =
        attempt.curl_code == CURLE_OK && attempt.status >= 200 && attempt.status < 300;
    if (succeeded) {
      return parse_answer(path, status, attempt.body);
    }
    // A 4xx such as 400 is thrown on the first attempt even when retries are left, unless
    // x-should-retry asks for one.
    if (retries_taken >= options.max_retries || !should_retry(attempt)) {
      throw impl_->to_error(attempt);
    }
    impl_->back_off(retry_delay(options, attempt, retries_taken), options.stop);
  }
}

std::vector<std::vector<float>> Client::create_embeddings(const std::string& model,
                                                          const std::vector<std::string>& inputs) {
  // No request is sent for an empty list.
  if (inputs.empty()) return {};
  // Base64 is more compact than decimal numbers; a server that ignores the wish and sends lists is
  // understood too.
  const json reply = post_json(
      "/embeddings", {{"model", model}, {"input", inputs}, {"encoding_format", "base64"}});
  return embeddings_of_answer(reply, inputs.size());
}

std::string Client::create_chat_completion(const std::string& model,
                                           const std::vector<ChatMessage>& messages,
                                           double temperature) {
  const json reply = post_json("/chat/completions", chat_request(model, messages, temperature));
  return chat_content_of_answer(reply);
}

// Streams a completion, passing each piece to on_delta and returning the whole text. Retries are
// possible only until the first piece has been delivered. on_delta runs on the calling thread,
// from inside the transfer, so a slow one holds up reading.
std::string Client::stream_chat_completion(
    const std::string& model, const std::vector<ChatMessage>& messages, double temperature,
    const std::function<void(std::string_view delta)>& on_delta, std::stop_token cancel) {
  const ClientOptions& options = impl_->options;
  const std::string path = "/chat/completions";
  const std::string url = options.base_url + path;
  json request = chat_request(model, messages, temperature);
  request["stream"] = true;
  const std::string payload = request.dump(-1, ' ', false, json::error_handler_t::replace);
  const HeaderList headers = impl_->request_headers("text/event-stream");

  // Either stop ends the call.
  std::stop_source stopping;
  // A token that is already stopped runs this while its callback is being constructed. The
  // callbacks are declared after `stopping`, so they are gone before it is destroyed.
  const auto request_stop = [&stopping] { stopping.request_stop(); };
  const std::stop_callback on_client_stop(options.stop, request_stop);
  const std::stop_callback on_cancel(cancel, request_stop);
  const std::stop_token stop = stopping.get_token();

  std::string content;
  bool delivered = false;  // on_delta has had a piece: no retry from now on
  for (int retries_taken = 0;; ++retries_taken) {
    // A fresh reader per attempt, so that a partial event from a broken connection does not mix
    // with the next answer.
    ChatStreamReader reader(options.api_key);
    std::exception_ptr failure;  // from the reader or from on_delta: ends the call as it is
    const std::function<bool(std::string_view)> stream = [&](std::string_view piece) {
      try {
        reader.feed(piece, [&](std::string_view delta) {
          content.append(delta);
          // Set before on_delta runs, so the piece counts as delivered whatever on_delta does with
          // it.
          delivered = true;
          on_delta(delta);
        });
        return true;
      } catch (...) {
        // An exception must not pass through libcurl's C frames. It is kept here, the transfer is
        // ended by the false, and the exception is rethrown after perform.
        failure = std::current_exception();
        return false;
      }
    };
    Attempt attempt;
    try {
      attempt = impl_->perform(url, headers, payload, stop, &stream);
    } catch (const Cancelled&) {
      if (reader.done()) return content;  // the whole answer had come
      throw;
    }
    // Has to come before the retry decision: the transfer ended by the callback looks like a write
    // error, which should_retry would repeat.
    if (failure) std::rethrow_exception(failure);
    const int status = static_cast<int>(attempt.status);
    if (attempt.body_too_large) {
      throw ApiError(status,
                     "The answer from " + path + " is larger than the limit of " +
                         std::to_string(options.max_response_bytes) + " bytes.",
                     "invalid_response");
    }
    const bool succeeded =
        attempt.curl_code == CURLE_OK && attempt.status >= 200 && attempt.status < 300;
    // An empty successful answer is still Undecided and comes this way as well, so the reader
    // judges whether it was complete.
    if (succeeded && attempt.destination != Attempt::Destination::Body) {
      reader.finish();
      return content;
    }
    if (succeeded) {  // a JSON answer: a server that does not stream gives the text whole
      std::string text = chat_content_of_answer(parse_answer(path, status, attempt.body));
      // Here on_delta gets the text in one piece, and none at all when it is empty.
      if (!text.empty()) on_delta(text);
      return text;
    }
    if (reader.done()) return content;  // the connection broke after the whole answer
    // After a delivered piece a new attempt would start the text again, and the caller would see
    // its beginning twice.
    if (delivered || retries_taken >= options.max_retries || !should_retry(attempt)) {
      throw impl_->to_error(attempt);
    }
    // Waits on the combined token, so either stop also ends the pause between attempts.
    impl_->back_off(retry_delay(options, attempt, retries_taken), stop);
  }
}

}  // namespace platform::openai
