// Requests read from bytes in hand, as a connection reads them: whatever the size of each read,
// a head and a body are taken whole or refused with the status their limit gives (431 for a head
// or trailers too large, 400 for a chunk header too large or broken syntax, 413 for a body over
// its limit, 501 and 415 for codings the server does not take), and the requests of a kept-alive
// connection follow one another.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/request_reading.h"

namespace {

using platform::http::detail::MAX_CHUNK_HEADER_BYTES;
using platform::http::detail::read_requests;
using platform::http::detail::ReadLimits;

const std::string POST = "POST /documents/text HTTP/1.1\r\nHost: h\r\n";
const std::string CHUNKED = POST + "Transfer-Encoding: chunked\r\n\r\n";

std::string trailer_of(std::size_t bytes) {
  return "X-T: " + std::string(bytes - 7, 't') + "\r\n";  // the field with its CRLF
}

TEST(RequestReading, EachRequestIsReadWholeOrRefused) {
  const ReadLimits limits{1024, 100};
  struct Case {
    const char* what;
    std::string wire;
    std::vector<std::string> bodies;  // of the requests read whole, in order
    int refusal;                      // of the last request; 0 for none
  };
  const std::vector<Case> cases = {
      {"a body by its length", POST + "Content-Length: 5\r\n\r\nhello", {"hello"}, 0},
      {"chunks with extensions and trailers",
       CHUNKED + "5;a=b\r\nhello\r\n1\r\n!\r\n0;last\r\nX-T: t\r\n\r\n",
       {"hello!"},
       0},
      {"two requests on one connection",
       POST + "Content-Length: 1\r\n\r\nxGET /a HTTP/1.1\r\nHost: h\r\n\r\n",
       {"x", ""},
       0},
      {"HTTP/1.0 ends the connection", "GET / HTTP/1.0\r\n\r\nGET / HTTP/1.1\r\n\r\n", {""}, 0},
      {"a head over its limit",
       "GET / HTTP/1.1\r\nX: " + std::string(1100, 'x') + "\r\n\r\n",
       {},
       431},
      {"a head one byte over its limit",
       "GET /" + std::string(1001, 'a') + " HTTP/1.1\r\nX: x\r\n\r\n",
       {},
       431},
      {"a body over its limit", POST + "Content-Length: 101\r\n\r\n", {}, 413},
      {"chunks over the body's limit",
       CHUNKED + "40\r\n" + std::string(64, 'a') + "\r\n40\r\n" + std::string(64, 'b') + "\r\n",
       {},
       413},
      {"a chunk header at its limit",
       CHUNKED + "1;" + std::string(MAX_CHUNK_HEADER_BYTES - 2, 'e') + "\r\nx\r\n0\r\n\r\n",
       {"x"},
       0},
      {"a chunk header past its limit",
       CHUNKED + "1;" + std::string(MAX_CHUNK_HEADER_BYTES - 1, 'e') + "\r\nx\r\n0\r\n\r\n",
       {},
       400},
      {"a last chunk header past its limit",
       CHUNKED + "0;" + std::string(MAX_CHUNK_HEADER_BYTES, 'e') + "\r\n\r\n",
       {},
       400},
      {"trailers past what the head left",
       CHUNKED + "0\r\n" + trailer_of(1024 - CHUNKED.size() + 1) + "\r\n",
       {},
       431},
      {"trailers within what the head left",
       CHUNKED + "0\r\n" + trailer_of(1024 - CHUNKED.size()) + "\r\n",
       {""},
       0},
      {"a chunk size line past the read buffer", CHUNKED + std::string(6000, '0'), {}, 400},
      {"a chunk size line cut short", CHUNKED + std::string(3000, '0'), {}, 0},
      {"gzip transfer coding", POST + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", {}, 501},
      {"a compressed body", POST + "Content-Encoding: br\r\nContent-Length: 0\r\n\r\n", {}, 415},
      {"an invalid length", POST + "Content-Length: 1, 2\r\n\r\nx", {}, 400},
      {"broken syntax", "GET / HTTP/1.1\r\nno colon\r\n\r\n", {}, 400},
  };
  for (const auto& c : cases) {
    for (const std::size_t read_size : {std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
      SCOPED_TRACE(std::string(c.what) + ", reads of " + std::to_string(read_size));
      const auto requests = read_requests(c.wire, limits, read_size);
      std::vector<std::string> bodies;
      for (const auto& r : requests) {
        if (r.complete) bodies.push_back(r.body);
      }
      EXPECT_EQ(bodies, c.bodies);
      ASSERT_FALSE(requests.empty());
      EXPECT_EQ(requests.back().refusal ? requests.back().refusal->status : 0, c.refusal);
    }
  }
}

// The parser measures a head that lies whole in the read buffer by its request line and its
// fields apart, each against the limit; together they may not pass it either.
TEST(RequestReading, AHeadOverItsLimitIsRefusedHoweverItArrives) {
  const ReadLimits limits{192, 100};
  const std::string line = "GET /" + std::string(100, 'a') + " HTTP/1.1\r\n";
  const std::string fields = "Host: h\r\nX: " + std::string(100, 'x') + "\r\n\r\n";
  ASSERT_LT(line.size(), limits.max_head_bytes);
  ASSERT_LT(fields.size(), limits.max_head_bytes);
  // Its length comes first, before what else the head gets wrong (a body over its limit).
  const std::string too_long = "Content-Length: 101\r\n" + fields;
  for (const std::string& wire :
       {line + fields, "GET / HTTP/1.1\r\n\r\n" + line + fields, line + too_long}) {
    for (const std::size_t read_size : {std::size_t{1}, std::size_t{7}, wire.size()}) {
      SCOPED_TRACE(std::to_string(wire.size()) + " bytes in reads of " + std::to_string(read_size));
      const auto requests = read_requests(wire, limits, read_size);
      ASSERT_FALSE(requests.empty());
      ASSERT_TRUE(requests.back().refusal);
      EXPECT_EQ(requests.back().refusal->status, 431);
      EXPECT_EQ(requests.back().refusal->detail, "Request head too large: the limit is 192 bytes");
    }
  }
}

TEST(RequestReading, TheRequestLineIsNoted) {
  const auto requests = read_requests("GET /a%20b/?x=%20 HTTP/1.0\r\n\r\n", ReadLimits{}, 4096);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].line.method, "GET");
  EXPECT_EQ(requests[0].line.target, "/a%20b/?x=%20");
  EXPECT_EQ(requests[0].line.path, "/a b/");
  EXPECT_EQ(requests[0].line.query, "x=%20");
  EXPECT_EQ(requests[0].line.version, "HTTP/1.0");
  EXPECT_FALSE(requests[0].line.keep_alive);
}

}  // namespace
