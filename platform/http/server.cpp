#include "http/server.h"

#include <httplib.h>

#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace platform::http {
namespace {

// Connection threads: a new thread whenever every existing one is busy, up to a maximum; idle
// threads wait for the next connection.
class GrowingThreadPool : public httplib::TaskQueue {
 public:
  explicit GrowingThreadPool(std::size_t max_threads) : max_threads_(max_threads) {}
  ~GrowingThreadPool() override { shutdown(); }

  void enqueue(std::function<void()> fn) override {
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(fn));
      if (idle_ < jobs_.size() && threads_.size() < max_threads_) {
        threads_.emplace_back([this] { work(); });
      }
    }
    cond_.notify_one();
  }

  void shutdown() override {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      stopping_ = true;
    }
    cond_.notify_all();
    for (auto& t : threads_) t.join();
  }

 private:
  void work() {
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock lock(mutex_);
        ++idle_;
        cond_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
        --idle_;
        if (jobs_.empty()) return;  // stopping, nothing left
        fn = std::move(jobs_.front());
        jobs_.pop_front();
      }
      fn();
    }
  }

  const std::size_t max_threads_;
  std::mutex mutex_;
  std::condition_variable cond_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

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

  template <typename F>
  auto submit(F&& f) -> std::future<decltype(f())> {
    auto task = std::make_shared<std::packaged_task<decltype(f())()>>(std::forward<F>(f));
    auto future = task->get_future();
    {
      std::lock_guard lock(mutex_);
      jobs_.emplace_back([task] { (*task)(); });
    }
    cond_.notify_one();
    return future;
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

const char* JSON_TYPE = "application/json";

std::string json_text(const Json& body) {
  return body.dump(-1, ' ', false, Json::error_handler_t::replace);
}

void send_json(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(json_text(body), JSON_TYPE);
}

void send_detail(httplib::Response& res, int status, const std::string& detail) {
  send_json(res, status, Json{{"detail", detail}});
}

std::string reason_detail(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 413: return "Request Entity Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Error";
  }
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool starts_with_ci(const std::string& value, const char* prefix) {
  return lower(value).rfind(prefix, 0) == 0;
}

}  // namespace

struct Server::Impl {
  RouteTable table;
  ApiInfo info;
  ServerOptions options;
  ServerHooks hooks;
  std::string openapi_text;
  std::string docs_html;
  httplib::Server server;
  std::unique_ptr<WorkerPool> long_pool;
  int bound_port = -1;

  Impl(RouteTable t, ApiInfo i, ServerOptions o, ServerHooks h)
      : table(std::move(t)), info(std::move(i)), options(std::move(o)), hooks(std::move(h)) {
    openapi_text = json_text(openapi_document(table, info));
    docs_html = docs_page(info.title, options.openapi_path, options.docs_path + "/");
    long_pool = std::make_unique<WorkerPool>(options.long_request_workers);
    configure();
  }

