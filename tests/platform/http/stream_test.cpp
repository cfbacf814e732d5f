// Streamed replies over real sockets: the head goes out at once and each send() arrives as its
// own chunk while the producer still runs; the connection is kept alive afterwards (with a
// request the client pipelined meanwhile); a client that closes, or a server that stops, is seen
// by disconnected() while the producer waits; a producer that throws breaks the reply off; a
// client that reads nothing does not make the server queue without bound.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "http/routes.h"
#include "http/server.h"

namespace {

using namespace std::chrono_literals;
using platform::http::AccessRecord;
using platform::http::ApiInfo;
using platform::http::Json;
using platform::http::Reply;
using platform::http::ReplyStream;
using platform::http::Route;
using platform::http::RouteTable;
using platform::http::Runs;
using platform::http::Server;
using platform::http::ServerHooks;
using platform::http::ServerOptions;
using platform::http::StreamProducer;

// A server on a free loopback port, serving on a thread of its own, with what its hooks heard.
class TestServer {
 public:
  // Overrides the host and port whatever the options say; port 0 makes the system pick a free one,
  // so tests running side by side do not collide. The hooks capture `this` and are called from the
  // server's threads, so they take the lock before they touch the records.
  explicit TestServer(RouteTable table, ServerOptions options = {}) {
    options.host = "127.0.0.1";
    options.port = 0;
    ServerHooks hooks;
    hooks.on_access = [this](const AccessRecord& record) {
      std::lock_guard lock(mutex_);
      access_.push_back(record);
      changed_.notify_all();
    };
    hooks.on_unhandled_failure = [this](const std::string& message) {
      std::string what;
      try {
        // Rethrows the exception being handled to get at its text. This works only while the hook
        // is called from within a catch block; with no current exception a bare throw ends the
        // program.
        throw;
      } catch (const std::exception& e) {
        what = e.what();
      }
      std::lock_guard lock(mutex_);
      failures_.push_back(message + ": " + what);
    };
    server_.emplace(std::move(table), ApiInfo{"test", "", "1"}, std::move(options), hooks);
    // Bound on this thread before serving starts, so port() already gives the chosen port when the
    // constructor returns.
    server_->bind();
    // The launch policy matters: without it the call could be deferred until get(), and nothing
    // would serve meanwhile.
    serving_ = std::async(std::launch::async, [this] { server_->serve(); });
  }
  // Serving must be over before the members go, because the hooks still use the mutex and the
  // records.
  ~TestServer() { stop(); }

  int port() const { return server_->port(); }
  // Stops the server and waits for serve() to return; the time that took.
  std::chrono::steady_clock::duration stop() {
    const auto begin = std::chrono::steady_clock::now();
    // get() leaves the future invalid, so a second stop(), such as the destructor's after a test's
    // own, does nothing. It also rethrows whatever serve() threw.
    if (serving_.valid()) {
      server_->stop();
      serving_.get();
    }
    return std::chrono::steady_clock::now() - begin;
  }
  // Waits for `n` access records (10 s at most) and returns them all.
  std::vector<AccessRecord> access(std::size_t n) {
    std::unique_lock lock(mutex_);
    // A timeout is not reported: fewer than `n` records may come back, so callers check the size
    // or use at().
    changed_.wait_for(lock, 10s, [&] { return access_.size() >= n; });
    return access_;
  }
  std::vector<std::string> failures() {
    std::lock_guard lock(mutex_);
    return failures_;
  }

