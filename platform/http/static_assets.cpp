#include "http/static_assets.h"

#include <algorithm>
#include <utility>

namespace platform::http::detail {

StaticAssets::StaticAssets(const ServerOptions& options, std::string openapi_text,
                           std::string docs_html)
    : docs_path_(options.docs_path),
      openapi_path_(options.openapi_path),
      app_path_(options.app_path),
      app_files_(options.app_files),
      public_paths_(options.public_paths),
      openapi_text_(std::move(openapi_text)),
      docs_html_(std::move(docs_html)) {}

bool StaticAssets::is_public(const std::string& path) const {
  if (path == docs_path_ || path == openapi_path_) return true;
  if (path.rfind(docs_path_ + "/", 0) == 0) return true;
  if (has_app() && (path == app_path_ || path.rfind(app_path_ + "/", 0) == 0)) {
    return true;
  }
  return std::find(public_paths_.begin(), public_paths_.end(), path) != public_paths_.end();
}

std::optional<Outgoing> StaticAssets::docs(const std::string& method,
                                           const std::string& path) const {
  if (method != "GET") return std::nullopt;
  Outgoing out;
  if (path == openapi_path_) {
    out.content_type = JSON_TYPE;
    out.body = openapi_text_;
    return out;
  }
  if (path == docs_path_) {
    out.content_type = "text/html; charset=utf-8";
    out.body = docs_html_;
    return out;
  }
  const std::string prefix = docs_path_ + "/";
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

std::optional<Outgoing> StaticAssets::app(const std::string& method,
                                          const RequestLine& request) const {
  if (method != "GET" || !has_app()) return std::nullopt;
  const std::string& path = request.path;
  Outgoing out;
  if (path == app_path_) {
    out.status = 307;
    const std::string page = app_path_ + "/";
    out.headers.emplace_back("Location", request.query.empty() ? page : page + "?" + request.query);
    return out;
  }
  const std::string prefix = app_path_ + "/";
  if (path.rfind(prefix, 0) != 0) return std::nullopt;
  std::string_view name = std::string_view(path).substr(prefix.size());
  if (name.empty()) name = "index.html";
  const Asset asset = app_files_(name);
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

Outgoing unrouted(const RouteTable& table, const StaticAssets& assets, const RequestLine& request,
                  const std::string& method) {
  if (auto page = assets.docs(method, request.path)) return std::move(*page);
  if (auto page = assets.app(method, request)) return std::move(*page);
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

}  // namespace platform::http::detail
