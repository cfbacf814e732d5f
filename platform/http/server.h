#pragma once
// The HTTP server: serves a route table with its parameter binding, CORS policy, error replies,
// generated API description and documentation page.
//
// Threads: every connection is served on a thread of its own (up to `max_connection_threads`),
// so a short request never waits behind another request. Long-running handlers run on a separate
// pool of `long_request_workers` threads; when all of them are busy, further long requests wait
// for a free worker while short requests are still answered at once.
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "http/openapi.h"
#include "http/routes.h"

namespace platform::http {

struct ServerOptions {
  std::string host = "0.0.0.0";
  int port = 8000;
  std::size_t max_body_bytes = std::size_t{1} << 30;
  std::size_t long_request_workers = 16;
  std::size_t max_connection_threads = 256;
  std::string docs_path = "/docs";
  std::string openapi_path = "/openapi.json";
};

// One served request, for the access log.
struct AccessRecord {
  std::string client;  // "address:port"
  std::string method;
  std::string target;  // path and query as requested
  std::string version;
  int status = 0;
};

struct ServerHooks {
  std::function<void(const AccessRecord&)> on_access;
  // A failure that escaped a handler (answered with 500); the exception is still current.
  std::function<void(const std::string& message)> on_unhandled_failure;
  // The server's own informational records (listening, stopping).
  std::function<void(const std::string& message)> on_info;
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
  // Serves until stop() is called (from any thread or a signal-safe watcher).
  void serve();
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::http
