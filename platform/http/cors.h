// The server's CORS policy: which origins get CORS replies, the headers added to a reply for
// them, and the answer to a preflight. Credentials are allowed, so an allowed origin is echoed
// rather than answered with a wildcard.
//
// Thread safety: a CorsPolicy is immutable after construction; its members may be called from
// any number of threads at once.
#pragma once

#include <string>
#include <vector>

#include "http/messages.h"

namespace platform::http::detail {

class CorsPolicy {
 public:
  // Empty or holding "*": every origin.
  explicit CorsPolicy(std::vector<std::string> allow_origins);

  bool origin_allowed(const std::string& origin) const;
  // Adds the CORS headers to a reply to a request from an allowed origin, unless the reply
  // already carries an Access-Control-Allow-Origin header.
  void add_cors_headers(const RequestLine& request, Outgoing& out) const;
  // The reply to a preflight, whose origin the caller has found allowed; `requested_headers`
  // (its Access-Control-Request-Headers) are allowed as asked.
  Outgoing preflight(const RequestLine& request, const std::string& requested_headers) const;

 private:
  std::vector<std::string> allow_origins_;
};

}  // namespace platform::http::detail