 private:
  // Members are destroyed in reverse order, so what the hooks use is declared before the server
  // and outlives it.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<AccessRecord> access_;
  std::vector<std::string> failures_;
  std::optional<Server> server_;
  std::future<void> serving_;
};

// A client connection over a raw socket; every read waits at most `timeout`.
class Client {
 public:
  explicit Client(int port, std::optional<int> receive_buffer = std::nullopt) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Set before connecting, because the receive window's scale is settled while the connection is
    // set up.
    if (receive_buffer) {
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &*receive_buffer, sizeof *receive_buffer);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      throw std::runtime_error("cannot connect");
    }
  }
  ~Client() { close(); }
  // A copy would close the same descriptor a second time.
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void send(const std::string& bytes) {
    // MSG_NOSIGNAL turns a send to a closed connection into an error; otherwise SIGPIPE would end
    // the whole test program. A failed ASSERT leaves only this function, and the test goes on.
    ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    // Makes close() repeatable: a test may close early and the destructor still runs, without
    // closing a descriptor number that has since been reused.
    fd_ = -1;
  }

  // Reads until what was received holds `needle`; false when the connection ends or `timeout`
  // passes first.
  bool read_until(const std::string& needle, std::chrono::milliseconds timeout = 10s) {
    // One deadline for all reads together, so a server that sends a byte now and then cannot
    // stretch the wait.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The search starts behind the replies already taken, so text from an earlier reply on the
    // same connection does not count. Nothing is consumed here; take_response() does that.
    while (received_.find(needle, consumed_) == std::string::npos) {
      if (!read_some(deadline)) return false;
    }
    return true;
  }
  // Reads until the server closes the connection; false when `timeout` passes first.
  bool read_to_end(std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!ended_) {
      // read_some() returns false both for a timeout and for the end of the connection; `ended_`
      // tells them apart.
      if (!read_some(deadline) && !ended_) return false;
    }
    return true;
  }
  // True when nothing more arrives within `wait`, the connection still open.
  bool quiet_for(std::chrono::milliseconds wait) {
    const std::size_t before = received_.size();
    // A single read is enough: the first byte or a close already settles the answer.
    read_some(std::chrono::steady_clock::now() + wait);
    return received_.size() == before && !ended_;
  }

  // One reply from what was received: the head, then the body as Content-Length or the chunked
  // coding frame it. Its chunks (in order) and whether the chunked body ended properly.
  struct Response {
    std::string head;
    std::vector<std::string> chunks;
    bool complete = false;
    std::string body() const {
      std::string out;
      for (const auto& c : chunks) out += c;
      return out;
    }
  };
  // Takes the next reply (which must have arrived whole, or up to where the connection ended).
  Response take_response() {
    Response r;
    const auto head_end = received_.find("\r\n\r\n", consumed_);
    // Without a complete head the reply stays empty and nothing is consumed, so a later call can
    // try again once more has arrived.
    if (head_end == std::string::npos) return r;
    r.head = received_.substr(consumed_, head_end + 4 - consumed_);
    std::size_t at = head_end + 4;
    const auto length = header(r.head, "Content-Length");
    if (!length.empty()) {
      // The length is not checked against what has arrived, so the caller first waits for the end
      // of the body.
      r.chunks.push_back(received_.substr(at, std::stoul(length)));
      r.complete = true;
      consumed_ = at + std::stoul(length);
      return r;
    }
    if (header(r.head, "Transfer-Encoding") == "chunked" && r.head.rfind("HEAD", 0) != 0) {
      for (;;) {
        // A chunk is its size in hex, CRLF, the data, CRLF: "6\r\nbefore\r\n" for "before". `at`
        // stands at the start of the size line.
        const auto line_end = received_.find("\r\n", at);
        if (line_end == std::string::npos) break;
        const std::size_t size = std::stoul(received_.substr(at, line_end - at), nullptr, 16);
        if (size == 0) {
          // Size 0 marks the last chunk. The body counts as complete only when the blank line
          // follows at once, so trailers are not accepted.
          if (received_.compare(line_end, 4, "\r\n\r\n") == 0) {
            r.complete = true;
            at = line_end + 4;
          }
          break;
        }
        // A chunk that was cut off is left out and `complete` stays false. For "6\r\nbefore\r\n"
        // the size line ends at 1, and 1 + 2 + 6 + 2 = 11 bytes are needed, the whole text.
        if (received_.size() < line_end + 2 + size + 2) break;
        r.chunks.push_back(received_.substr(line_end + 2, size));
        EXPECT_EQ(received_.compare(line_end + 2 + size, 2, "\r\n"), 0) << "chunk not closed";
        at = line_end + 2 + size + 2;
      }
      // Stops behind the last whole chunk, so whatever was not understood remains visible in
      // unread().
      consumed_ = at;
      return r;
    }
    consumed_ = head_end + 4;  // no body framing: the rest until the connection ended
    r.chunks.push_back(received_.substr(consumed_));
    consumed_ = received_.size();
    // With neither a length nor chunks, the close of the connection is the only mark of the body's
    // end.
    r.complete = ended_;
    return r;
  }
  const std::string& received() const { return received_; }
  std::string unread() const { return received_.substr(consumed_); }
  bool ended() const { return ended_; }

  // The value of header `name` in `head`, or "".
  static std::string header(const std::string& head, const std::string& name) {
    // The leading CRLF anchors the name at the start of a line, so "Type" is not found inside
    // "Content-Type". The name must match in case as well.
    const auto at = head.find("\r\n" + name + ": ");
    if (at == std::string::npos) return {};
    // Skips the name and the four characters around it, the CRLF before and the ": " after.
    const auto begin = at + 4 + name.size();
    return head.substr(begin, head.find("\r\n", begin) - begin);
  }

 private:
  // Waits for one batch of bytes and appends it. False means that the deadline passed, the
  // connection ended or it failed; only a failed or empty recv() sets `ended_`.
  bool read_some(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Returning here also keeps a negative number from poll(), which would take it as a wait
    // without limit. Less than a millisecond rounds down to 0 and counts as passed.
    if (left.count() <= 0 || ended_) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buffer[65536];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    // 0 is an orderly close and a negative result an error such as a reset; the tests treat both
    // as the end.
    if (n <= 0) {
      ended_ = true;
      return false;
    }
    received_.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  // Holds everything since the connection was opened and is never shortened, so `consumed_` can be
  // a plain index into it: what lies before belongs to replies already taken.
  std::string received_;
  std::size_t consumed_ = 0;
  bool ended_ = false;
};

