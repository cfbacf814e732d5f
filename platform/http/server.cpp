#include "http/server.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include "http/form_data.h"

namespace platform::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

// How long a kept-alive connection may sit idle before its next request begins.
constexpr auto KEEP_ALIVE_IDLE = std::chrono::seconds(5);
// How long one read of a request body, or one write of a reply, may wait for the client.
constexpr auto BODY_READ_IDLE = std::chrono::seconds(30);
constexpr auto WRITE_TIMEOUT = std::chrono::seconds(30);
// After a refusal the rest of what the client sends is read and dropped for a moment, so that
// closing does not reset the connection before the client has read the refusal.
constexpr auto LINGER_TIME = std::chrono::seconds(1);
constexpr std::size_t LINGER_BYTES = std::size_t{16} << 20;
// Request bodies are read and handed on in pieces of this size.
constexpr std::size_t BODY_PIECE = 64 * 1024;

const char* JSON_TYPE = "application/json";

std::string json_text(const Json& body) {
  return body.dump(-1, ' ', false, Json::error_handler_t::replace);
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// ---------------------------------------------------------------------------------------------
// API keys

using Digest = std::array<unsigned char, SHA256_DIGEST_LENGTH>;

Digest sha256(std::string_view text) {
  Digest digest;
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
  return digest;
}

std::string hex_prefix(const Digest& digest, std::size_t digits) {
  static const char* HEX = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; out.size() < digits; ++i) {
    out.push_back(HEX[digest[i] >> 4]);
    out.push_back(HEX[digest[i] & 15]);
  }
  return out.substr(0, digits);
}

// The accepted keys, kept only as digests. A presented key is hashed and compared with every
// digest in constant time, so neither its length nor its content shows in the time taken.
class KeyRing {
 public:
  explicit KeyRing(const std::vector<std::string>& keys) {
    for (const auto& key : keys) {
      if (!key.empty()) digests_.push_back(sha256(key));
    }
  }
  bool enabled() const { return !digests_.empty(); }

  // The key's id when it is one of the keys.
  std::optional<std::string> match(std::string_view presented) const {
    const Digest digest = sha256(presented);
    const Digest* found = nullptr;
    for (const auto& d : digests_) {
      const bool same = CRYPTO_memcmp(d.data(), digest.data(), d.size()) == 0;
      if (same) found = &d;
    }
    if (!found) return std::nullopt;
    return hex_prefix(*found, 8);
  }

 private:
  std::vector<Digest> digests_;
};

// ---------------------------------------------------------------------------------------------
// Uploads

// A temporary file that receives one uploaded part; removed when the last owner lets go. Bytes
// are gathered into writes of WRITE_PIECE, since a body arrives in pieces as small as a packet.
class TemporaryFile {
 public:
  explicit TemporaryFile(const std::filesystem::path& dir) {
    std::string pattern = (dir / "verquill-upload-XXXXXX").string();
    fd_ = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd_ < 0) {
      throw std::system_error(errno, std::generic_category(),
                              "cannot create a temporary file for an upload");
    }
    path_ = pattern;
  }
  ~TemporaryFile() {
    if (fd_ >= 0) ::close(fd_);
    ::unlink(path_.c_str());
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  void write(std::string_view bytes) {
    size_ += bytes.size();
    if (pending_.size() + bytes.size() < WRITE_PIECE) {
      pending_.append(bytes);
      return;
    }
    flush();
    if (bytes.size() >= WRITE_PIECE) {
      write_through(bytes);
    } else {
      pending_.append(bytes);
    }
  }
  // Writes what is gathered and closes the file; throws when a write fails.
  void close() {
    if (fd_ < 0) return;
    flush();
    ::close(fd_);
    fd_ = -1;
    std::string().swap(pending_);
  }
  const std::filesystem::path& path() const { return path_; }
  std::uint64_t size() const { return size_; }

 private:
  static constexpr std::size_t WRITE_PIECE = 64 * 1024;

  void flush() {
    write_through(pending_);
    pending_.clear();
  }
  void write_through(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        throw std::system_error(errno, std::generic_category(), "cannot store an upload");
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  int fd_ = -1;
  std::filesystem::path path_;
  std::uint64_t size_ = 0;
  std::string pending_;
};

// One part of a multipart body: a text field held in memory, or a file part on disk.
struct FormPart {
  PartHead head;
  std::string text;
  std::shared_ptr<TemporaryFile> file;
};

// Where a request body goes as it is read: dropped, kept as URL-encoded text, or parsed as a
// multipart form whose file parts are streamed to temporary files.
class BodySink {
 public:
  enum class Kind { Discard, UrlEncoded, Multipart };

  BodySink() = default;
  static BodySink discard() { return BodySink(); }
  static BodySink url_encoded() {
    BodySink sink;
    sink.kind_ = Kind::UrlEncoded;
    return sink;
  }
  static BodySink multipart(const std::string& boundary, std::filesystem::path upload_dir) {
    BodySink sink;
    sink.kind_ = Kind::Multipart;
    sink.upload_dir_ = std::move(upload_dir);
    sink.state_ = std::make_unique<MultipartState>();
    MultipartState* state = sink.state_.get();
    // The parser calls back into the parts of this sink's state, which stays at one address.
    state->parser = std::make_unique<MultipartParser>(
        boundary, MultipartParser::Callbacks{[state, dir = sink.upload_dir_](const PartHead& head) {
                                               FormPart part;
                                               part.head = head;
                                               if (head.filename)
                                                 part.file = std::make_shared<TemporaryFile>(dir);
                                               state->parts.push_back(std::move(part));
                                             },
                                             [state](std::string_view bytes) {
                                               FormPart& part = state->parts.back();
                                               if (part.file) {
                                                 part.file->write(bytes);
                                               } else {
                                                 part.text.append(bytes);
                                               }
                                             },
                                             [state] {
                                               if (auto& file = state->parts.back().file)
                                                 file->close();
                                             }});
    return sink;
  }

  Kind kind() const { return kind_; }

  void data(std::string_view bytes) {
    switch (kind_) {
      case Kind::Discard:
        break;
      case Kind::UrlEncoded:
        text_.append(bytes);
        break;
      case Kind::Multipart:
        state_->parser->feed(bytes);
        break;
    }
  }
  void finish() {
    if (kind_ == Kind::UrlEncoded) fields_ = parse_url_encoded(text_), text_.clear();
    if (kind_ == Kind::Multipart) state_->parser->finish();
  }

  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }
  std::vector<FormPart>* parts() { return state_ ? &state_->parts : nullptr; }

 private:
  struct MultipartState {
    std::unique_ptr<MultipartParser> parser;
    std::vector<FormPart> parts;
  };
  Kind kind_ = Kind::Discard;
  std::string text_;
  std::vector<std::pair<std::string, std::string>> fields_;
  std::filesystem::path upload_dir_;
  std::unique_ptr<MultipartState> state_;
};

