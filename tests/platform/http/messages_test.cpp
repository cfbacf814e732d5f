// Replies on the wire and the header text helpers: a handler's reply becomes a JSON body (or
// none), refusals carry {"detail": text}, invalid UTF-8 is replaced rather than failing the
// reply, and header values compare without case and without surrounding blanks.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "http/messages.h"

namespace {

using platform::http::Json;
using platform::http::Reply;
using platform::http::detail::detail_reply;
using platform::http::detail::from_reply;
using platform::http::detail::iequals;
using platform::http::detail::json_text;
using platform::http::detail::trim;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Each reply is compared whole, header list included, so a header added, dropped or reordered by
// from_reply fails its case.
TEST(HttpMessages, RepliesOnTheWire) {
  struct Case {
    const char* what;
    Reply reply;
    int status;
    std::string content_type;
    std::string body;
    Headers headers;
  };
  // Built before the table because the extra header is appended to a finished Reply; the status
  // 202 must survive next to it.
  Reply with_header = Reply::json(Json{{"ok", true}}, 202);
  with_header.headers.emplace_back("X-Extra", "1");
  // The first case writes "b" before "a" and expects that order in the body, so keys keep the
  // order in which they were given and are not sorted.
  const std::vector<Case> cases = {
      {"a JSON body",
       Reply::json(Json{{"b", 1}, {"a", "x"}}, 201),
       201,
       "application/json",
       R"({"b":1,"a":"x"})",
       {}},
      {"an empty object is a body", Reply::json(Json::object()), 200, "application/json", "{}", {}},
      {"a redirect has no body",
       Reply::redirect("/to?x=1"),
       307,
       "",
       "",
       {{"Location", "/to?x=1"}}},
      {"headers are kept",
       with_header,
       202,
       "application/json",
       R"({"ok":true})",
       {{"X-Extra", "1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto out = from_reply(c.reply);
    EXPECT_EQ(out.status, c.status);
    EXPECT_EQ(out.content_type, c.content_type);
    EXPECT_EQ(out.body, c.body);
    EXPECT_EQ(out.headers, c.headers);
  }
  // The quotes in the text must come out escaped, or the body would no longer be valid JSON.
  const auto refusal = detail_reply(422, "Missing \"q\"");
  EXPECT_EQ(refusal.status, 422);
  EXPECT_EQ(refusal.content_type, "application/json");
  EXPECT_EQ(refusal.body, R"({"detail":"Missing \"q\""})");
}

TEST(HttpMessages, JsonTextKeepsUtf8AndReplacesInvalidBytes) {
  EXPECT_EQ(json_text(Json("\xC3\xA9t\xC3\xA9")), "\"\xC3\xA9t\xC3\xA9\"");
  // The literal is split because a hex escape takes in every hex digit that follows, and "b" is
  // one. The byte 0xFF never occurs in valid UTF-8; it becomes U+FFFD (EF BF BD) while both
  // neighbours stay.
  EXPECT_EQ(json_text(Json("a\xFF"
                           "b")),
            "\"a\xEF\xBF\xBD"
            "b\"");
  EXPECT_EQ(json_text(Json{{"k", {1, 2}}}), R"({"k":[1,2]})");
}

TEST(HttpMessages, HeaderTextHelpers) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  // The last two pairs differ only at their end, so a comparison that stops early or skips the
  // lengths fails.
  const std::vector<Case> cases = {
      {"chunked", "Chunked", true},
      {"100-CONTINUE", "100-continue", true},
      {"", "", true},
      {"chunked", "chunked ", false},
      {"gzip", "gzi", false},
      {"identity", "identitz", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + std::string(c.b));
    EXPECT_EQ(iequals(c.a, c.b), c.equal);
  }
  EXPECT_EQ(trim(" \t chunked\t "), "chunked");
  EXPECT_EQ(trim("a b"), "a b");
  // Text of nothing but blanks must end up empty, with no character to stop the search from either
  // side.
  EXPECT_EQ(trim(" \t "), "");
  EXPECT_EQ(trim("\r\nx\r\n"), "\r\nx\r\n");  // only spaces and tabs
}

}  // namespace