// Each extra header brings its own CRLF; the last "\r\n" here is the blank line that ends the
// head.
std::string request(const std::string& method, const std::string& path,
                    const std::string& extra_headers = "", const std::string& version = "1.1") {
  return method + " " + path + " HTTP/" + version + "\r\nHost: test\r\n" + extra_headers + "\r\n";
}

// Lets a test hold a producer at a point until it allows it on.
class Gate {
 public:
  void open() {
    std::lock_guard lock(mutex_);
    // The gate never closes again, so a wait() that comes after open() returns at once.
    open_ = true;
    cond_.notify_all();
  }
  // False when it stays closed for `timeout`.
  bool wait(std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mutex_);
    // The condition covers both a gate opened before the wait and a wakeup without cause.
    return cond_.wait_for(lock, timeout, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cond_;
  bool open_ = false;
};

// Waits until `stop` is requested or `timeout` passes; true when it was requested.
bool wait_for_stop(const std::stop_token& stop, std::chrono::milliseconds timeout) {
  std::mutex mutex;
  std::condition_variable_any cond;
  std::unique_lock lock(mutex);
  // Nobody notifies this local condition and its predicate is always false, so only the stop
  // request or the timeout ends the wait. Taking a stop_token is what condition_variable_any
  // offers over the plain condition_variable.
  cond.wait_for(lock, stop, timeout, [] { return false; });
  return stop.stop_requested();
}

Route route(std::string method, std::string path, std::function<Reply()> handler,
            Runs runs = Runs::Short) {
  Route r;
  r.method = std::move(method);
  r.path = std::move(path);
  // Drops the leading "/": "/stream" gives "test_stream", the name that the failure message of a
  // throwing producer is expected to contain.
  r.handler_name = "test_" + r.path.substr(1);
  r.handler = [handler = std::move(handler)](const platform::http::Arguments&) {
    return handler();
  };
  r.runs = runs;
  return r;
}

RouteTable table_with(std::vector<Route> routes) {
  RouteTable table;
  // Every table has this short JSON reply, which tests use to see that a connection, or the
  // server, still answers.
  table.add(route("GET", "/plain", [] { return Reply::json(Json{{"plain", true}}); }));
  for (auto& r : routes) table.add(std::move(r));
  return table;
}

TEST(HttpStream, ServerSentEventsAreFramedLineByLine) {
  // Each of CR, LF and CRLF ends a line, and each line needs its own "data: " field.
  // "cr\rcrlf\r\nlf\n" gives four: "cr", "crlf", "lf" and an empty one after the last newline. A
  // newline in the event's name becomes a space, since it would otherwise begin a new field.
  const struct {
    std::string data;
    std::string event;
    std::string expected;
  } cases[] = {
      {"hello", "", "data: hello\n\n"},
      {"", "", "data: \n\n"},
      {"two\nlines", "delta", "event: delta\ndata: two\ndata: lines\n\n"},
      {"cr\rcrlf\r\nlf\n", "", "data: cr\ndata: crlf\ndata: lf\ndata: \n\n"},
      {"{\"a\":1}", "bad\nname", "event: bad name\ndata: {\"a\":1}\n\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::http::server_sent_event(c.data, c.event), c.expected) << c.data;
  }
}

TEST(HttpStream, ChunksArriveWhileTheProducerRunsAndTheConnectionIsKeptAlive) {
  for (const Runs runs : {Runs::Short, Runs::LongRunning}) {
    SCOPED_TRACE(runs == Runs::Short ? "short handler" : "long-running handler");
    // Declared before the server so that they outlive it: the producer refers to both, and the
    // server's destructor waits for serving to end.
    Gate first_seen;
    std::atomic<bool> finished{false};
    TestServer server(table_with({route(
        "POST", "/stream",
        [&] {
          return Reply::stream(
              "text/event-stream",
              [&](ReplyStream& out) {
                EXPECT_TRUE(out.send("data: first\n\n"));
                EXPECT_TRUE(first_seen.wait());  // the client has the first chunk by now
                EXPECT_TRUE(out.send("data: second\n\n"));
                finished = true;
              },
              {{"X-Stream", "yes"}}, 201);
        },
        runs)}));
    Client client(server.port());
    client.send(request("POST", "/stream", "Origin: https://app.example\r\nContent-Length: 0\r\n"));
    // The CRLF after the event closes its chunk, so the client has the whole chunk here, not just
    // its data.
    ASSERT_TRUE(client.read_until("data: first\n\n\r\n"));
    // The producer is still held at the gate, so the first chunk cannot have waited for the reply
    // to be finished.
    EXPECT_FALSE(finished);
    first_seen.open();
    ASSERT_TRUE(client.read_until("0\r\n\r\n"));
    const auto reply = client.take_response();
    EXPECT_EQ(reply.head.substr(0, reply.head.find("\r\n")), "HTTP/1.1 201 Created");
    EXPECT_EQ(Client::header(reply.head, "Content-Type"), "text/event-stream");
    EXPECT_EQ(Client::header(reply.head, "Transfer-Encoding"), "chunked");
    EXPECT_EQ(Client::header(reply.head, "X-Stream"), "yes");
    EXPECT_EQ(Client::header(reply.head, "Access-Control-Allow-Origin"), "https://app.example");
    // A chunked reply must not state a length as well; the two ways of framing a body exclude each
    // other.
    EXPECT_EQ(Client::header(reply.head, "Content-Length"), "");
    EXPECT_EQ(reply.chunks, (std::vector<std::string>{"data: first\n\n", "data: second\n\n"}));
    EXPECT_TRUE(reply.complete);

    // The same connection serves the next request.
    client.send(request("GET", "/plain"));
    ASSERT_TRUE(client.read_until("{\"plain\":true}"));
    EXPECT_EQ(client.take_response().body(), "{\"plain\":true}");
    // Waits for both records, because a client can have its reply before the server has reported
    // the request.
    const auto records = server.access(2);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].status, 201);
    EXPECT_TRUE(records[0].streamed);
    // Counts the data alone, without chunk sizes and CRLFs: 13 + 14 = 27 bytes.
    EXPECT_EQ(records[0].body_bytes, std::string("data: first\n\ndata: second\n\n").size());
    EXPECT_FALSE(records[1].streamed);
    EXPECT_EQ(records[1].body_bytes, std::string("{\"plain\":true}").size());
  }
}