  void configure() {
    const std::size_t max_threads = options.max_connection_threads;
    server.new_task_queue = [max_threads] { return new GrowingThreadPool(max_threads); };
    server.set_payload_max_length(options.max_body_bytes);
    server.set_keep_alive_max_count(1000);
    server.set_keep_alive_timeout(5);
    server.set_read_timeout(30, 0);
    server.set_write_timeout(30, 0);
    server.set_tcp_nodelay(true);

    server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      if (req.method == "OPTIONS" && req.has_header("Origin") &&
          req.has_header("Access-Control-Request-Method")) {
        answer_preflight(req, res);
        return httplib::Server::HandlerResponse::Handled;
      }
      // Requests without a body are answered here, before the library's own pattern matching.
      if (req.method == "GET" || req.method == "HEAD") {
        dispatch(req, res);
        return httplib::Server::HandlerResponse::Handled;
      }
      return httplib::Server::HandlerResponse::Unhandled;
    });
    auto dispatch_fn = [this](const httplib::Request& req, httplib::Response& res) {
      dispatch(req, res);
    };
    server.Get(".*", dispatch_fn);
    server.Post(".*", dispatch_fn);
    server.Put(".*", dispatch_fn);
    server.Patch(".*", dispatch_fn);
    server.Delete(".*", dispatch_fn);
    server.Options(".*", dispatch_fn);

    // Replies that the HTTP machinery makes itself (a body over the limit, a malformed body)
    // get the same {"detail": text} shape as every other error.
    server.set_error_handler(httplib::Server::HandlerWithResponse(
        [this](const httplib::Request& req, httplib::Response& res) {
      if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
      std::string detail = reason_detail(res.status);
      if (res.status == 413) {
        detail = "Request body too large: the limit is " + std::to_string(options.max_body_bytes) +
                 " bytes";
      } else if (res.status == 400) {
        detail = "Malformed request: the request or its body could not be parsed";
      }
      send_detail(res, res.status, detail);
      add_cors_headers(req, res);
      return httplib::Server::HandlerResponse::Handled;
    }));
    server.set_logger([this](const httplib::Request& req, const httplib::Response& res) {
      if (!hooks.on_access) return;
      AccessRecord record;
      record.client = req.remote_addr + ":" + std::to_string(req.remote_port);
      record.method = req.method;
      record.target = req.target;
      record.version = req.version;
      record.status = res.status;
      hooks.on_access(record);
    });
  }

  void add_cors_headers(const httplib::Request& req, httplib::Response& res) const {
    if (!req.has_header("Origin") || res.has_header("Access-Control-Allow-Origin")) return;
    // Credentials are allowed, so the origin is echoed rather than answered with a wildcard.
    res.set_header("Access-Control-Allow-Origin", req.get_header_value("Origin"));
    res.set_header("Access-Control-Allow-Credentials", "true");
    res.set_header("Vary", "Origin");
  }

  void answer_preflight(const httplib::Request& req, httplib::Response& res) const {
    res.status = 200;
    res.set_header("Access-Control-Allow-Origin", req.get_header_value("Origin"));
    res.set_header("Access-Control-Allow-Credentials", "true");
    res.set_header("Access-Control-Allow-Methods", "DELETE, GET, HEAD, OPTIONS, PATCH, POST, PUT");
    const auto requested = req.get_header_value("Access-Control-Request-Headers");
    if (!requested.empty()) res.set_header("Access-Control-Allow-Headers", requested);
    res.set_header("Access-Control-Max-Age", "600");
    res.set_header("Vary", "Origin");
    res.set_content("OK", "text/plain; charset=utf-8");
  }

  bool serve_docs(const httplib::Request& req, httplib::Response& res) const {
    if (req.method != "GET" && req.method != "HEAD") return false;
    if (req.path == options.openapi_path) {
      res.status = 200;
      res.set_content(openapi_text, JSON_TYPE);
      return true;
    }
    if (req.path == options.docs_path) {
      res.status = 200;
      res.set_content(docs_html, "text/html; charset=utf-8");
      return true;
    }
    const std::string prefix = options.docs_path + "/";
    if (req.path.rfind(prefix, 0) == 0) {
      const Asset asset = docs_asset(std::string_view(req.path).substr(prefix.size()));
      if (!asset.content.empty()) {
        res.status = 200;
        res.set_content(asset.content.data(), asset.content.size(), std::string(asset.content_type));
        res.set_header("Cache-Control", "public, max-age=86400");
        return true;
      }
    }
    return false;
  }

  // Query parameters in request order, from the request line only (never from the body). A
  // pair given twice stays twice ("?id=a&id=a" is the list [a, a]); httplib's own query parser
  // drops exact repeats.
  static httplib::Params query_params(const httplib::Request& req) {
    httplib::Params params;
    const auto q = req.target.find('?');
    if (q == std::string::npos) return params;
    const std::string query = req.target.substr(q + 1);
    httplib::detail::split(query.data(), query.data() + query.size(), '&',
                           [&](const char* b, const char* e) {
                             const char* eq = std::find(b, e, '=');
                             std::string key(b, eq);
                             if (key.empty()) return;
                             std::string value = eq == e ? std::string() : std::string(eq + 1, e);
                             params.emplace(httplib::detail::decode_url(key, true),
                                            httplib::detail::decode_url(value, true));
                           });
    return params;
  }

  static std::string last_value(const httplib::Params& params, const std::string& key, bool* found) {
    std::string value;
    *found = false;
    auto range = params.equal_range(key);
    for (auto it = range.first; it != range.second; ++it) {
      value = it->second;
      *found = true;
    }
    return value;
  }

  // Binds the route's parameters; returns the detail of a 422 refusal, or an empty text.
  static std::string bind(const Route& route, const httplib::Request& req, Arguments& args) {
    const httplib::Params query = query_params(req);
    httplib::Params form;
    std::multimap<std::string, const httplib::MultipartFormData*> parts;
    const auto content_type = req.get_header_value("Content-Type");
    if (req.is_multipart_form_data()) {
      for (const auto& [name, part] : req.files) parts.emplace(name, &part);
    } else if (starts_with_ci(content_type, "application/x-www-form-urlencoded")) {
      httplib::detail::parse_query_text(req.body, form);
    }

    for (const auto& p : route.params) {
      switch (p.source) {
        case ParamSource::Query: {
          bool found = false;
          std::string value = last_value(query, p.name, &found);
          if (found) {
            args.set_text(p.name, std::move(value));
          } else if (p.required) {
            return "Missing required query parameter '" + p.name + "'";
          }
          break;
        }
        case ParamSource::QueryList: {
          std::vector<std::string> values;
          auto range = query.equal_range(p.name);
          for (auto it = range.first; it != range.second; ++it) values.push_back(it->second);
          if (values.empty() && p.required) {
            return "Missing required query parameter '" + p.name + "' (give it at least once)";
          }
          args.set_list(p.name, std::move(values));
          break;
        }
        case ParamSource::FormField: {
          // An empty form field counts as missing.
          bool found = false;
          std::string value;
          auto range = parts.equal_range(p.name);
          for (auto it = range.first; it != range.second; ++it) {
            value = it->second->content;
            found = true;
          }
          if (!found) value = last_value(form, p.name, &found);
          if (found && !value.empty()) {
            args.set_text(p.name, std::move(value));
          } else if (p.required) {
            return "Missing required form field '" + p.name + "'";
          }
          break;
        }
        case ParamSource::FilePart: {
          const httplib::MultipartFormData* part = nullptr;
          auto range = parts.equal_range(p.name);
          for (auto it = range.first; it != range.second; ++it) part = it->second;
          if (part) {
            args.set_file(p.name, UploadedFile{part->filename, part->content_type, part->content});
          } else if (p.required) {
            return "Missing required file part '" + p.name + "' (send it in a multipart/form-data body)";
          }
          break;
        }
      }
    }
    return {};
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

  void write_reply(const Reply& reply, httplib::Response& res) const {
    res.status = reply.status;
    for (const auto& [k, v] : reply.headers) res.set_header(k, v);
    if (!reply.body.is_null()) res.set_content(json_text(reply.body), JSON_TYPE);
  }

  void dispatch(const httplib::Request& req, httplib::Response& res) {
    const std::string method = req.method == "HEAD" ? "GET" : req.method;
    const Route* route = table.find(method, req.path);
    if (!route) {
      if (!serve_docs(req, res)) answer_unrouted(req, res, method);
      add_cors_headers(req, res);
      return;
    }
    Arguments args;
    const std::string refusal = bind(*route, req, args);
    if (!refusal.empty()) {
      send_detail(res, 422, refusal);
      add_cors_headers(req, res);
      return;
    }
    Reply reply;
    if (route->runs == Runs::LongRunning) {
      reply = long_pool->submit([this, route, &args] { return run_handler(*route, args); }).get();
    } else {
      reply = run_handler(*route, args);
    }
    write_reply(reply, res);
    add_cors_headers(req, res);
  }

  void answer_unrouted(const httplib::Request& req, httplib::Response& res,
                       const std::string& method) const {
    // A path given with or without the trailing "/" that the route table has: redirect to it.
    std::string alternative = req.path;
    if (!alternative.empty() && alternative.back() == '/' && alternative.size() > 1) {
      alternative.pop_back();
    } else {
      alternative += '/';
    }
    if (table.find(method, alternative)) {
      const auto q = req.target.find('?');
      std::string location = alternative;
      if (q != std::string::npos) location += req.target.substr(q);
      res.status = 307;
      res.set_header("Location", location);
      return;
    }
    if (table.has_path(req.path)) {
      send_detail(res, 405, "Method Not Allowed");
      return;
    }
    send_detail(res, 404, "Not Found");
  }
};