// ---------------------------------------------------------------------------------------------
// Threads

// A fixed pool for long-running handlers.
class WorkerPool {
 public:
  explicit WorkerPool(std::size_t n) {
    if (n == 0) n = 1;
    for (std::size_t i = 0; i < n; ++i) threads_.emplace_back([this] { work(); });
  }
  ~WorkerPool() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    cond_.notify_all();
    for (auto& t : threads_) t.join();
  }
  void submit(std::function<void()> fn) {
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(fn));
    }
    cond_.notify_one();
  }

 private:
  void work() {
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock lock(mutex_);
        cond_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        fn = std::move(jobs_.front());
        jobs_.pop_front();
      }
      fn();
    }
  }

  std::mutex mutex_;
  std::condition_variable cond_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  bool stopping_ = false;
};

// The threads that run the event loop. A short handler runs on the loop thread that read its
// request, with no hand-over, as long as another loop thread stays free to serve the loop;
// otherwise it waits in line for the next thread that finishes a handler. When a handler has
// waited in line for a moment (some handlers are slow), a watchdog starts another thread for it,
// up to the maximum, so slow handlers never hold up short requests for long.
class LoopThreads {
 public:
  using Warn = std::function<void(const std::string&)>;

  LoopThreads(asio::io_context& io, std::size_t max_threads, Warn warn)
      : io_(io), max_threads_(std::max<std::size_t>(2, max_threads)), warn_(std::move(warn)) {}
  ~LoopThreads() { join(); }

  void start(std::size_t initial) {
    std::lock_guard lock(mutex_);
    while (threads_.size() < std::min(std::max<std::size_t>(2, initial), max_threads_)) {
      if (!spawn_locked(nullptr)) break;
    }
    if (threads_.size() < 2) throw std::runtime_error("cannot start the server's threads");
    watchdog_ = std::thread([this] { watch(); });
  }

  // Runs `fn` (which must not throw) now on this thread, or later on another loop thread.
  void run_handler(std::function<void()> fn) {
    {
      std::lock_guard lock(mutex_);
      if (busy_ + 1 >= threads_.size()) {
        waiting_.push_back({std::move(fn), std::chrono::steady_clock::now()});
        if (waiting_.size() == 1) wake_.notify_all();
        return;
      }
      ++busy_;
    }
    run_and_drain(std::move(fn));
  }

  void join() {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex_);
      threads.swap(threads_);
      joined_ = true;
    }
    wake_.notify_all();
    if (watchdog_.joinable()) watchdog_.join();
    for (auto& t : threads) t.join();
  }

  // The first failure that escaped the event loop, if any.
  std::exception_ptr failure() {
    std::lock_guard lock(mutex_);
    return failure_;
  }
  std::function<void()> on_failure;

 private:
  // How long a handler may wait in line before another thread is started for it.
  static constexpr auto PATIENCE = std::chrono::milliseconds(50);

  struct Waiting {
    std::function<void()> fn;
    std::chrono::steady_clock::time_point since;
  };

  // Runs `fn` (counted busy), then whatever waits in line.
  void run_and_drain(std::function<void()> fn) {
    for (;;) {
      fn();
      std::lock_guard lock(mutex_);
      if (waiting_.empty()) {
        --busy_;
        return;
      }
      fn = std::move(waiting_.front().fn);
      waiting_.pop_front();
    }
  }

  void watch() {
    std::unique_lock lock(mutex_);
    while (!joined_) {
      if (waiting_.empty()) {
        wake_.wait(lock, [&] { return joined_ || !waiting_.empty(); });
        continue;
      }
      const auto waited = std::chrono::steady_clock::now() - waiting_.front().since;
      if (waited >= PATIENCE && threads_.size() < max_threads_) {
        auto fn = std::move(waiting_.front().fn);
        waiting_.pop_front();
        ++busy_;
        if (!spawn_locked(std::move(fn))) {
          --busy_;
          wake_.wait_for(lock, std::chrono::milliseconds(100));  // try again later
        }
        continue;
      }
      wake_.wait_for(lock, PATIENCE);
    }
  }

  // Starts a loop thread, which first runs `first` (already counted busy) when given.
  bool spawn_locked(std::function<void()> first) {
    if (joined_) return false;
    try {
      threads_.emplace_back([this, first = std::move(first)]() mutable {
        if (first) run_and_drain(std::move(first));
        loop();
      });
      return true;
    } catch (const std::exception& e) {
      if (warn_) warn_(std::string("Cannot start another server thread: ") + e.what());
      return false;
    }
  }

  void loop() {
    try {
      io_.run();
    } catch (...) {
      {
        std::lock_guard lock(mutex_);
        if (!failure_) failure_ = std::current_exception();
      }
      if (on_failure) on_failure();
    }
  }

  asio::io_context& io_;
  const std::size_t max_threads_;
  Warn warn_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<std::thread> threads_;
  std::thread watchdog_;
  std::deque<Waiting> waiting_;
  std::size_t busy_ = 0;
  bool joined_ = false;
  std::exception_ptr failure_;
};