TEST(HttpStream, EverySendIsOneChunkOfItsOwnSize) {
  // The sizes lie where the hex number changes: 15 is "f", 16 is "10", 255 is "ff", 256 is "100".
  // One piece looks just like the last chunk, "0\r\n\r\n", so only the announced sizes can tell
  // data from framing. The large piece has 3 MiB and must still arrive as a single chunk.
  const struct {
    const char* name;
    std::vector<std::string> sends;
  } cases[] = {
      {"nothing", {}},
      {"empty sends write nothing", {"", "a", ""}},
      {"sizes around hex digits",
       {"x", std::string(15, 'f'), std::string(16, 'g'), std::string(255, 'h'),
        std::string(256, 'i')}},
      {"CRLF and NUL inside", {"0\r\n\r\n", std::string("a\0b", 3)}},
      {"one send larger than the queue", {std::string(3 << 20, 'L'), "after"}},
      {"many small sends", std::vector<std::string>(2000, "tok ")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server(table_with({route("GET", "/stream", [&] {
      return Reply::stream("text/plain", [&](ReplyStream& out) {
        for (const auto& piece : c.sends) EXPECT_TRUE(out.send(piece));
      });
    })}));
    Client client(server.port());
    // The test reads up to the close instead of searching for the last chunk, because one of the
    // cases has that very text in its data.
    client.send(request("GET", "/stream", "Connection: close\r\n"));
    ASSERT_TRUE(client.read_to_end(20s));
    const auto reply = client.take_response();
    std::vector<std::string> expected;
    for (const auto& piece : c.sends) {
      // A chunk of size 0 would end the body, so an empty send() writes nothing, yet it still
      // returns true.
      if (!piece.empty()) expected.push_back(piece);
    }
    EXPECT_EQ(reply.chunks.size(), expected.size());
    // Compared as a bool, so a mismatch does not print megabytes of data.
    EXPECT_TRUE(reply.chunks == expected);
    EXPECT_TRUE(reply.complete);
    EXPECT_EQ(client.unread(), "");  // nothing after the last chunk
  }
}

// HTTP/1.0 knows no chunked coding, so the data goes out bare and the close marks its end.
// take_response() then gives everything as one piece, which is why the body is compared here and
// not the chunks.
TEST(HttpStream, AnHttp10ClientGetsTheBodyUnframedUntilClose) {
  TestServer server(table_with({route("GET", "/stream", [] {
    return Reply::stream("text/plain", [](ReplyStream& out) {
      out.send("one ");
      out.send("two");
    });
  })}));
  Client client(server.port());
  client.send(request("GET", "/stream", "", "1.0"));
  ASSERT_TRUE(client.read_to_end());
  const auto reply = client.take_response();
  EXPECT_EQ(reply.head.substr(0, reply.head.find("\r\n")), "HTTP/1.0 200 OK");
  EXPECT_EQ(Client::header(reply.head, "Transfer-Encoding"), "");
  EXPECT_EQ(reply.body(), "one two");
}

TEST(HttpStream, HeadGetsTheHeadAloneWithoutRunningTheProducer) {
  // Atomic because the producer would run on one of the server's threads while the test reads the
  // count.
  std::atomic<int> produced{0};
  TestServer server(table_with({route("GET", "/stream", [&] {
    return Reply::event_stream([&](ReplyStream& out) {
      ++produced;
      out.send("data: x\n\n");
    });
  })}));
  Client client(server.port());
  client.send(request("HEAD", "/stream"));
  ASSERT_TRUE(client.read_until("\r\n\r\n"));
  // Nothing may follow the head, not even a last chunk, and the connection must stay open for the
  // GET below.
  EXPECT_TRUE(client.quiet_for(200ms));
  const std::string head = client.received();
  EXPECT_EQ(Client::header(head, "Content-Type"), "text/event-stream");
  EXPECT_EQ(Client::header(head, "Cache-Control"), "no-cache");
  EXPECT_EQ(Client::header(head, "Transfer-Encoding"), "chunked");
  EXPECT_EQ(produced, 0);
  client.send(request("GET", "/stream"));
  ASSERT_TRUE(client.read_until("0\r\n\r\n"));
  // Exactly one run, that of the GET: the same route does run its producer when a body is wanted.
  EXPECT_EQ(produced, 1);
}

TEST(HttpStream, ARequestPipelinedDuringTheStreamIsServedAfterIt) {
  // Sent with the streamed request, or while its producer waits.
  for (const bool with_the_request : {true, false}) {
    SCOPED_TRACE(with_the_request ? "with the request" : "while streaming");
    Gate go_on;
    TestServer server(table_with({route("GET", "/stream", [&] {
      return Reply::stream("text/plain", [&](ReplyStream& out) {
        out.send("before");
        EXPECT_TRUE(go_on.wait());
        // While the producer waits, the second request makes the socket readable. That must not be
        // mistaken for a client that has gone away.
        EXPECT_FALSE(out.disconnected().stop_requested());
        out.send("after");
      });
    })}));
    Client client(server.port());
    const std::string second = request("GET", "/plain");
    client.send(request("GET", "/stream") + (with_the_request ? second : ""));
    ASSERT_TRUE(client.read_until("before\r\n"));
    if (!with_the_request) client.send(second);
    std::this_thread::sleep_for(100ms);  // the server sees it meanwhile
    go_on.open();
    // Replies come in the order of the requests, so once the second has arrived the streamed one
    // is here as well, and both can be taken in turn.
    ASSERT_TRUE(client.read_until("{\"plain\":true}"));
    const auto streamed = client.take_response();
    EXPECT_EQ(streamed.chunks, (std::vector<std::string>{"before", "after"}));
    EXPECT_TRUE(streamed.complete);
    EXPECT_EQ(client.take_response().body(), "{\"plain\":true}");
  }
}

TEST(HttpStream, AClientThatClosesIsSeenWhileTheProducerWaits) {
  // The promises carry the producer's findings to the test's thread. They are declared before the
  // server, so they still exist while the producer runs.
  std::promise<bool> seen;
  std::promise<bool> sent_after;
  TestServer server(table_with({route("GET", "/stream", [&] {
    return Reply::stream("text/plain", [&](ReplyStream& out) {
      out.send("waiting for the model");
      // The producer sends nothing while it waits, so no failed write can reveal the close; the
      // server has to notice it by watching the connection.
      seen.set_value(wait_for_stop(out.disconnected(), 20s));
      sent_after.set_value(out.send("too late"));
    });
  })}));
  auto stopped = seen.get_future();
  {
    Client client(server.port());
    client.send(request("GET", "/stream"));
    ASSERT_TRUE(client.read_until("waiting for the model\r\n"));
    const auto closed_at = std::chrono::steady_clock::now();
    client.close();
    ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - closed_at, 5s);
  }
  EXPECT_TRUE(stopped.get());
  // After the close send() reports false, which lets a producer stop even if it never looks at
  // disconnected().
  EXPECT_FALSE(sent_after.get_future().get());
  const auto records = server.access(1);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(records[0].streamed);
  // The refused text is not counted, only what was sent before the close.
  EXPECT_EQ(records[0].body_bytes, std::string("waiting for the model").size());
  // A client that leaves is an ordinary end and is not reported as a failure.
  EXPECT_TRUE(server.failures().empty());
}

