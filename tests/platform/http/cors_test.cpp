// The CORS policy: which origins it allows, the headers it adds to a reply (the origin echoed,
// with credentials) and its answer to a preflight.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "http/cors.h"

namespace {

using platform::http::detail::CorsPolicy;
using platform::http::detail::Outgoing;
using platform::http::detail::RequestLine;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Runs CorsPolicy through three tables: the bare decision on an origin, the headers added to a
// finished reply, and the reply to a preflight. Header lists are compared as whole vectors, so the
// order of the pairs and the case of their names matter. A request made here has both has_origin
// and origin set, while a default RequestLine stands for one that sent no Origin.
RequestLine from_origin(std::string origin) {
  RequestLine request;
  request.has_origin = true;
  request.origin = std::move(origin);
  return request;
}

TEST(HttpCors, AllowedOrigins) {
  struct Case {
    const char* what;
    std::vector<std::string> allow;
    std::string origin;
    bool allowed;
  };
  // An empty list, or a "*" anywhere in it, lets each origin through. Otherwise the origin must
  // equal an entry character for character: nothing is normalised, so a different port, an
  // upper-case letter or a trailing slash is enough to refuse it.
  const std::vector<Case> cases = {
      {"no list: any origin", {}, "https://anywhere.example", true},
      {"no list: even an empty origin", {}, "", true},
      {"a wildcard", {"*"}, "https://anywhere.example", true},
      {"a wildcard among others", {"https://a.example", "*"}, "https://b.example", true},
      {"listed", {"https://a.example", "https://b.example"}, "https://b.example", true},
      {"not listed", {"https://a.example"}, "https://b.example", false},
      {"another scheme", {"https://a.example"}, "http://a.example", false},
      {"another port", {"https://a.example"}, "https://a.example:8443", false},
      {"another case", {"https://a.example"}, "https://A.example", false},
      {"a trailing slash", {"https://a.example"}, "https://a.example/", false},
      {"an empty origin", {"https://a.example"}, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(CorsPolicy(c.allow).origin_allowed(c.origin), c.allowed);
  }
}

TEST(HttpCors, HeadersAddedToReplies) {
  // Browsers do not accept "*" for requests with credentials, hence the echoed origin. As the
  // reply then differs by origin, Vary tells caches to keep such replies apart.
  const Headers echoed = {{"Access-Control-Allow-Origin", "https://a.example"},
                          {"Access-Control-Allow-Credentials", "true"},
                          {"Vary", "Origin"}};
  struct Case {
    const char* what;
    RequestLine request;
    Headers before;
    Headers after;
  };
  // The last row spells the header in lower case to show that an existing one is found whatever
  // its case; none of the three headers is added then.
  const std::vector<Case> cases = {
      {"an allowed origin is echoed", from_origin("https://a.example"), {}, echoed},
      {"after the reply's own headers",
       from_origin("https://a.example"),
       {{"Location", "/x"}},
       {{"Location", "/x"}, echoed[0], echoed[1], echoed[2]}},
      {"no origin", RequestLine{}, {{"Location", "/x"}}, {{"Location", "/x"}}},
      {"an origin not allowed", from_origin("https://evil.example"), {}, {}},
      {"the reply names its own origin",
       from_origin("https://a.example"),
       {{"access-control-allow-origin", "https://other.example"}},
       {{"access-control-allow-origin", "https://other.example"}}},
  };
  const CorsPolicy policy({"https://a.example"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Status and body are filled in so that the checks below can show that only the header list
    // changes.
    Outgoing out;
    out.status = 201;
    out.body = "{}";
    out.headers = c.before;
    policy.add_cors_headers(c.request, out);
    EXPECT_EQ(out.headers, c.after);
    EXPECT_EQ(out.status, 201);
    EXPECT_EQ(out.body, "{}");
  }
}

TEST(HttpCors, Preflight) {
  const Headers common = {
      {"Access-Control-Allow-Origin", "https://a.example"},
      {"Access-Control-Allow-Credentials", "true"},
      {"Access-Control-Allow-Methods", "DELETE, GET, HEAD, OPTIONS, PATCH, POST, PUT"},
      {"Access-Control-Max-Age", "600"},
      {"Vary", "Origin"}};
  struct Case {
    const char* what;
    std::string requested_headers;
    Headers headers;
  };
  Headers with_requested = common;
  // Appended after Vary, because the expected order is part of the comparison.
  with_requested.emplace_back("Access-Control-Allow-Headers", "authorization, content-type");
  const std::vector<Case> cases = {
      {"no headers requested", "", common},
      {"requested headers are allowed as asked", "authorization, content-type", with_requested},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The policy has an empty list, so the origin is allowed and the reply carries the full set of
    // headers.
    const Outgoing out =
        CorsPolicy({}).preflight(from_origin("https://a.example"), c.requested_headers);
    EXPECT_EQ(out.status, 200);
    EXPECT_EQ(out.content_type, "text/plain; charset=utf-8");
    EXPECT_EQ(out.body, "OK");
    EXPECT_EQ(out.headers, c.headers);
  }
}

}  // namespace
