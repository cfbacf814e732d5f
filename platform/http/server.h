#pragma once
// The HTTP server: serves a route table with its parameter binding, CORS policy, error replies,
// generated API description and documentation page.
//
// Connections are served by an event loop, so a connection that is slow to send its request
// holds no thread: each request head must arrive within `head_timeout` (else 408), its body is
// read piece by piece (file parts of multipart forms go straight to temporary files), and every
// framing is counted against `max_body_bytes` as it is decoded. Refusals (413 for a declared
// length over the limit, 400 for a malformed one, 415 for a content coding, 431 for an oversized
// head) are sent as soon as the head shows them, and the connection is closed.
//
// Threads: a short handler runs on the loop thread that read its request; whenever all but one
// loop thread are inside handlers another is started, up to `max_connection_threads`, so short
// requests keep being answered while others run. Long-running handlers run on a separate pool of
// `long_request_workers` threads; when all of them are busy, further long requests wait for a
// free worker while short requests are still answered at once.
//
// Thread safety: stop() may be called from any thread; the other members from one thread.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/openapi.h"
#include "http/routes.h"

namespace platform::http {

struct ServerOptions {
  std::string host = "0.0.0.0";
  int port = 8000;
  std::size_t max_body_bytes = std::size_t{1} << 30;
  std::size_t long_request_workers = 16;
  std::size_t max_connection_threads = 256;
  // The whole request head must arrive within this time after the request begins.
  std::chrono::steady_clock::duration head_timeout = std::chrono::seconds(10);
  std::size_t max_head_bytes = 64 * 1024;
  // Connections at once from one client address; 0: no limit.
  std::size_t max_connections_per_client = 0;
  // API keys. When any is set, every request but a CORS preflight, the documentation, the API
  // description, the web application's files and `public_paths` must carry one (Authorization:
  // Bearer <key> or X-API-Key), or it is refused with 401 before its body is read.
  std::vector<std::string> api_keys{};
  std::vector<std::string> public_paths{};
  // Origins that get CORS replies; empty or "*": every origin (echoed, with credentials).
  // With a list, a preflight from any other origin is refused with 403.
  std::vector<std::string> cors_allow_origins{};
  // Where uploaded file parts are stored while their request is served (the system's temporary
  // directory when empty).
  std::filesystem::path upload_dir{};
  // After stop(), the time that requests under way get to be answered before the server stops.
  std::chrono::steady_clock::duration shutdown_grace = std::chrono::seconds(30);
  // A streamed reply whose client takes nothing of what it was sent for this long counts as gone
  // (see ReplyStream::send): its connection closes and its producer is told so.
  std::chrono::steady_clock::duration stream_write_timeout = std::chrono::seconds(30);
  std::string docs_path = "/docs";
  std::string openapi_path = "/openapi.json";
  // A web application of static files, public like the documentation: GET `app_path` + "/"
  // serves its page ("index.html"), GET `app_path` + "/NAME" the file NAME, and GET `app_path`
  // redirects to `app_path` + "/". A file with empty content is not there (404). The pages are
  // sent with a content security policy that allows only the application's own files and
  // requests to this server. No application when `app_files` is empty.
  std::string app_path = "/app";
  std::function<Asset(std::string_view name)> app_files{};
};

// One served request, for the access log.
struct AccessRecord {
  std::string client;  // "address:port"
  std::string method;
  std::string target;  // path and query as requested
  std::string version;
  int status = 0;
  std::string key_id;  // the API key's id (see key_id()), empty without one
  // The reply's body bytes: for a streamed reply, those the client was sent (without the chunked
  // framing) by the time it ended, which is when its record comes; else the body's length.
  std::uint64_t body_bytes = 0;
  bool streamed = false;
};

// The id under which an API key may be named (in logs): the first 8 hex digits of its SHA-256.
std::string key_id(const std::string& key);

struct ServerHooks {
  std::function<void(const AccessRecord&)> on_access;
  // A failure that escaped a handler (answered with 500), or a streamed reply's producer (the
  // reply then breaks off); the exception is still current.
  std::function<void(const std::string& message)> on_unhandled_failure;
  // The server's own informational records (listening, stopping).
  std::function<void(const std::string& message)> on_info;
  // Trouble serving one connection that the server survives (no descriptors left, a thread that
  // cannot be started, an upload that cannot be stored).
  std::function<void(const std::string& message)> on_warning;
  // The grace period after stop() ended with requests still being served; called once, on the
  // thread in serve(), before the server stops waiting for them.
  std::function<void()> on_grace_expired;
};

class Server {
 public:
  Server(RouteTable table, ApiInfo info, ServerOptions options, ServerHooks hooks);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds the listening socket; throws std::runtime_error when the port cannot be bound.
  void bind();
  // The bound port (useful when bound to port 0).
  int port() const;
  // Serves until stop() is called (from any thread or a signal-safe watcher), then drains: no
  // new connection is accepted, idle kept-alive connections are closed, and the requests under
  // way are answered (each connection closes after its reply; a streamed reply's
  // disconnected() is requested, so that its producer ends it) until none is left or
  // `shutdown_grace` has passed; then the handlers still running are waited for and serve()
  // returns. Throws std::runtime_error when serving fails as a whole.
  void serve();
  void stop();

  struct Impl;  // the implementation's own; shared with its connections

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::http
