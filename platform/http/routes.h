#pragma once
// The route table: one declaration per route (method, path, documentation, parameters, handler,
// how it runs). Routing, parameter binding, the refusal of a request that lacks a required
// parameter and the generated API description all come from this one table.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::http {

using Json = nlohmann::ordered_json;

enum class ParamSource {
  Query,      // one value from the query string
  QueryList,  // repeated in the query string (k=a&k=b), values in order
  FormField,  // a field of a URL-encoded or multipart form body
  FormList,   // repeated in a form body (k=a&k=b), values in order
  FilePart,   // an uploaded file of a multipart form body
  Header,     // a request header (named case-insensitively); the first when sent more than once
};

struct ParamSpec {
  std::string name{};
  ParamSource source = ParamSource::Query;
  bool required = true;
  std::string description{};  // shown in the API description when not empty
  bool hidden = false;        // accepted, but left out of the API description
};

// An uploaded file part. Its bytes were streamed to a temporary file as they arrived; the file
// lives as long as the request's Arguments (a handler may move it elsewhere to keep it).
struct UploadedFile {
  std::string filename;  // as the client gave it
  std::string content_type;
  std::filesystem::path path;
  std::uint64_t size = 0;

  // The bytes, read whole.
  std::string read() const;
};

// The parameters of one request, bound as the route declares them.
class Arguments {
 public:
  // A required text parameter (bound, so always present).
  const std::string& text(const std::string& name) const;
  // An optional text parameter: nullopt when the request does not carry it.
  std::optional<std::string> optional_text(const std::string& name) const;
  // A repeated query parameter, values in request order.
  const std::vector<std::string>& list(const std::string& name) const;
  const UploadedFile& file(const std::string& name) const;

  void set_text(std::string name, std::string value) { texts_[std::move(name)] = std::move(value); }
  void set_list(std::string name, std::vector<std::string> values) {
    lists_[std::move(name)] = std::move(values);
  }
  void set_file(std::string name, UploadedFile file) { files_[std::move(name)] = std::move(file); }
  // Keeps a resource (a temporary file, say) alive as long as these arguments.
  void keep(std::shared_ptr<const void> resource) { kept_.push_back(std::move(resource)); }

 private:
  std::vector<std::shared_ptr<const void>> kept_;
  std::map<std::string, std::string> texts_;
  std::map<std::string, std::vector<std::string>> lists_;
  std::map<std::string, UploadedFile> files_;
};

// Where a streamed reply's producer writes its body while the client receives it.
//
// Thread safety: the producer calls it from the one thread it runs on, only during its call (the
// stream is gone once the producer returns); disconnected() may be passed to any thread.
class ReplyStream {
 public:
  virtual ~ReplyStream() = default;

  // Hands `bytes` on to the client at once: they go out as one chunk of the chunked body (as
  // they are for an HTTP/1.0 client, whose connection closes after the reply), without waiting
  // for more. Nothing is sent for empty `bytes`. What waits to be written is bounded: while the
  // client does not take what it was sent, send() blocks, and once the client has taken nothing
  // for ServerOptions::stream_write_timeout it counts as gone. False, and nothing is written,
  // once the client has gone (or the server has stopped serving); the producer should then
  // return.
  virtual bool send(std::string_view bytes) = 0;

  // Requested as soon as the client closes its connection, a write to it fails, or the server
  // begins to stop, whether or not the producer is sending. A producer that waits (for a model,
  // say) should wait on it. Bytes the client pipelined behind its request are kept for the next
  // request; a client that shuts its sending side counts as gone.
  virtual std::stop_token disconnected() const = 0;
};

// Writes a streamed reply's body; see Reply::stream.
using StreamProducer = std::function<void(ReplyStream&)>;

// A handler's reply: a JSON body with a status, a body of bytes of a given type, a redirect, or
// a streamed body.
struct Reply {
  int status = 200;
  Json body;
  std::vector<std::pair<std::string, std::string>> headers;
  // A streamed reply's producer (the body is then not sent).
  StreamProducer producer{};
  // The Content-Type of a streamed reply or of `bytes`.
  std::string content_type{};
  // When set, the reply's body instead of `body`.
  std::optional<std::string> bytes{};