// The head has already gone out with status 200, even if the producer throws before its first
// send(), so no error reply can follow. The only sign left to the client is a connection that
// closes without the last chunk.
TEST(HttpStream, AProducerThatThrowsBreaksTheReplyOff) {
  const struct {
    const char* name;
    std::vector<std::string> before;
  } cases[] = {{"before sending", {}}, {"after the first chunk", {"partial"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server(table_with({route("GET", "/stream", [&] {
      return Reply::stream("text/plain", [&](ReplyStream& out) {
        for (const auto& piece : c.before) out.send(piece);
        throw std::runtime_error("the model broke");
      });
    })}));
    Client client(server.port());
    client.send(request("GET", "/stream"));
    ASSERT_TRUE(client.read_to_end());
    const auto reply = client.take_response();
    EXPECT_EQ(reply.head.substr(0, reply.head.find("\r\n")), "HTTP/1.1 200 OK");
    EXPECT_EQ(reply.chunks, c.before);
    EXPECT_FALSE(reply.complete);  // no last chunk: the client sees the reply break off
    // The search starts at 1 to pass over the reply's own status line at 0.
    EXPECT_EQ(client.received().find("HTTP/1.1", 1), std::string::npos);  // no second status
    const auto failures = server.failures();
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0],
              "Exception in the streamed reply of handler test_stream for GET /stream: "
              "the model broke");
    // The access record keeps the status that was sent, although the producer failed.
    EXPECT_EQ(server.access(1).at(0).status, 200);
  }
}

