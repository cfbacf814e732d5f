#include "http/static_assets.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <utility>

namespace platform::http::detail {
namespace {

// The headers of everything that is the server's own page or one of its files: no other site
// may frame it (the documentation page is where a key is typed), nor may a browser take a file
// for another type than the one it is sent as.
void add_page_headers(Outgoing& out, std::string policy) {
  out.headers.emplace_back("X-Content-Type-Options", "nosniff");
  out.headers.emplace_back("X-Frame-Options", "DENY");
  out.headers.emplace_back("Content-Security-Policy", std::move(policy));
  out.headers.emplace_back("Referrer-Policy", "no-referrer");
}

// The policy of the documentation's assets and the API description, which are no pages.
constexpr const char* FILE_POLICY = "default-src 'none'; frame-ancestors 'none'";

// The CSP source of a script: 'sha256-' and the base64 of its text's SHA-256.
std::string script_hash_source(std::string_view script) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(script.data()), script.size(), digest);
  unsigned char base64[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
  const int length = EVP_EncodeBlock(base64, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<const char*>(base64), length) + "'";
}

// Whether the start tag `tag` (lower case, without its '>') has the attribute `name`.
bool has_attribute(std::string_view tag, std::string_view name) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; };
  for (std::size_t at = tag.find(name); at != std::string_view::npos; at = tag.find(name, at + 1)) {
    const std::size_t after = at + name.size();
    if (at > 0 && space(tag[at - 1]) &&
        (after == tag.size() || tag[after] == '=' || tag[after] == '/' || space(tag[after]))) {
      return true;
    }
  }
  return false;
}

// The hash sources of the scripts written into `html` (<script> elements without src), in
// their order, each after a space.
std::string inline_script_sources(std::string_view html) {
  std::string lower(html);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string sources;
  for (std::size_t at = lower.find("<script"); at != std::string::npos;
       at = lower.find("<script", at)) {
    const std::size_t open_end = lower.find('>', at);
    if (open_end == std::string::npos) break;
    const std::size_t close = lower.find("</script", open_end);
    if (close == std::string::npos) break;
    if (!has_attribute(std::string_view(lower).substr(at, open_end - at), "src")) {
      sources += ' ';
      sources += script_hash_source(html.substr(open_end + 1, close - open_end - 1));
    }
    at = close;
  }
  return sources;
}

// The documentation page's policy: Swagger UI's own files and its page's scripts; the styles
// it sets inline; requests (the API description, "Try it out") to this server alone.
std::string docs_page_policy(std::string_view html) {
  return "default-src 'self'; script-src 'self'" + inline_script_sources(html) +
         "; style-src 'self' 'unsafe-inline'; img-src 'self' data:; connect-src 'self'; "
         "object-src 'none'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'";
}

}  // namespace

StaticAssets::StaticAssets(const ServerOptions& options, std::string openapi_text,
                           std::string docs_html)
    : docs_path_(options.docs_path),
      openapi_path_(options.openapi_path),
      app_path_(options.app_path),
      app_files_(options.app_files),
      public_paths_(options.public_paths),
      openapi_text_(std::move(openapi_text)),
      docs_html_(std::move(docs_html)),
      docs_policy_(docs_page_policy(docs_html_)) {}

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
    add_page_headers(out, FILE_POLICY);
    return out;
  }
  if (path == docs_path_) {
    out.content_type = "text/html; charset=utf-8";
    out.body = docs_html_;
    add_page_headers(out, docs_policy_);
    return out;
  }
  const std::string prefix = docs_path_ + "/";
  if (path.rfind(prefix, 0) == 0) {
    const Asset asset = docs_asset(std::string_view(path).substr(prefix.size()));
    if (!asset.content.empty()) {
      out.content_type = std::string(asset.content_type);
      out.body = std::string(asset.content);
      out.headers.emplace_back("Cache-Control", "public, max-age=86400");
      add_page_headers(out, FILE_POLICY);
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
  // Images may be blob: URLs: the page fetches a document's page images with its key and
  // shows them from memory.
  add_page_headers(out,
                   "default-src 'self'; script-src 'self'; style-src 'self'; "
                   "img-src 'self' data: blob:; connect-src 'self'; object-src 'none'; "
                   "base-uri 'none'; form-action 'self'; frame-ancestors 'none'");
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