Server::Server(RouteTable table, ApiInfo info, ServerOptions options, ServerHooks hooks)
    : impl_(std::make_unique<Impl>(std::move(table), std::move(info), std::move(options),
                                   std::move(hooks))) {}

Server::~Server() { stop(); }

void Server::bind() {
  const auto& o = impl_->options;
  // The library listens with a backlog of 5, which drops connections of bursts of clients (each
  // then retries a second later); remember the socket to listen again with the system maximum.
  int listening_socket = -1;
  impl_->server.set_socket_options([&listening_socket](socket_t sock) {
    httplib::default_socket_options(sock);
    listening_socket = sock;
  });
  const bool bound = o.port == 0 ? (impl_->bound_port = impl_->server.bind_to_any_port(o.host)) > 0
                                 : impl_->server.bind_to_port(o.host, o.port);
  if (!bound) {
    throw std::runtime_error("cannot listen on " + o.host + ":" + std::to_string(o.port));
  }
  if (o.port != 0) impl_->bound_port = o.port;
  if (listening_socket >= 0) ::listen(listening_socket, SOMAXCONN);
}

int Server::port() const { return impl_->bound_port; }

void Server::serve() {
  if (impl_->hooks.on_info) {
    impl_->hooks.on_info("Listening on http://" + impl_->options.host + ":" +
                         std::to_string(impl_->bound_port) + " (Press CTRL+C to quit)");
  }
  impl_->server.listen_after_bind();
  if (impl_->hooks.on_info) impl_->hooks.on_info("Server stopped");
}

void Server::stop() {
  if (impl_) impl_->server.stop();
}

}  // namespace platform::http
