// The replies to requests that no route takes: the documentation page, its assets and the API
// description; the web application's page and files; and otherwise a redirect to the path with
// or without its trailing "/", 405 or 404. Also which paths are public, answered without an API
// key.
//
// The documentation, the API description and the web application are sent with headers that
// keep other sites from framing them (X-Frame-Options, CSP frame-ancestors) and browsers from
// sniffing their type; the pages' content security policies allow only their own files, the
// scripts they are written with, and requests to this server.
//
// Thread safety: a StaticAssets is immutable after construction; it and unrouted() may be used
// from any number of threads at once (the web application's `app_files` must allow that too).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/messages.h"
#include "http/openapi.h"
#include "http/routes.h"
#include "http/server.h"

namespace platform::http::detail {

class StaticAssets {
 public:
  // Serves `openapi_text` at `options.openapi_path`, `docs_html` at `options.docs_path`, the
  // embedded documentation assets under it, and `options.app_files` under `options.app_path`.
  StaticAssets(const ServerOptions& options, std::string openapi_text, std::string docs_html);

  bool has_app() const { return static_cast<bool>(app_files_); }

  // The documentation, its assets, the API description, the web application's files and the
  // declared public paths.
  bool is_public(const std::string& path) const;

  // The documentation page, its assets and the API description; nullopt for other paths.
  std::optional<Outgoing> docs(const std::string& method, const std::string& path) const;

  // The web application's page and files; nullopt for other paths and for files it lacks.
  std::optional<Outgoing> app(const std::string& method, const RequestLine& request) const;

 private:
  std::string docs_path_;
  std::string openapi_path_;
  std::string app_path_;
  std::function<Asset(std::string_view name)> app_files_;
  std::vector<std::string> public_paths_;
  std::string openapi_text_;
  std::string docs_html_;
  std::string docs_policy_;  // the page's Content-Security-Policy, with its scripts' hashes
};

// The reply to a request that no route takes: the documentation, the web application, a
// redirect to the path with or without its trailing "/", 405 or 404. `method` is the request's,
// with HEAD taken as GET.
Outgoing unrouted(const RouteTable& table, const StaticAssets& assets, const RequestLine& request,
                  const std::string& method);

}  // namespace platform::http::detail