// ---------------------------------------------------------------------------------------------
// Replies

// A reply as it goes on the wire.
struct Outgoing {
  int status = 200;
  std::string content_type;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

Outgoing from_reply(const Reply& reply) {
  Outgoing out;
  out.status = reply.status;
  out.headers = reply.headers;
  if (!reply.body.is_null()) {
    out.content_type = JSON_TYPE;
    out.body = json_text(reply.body);
  }
  return out;
}

Outgoing detail_reply(int status, const std::string& detail) {
  return from_reply(Reply::json(Json{{"detail", detail}}, status));
}

// What the connection knows of the request it is serving.
struct RequestLine {
  std::string method = "-";
  std::string target = "-";
  std::string version = "HTTP/1.1";
  std::string path;
  std::string query;
  bool keep_alive = true;
  std::string origin;
  bool has_origin = false;
  std::string key_id;
};

// A connection as the deadline sweeper sees it.
class Deadlined {
 public:
  virtual ~Deadlined() = default;
  // Called from the sweeper; acts (on the connection's own strand) when its deadline has passed.
  virtual void sweep(std::chrono::steady_clock::time_point now) = 0;
  // Called when the server stops: closes the connection (on its strand) when it waits, idle,
  // for a next request.
  virtual void close_if_idle() = 0;
};

// How often connection deadlines are checked. One sweep for all connections costs far less than
// a timer armed and cancelled per read and write.
constexpr auto SWEEP_INTERVAL = std::chrono::milliseconds(250);

}  // namespace

// ---------------------------------------------------------------------------------------------
// The server's state, shared by its connections.

struct Server::Impl {
  RouteTable table;
  ApiInfo info;
  ServerOptions options;
  ServerHooks hooks;
  std::string openapi_text;
  std::string docs_html;
  int bound_port = -1;

  // Connections per client address (only counted when a limit is set). Outlives the event loop,
  // whose destruction may release the last connections.
  std::mutex clients_mutex;
  std::map<std::string, std::size_t> clients;

  // Every open connection, for the deadline sweeper and for draining at stop.
  std::mutex watched_mutex;
  std::condition_variable all_closed;  // `watched` became empty
  std::list<std::weak_ptr<Deadlined>> watched;

  asio::io_context io;
  tcp::acceptor acceptor{io};
  asio::steady_timer accept_retry{io};
  asio::steady_timer sweeper{io};
  std::unique_ptr<LoopThreads> loops;
  std::unique_ptr<WorkerPool> long_pool;

  std::mutex stop_mutex;
  std::condition_variable stop_cond;
  bool stop_requested = false;
  std::atomic<bool> stopping{false};

  KeyRing keys;

  Impl(RouteTable t, ApiInfo i, ServerOptions o, ServerHooks h)
      : table(std::move(t)),
        info(std::move(i)),
        options(std::move(o)),
        hooks(std::move(h)),
        keys(options.api_keys) {
    options.api_keys.clear();  // only the digests are kept
    info.bearer_auth = keys.enabled();
    openapi_text = json_text(openapi_document(table, info));
    docs_html = docs_page(info.title, options.openapi_path, options.docs_path + "/");
    if (options.upload_dir.empty()) options.upload_dir = std::filesystem::temp_directory_path();
  }

  void warn(const std::string& message) const {
    if (!hooks.on_warning) return;
    try {
      hooks.on_warning(message);
    } catch (...) {
    }
  }

  bool admit(const std::string& address) {
    if (options.max_connections_per_client == 0) return true;
    std::lock_guard lock(clients_mutex);
    auto& count = clients[address];
    if (count >= options.max_connections_per_client) {
      if (count == 0) clients.erase(address);
      return false;
    }
    ++count;
    return true;
  }
  void release(const std::string& address) {
    if (options.max_connections_per_client == 0) return;
    std::lock_guard lock(clients_mutex);
    auto it = clients.find(address);
    if (it != clients.end() && --it->second == 0) clients.erase(it);
  }

  bool origin_allowed(const std::string& origin) const {
    const auto& allowed = options.cors_allow_origins;
    if (allowed.empty()) return true;
    return std::any_of(allowed.begin(), allowed.end(),
                       [&](const std::string& a) { return a == "*" || a == origin; });
  }

  bool has_app() const { return static_cast<bool>(options.app_files); }

  // The documentation, its assets, the API description, the web application's files and the
  // declared public paths.
  bool is_public(const std::string& path) const {
    if (path == options.docs_path || path == options.openapi_path) return true;
    if (path.rfind(options.docs_path + "/", 0) == 0) return true;
    if (has_app() && (path == options.app_path || path.rfind(options.app_path + "/", 0) == 0)) {
      return true;
    }
    return std::find(options.public_paths.begin(), options.public_paths.end(), path) !=
           options.public_paths.end();
  }

  void add_cors_headers(const RequestLine& request, Outgoing& out) const {
    if (!request.has_origin || !origin_allowed(request.origin)) return;
    for (const auto& [k, v] : out.headers) {
      if (iequals(k, "Access-Control-Allow-Origin")) return;
    }
    // Credentials are allowed, so the origin is echoed rather than answered with a wildcard.
    out.headers.emplace_back("Access-Control-Allow-Origin", request.origin);
    out.headers.emplace_back("Access-Control-Allow-Credentials", "true");
    out.headers.emplace_back("Vary", "Origin");
  }