TEST(HttpStream, ShortRequestsAreAnsweredWhileStreamsWait) {
  ServerOptions options;
  // The two streams below take up both of these workers, so "/plain" is answered only if streams
  // do not hold up short requests.
  options.long_request_workers = 2;
  Gate release;
  TestServer server(table_with({route("GET", "/stream",
                                      [&] {
                                        return Reply::stream("text/plain", [&](ReplyStream& out) {
                                          out.send("held");
                                          release.wait();
                                        });
                                      })}),
                    options);
  // Held by pointer because a Client can be neither copied nor moved, which a growing vector would
  // require.
  std::vector<std::unique_ptr<Client>> streams;
  for (int i = 0; i < 2; ++i) {
    streams.push_back(std::make_unique<Client>(server.port()));
    streams.back()->send(request("GET", "/stream"));
    // Waiting for "held" makes sure that both producers are running before the short request is
    // sent.
    ASSERT_TRUE(streams.back()->read_until("held\r\n"));
  }
  Client plain(server.port());
  plain.send(request("GET", "/plain"));
  // The limit of 5 s is shorter than the 10 s after which the gate gives up by itself, so an
  // answer cannot owe its arrival to a stream that ended.
  EXPECT_TRUE(plain.read_until("{\"plain\":true}", 5s));
  release.open();
  for (auto& s : streams) EXPECT_TRUE(s->read_until("0\r\n\r\n"));
}