  static Reply json(Json body, int status = 200) { return Reply{status, std::move(body), {}}; }
  static Reply redirect(const std::string& location, int status = 307) {
    return Reply{status, nullptr, {{"Location", location}}};
  }
  // A reply whose body `producer` writes while the client receives it. The status and headers
  // (with the CORS headers, as for every reply) go out at once, with `Transfer-Encoding:
  // chunked`; then the producer runs on the server's pool for long requests (also for a route
  // that runs Short), with the request's arguments still alive. When it returns, the body ends and
  // a kept-alive connection waits for its next request. When it throws, the failure is reported
  // like a handler's (on_unhandled_failure) and the connection closes without ending the chunked
  // body, so the client sees the reply break off; no second status is sent. A HEAD request gets
  // the head alone, and the producer does not run. The access record comes once the body has
  // ended, with the bytes the client was sent.
  static Reply stream(std::string content_type, StreamProducer producer,
                      std::vector<std::pair<std::string, std::string>> headers = {},
                      int status = 200) {
    return Reply{status, nullptr, std::move(headers), std::move(producer), std::move(content_type)};
  }
  // A stream of server-sent events ("text/event-stream", not cached by the client or a proxy);
  // server_sent_event() formats each event.
  static Reply event_stream(StreamProducer producer,
                            std::vector<std::pair<std::string, std::string>> headers = {}) {
    headers.emplace_back("Cache-Control", "no-cache");
    headers.emplace_back("X-Accel-Buffering", "no");
    return stream("text/event-stream", std::move(producer), std::move(headers));
  }
  static Reply file(std::string content_type, std::string bytes,
                    std::vector<std::pair<std::string, std::string>> headers = {}) {
    Reply reply{200, nullptr, std::move(headers)};
    reply.bytes = std::move(bytes);
    reply.content_type = std::move(content_type);
    return reply;
  }
};

// One server-sent event: "event: <event>" when `event` is not empty (a line break in it becomes a
// space), then a "data: " line for each line of `data` (split at CR, LF or CRLF, as the client
// joins them with LF), then the blank line that ends it.
std::string server_sent_event(std::string_view data, std::string_view event = {});

// A failure that a handler reports to the client: the status and the {"detail": text} reply.
class HttpError : public std::runtime_error {
 public:
  HttpError(int status, std::string detail)
      : std::runtime_error(detail), status_(status), detail_(std::move(detail)) {}
  int status() const { return status_; }
  const std::string& detail() const { return detail_; }

 private:
  int status_;
  std::string detail_;
};

using Handler = std::function<Reply(const Arguments&)>;

// How a handler runs: short handlers on the connection's own thread; long-running ones on the
// server's pool for long requests, so that however many run, short requests are answered at once.
enum class Runs { Short, LongRunning };

struct Route {
  std::string method{};        // "GET", "POST", ...
  std::string path{};          // relative to the group's prefix until mounted
  std::string summary{};       // empty: a title is made from the handler's name
  std::string handler_name{};  // e.g. "get_version"
  Handler handler{};
  std::vector<ParamSpec> params{};
  Runs runs = Runs::Short;
  bool shown = true;
  std::string tag{};  // set by the group when mounted; may be empty
};

// Routes under one path prefix, all carrying the group's documentation tag.
struct RouteGroup {
  std::string prefix;
  std::string tag;
  std::vector<Route> routes;
};

class RouteTable {
 public:
  void add(Route route);
  void include(const RouteGroup& group);

  const std::vector<Route>& routes() const { return routes_; }
  // The route for a method and an exact path, or nullptr.
  const Route* find(const std::string& method, const std::string& path) const;
  // True when some route has that exact path, whatever its method.
  bool has_path(const std::string& path) const;

 private:
  std::vector<Route> routes_;
  std::map<std::pair<std::string, std::string>, std::size_t> index_;
};

// "get_version" -> "Get Version": the title of a route without a summary.
std::string title_from_handler_name(const std::string& name);

}  // namespace platform::http
