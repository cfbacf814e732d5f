// The HTTP edges of the real service over raw sockets: hostile framings are refused from the
// request head, every framing is bounded (chunk headers and trailers too), a body never becomes
// the next request, slow clients hold no thread, ordinary forms of any size are taken in
// URL-encoded and multipart form, and no other site may frame the documentation.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <zlib.h>

#include "service/raw_connection.h"
#include "service/service_process.h"

namespace {

using json = nlohmann::json;
using ::testing::HasSubstr;
using testsupport::RawConnection;
using testsupport::ServiceProcess;

// The code sits at characters 9 to 11 of a status line: in "HTTP/1.1 413" the version and the
// space take the first nine. An empty or too short reply gives 0, which matches no expected
// status, so the check fails with the reply printed instead of throwing.
int status_of(const std::string& reply) {
  if (reply.rfind("HTTP/1.", 0) != 0 || reply.size() < 12) return 0;
  return std::stoi(reply.substr(9, 3));
}

// Cuts at the first blank line, so it is meant for text holding a single reply. With several
// replies in a row the later heads would be part of the result.
std::string body_of(const std::string& reply) {
  const auto at = reply.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : reply.substr(at + 4);
}

int count_of(const std::string& text, const std::string& needle) {
  int n = 0;
  // The search resumes one character after each hit, so overlapping matches count too: "aa" is
  // found twice in "aaa".
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

json describe(ServiceProcess& svc, const std::string& case_id) {
  auto res = svc.client().Get("/advisors/retrieval/describe_index/?case_id=" + case_id);
  EXPECT_TRUE(res);
  return res ? json::parse(res->body) : json();
}

// The values are pasted in without form encoding, so the id must need no escaping. The request
// does not ask for the connection to be closed, so a caller reads up to a marker in the reply, not
// to the end of the stream.
std::string store_content_request(const std::string& case_id) {
  const std::string body = "case_id=" + case_id + "&source=a.txt&content=hello";
  return "POST /advisors/retrieval/store_content/ HTTP/1.1\r\nHost: x\r\n"
         "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST(HttpEdges, HostileRequestsAreRefusedFromTheirHead) {
  ServiceProcess svc(
      {.env = {{"MAX_REQUEST_BODY_BYTES", "1000"}, {"HTTP_MAX_HEAD_BYTES", "4096"}}});
  const std::string store =
      "POST /advisors/retrieval/store_content/ HTTP/1.1\r\nHost: x\r\n"
      "Content-Type: application/x-www-form-urlencoded\r\n";
  // A form for case "c" in chunks of 100 bytes, 2 000 bytes in all.
  std::string form = "case_id=c&source=s&content=";
  form += std::string(2000 - form.size(), 'a');
  std::string chunked_body;
  for (std::size_t i = 0; i < form.size(); i += 100)
    chunked_body += "64\r\n" + form.substr(i, 100) + "\r\n";
  // A small form for case `case_id` in one chunk with `extension` on its size line, then the
  // last chunk with `last_extension` and the trailer fields `trailers`.
  const std::string chunked_head =
      "POST /advisors/retrieval/store_content/ HTTP/1.1\r\nHost: x\r\n"
      "Content-Type: application/x-www-form-urlencoded\r\nConnection: close\r\n"
      "Transfer-Encoding: chunked\r\n\r\n";
  auto chunked = [&](const std::string& case_id, const std::string& source,
                     const std::string& extension, const std::string& last_extension,
                     const std::string& trailers) {
    const std::string body = "case_id=" + case_id + "&source=" + source + "&content=hello";
    std::ostringstream hex;
    hex << std::hex << body.size();
    return chunked_head + hex.str() + extension + "\r\n" + body + "\r\n0" + last_extension +
           "\r\n" + trailers + "\r\n";
  };
  // An extension that makes a size line of `digits` hex digits `line` bytes long.
  auto extension = [](std::size_t line, std::size_t digits) {
    return ";x=" + std::string(line - digits - 3, 'e');
  };
  // A trailer field of `bytes` bytes with its CRLF.
  auto trailer = [](std::size_t bytes) { return "X-Pad: " + std::string(bytes - 9, 'p') + "\r\n"; };
  // What the head leaves of the 4096 bytes for the trailer fields.
  const std::size_t trailer_room = 4096 - chunked_head.size();
  struct Case {
    const char* what;
    std::string request;
    int status;
    const char* detail;  // none for an accepted request, which stores its form for case "framed"
  };
  const std::vector<Case> cases = {
      // Declared lengths: refused before any body byte is sent.
      {"length of 2 GiB", store + "Content-Length: 2147483648\r\n\r\n", 413, "limit is 1000 bytes"},
      {"length of 8 GiB", store + "Content-Length: 8589934592\r\n\r\n", 413, "limit is 1000 bytes"},
      {"length past 2^64", store + "Content-Length: 18446744073709551621\r\n\r\n", 400,
       "Content-Length"},
      {"30-digit length", store + "Content-Length: 123456789012345678901234567890\r\n\r\n", 400,
       "Content-Length"},
      {"negative length", store + "Content-Length: -1\r\n\r\n", 400, "Content-Length"},
      {"two different lengths", store + "Content-Length: 5\r\nContent-Length: 6\r\n\r\nabcdef", 400,
       ""},
      // Framings and codings are bounded or refused.
      {"chunked body over the limit",
       store + "Transfer-Encoding: chunked\r\n\r\n" + chunked_body + "0\r\n\r\n", 413,
       "limit is 1000 bytes"},
      {"one huge chunk", store + "Transfer-Encoding: chunked\r\n\r\nFFFFFFFFFF\r\n", 413, ""},
      {"gzip body", store + "Content-Encoding: gzip\r\nContent-Length: 3\r\n\r\nabc", 415, "gzip"},
      {"br body", store + "Content-Encoding: br\r\nContent-Length: 3\r\n\r\nabc", 415, "br"},
      {"gzip transfer coding", store + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 501,
       ""},
      // Chunk headers (the size line with its extensions) have at most 4096 bytes.
      {"chunk extension of 1 MiB", chunked("c", "a.txt", ";x=" + std::string(1 << 20, 'e'), "", ""),
       400, "chunk header too large: the limit is 4096 bytes"},
      {"chunk header of 4097 bytes", chunked("c", "a.txt", extension(4097, 2), "", ""), 400,
       "chunk header too large"},
      {"chunk header of 4096 bytes", chunked("framed", "ext.txt", extension(4096, 2), "", ""), 200,
       nullptr},
      {"size of 1 MiB of zeros", chunked_head + std::string(1 << 20, '0') + "1\r\nx\r\n0\r\n\r\n",
       400, "chunk header too large"},
      {"last chunk with an extension of 1 MiB",
       chunked("c", "a.txt", "", ";x=" + std::string(1 << 20, 'e'), ""), 400,
       "chunk header too large"},
      {"last chunk with an extension of 4097 bytes",
       chunked("c", "a.txt", "", extension(4097, 1), ""), 400, "chunk header too large"},
      // Trailers count against the head's limit.
      {"trailers of 1 MiB", chunked("c", "a.txt", "", "", trailer(1 << 20)), 431,
       "at most 4096 bytes"},
      {"trailers of 8000 bytes", chunked("c", "a.txt", "", "", trailer(8000)), 431,
       "Request trailers too large"},
      {"trailers one byte over what the head leaves",
       chunked("c", "a.txt", "", "", trailer(trailer_room + 1)), 431, "Request trailers too large"},
      {"trailers that fill what the head leaves",
       chunked("framed", "full.txt", "", "", trailer(trailer_room)), 200, nullptr},
      {"a small trailer", chunked("framed", "trailer.txt", "", "", "X-Checksum: abc\r\n"), 200,
       nullptr},
      // Heads that break the syntax or the limit.
      {"head over the limit",
       "GET /api/version HTTP/1.1\r\nX-Big: " + std::string(8000, 'x') + "\r\n\r\n", 431, ""},
      {"garbage request line", "\x01\x02 nonsense\r\n\r\n", 400, ""},
      {"bad header line", "GET /api/version HTTP/1.1\r\nno colon here\r\n\r\n", 400, ""},
  };
  int accepted = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    constexpr auto READ_TIMEOUT = std::chrono::seconds(10);
    RawConnection conn(svc.port(), READ_TIMEOUT);
    ASSERT_TRUE(conn.connected());
    conn.send(c.request);
    const auto started = std::chrono::steady_clock::now();
    // The server closes after a refusal (and after an accepted request with "Connection: close").
    const std::string reply = conn.read_all();
    EXPECT_LT(std::chrono::steady_clock::now() - started, READ_TIMEOUT) << "closed, not timed out";
    EXPECT_EQ(status_of(reply), c.status) << reply.substr(0, 1000);
    const auto body = json::parse(body_of(reply), nullptr, false);
    ASSERT_TRUE(body.is_object()) << reply.substr(0, 1000);
    if (c.detail == nullptr) {
      EXPECT_EQ(body["chunks"], 1) << reply;
      ++accepted;
    } else {
      EXPECT_THAT(reply, HasSubstr("\r\nConnection: close\r\n"));
      EXPECT_THAT(body.value("detail", std::string()), HasSubstr(c.detail));
    }
  }
  // Nothing refused was stored, what was accepted was, and the service still answers.
  auto res = svc.client().Get("/api/version");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(describe(svc, "c")["count"], 0);
  EXPECT_EQ(describe(svc, "framed")["count"], accepted);
}

// The peak resident memory of process `pid` in bytes, 0 when it cannot be read.
std::size_t peak_memory(pid_t pid) {
  std::istringstream status(testsupport::read_file("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

TEST(HttpEdges, AnEndlessChunkHeaderIsNotHeldInMemory) {
  ServiceProcess svc;
  auto res = svc.client().Get("/api/version");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  // Start the peak afresh (where the kernel allows it), so that it shows this request alone.
  testsupport::write_file("/proc/" + std::to_string(svc.pid()) + "/clear_refs", "5");
  const std::size_t before = peak_memory(svc.pid());
  ASSERT_GT(before, 0u);
  RawConnection conn(svc.port(), std::chrono::seconds(5));
  conn.send(
      "POST /advisors/retrieval/store_content/ HTTP/1.1\r\nHost: x\r\n"
      "Content-Type: application/x-www-form-urlencoded\r\nTransfer-Encoding: chunked\r\n\r\n"
      "5;x=");
  // 64 MiB of one extension: the server refuses it long before, and stops reading.
  const std::string block(1 << 20, 'e');
  for (int i = 0; i < 64 && conn.send(block); ++i) {
  }
  conn.read_all();
  EXPECT_LT(peak_memory(svc.pid()), before + (std::size_t{16} << 20));
  res = svc.client().Get("/api/version");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

TEST(HttpEdges, ABodyIsNeverReadAsTheNextRequest) {
  ServiceProcess svc;
  // A case to protect.
  {
    RawConnection conn(svc.port());
    conn.send(store_content_request("keep"));
    EXPECT_EQ(status_of(conn.read_until("\"chunks\"")), 200);
  }
  const std::string smuggled_body = "case_id=keep";
  const std::string smuggled =
      "POST /advisors/retrieval/delete_case_index/ HTTP/1.1\r\nHost: x\r\n"
      "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
      std::to_string(smuggled_body.size()) + "\r\n\r\n" + smuggled_body;
  struct Case {
    const char* what;
    std::string request;
  };
  std::string chunked;
  {
    std::ostringstream hex;
    hex << std::hex << smuggled.size();
    chunked = hex.str() + "\r\n" + smuggled + "\r\n0\r\n\r\n";
  }
  const std::vector<Case> cases = {
      {"GET with a length", "GET /api/version HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                                std::to_string(smuggled.size()) + "\r\n\r\n" + smuggled},
      {"HEAD with a length", "HEAD /api/version HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                                 std::to_string(smuggled.size()) + "\r\n\r\n" + smuggled},
      {"GET chunked",
       "GET /api/version HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked},
      {"unknown path with a length", "GET /nowhere HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                                         std::to_string(smuggled.size()) + "\r\n\r\n" + smuggled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RawConnection conn(svc.port(), std::chrono::seconds(3));
    conn.send(c.request + "GET /api/version HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    const std::string replies = conn.read_all();
    EXPECT_EQ(count_of(replies, "Index deleted"), 0) << replies;
    EXPECT_EQ(describe(svc, "keep")["count"], 1) << c.what;
  }
}

TEST(HttpEdges, FormsOfAnySizeInEitherEncoding) {
  ServiceProcess svc({.env = {{"CHUNK_SIZE", "100000"}, {"CHUNK_OVERLAP", "0"}}});
  auto client = svc.client();
  // 15 KB and 3 MB documents: over the old 8 KiB cap on URL-encoded bodies.
  for (std::size_t size : {std::size_t{15000}, std::size_t{3} << 20}) {
    SCOPED_TRACE(size);
    std::string content;
    while (content.size() < size)
      content += "Clause " + std::to_string(content.size()) + " & more = 100%\n";
    const std::string case_id = "form" + std::to_string(size);
    // httplib sends Params as an application/x-www-form-urlencoded body.
    auto res = client.Post(
        "/advisors/retrieval/store_content/",
        httplib::Params{{"case_id", case_id}, {"source", "doc.txt"}, {"content", content}});
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    const auto chunks = json::parse(res->body)["chunks"].get<int>();
    EXPECT_GE(chunks, static_cast<int>(content.size() / 100000))
        << "every byte of the form arrived";

    httplib::MultipartFormDataItems items = {{"case_id", case_id + "m", "", ""},
                                             {"document", content, "doc.txt", "text/plain"}};
    res = client.Post("/advisors/retrieval/store_document/", items);
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    EXPECT_EQ(json::parse(res->body)["chunks"], chunks);
  }
}

TEST(HttpEdges, ExpectContinueAndPipelining) {
  ServiceProcess svc;
  RawConnection conn(svc.port());
  const std::string body = "case_id=pipe&source=a.txt&content=hello";
  conn.send(
      "POST /advisors/retrieval/store_content/ HTTP/1.1\r\nHost: x\r\n"
      "Content-Type: application/x-www-form-urlencoded\r\nExpect: 100-continue\r\n"
      "Content-Length: " +
      std::to_string(body.size()) + "\r\n\r\n");
  EXPECT_THAT(conn.read_until("\r\n\r\n"), HasSubstr("100 Continue"));
  // The body, then two more requests in the same write.
  conn.send(body + "GET /api/version HTTP/1.1\r\nHost: x\r\n\r\n" +
            "HEAD /api/version HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  const std::string replies = conn.read_all();
  EXPECT_EQ(count_of(replies, "HTTP/1.1 200 OK"), 3) << replies;
  EXPECT_EQ(count_of(replies, "\"version\""), 1) << "HEAD has no body";
  EXPECT_EQ(describe(svc, "pipe")["count"], 1);
}

TEST(HttpEdges, SlowClientsHoldNoThread) {
  // With 30 slow clients against 8 threads, a server that tied a thread to each connection would
  // have none left for the short requests below.
  ServiceProcess svc({.env = {{"HTTP_MAX_THREADS", "8"}, {"HTTP_HEAD_TIMEOUT_SECONDS", "3"}}});
  // 30 clients that each send one header line a second and never finish their head.
  std::vector<std::unique_ptr<RawConnection>> slow;
  for (int i = 0; i < 30; ++i) {
    slow.push_back(std::make_unique<RawConnection>(svc.port()));
    slow.back()->send("GET /api/version HTTP/1.1\r\n");
  }
  // The sleeps of the two rounds add up to one second, which leaves time within the 3-second head
  // deadline: the short requests are made while the slow heads are still open.
  for (int round = 0; round < 2; ++round) {
    for (auto& c : slow) c->send("X-Slow: 1\r\n");
    // Short requests are answered meanwhile.
    for (int i = 0; i < 5; ++i) {
      auto res = svc.client().Get("/api/version");
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, 200);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  // Past the head deadline every slow client is answered 408 and closed.
  for (auto& c : slow) {
    // Returns once the server has closed the connection, so the test also waits here for the
    // deadline to pass.
    const std::string reply = c->read_all();
    EXPECT_EQ(status_of(reply), 408) << reply;
  }
}

TEST(HttpEdges, ConnectionsPerClientCanBeCapped) {
  ServiceProcess svc({.env = {{"HTTP_MAX_CONNECTIONS_PER_CLIENT", "2"}}});
  // A connection that was answered 200; earlier connections (the readiness probe's) may take a
  // moment to be counted out.
  auto admitted = [&] {
    // Up to 50 tries, 100 ms apart, so about five seconds at least. A refused connection is
    // destroyed before the next try and does not go on using up a place itself.
    for (int attempt = 0; attempt < 50; ++attempt) {
      auto conn = std::make_unique<RawConnection>(svc.port());
      conn->send("GET /api/version HTTP/1.1\r\nHost: x\r\n\r\n");
      // The closing brace ends the JSON body. The connection is returned still open, and that is
      // what keeps its place under the cap taken.
      if (status_of(conn->read_until("}")) == 200) return conn;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ADD_FAILURE() << "no connection admitted";
    // The type is spelled out because all returns of a lambda must deduce the same one; a bare
    // nullptr would not compile. The caller asserts on the null before going on.
    return std::unique_ptr<RawConnection>();
  };
  auto a = admitted();
  auto b = admitted();
  ASSERT_TRUE(a && b);
  {
    // The block destroys the refused connection before the check for a free place starts.
    RawConnection third(svc.port());
    third.send("GET /api/version HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(status_of(third.read_all()), 429);
  }
  // A connection that ends makes room for another.
  a->send("GET /api/version HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  // Waits until the server has closed its side. The other admitted connection stays open, so just
  // one of the two places becomes free.
  a->read_all();
  // The server may count the ended connection out a moment after closing it, so a refusal here is
  // tried again. The first 200 ends the test as passed.
  for (int attempt = 0; attempt < 50; ++attempt) {
    RawConnection next(svc.port(), std::chrono::seconds(5));
    next.send("GET /api/version HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    const int status = status_of(next.read_all());
    if (status == 200) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ADD_FAILURE() << "no room after a connection ended";
}

TEST(HttpEdges, APortThatCannotBeListenedOnEndsStartUpWithAFailureStatus) {
  // Hold a port, then start the service on it.
  const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len);
  ServiceProcess svc(
      {.env = {{"PORT", std::to_string(ntohs(addr.sin_port))}}, .wait_ready = false});
  const auto status = svc.wait_exit();
  ::close(holder);
  ASSERT_TRUE(status.has_value());
  EXPECT_NE(*status, 0);
  EXPECT_THAT(svc.stderr_text(), HasSubstr("cannot listen"));
}

// A stored (uncompressed) ZIP written as it is sent: a small text document and a large entry of
// zero bytes, so that a 1 GiB upload needs no 1 GiB buffer on the client's side either.
class StreamedZip {
 public:
  // A local header precedes its data and carries the checksum, so both checksums must be known
  // before anything is sent. The zeros are run through one reused block of 1 MiB, which for 1 GiB
  // means 1 024 passes.
  StreamedZip(std::string text, std::uint64_t zeros) : text_(std::move(text)), zeros_(zeros) {
    std::string block(1 << 20, '\0');
    uLong crc = crc32(0, nullptr, 0);
    for (std::uint64_t left = zeros; left > 0;) {
      // The last block may be shorter than 1 MiB. The cast is harmless because the value never
      // exceeds the block size.
      const auto n = static_cast<uInt>(std::min<std::uint64_t>(left, block.size()));
      crc = crc32(crc, reinterpret_cast<const Bytef*>(block.data()), n);
      left -= n;
    }
    zeros_crc_ = static_cast<std::uint32_t>(crc);
    text_crc_ = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(text_.data()), static_cast<uInt>(text_.size())));
  }

  // Must equal the number of bytes write() sends, because the request's Content-Length is computed
  // from it before sending. Both use the same header helpers, so a change to the layout reaches
  // both. For a text of 37 bytes the archive is the zeros plus 257 bytes.
  std::uint64_t size() const {
    return local(TEXT_NAME, text_crc_, text_.size()).size() + text_.size() +
           local(BLOB_NAME, zeros_crc_, zeros_).size() + zeros_ + central().size();
  }

  // Sends the archive through `send` in pieces.
  template <typename Send>
  bool write(Send&& send) const {
    // A false result from the callback ends the writing at once and is passed on to the caller, so
    // a broken connection does not cost the rest of the gigabyte.
    if (!send(local(TEXT_NAME, text_crc_, text_.size()) + text_)) return false;
    if (!send(local(BLOB_NAME, zeros_crc_, zeros_))) return false;
    const std::string block(1 << 20, '\0');
    for (std::uint64_t left = zeros_; left > 0;) {
      const auto n = std::min<std::uint64_t>(left, block.size());
      if (!send(block.substr(0, n))) return false;
      left -= n;
    }
    return send(central());
  }

 private:
  static constexpr const char* TEXT_NAME = "text/a.txt";
  static constexpr const char* BLOB_NAME = "data/blob.bin";

  // ZIP numbers are little-endian whatever the machine: 0x1234 is written as 34 12.
  static void put16(std::string& out, unsigned v) {
    out.push_back(static_cast<char>(v & 0xff));
    out.push_back(static_cast<char>((v >> 8) & 0xff));
  }
  // Writes only the low 32 bits, lowest byte first, so 1 GiB comes out as 00 00 00 40. Sizes and
  // offsets must therefore stay below 4 GiB; larger ones would need the ZIP64 records, which are
  // not written here.
  static void put32(std::string& out, std::uint64_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  }
  static std::string local(const std::string& name, std::uint32_t crc, std::uint64_t size) {
    std::string h;
    put32(h, 0x04034b50);
    put16(h, 20);
    put16(h, 0);
    put16(h, 0);  // stored
    put16(h, 0);
    put16(h, 0x21);
    put32(h, crc);
    // The compressed and the uncompressed size are the same number, since a stored entry is copied
    // as it is.
    put32(h, size);
    put32(h, size);
    put16(h, static_cast<unsigned>(name.size()));
    put16(h, 0);
    return h + name;
  }
  // Builds the directory and the end record that follow the entries. The entries must be listed in
  // the order write() sends them, because each offset is the sum of the headers and data before
  // it: 0 for the text, and 40 + 37 = 77 for the blob when the text is 37 bytes long.
  std::string central() const {
    std::string cd;
    std::uint64_t offset = 0;
    const std::vector<std::tuple<std::string, std::uint32_t, std::uint64_t>> entries = {
        {TEXT_NAME, text_crc_, text_.size()}, {BLOB_NAME, zeros_crc_, zeros_}};
    for (const auto& [name, crc, size] : entries) {
      put32(cd, 0x02014b50);
      put16(cd, 20);
      put16(cd, 20);
      put16(cd, 0);
      put16(cd, 0);
      put16(cd, 0);
      put16(cd, 0x21);
      put32(cd, crc);
      put32(cd, size);
      put32(cd, size);
      put16(cd, static_cast<unsigned>(name.size()));
      put16(cd, 0);
      put16(cd, 0);
      put16(cd, 0);
      put16(cd, 0);
      put32(cd, 0);
      put32(cd, offset);
      cd += name;
      offset += local(name, crc, size).size() + size;
    }
    std::string end;
    put32(end, 0x06054b50);
    put16(end, 0);
    put16(end, 0);
    // The number of entries, on this disk and in total. Both have to follow if an entry is added
    // to the list above.
    put16(end, 2);
    put16(end, 2);
    put32(end, cd.size());
    // After the loop the offset has passed the last entry, which is just where the directory
    // begins.
    put32(end, offset);
    put16(end, 0);
    return cd + end;
  }

  std::string text_;
  std::uint64_t zeros_;
  std::uint32_t text_crc_ = 0;
  std::uint32_t zeros_crc_ = 0;
};

TEST(HttpEdges, AOneGibUploadIsStreamedThrough) {
  ServiceProcess svc({.env = {{"MAX_REQUEST_BODY_BYTES", std::to_string(std::int64_t{2} << 30)}}});
  const StreamedZip zip("The lease was signed by both parties.", std::uint64_t{1} << 30);
  const std::string boundary = "----verquill-test-boundary";
  const std::string head_part =
      "--" + boundary +
      "\r\nContent-Disposition: form-data; name=\"case_id\"\r\n\r\nbig\r\n"
      "--" +
      boundary +
      "\r\nContent-Disposition: form-data; name=\"zip_file\"; "
      "filename=\"big.zip\"\r\nContent-Type: application/zip\r\n\r\n";
  const std::string tail_part = "\r\n--" + boundary + "--\r\n";
  RawConnection conn(svc.port(), std::chrono::seconds(300));
  ASSERT_TRUE(conn.send(
      "POST /advisors/retrieval/store_zip_texts/ HTTP/1.1\r\nHost: x\r\n"
      "Content-Type: multipart/form-data; boundary=" +
      boundary +
      "\r\nContent-Length: " + std::to_string(head_part.size() + zip.size() + tail_part.size()) +
      "\r\nConnection: close\r\n\r\n" + head_part));
  ASSERT_TRUE(zip.write([&](const std::string& bytes) { return conn.send(bytes); }));
  ASSERT_TRUE(conn.send(tail_part));
  const std::string reply = conn.read_all();
  ASSERT_EQ(status_of(reply), 200) << reply;
  EXPECT_EQ(json::parse(body_of(reply)), json({{"message", "ZIP indexed successfully"},
                                               {"case_id", "big"},
                                               {"files_indexed", 1},
                                               {"total_chunks", 1}}));
}

TEST(HttpEdges, TheDocumentationCannotBeFramedByAnotherSite) {
  // With keys: the page where a key is typed under "Authorize", public like its files.
  ServiceProcess svc({.env = {{"API_KEYS", "k1"}}});
  auto client = svc.client();
  for (const std::string path :
       {"/docs", "/docs/swagger-ui.css", "/docs/swagger-ui-bundle.js", "/openapi.json"}) {
    SCOPED_TRACE(path);
    auto res = client.Get(path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("X-Frame-Options"), "DENY");
    EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff");
    const std::string policy = res->get_header_value("Content-Security-Policy");
    EXPECT_THAT(policy, HasSubstr("frame-ancestors 'none'"));
    if (path == "/docs") {
      // Its inline script by its hash: no other inline script, no eval.
      const auto scripts = policy.find("script-src ");
      ASSERT_NE(scripts, std::string::npos) << policy;
      const std::string script_src = policy.substr(scripts, policy.find(';', scripts) - scripts);
      EXPECT_THAT(script_src, HasSubstr(" 'sha256-"));
      EXPECT_THAT(script_src, ::testing::Not(HasSubstr("unsafe")));
    }
  }
}

TEST(HttpEdges, LongestIdentifiersWorkOnGetRoutesToo) {
  ServiceProcess svc;
  // 1 000 code points of four bytes each: 12 000 bytes once percent-encoded in a query.
  std::string id;
  for (int i = 0; i < 1000; ++i) id += "\xF0\x9F\x93\x84";
  auto client = svc.client();
  auto res =
      client.Post("/advisors/retrieval/store_content/",
                  httplib::Params{{"case_id", id}, {"source", "a.txt"}, {"content", "hello"}});
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  res = client.Get("/advisors/retrieval/describe_index/?case_id=" +
                   httplib::detail::encode_query_param(id));
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(json::parse(res->body)["count"], 1);
}

}  // namespace