TEST(HttpStream, StoppingTheServerTellsTheProducerAndEndsTheStream) {
  ServerOptions options;
  // Long compared with the 10 s allowed below, so a server that sat out the whole grace period
  // would fail the test.
  options.shutdown_grace = 20s;
  std::promise<bool> told;
  TestServer server(table_with({route("GET", "/stream",
                                      [&] {
                                        return Reply::stream("text/plain", [&](ReplyStream& out) {
                                          out.send("working");
                                          told.set_value(wait_for_stop(out.disconnected(), 20s));
                                          out.send("stopping");  // still reaches the client
                                        });
                                      })}),
                    options);
  Client client(server.port());
  client.send(request("GET", "/stream"));
  ASSERT_TRUE(client.read_until("working\r\n"));
  // Returns once serve() has ended; by then the producer has been told, has sent its last text and
  // has finished.
  const auto took = server.stop();
  EXPECT_TRUE(told.get_future().get());
  EXPECT_LT(took, 10s);  // well within the grace period: nothing waited for it
  // Read only after the server has stopped: the last send and the proper end of the body must have
  // reached the client's socket before the connection was closed.
  ASSERT_TRUE(client.read_to_end());
  const auto reply = client.take_response();
  EXPECT_EQ(reply.chunks, (std::vector<std::string>{"working", "stopping"}));
  EXPECT_TRUE(reply.complete);
}