  Outgoing preflight(const RequestLine& request, const std::string& requested_headers) const {
    Outgoing out;
    out.status = 200;
    out.content_type = "text/plain; charset=utf-8";
    out.body = "OK";
    out.headers = {{"Access-Control-Allow-Origin", request.origin},
                   {"Access-Control-Allow-Credentials", "true"},
                   {"Access-Control-Allow-Methods", "DELETE, GET, HEAD, OPTIONS, PATCH, POST, PUT"},
                   {"Access-Control-Max-Age", "600"},
                   {"Vary", "Origin"}};
    if (!requested_headers.empty()) {
      out.headers.emplace_back("Access-Control-Allow-Headers", requested_headers);
    }
    return out;
  }

  // The documentation page, its assets and the API description; nullopt for other paths.
  std::optional<Outgoing> docs(const std::string& method, const std::string& path) const {
    if (method != "GET") return std::nullopt;
    Outgoing out;
    if (path == options.openapi_path) {
      out.content_type = JSON_TYPE;
      out.body = openapi_text;
      return out;
    }
    if (path == options.docs_path) {
      out.content_type = "text/html; charset=utf-8";
      out.body = docs_html;
      return out;
    }
    const std::string prefix = options.docs_path + "/";
    if (path.rfind(prefix, 0) == 0) {
      const Asset asset = docs_asset(std::string_view(path).substr(prefix.size()));
      if (!asset.content.empty()) {
        out.content_type = std::string(asset.content_type);
        out.body = std::string(asset.content);
        out.headers.emplace_back("Cache-Control", "public, max-age=86400");
        return out;
      }
    }
    return std::nullopt;
  }

  // The web application's page and files; nullopt for other paths and for files it lacks.
  std::optional<Outgoing> app(const std::string& method, const RequestLine& request) const {
    if (method != "GET" || !has_app()) return std::nullopt;
    const std::string& path = request.path;
    Outgoing out;
    if (path == options.app_path) {
      out.status = 307;
      const std::string page = options.app_path + "/";
      out.headers.emplace_back("Location",
                               request.query.empty() ? page : page + "?" + request.query);
      return out;
    }
    const std::string prefix = options.app_path + "/";
    if (path.rfind(prefix, 0) != 0) return std::nullopt;
    std::string_view name = std::string_view(path).substr(prefix.size());
    if (name.empty()) name = "index.html";
    const Asset asset = options.app_files(name);
    if (asset.content.empty()) return std::nullopt;
    out.content_type = std::string(asset.content_type);
    out.body = std::string(asset.content);
    // The files keep their names from one build to the next: the browser asks again each time.
    out.headers.emplace_back("Cache-Control", "no-cache");
    out.headers.emplace_back("X-Content-Type-Options", "nosniff");
    out.headers.emplace_back("Content-Security-Policy",
                             "default-src 'self'; script-src 'self'; style-src 'self'; "
                             "img-src 'self' data:; connect-src 'self'; object-src 'none'; "
                             "base-uri 'none'; form-action 'self'; frame-ancestors 'none'");
    out.headers.emplace_back("Referrer-Policy", "no-referrer");
    return out;
  }

  // The reply to a request that no route takes: the documentation, the web application, a
  // redirect to the path with or without its trailing "/", 405 or 404.
  Outgoing unrouted(const RequestLine& request, const std::string& method) const {
    if (auto page = docs(method, request.path)) return std::move(*page);
    if (auto page = app(method, request)) return std::move(*page);
    std::string alternative = request.path;
    if (alternative.size() > 1 && alternative.back() == '/') {
      alternative.pop_back();
    } else {
      alternative += '/';
    }
    if (table.find(method, alternative)) {
      Outgoing out;
      out.status = 307;
      out.headers.emplace_back(
          "Location", request.query.empty() ? alternative : alternative + "?" + request.query);
      return out;
    }
    if (table.has_path(request.path)) return detail_reply(405, "Method Not Allowed");
    return detail_reply(404, "Not Found");
  }

  Reply run_handler(const Route& route, const Arguments& args) const {
    try {
      return route.handler(args);
    } catch (const HttpError& e) {
      return Reply::json(Json{{"detail", e.detail()}}, e.status());
    } catch (...) {
      if (hooks.on_unhandled_failure) {
        try {
          hooks.on_unhandled_failure("Exception in handler " + route.handler_name + " for " +
                                     route.method + " " + route.path);
        } catch (...) {
        }
      }
      return Reply::json(Json{{"detail", "Internal Server Error"}}, 500);
    }
  }

  std::string too_large_detail() const {
    return "Request body too large: the limit is " + std::to_string(options.max_body_bytes) +
           " bytes";
  }

  std::list<std::weak_ptr<Deadlined>>::iterator watch(std::weak_ptr<Deadlined> connection) {
    std::lock_guard lock(watched_mutex);
    return watched.insert(watched.end(), std::move(connection));
  }
  void unwatch(std::list<std::weak_ptr<Deadlined>>::iterator it) {
    std::lock_guard lock(watched_mutex);
    watched.erase(it);
    if (watched.empty()) all_closed.notify_all();
  }
  std::vector<std::shared_ptr<Deadlined>> live_connections() {
    std::vector<std::shared_ptr<Deadlined>> live;
    std::lock_guard lock(watched_mutex);
    live.reserve(watched.size());
    for (auto& w : watched) {
      if (auto c = w.lock()) live.push_back(std::move(c));
    }
    return live;
  }
  // Closes the idle connections, then waits until every connection has closed (each one closes
  // after its reply while stopping) or `deadline` passes; true when none is left.
  bool drain_until(std::chrono::steady_clock::time_point deadline) {
    for (auto& c : live_connections()) c->close_if_idle();
    std::unique_lock lock(watched_mutex);
    return all_closed.wait_until(lock, deadline, [&] { return watched.empty(); });
  }
  void sweep() {
    sweeper.expires_after(SWEEP_INTERVAL);
    sweeper.async_wait([this](beast::error_code ec) {
      // Deadlines still apply while draining: a request head that never comes is not waited for.
      if (ec) return;
      std::vector<std::shared_ptr<Deadlined>> live = live_connections();
      const auto now = std::chrono::steady_clock::now();
      for (auto& c : live) c->sweep(now);
      live.clear();  // outside the lock: the last owner's destructor unwatches
      sweep();
    });
  }

