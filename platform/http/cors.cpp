/*
 * Decides whether a request's origin may have CORS headers, then either appends them to a finished
 * reply or builds the preflight answer. Both paths echo the request's own origin, and both send
 * Vary so that caches keep replies for different origins apart.
 */
#include "http/cors.h"

#include <algorithm>
#include <utility>

namespace platform::http::detail {

CorsPolicy::CorsPolicy(std::vector<std::string> allow_origins)
    : allow_origins_(std::move(allow_origins)) {}

bool CorsPolicy::origin_allowed(const std::string& origin) const {
  const auto& allowed = allow_origins_;
  if (allowed.empty()) return true;
  return std::any_of(allowed.begin(), allowed.end(),
                     [&](const std::string& a) { return a == "*" || a == origin; });
}

void CorsPolicy::add_cors_headers(const RequestLine& request, Outgoing& out) const {
  if (!request.has_origin || !origin_allowed(request.origin)) return;
  // A reply that already names an allowed origin is left wholly as it is, without the credentials
  // or Vary headers either.
  for (const auto& [k, v] : out.headers) {
    if (iequals(k, "Access-Control-Allow-Origin")) return;
  }
  // Credentials are allowed, so the origin is echoed rather than answered with a wildcard.
  out.headers.emplace_back("Access-Control-Allow-Origin", request.origin);
  out.headers.emplace_back("Access-Control-Allow-Credentials", "true");
  out.headers.emplace_back("Vary", "Origin");
}

Outgoing CorsPolicy::preflight(const RequestLine& request,
                               const std::string& requested_headers) const {
  Outgoing out;
  out.status = 200;
  out.content_type = "text/plain; charset=utf-8";
  out.body = "OK";
  // The origin is echoed here without a check.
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

}  // namespace platform::http::detail
