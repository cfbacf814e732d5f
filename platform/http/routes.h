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
#include <string>
#include <utility>
#include <vector>

namespace platform::http {

using Json = nlohmann::ordered_json;

enum class ParamSource {
  Query,      // one value from the query string
  QueryList,  // repeated in the query string (k=a&k=b), values in order
  FormField,  // a field of a URL-encoded or multipart form body
  FilePart,   // an uploaded file of a multipart form body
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

// A handler's reply: a JSON body with a status, or a redirect.
struct Reply {
  int status = 200;
  Json body;
  std::vector<std::pair<std::string, std::string>> headers;

  static Reply json(Json body, int status = 200) { return Reply{status, std::move(body), {}}; }
  static Reply redirect(const std::string& location, int status = 307) {
    return Reply{status, nullptr, {{"Location", location}}};
  }
};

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