  void accept();
  void request_stop() {
    {
      std::lock_guard lock(stop_mutex);
      stop_requested = true;
    }
    stop_cond.notify_all();
  }
};

namespace {

// Binds the route's parameters from the query string and the body; returns the detail of a 422
// refusal, or an empty text.
std::string bind_arguments(const Route& route, const RequestLine& request, BodySink& body,
                           const std::filesystem::path& upload_dir, Arguments& args) {
  const auto query = parse_url_encoded(request.query);
  auto last_of = [](const auto& pairs, const std::string& name) -> const std::string* {
    const std::string* found = nullptr;
    for (const auto& [k, v] : pairs) {
      if (k == name) found = &v;
    }
    return found;
  };
  std::vector<FormPart>* parts = body.parts();
  auto last_part = [&](const std::string& name) -> FormPart* {
    FormPart* found = nullptr;
    if (!parts) return nullptr;
    for (auto& p : *parts) {
      if (p.head.name == name) found = &p;
    }
    return found;
  };

  for (const auto& p : route.params) {
    switch (p.source) {
      case ParamSource::Query: {
        if (const std::string* value = last_of(query, p.name)) {
          args.set_text(p.name, *value);
        } else if (p.required) {
          return "Missing required query parameter '" + p.name + "'";
        }
        break;
      }
      case ParamSource::QueryList: {
        std::vector<std::string> values;
        for (const auto& [k, v] : query) {
          if (k == p.name) values.push_back(v);
        }
        if (values.empty() && p.required) {
          return "Missing required query parameter '" + p.name + "' (give it at least once)";
        }
        args.set_list(p.name, std::move(values));
        break;
      }
      case ParamSource::FormField: {
        // An empty form field counts as missing.
        std::string value;
        if (FormPart* part = last_part(p.name)) {
          if (part->file) {
            value = UploadedFile{"", "", part->file->path(), part->file->size()}.read();
          } else {
            value = part->text;
          }
        } else if (const std::string* field = last_of(body.fields(), p.name)) {
          value = *field;
        }
        if (!value.empty()) {
          args.set_text(p.name, std::move(value));
        } else if (p.required) {
          return "Missing required form field '" + p.name + "'";
        }
        break;
      }
      case ParamSource::FilePart: {
        FormPart* part = last_part(p.name);
        if (!part) {
          if (p.required) {
            return "Missing required file part '" + p.name +
                   "' (send it in a multipart/form-data body)";
          }
          break;
        }
        if (!part->file) {
          // A plain field given where a file is expected: its text is the file's content.
          part->file = std::make_shared<TemporaryFile>(upload_dir);
          part->file->write(part->text);
          part->file->close();
        }
        args.keep(part->file);
        args.set_file(p.name,
                      UploadedFile{part->head.filename.value_or(""), part->head.content_type,
                                   part->file->path(), part->file->size()});
        break;
      }
    }
  }
  return {};
}

// A request that breaks HTTP's syntax (as opposed to one that simply ends or times out).
bool is_parse_error(const beast::error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
         ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

bool takes_form(const Route& route) {
  for (const auto& p : route.params) {
    if (p.source == ParamSource::FormField || p.source == ParamSource::FilePart) return true;
  }
  return false;
}

// One client connection: reads each request's head under a deadline, streams its body into the
// route's form, runs the handler and writes the reply. All of a connection's steps run on its
// strand, one at a time.
class Connection : public Deadlined, public std::enable_shared_from_this<Connection> {
 public:
  Connection(Server::Impl& server, tcp::socket socket)
      : server_(server), socket_(std::move(socket)) {
    beast::error_code ec;
    const auto remote = socket_.remote_endpoint(ec);
    if (!ec) {
      address_ = remote.address().to_string();
      client_ = address_ + ":" + std::to_string(remote.port());
    } else {
      client_ = "-";
    }
  }
  ~Connection() override {
    if (watched_) server_.unwatch(*watched_);
    if (admitted_) server_.release(address_);
  }

  tcp::socket::executor_type executor() { return socket_.get_executor(); }

  void start() {
    watched_ = server_.watch(weak_from_this());
    admitted_ = server_.admit(address_);
    if (!admitted_) {
      refuse(429, "Too many connections from this address");
      return;
    }
    read_head(Phase::Head);
  }

  void sweep(std::chrono::steady_clock::time_point now) override {
    const std::int64_t now_ns = now.time_since_epoch().count();
    std::int64_t deadline = deadline_.load(std::memory_order_relaxed);
    if (now_ns < deadline) return;
    const std::uint64_t step = step_.load(std::memory_order_relaxed);
    // Only one check in flight per deadline.
    if (!deadline_.compare_exchange_strong(deadline, NO_DEADLINE)) return;
    asio::post(socket_.get_executor(),
               [self = shared_from_this(), step] { self->on_deadline(step); });
  }

  void close_if_idle() override {
    asio::post(socket_.get_executor(), [self = shared_from_this()] {
      if (self->phase_ != Phase::Waiting || self->buffer_.size() > 0 ||
          (self->parser_ && self->parser_->got_some())) {
        return;
      }
      self->timed_out_ = true;  // as if its idle time had run out: closed without a reply
      beast::error_code ignored;
      self->socket_.cancel(ignored);
    });
  }

 private:
  // -- timing ---------------------------------------------------------------------------------

  // What the connection waits for; a deadline applies to the step under way.
  enum class Phase { Waiting, Head, Body, Writing, Lingering, Handling };
  static constexpr std::int64_t NO_DEADLINE = INT64_MAX;

  void set_deadline(Phase phase, std::chrono::steady_clock::duration timeout) {
    phase_ = phase;
    timed_out_ = false;
    step_.fetch_add(1, std::memory_order_relaxed);
    deadline_.store((std::chrono::steady_clock::now() + timeout).time_since_epoch().count(),
                    std::memory_order_relaxed);
  }
  void clear_deadline() {
    phase_ = Phase::Handling;
    step_.fetch_add(1, std::memory_order_relaxed);
    deadline_.store(NO_DEADLINE, std::memory_order_relaxed);
  }

  void on_deadline(std::uint64_t step) {
    if (step != step_.load(std::memory_order_relaxed)) return;  // the step it was for is over
    if (phase_ == Phase::Handling) return;
    if (phase_ == Phase::Waiting && (buffer_.size() > 0 || (parser_ && parser_->got_some()))) {
      // The next request has begun on a kept-alive connection: its head deadline runs now.
      set_deadline(Phase::Head, server_.options.head_timeout);
      return;
    }
    timed_out_ = true;
    beast::error_code ignored;
    socket_.cancel(ignored);
  }

  // -- the request head -----------------------------------------------------------------------

  void read_head(Phase phase) {
    request_ = RequestLine{};
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(
        std::min<std::size_t>(server_.options.max_head_bytes, UINT32_MAX)));
    parser_->body_limit(server_.options.max_body_bytes);
    // A kept-alive connection first waits (idle) for its next request to begin.
    set_deadline(phase, phase == Phase::Waiting
                            ? std::chrono::steady_clock::duration(KEEP_ALIVE_IDLE)
                            : server_.options.head_timeout);
    bhttp::async_read_header(
        socket_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_head(ec); });
  }