// This producer never looks at disconnected(), so only a false from send() can end it early.
TEST(HttpStream, AProducerThatKeepsSendingAfterTheGraceIsCutOff) {
  ServerOptions options;
  options.shutdown_grace = 300ms;
  std::promise<std::size_t> refused_after;
  TestServer server(table_with({route("GET", "/stream",
                                      [&] {
                                        return Reply::stream("text/plain", [&](ReplyStream& out) {
                                          std::size_t sends = 0;
                                          // The bound keeps the loop finite. At 5 ms a round,
                                          // 100000 sends would take at least 500 s, so a count
                                          // below it means that send() refused.
                                          while (out.send("tick ") && sends < 100000) {
                                            ++sends;
                                            std::this_thread::sleep_for(5ms);
                                          }
                                          refused_after.set_value(sends);
                                        });
                                      })}),
                    options);
  Client client(server.port());
  client.send(request("GET", "/stream"));
  // Makes sure the stream is under way before the server is stopped; otherwise the promise might
  // never be set.
  ASSERT_TRUE(client.read_until("tick "));
  server.stop();
  auto sends = refused_after.get_future();
  ASSERT_EQ(sends.wait_for(0s), std::future_status::ready);  // serve() waited for it
  EXPECT_LT(sends.get(), 100000u);
}

TEST(HttpStream, AClientThatReadsNothingIsNotQueuedForWithoutBound) {
  ServerOptions options;
  // How long the server may wait for a client that takes nothing; kept short so the refusal comes
  // well within the 30 s below.
  options.stream_write_timeout = 1s;
  constexpr std::size_t PIECE = 64 * 1024;
  // 256 MiB, or 4096 pieces: far more than the queue and the sockets can hold, so the loop ends
  // early only by a refusal.
  constexpr std::size_t OFFERED = std::size_t{256} << 20;
  struct Outcome {
    std::size_t accepted = 0;
    bool refused = false;
    bool told = false;
  };
  std::promise<Outcome> outcome;
  TestServer server(table_with({route("GET", "/stream",
                                      [&] {
                                        return Reply::stream("text/plain", [&](ReplyStream& out) {
                                          const std::string piece(PIECE, 'z');
                                          Outcome o;
                                          while (o.accepted < OFFERED) {
                                            if (!out.send(piece)) {
                                              o.refused = true;
                                              break;
                                            }
                                            o.accepted += PIECE;
                                          }
                                          // Read after the refusal: a client given up for not
                                          // reading must look to the producer like one that has
                                          // gone.
                                          o.told = out.disconnected().stop_requested();
                                          outcome.set_value(o);
                                        });
                                      })}),
                    options);
  // A small receive buffer limits how much the system takes in on the client's behalf, so the
  // server's writes soon stall. From here on the client only sends its request and never reads.
  Client client(server.port(), 4096);
  client.send(request("GET", "/stream"));
  auto result = outcome.get_future();
  ASSERT_EQ(result.wait_for(30s), std::future_status::ready);
  const Outcome o = result.get();
  EXPECT_TRUE(o.refused);
  EXPECT_TRUE(o.told);
  // What the server queues, and the sockets' buffers, hold a few MiB at most.
  EXPECT_LT(o.accepted, std::size_t{16} << 20);
  const auto records = server.access(1);
  ASSERT_EQ(records.size(), 1u);
  // A piece may be accepted into the queue and never written to the socket, so the record can show
  // less than the producer handed over, but not more.
  EXPECT_LE(records[0].body_bytes, o.accepted);
}

}  // namespace