  void note_request_line() {
    const auto& req = parser_->get();
    if (!req.method_string().empty()) request_.method = std::string(req.method_string());
    if (!req.target().empty()) request_.target = std::string(req.target());
    request_.version = req.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
  }

  void on_head(beast::error_code ec) {
    const Phase phase = phase_;
    clear_deadline();
    note_request_line();
    if (ec) {
      if (timed_out_) {
        if (phase == Phase::Head && (buffer_.size() > 0 || parser_->got_some())) {
          return refuse(408, "Request head not received within " +
                                 std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                                    server_.options.head_timeout)
                                                    .count()) +
                                 " s");
        }
        return close();
      }
      if (ec == bhttp::error::header_limit) {
        return refuse(431, "Request head too large: the limit is " +
                               std::to_string(server_.options.max_head_bytes) + " bytes");
      }
      if (ec == bhttp::error::body_limit) return refuse(413, server_.too_large_detail());
      if (ec == bhttp::error::bad_content_length) {
        return refuse(400, "Malformed request: invalid Content-Length header");
      }
      if (is_parse_error(ec)) return refuse(400, "Malformed request: " + ec.message());
      return close();
    }
    on_request_head();
  }

  void on_request_head() {
    auto& req = parser_->get();
    request_.keep_alive = req.keep_alive();
    const std::string target = request_.target;
    const auto question = target.find('?');
    request_.path = percent_decode(std::string_view(target).substr(0, question), false);
    if (question != std::string::npos) request_.query = target.substr(question + 1);
    if (const auto it = req.find(bhttp::field::origin); it != req.end()) {
      request_.has_origin = true;
      request_.origin = std::string(it->value());
    }

    if (req.method() == bhttp::verb::options && request_.has_origin &&
        req.find(bhttp::field::access_control_request_method) != req.end()) {
      if (!server_.origin_allowed(request_.origin)) {
        return answer(detail_reply(403, "Origin not allowed"), !parser_->is_done());
      }
      const auto headers = req.find(bhttp::field::access_control_request_headers);
      return answer(
          server_.preflight(request_,
                            headers == req.end() ? std::string() : std::string(headers->value())),
          !parser_->is_done());
    }
    if (server_.keys.enabled() && !server_.is_public(request_.path)) {
      std::optional<std::string> id;
      if (const auto presented = presented_key(req)) id = server_.keys.match(*presented);
      if (!id) {
        Outgoing out = detail_reply(401, "Not authenticated");
        out.headers.emplace_back("WWW-Authenticate", "Bearer");
        return answer(std::move(out), !parser_->is_done());
      }
      request_.key_id = std::move(*id);
    }
    if (const auto it = req.find(bhttp::field::transfer_encoding); it != req.end()) {
      if (!iequals(trim(std::string_view(it->value().data(), it->value().size())), "chunked")) {
        return refuse(501, "Transfer-Encoding '" + std::string(it->value()) +
                               "' is not supported: send the body as is or chunked");
      }
    }
    if (const auto it = req.find(bhttp::field::content_encoding); it != req.end()) {
      const auto value = trim(std::string_view(it->value().data(), it->value().size()));
      if (!value.empty() && !iequals(value, "identity")) {
        return refuse(415, "Content-Encoding '" + std::string(value) +
                               "' is not supported: send the body uncompressed");
      }
    }

    const std::string method = request_.method == "HEAD" ? "GET" : request_.method;
    route_ = server_.table.find(method, request_.path);
    if (!route_) {
      // The reply does not depend on the body; an unread body ends the connection.
      return answer(server_.unrouted(request_, method), !parser_->is_done());
    }
    if (parser_->is_done()) return dispatch();

    sink_ = BodySink::discard();
    if (takes_form(*route_)) {
      const std::string content_type(req[bhttp::field::content_type]);
      const std::string media = media_type(content_type);
      if (media == "multipart/form-data") {
        const auto boundary = header_parameter(content_type, "boundary");
        try {
          sink_ = BodySink::multipart(boundary.value_or(""), server_.options.upload_dir);
        } catch (const MalformedBody& e) {
          return refuse(400, std::string("Malformed request body: ") + e.what());
        }
      } else if (media == "application/x-www-form-urlencoded") {
        sink_ = BodySink::url_encoded();
      }
    }
    const auto expect = req.find(bhttp::field::expect);
    if (expect != req.end() &&
        iequals(trim(std::string_view(expect->value().data(), expect->value().size())),
                "100-continue")) {
      static const char CONTINUE[] = "HTTP/1.1 100 Continue\r\n\r\n";
      set_deadline(Phase::Writing, WRITE_TIMEOUT);
      asio::async_write(socket_, asio::buffer(CONTINUE, sizeof CONTINUE - 1),
                        [self = shared_from_this()](beast::error_code ec, std::size_t) {
                          self->clear_deadline();
                          if (ec) return self->close();
                          self->read_body();
                        });
      return;
    }
    read_body();
  }

  // The key of "Authorization: Bearer <key>" or "X-API-Key: <key>".
  static std::optional<std::string> presented_key(const bhttp::request<bhttp::buffer_body>& req) {
    if (const auto it = req.find(bhttp::field::authorization); it != req.end()) {
      const std::string_view value(it->value().data(), it->value().size());
      if (value.size() > 7 && iequals(value.substr(0, 7), "Bearer ")) {
        return std::string(trim(value.substr(7)));
      }
    }
    if (const auto it = req.find("X-API-Key"); it != req.end()) {
      return std::string(trim(std::string_view(it->value().data(), it->value().size())));
    }
    return std::nullopt;
  }

  // -- the request body -----------------------------------------------------------------------

  void read_body() {
    if (!piece_) piece_ = std::make_unique<char[]>(BODY_PIECE);
    auto& body = parser_->get().body();
    body.data = piece_.get();
    body.size = BODY_PIECE;
    set_deadline(Phase::Body, BODY_READ_IDLE);
    bhttp::async_read_some(
        socket_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_body(ec); });
  }

  void on_body(beast::error_code ec) {
    const bool timed_out = timed_out_;
    clear_deadline();
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) {
      if (timed_out) return refuse(408, "Request body not received in time");
      if (ec == bhttp::error::body_limit) return refuse(413, server_.too_large_detail());
      if (is_parse_error(ec)) return refuse(400, "Malformed request body: " + ec.message());
      return close();
    }
    const std::size_t got = BODY_PIECE - parser_->get().body().size;
    try {
      if (got > 0) sink_.data(std::string_view(piece_.get(), got));
      if (!parser_->is_done()) return read_body();
      sink_.finish();
    } catch (const MalformedBody& e) {
      return refuse(400, std::string("Malformed request body: ") + e.what());
    } catch (const std::exception& e) {
      server_.warn(std::string("Cannot receive a request body: ") + e.what());
      return refuse(500, "Cannot receive the request body");
    }
    piece_.reset();
    dispatch();
  }

  // -- the handler ----------------------------------------------------------------------------

  void dispatch() {
    auto args = std::make_shared<Arguments>();
    std::string refusal;
    try {
      refusal = bind_arguments(*route_, request_, sink_, server_.options.upload_dir, *args);
    } catch (const std::exception& e) {
      server_.warn(std::string("Cannot bind a request's parameters: ") + e.what());
      return refuse(500, "Cannot receive the request body");
    }
    sink_ = BodySink::discard();  // temporary files now belong to the arguments
    if (!refusal.empty()) return answer(detail_reply(422, refusal));

    auto run = [self = shared_from_this(), args = std::move(args)]() mutable {
      Outgoing out = from_reply(self->server_.run_handler(*self->route_, *args));
      args.reset();  // uploads go as soon as the handler is done with them
      asio::dispatch(self->socket_.get_executor(),
                     [self, out = std::move(out)]() mutable { self->answer(std::move(out)); });
    };
    if (route_->runs == Runs::LongRunning) {
      server_.long_pool->submit(std::move(run));
    } else {
      server_.loops->run_handler(std::move(run));
    }
  }

  // -- the reply ------------------------------------------------------------------------------

  // Answers with a refusal and ends the connection.
  void refuse(int status, const std::string& detail) { answer(detail_reply(status, detail), true); }

  void answer(Outgoing out, bool close_after = false) {
    server_.add_cors_headers(request_, out);
    close_after_ = close_after || !request_.keep_alive || server_.stopping;
    auto& res = response_.emplace();
    res.version(request_.version == "HTTP/1.0" ? 10 : 11);
    res.result(static_cast<unsigned>(out.status));
    for (auto& [k, v] : out.headers) res.insert(k, v);
    if (!out.content_type.empty()) res.set(bhttp::field::content_type, out.content_type);
    res.body() = std::move(out.body);
    res.keep_alive(!close_after_);
    res.prepare_payload();
    if (request_.method == "HEAD") {
      const auto length = res.body().size();
      res.body().clear();
      res.set(bhttp::field::content_length, std::to_string(length));
    }
    if (server_.hooks.on_access) {
      try {
        server_.hooks.on_access(AccessRecord{client_, request_.method, request_.target,
                                             request_.version, out.status, request_.key_id});
      } catch (...) {
      }
    }
    set_deadline(Phase::Writing, WRITE_TIMEOUT);
    serializer_.emplace(res);
    if (request_.method == "HEAD") serializer_->split(true);
    write_reply();
  }

  void write_reply() {
    if (request_.method == "HEAD") {
      bhttp::async_write_header(
          socket_, *serializer_,
          [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_written(ec); });
    } else {
      bhttp::async_write(
          socket_, *serializer_,
          [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_written(ec); });
    }
  }

  void on_written(beast::error_code ec) {
    clear_deadline();
    serializer_.reset();
    response_.reset();
    if (ec) return close();
    if (close_after_) return linger();
    if (server_.stopping) return close();
    read_head(buffer_.size() > 0 ? Phase::Head : Phase::Waiting);
  }

  // -- closing --------------------------------------------------------------------------------

  void linger() {
    beast::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    if (!piece_) piece_ = std::make_unique<char[]>(BODY_PIECE);
    set_deadline(Phase::Lingering, LINGER_TIME);
    drain();
  }
  void drain() {
    socket_.async_read_some(asio::buffer(piece_.get(), BODY_PIECE),
                            [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                              self->lingered_ += n;
                              if (ec || self->lingered_ > LINGER_BYTES) return self->close();
                              self->drain();
                            });
  }

  void close() {
    clear_deadline();
    beast::error_code ignored;
    socket_.close(ignored);
  }

  Server::Impl& server_;
  tcp::socket socket_;
  std::optional<std::list<std::weak_ptr<Deadlined>>::iterator> watched_;
  Phase phase_ = Phase::Handling;
  bool timed_out_ = false;
  std::atomic<std::int64_t> deadline_{NO_DEADLINE};  // steady clock, in its own ticks
  std::atomic<std::uint64_t> step_{0};
  std::string address_;
  std::string client_;
  bool admitted_ = false;

  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::buffer_body>> parser_;
  std::unique_ptr<char[]> piece_;
  RequestLine request_;
  const Route* route_ = nullptr;
  BodySink sink_;

  std::optional<bhttp::response<bhttp::string_body>> response_;
  std::optional<bhttp::response_serializer<bhttp::string_body>> serializer_;
  bool close_after_ = false;
  std::size_t lingered_ = 0;
};

bool is_resource_shortage(const beast::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec.value() == ENFILE;
}

}  // namespace

void Server::Impl::accept() {
  acceptor.async_accept(asio::make_strand(io), [this](beast::error_code ec, tcp::socket socket) {
    if (stopping || !acceptor.is_open()) return;
    if (ec) {
      warn("Cannot accept a connection: " + ec.message());
      if (is_resource_shortage(ec)) {
        // Out of descriptors or memory: try again shortly rather than spin.
        accept_retry.expires_after(std::chrono::milliseconds(100));
        accept_retry.async_wait([this](beast::error_code) { accept(); });
        return;
      }
      return accept();
    }
    try {
      socket.set_option(tcp::no_delay(true));
      auto connection = std::make_shared<Connection>(*this, std::move(socket));
      asio::dispatch(connection->executor(), [connection] { connection->start(); });
    } catch (const std::exception& e) {
      warn(std::string("Cannot serve a connection: ") + e.what());
    }
    accept();
  });
}

std::string key_id(const std::string& key) {
  return hex_prefix(sha256(key), 8);
}

Server::Server(RouteTable table, ApiInfo info, ServerOptions options, ServerHooks hooks)
    : impl_(std::make_unique<Impl>(std::move(table), std::move(info), std::move(options),
                                   std::move(hooks))) {}

Server::~Server() {
  stop();
  impl_->long_pool.reset();
  impl_->loops.reset();
}

void Server::bind() {
  auto& s = *impl_;
  const auto& o = s.options;
  beast::error_code ec;
  const auto address = asio::ip::make_address(o.host, ec);
  if (ec) throw std::runtime_error("cannot listen on " + o.host + ": not an IP address");
  const tcp::endpoint endpoint(address, static_cast<unsigned short>(o.port));
  s.acceptor.open(endpoint.protocol(), ec);
  if (!ec) s.acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) s.acceptor.bind(endpoint, ec);
  if (!ec) s.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    throw std::runtime_error("cannot listen on " + o.host + ":" + std::to_string(o.port) + ": " +
                             ec.message());
  }
  s.bound_port = s.acceptor.local_endpoint().port();
}

int Server::port() const {
  return impl_->bound_port;
}

void Server::serve() {
  auto& s = *impl_;
  const std::string shown_host =
      s.options.host.find(':') != std::string::npos ? "[" + s.options.host + "]" : s.options.host;
  if (s.hooks.on_info) {
    s.hooks.on_info("Listening on http://" + shown_host + ":" + std::to_string(s.bound_port) +
                    " (Press CTRL+C to quit)");
  }
  s.long_pool = std::make_unique<WorkerPool>(s.options.long_request_workers);
  s.loops = std::make_unique<LoopThreads>(s.io, s.options.max_connection_threads,
                                          [&s](const std::string& m) { s.warn(m); });
  s.loops->on_failure = [&s] { s.request_stop(); };
  s.accept();
  s.sweep();
  s.loops->start(std::max(2u, std::thread::hardware_concurrency()) + 1);
  {
    std::unique_lock lock(s.stop_mutex);
    s.stop_cond.wait(lock, [&] { return s.stop_requested; });
  }
  const auto grace_end = std::chrono::steady_clock::now() + s.options.shutdown_grace;
  s.stopping = true;
  asio::post(s.io, [&s] {
    beast::error_code ignored;
    s.acceptor.close(ignored);
    s.accept_retry.cancel();
  });
  if (!s.loops->failure()) {
    if (s.hooks.on_info) s.hooks.on_info("Waiting for the requests under way");
    if (!s.drain_until(grace_end) && s.hooks.on_grace_expired) s.hooks.on_grace_expired();
  }
  asio::post(s.io, [&s] { s.sweeper.cancel(); });
  s.io.stop();
  s.loops->join();
  s.long_pool.reset();
  if (auto failure = s.loops->failure()) {
    std::string what = "unknown failure";
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    throw std::runtime_error("the server failed: " + what);
  }
  if (s.hooks.on_info) s.hooks.on_info("Server stopped");
}

void Server::stop() {
  if (impl_) impl_->request_stop();
}

}  // namespace platform::http
