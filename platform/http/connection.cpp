#include "http/connection.h"

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "http/argument_binding.h"
#include "http/form_data.h"
#include "http/messages.h"
#include "http/request_reading.h"
#include "http/server_impl.h"
#include "http/static_assets.h"
#include "http/upload_sink.h"

namespace platform::http::detail {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

// How long a kept-alive connection may sit idle before its next request begins.
constexpr auto KEEP_ALIVE_IDLE = std::chrono::seconds(5);
// How long one read of a request body, or one write of a reply, may wait for the client.
constexpr auto BODY_READ_IDLE = std::chrono::seconds(30);
constexpr auto WRITE_TIMEOUT = std::chrono::seconds(30);
// After a refusal the rest of what the client sends is read and dropped for a moment, so that
// closing does not reset the connection before the client has read the refusal.
constexpr auto LINGER_TIME = std::chrono::seconds(1);
constexpr std::size_t LINGER_BYTES = std::size_t{16} << 20;
// Request bodies are read and handed on in pieces of this size.
constexpr std::size_t BODY_PIECE = 64 * 1024;
// The bytes of a streamed reply that may wait to be written before its producer's send() blocks
// (one send may pass it when nothing else waits).
constexpr std::size_t STREAM_QUEUE_BYTES = 256 * 1024;
// What a streamed reply's connection reads at most at once of the bytes that its client sends
// meanwhile (kept for the next request) while it watches for the client to close.
constexpr std::size_t HANGUP_READ_BYTES = 4 * 1024;

// A streamed reply under way, shared by its connection's strand, which writes it, and its
// producer's thread, which queues what it sends. The members after `mutex` are shared under it
// (`in_flight` is written by the strand alone); `chunked` and `head_only` are fixed when it is
// made.
class StreamState {
 public:
  StreamState(Server::Impl& server, bool chunked, bool head_only)
      : chunked(chunked),
        head_only(head_only),
        finished(head_only),
        on_stopping_(server.streams_stopping.get_token(), Stop{this}),
        on_halted_(server.streams_halted.get_token(), Gone{this}) {}
  StreamState(const StreamState&) = delete;
  StreamState& operator=(const StreamState&) = delete;

  // Nothing more will be written: send() says so, and disconnected() is requested.
  void mark_gone() {
    {
      std::lock_guard lock(mutex);
      gone = true;
    }
    room.notify_all();
    disconnect.request_stop();
  }
  // What waits to be written (or is being written). Called with `mutex` held.
  std::size_t queued() const { return pending.size() + in_flight.size(); }

  const bool chunked;    // the body goes in chunks of the chunked coding (else until close)
  const bool head_only;  // a HEAD request: the head alone, no producer

  std::mutex mutex;
  std::condition_variable room;  // queued() fell, or the stream is gone
  std::string pending;           // framed bytes that wait to be written
  std::size_t pending_payload = 0;
  std::string in_flight;  // being written (touched by the strand alone while it is)
  std::size_t in_flight_payload = 0;
  std::uint64_t payload_written = 0;
  bool started = false;     // the head is queued; the strand writes what comes
  bool writing = false;     // a write is in flight or the strand is about to write
  bool gone = false;        // nothing more is written
  bool finished = false;    // the producer has returned (or does not run)
  bool failed = false;      // ... by throwing
  bool terminated = false;  // the last chunk is queued
  std::stop_source disconnect;

 private:
  struct Stop {
    StreamState* state;
    void operator()() const { state->disconnect.request_stop(); }
  };
  struct Gone {
    StreamState* state;
    void operator()() const { state->mark_gone(); }
  };
  // Last: they may run as soon as they are made.
  std::stop_callback<Stop> on_stopping_;
  std::stop_callback<Gone> on_halted_;
};

// `bytes` as one chunk of the chunked coding, or as they are.
std::string framed(std::string_view bytes, bool chunked) {
  if (!chunked) return std::string(bytes);
  static constexpr char HEX[] = "0123456789abcdef";
  char size[2 * sizeof(std::size_t)];
  std::size_t digits = 0;
  for (std::size_t n = bytes.size(); n > 0 || digits == 0; n >>= 4) size[digits++] = HEX[n & 15];
  std::string out;
  out.reserve(digits + bytes.size() + 4);
  while (digits > 0) out += size[--digits];
  out += "\r\n";
  out += bytes;
  out += "\r\n";
  return out;
}

// One client connection: reads each request's head under a deadline, streams its body into the
// route's form, runs the handler and writes the reply. All of a connection's steps run on its
// strand, one at a time.
class Connection : public Deadlined, public std::enable_shared_from_this<Connection> {
 public:
  Connection(Server::Impl& server, tcp::socket socket)
      : server_(server),
        socket_(std::move(socket)),
        limits_{server.options.max_head_bytes, server.options.max_body_bytes},
        buffer_(read_buffer_limit(server.options.max_head_bytes)),
        framing_(buffer_, server.options.max_head_bytes) {
    beast::error_code ec;
    const auto remote = socket_.remote_endpoint(ec);
    if (!ec) {
      address_ = remote.address().to_string();
      client_ = address_ + ":" + std::to_string(remote.port());
    } else {
      client_ = "-";
    }
  }
  ~Connection() override {
    if (watched_) server_.unwatch(*watched_);
    if (admitted_) server_.release(address_);
  }

  tcp::socket::executor_type executor() { return socket_.get_executor(); }

  void start() {
    watched_ = server_.watch(weak_from_this());
    admitted_ = server_.admit(address_);
    if (!admitted_) {
      refuse(429, "Too many connections from this address");
      return;
    }
    read_head(Phase::Head);
  }

  void sweep(std::chrono::steady_clock::time_point now) override {
    const std::int64_t now_ns = now.time_since_epoch().count();
    std::int64_t deadline = deadline_.load(std::memory_order_relaxed);
    if (now_ns < deadline) return;
    const std::uint64_t step = step_.load(std::memory_order_relaxed);
    // Only one check in flight per deadline.
    if (!deadline_.compare_exchange_strong(deadline, NO_DEADLINE)) return;
    asio::post(socket_.get_executor(),
               [self = shared_from_this(), step] { self->on_deadline(step); });
  }

  void close_if_idle() override {
    asio::post(socket_.get_executor(), [self = shared_from_this()] {
      if (self->phase_ != Phase::Waiting || self->buffer_.size() > 0 ||
          (self->parser_ && self->parser_->got_some())) {
        return;
      }
      self->timed_out_ = true;  // as if its idle time had run out: closed without a reply
      beast::error_code ignored;
      self->socket_.cancel(ignored);
    });
  }

 private:
  // -- timing ---------------------------------------------------------------------------------

  // What the connection waits for; a deadline applies to the step under way.
  enum class Phase { Waiting, Head, Body, Writing, Lingering, Handling };
  static constexpr std::int64_t NO_DEADLINE = INT64_MAX;

  void set_deadline(Phase phase, std::chrono::steady_clock::duration timeout) {
    phase_ = phase;
    timed_out_ = false;
    step_.fetch_add(1, std::memory_order_relaxed);
    deadline_.store((std::chrono::steady_clock::now() + timeout).time_since_epoch().count(),
                    std::memory_order_relaxed);
  }
  void clear_deadline() {
    phase_ = Phase::Handling;
    step_.fetch_add(1, std::memory_order_relaxed);
    deadline_.store(NO_DEADLINE, std::memory_order_relaxed);
  }

  void on_deadline(std::uint64_t step) {
    if (step != step_.load(std::memory_order_relaxed)) return;  // the step it was for is over
    if (phase_ == Phase::Handling) return;
    if (phase_ == Phase::Waiting && (buffer_.size() > 0 || (parser_ && parser_->got_some()))) {
      // The next request has begun on a kept-alive connection: its head deadline runs now.
      set_deadline(Phase::Head, server_.options.head_timeout);
      return;
    }
    timed_out_ = true;
    beast::error_code ignored;
    socket_.cancel(ignored);
  }

  // -- the request head -----------------------------------------------------------------------

  void read_head(Phase phase) {
    request_ = RequestLine{};
    parser_.emplace();
    framing_.prepare(*parser_, limits_);
    // A kept-alive connection first waits (idle) for its next request to begin.
    set_deadline(phase, phase == Phase::Waiting
                            ? std::chrono::steady_clock::duration(KEEP_ALIVE_IDLE)
                            : server_.options.head_timeout);
    bhttp::async_read_header(
        socket_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, std::size_t head_bytes) {
          self->framing_.head_read(head_bytes);
          self->on_head(ec, head_bytes);
        });
  }

  void note_request_line() {
    RequestLine line = request_line(parser_->get());
    request_.method = std::move(line.method);
    request_.target = std::move(line.target);
    request_.version = std::move(line.version);
  }

  void on_head(beast::error_code ec, std::size_t head_bytes) {
    const Phase phase = phase_;
    clear_deadline();
    note_request_line();
    if (ec) {
      if (timed_out_) {
        if (phase == Phase::Head && (buffer_.size() > 0 || parser_->got_some())) {
          return refuse(408, "Request head not received within " +
                                 std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                                    server_.options.head_timeout)
                                                    .count()) +
                                 " s");
        }
        return close();
      }
      if (const auto refusal = head_refusal(ec, head_bytes, limits_)) {
        return refuse(refusal->status, refusal->detail);
      }
      return close();
    }
    if (const auto refusal = head_refusal(ec, head_bytes, limits_)) {
      return refuse(refusal->status, refusal->detail);
    }
    on_request_head();
  }

  void on_request_head() {
    auto& req = parser_->get();
    request_.keep_alive = req.keep_alive();
    const std::string target = request_.target;
    const auto question = target.find('?');
    request_.path = percent_decode(std::string_view(target).substr(0, question), false);
    if (question != std::string::npos) request_.query = target.substr(question + 1);
    if (const auto it = req.find(bhttp::field::origin); it != req.end()) {
      request_.has_origin = true;
      request_.origin = std::string(it->value());
    }

    if (req.method() == bhttp::verb::options && request_.has_origin &&
        req.find(bhttp::field::access_control_request_method) != req.end()) {
      if (!server_.cors.origin_allowed(request_.origin)) {
        return answer(detail_reply(403, "Origin not allowed"), !parser_->is_done());
      }
      const auto headers = req.find(bhttp::field::access_control_request_headers);
      return answer(
          server_.cors.preflight(
              request_, headers == req.end() ? std::string() : std::string(headers->value())),
          !parser_->is_done());
    }
    if (server_.keys.enabled() && !server_.assets->is_public(request_.path)) {
      std::optional<std::string> id;
      if (const auto presented = presented_key(req)) id = server_.keys.match(*presented);
      if (!id) {
        Outgoing out = detail_reply(401, "Not authenticated");
        out.headers.emplace_back("WWW-Authenticate", "Bearer");
        return answer(std::move(out), !parser_->is_done());
      }
      request_.key_id = std::move(*id);
    }
    if (const auto refusal = encoding_refusal(req)) {
      return refuse(refusal->status, refusal->detail);
    }

    const std::string method = request_.method == "HEAD" ? "GET" : request_.method;
    route_ = server_.table.find(method, request_.path);
    if (!route_) {
      // The reply does not depend on the body; an unread body ends the connection.
      return answer(unrouted(server_.table, *server_.assets, request_, method),
                    !parser_->is_done());
    }
    for (const auto& p : route_->params) {
      if (p.source != ParamSource::Header) continue;
      if (const auto it = req.find(p.name); it != req.end()) {
        request_.headers.emplace_back(p.name, std::string(it->value()));
      }
    }
    if (parser_->is_done()) return dispatch();

    sink_ = BodySink::discard();
    if (takes_form(*route_)) {
      const std::string content_type(req[bhttp::field::content_type]);
      const std::string media = media_type(content_type);
      if (media == "multipart/form-data") {
        const auto boundary = header_parameter(content_type, "boundary");
        try {
          sink_ = BodySink::multipart(boundary.value_or(""), server_.options.upload_dir);
        } catch (const MalformedBody& e) {
          return refuse(400, std::string("Malformed request body: ") + e.what());
        }
      } else if (media == "application/x-www-form-urlencoded") {
        sink_ = BodySink::url_encoded();
      }
    }
    const auto expect = req.find(bhttp::field::expect);
    if (expect != req.end() &&
        iequals(trim(std::string_view(expect->value().data(), expect->value().size())),
                "100-continue")) {
      static const char CONTINUE[] = "HTTP/1.1 100 Continue\r\n\r\n";
      set_deadline(Phase::Writing, WRITE_TIMEOUT);
      asio::async_write(socket_, asio::buffer(CONTINUE, sizeof CONTINUE - 1),
                        [self = shared_from_this()](beast::error_code ec, std::size_t) {
                          self->clear_deadline();
                          if (ec) return self->close();
                          self->read_body();
                        });
      return;
    }
    read_body();
  }

  // The key of "Authorization: Bearer <key>" or "X-API-Key: <key>".
  static std::optional<std::string> presented_key(const bhttp::request<bhttp::buffer_body>& req) {
    if (const auto it = req.find(bhttp::field::authorization); it != req.end()) {
      const std::string_view value(it->value().data(), it->value().size());
      if (value.size() > 7 && iequals(value.substr(0, 7), "Bearer ")) {
        return std::string(trim(value.substr(7)));
      }
    }
    if (const auto it = req.find("X-API-Key"); it != req.end()) {
      return std::string(trim(std::string_view(it->value().data(), it->value().size())));
    }
    return std::nullopt;
  }

  // -- the request body -----------------------------------------------------------------------

  void read_body() {
    if (!piece_) piece_ = std::make_unique<char[]>(BODY_PIECE);
    auto& body = parser_->get().body();
    body.data = piece_.get();
    body.size = BODY_PIECE;
    set_deadline(Phase::Body, BODY_READ_IDLE);
    bhttp::async_read_some(
        socket_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_body(ec); });
  }

  void on_body(beast::error_code ec) {
    const bool timed_out = timed_out_;
    clear_deadline();
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) {
      if (timed_out) return refuse(408, "Request body not received in time");
      if (const auto refusal = body_refusal(ec, parser_->chunked(), framing_, limits_)) {
        return refuse(refusal->status, refusal->detail);
      }
      return close();
    }
    const std::size_t got = BODY_PIECE - parser_->get().body().size;
    try {
      if (got > 0) sink_.data(std::string_view(piece_.get(), got));
      if (!parser_->is_done()) return read_body();
      sink_.finish();
    } catch (const MalformedBody& e) {
      return refuse(400, std::string("Malformed request body: ") + e.what());
    } catch (const std::exception& e) {
      server_.warn(std::string("Cannot receive a request body: ") + e.what());
      return refuse(500, "Cannot receive the request body");
    }
    piece_.reset();
    dispatch();
  }

  // -- the handler ----------------------------------------------------------------------------

  void dispatch() {
    auto args = std::make_shared<Arguments>();
    std::string refusal;
    try {
      refusal = bind_arguments(*route_, request_, sink_, server_.options.upload_dir, *args);
    } catch (const std::exception& e) {
      server_.warn(std::string("Cannot bind a request's parameters: ") + e.what());
      return refuse(500, "Cannot receive the request body");
    }
    sink_ = BodySink::discard();  // temporary files now belong to the arguments
    if (!refusal.empty()) return answer(detail_reply(422, refusal));

    auto run = [self = shared_from_this(), args = std::move(args)]() mutable {
      Reply reply = self->server_.run_handler(*self->route_, *args);
      if (reply.producer) return self->start_stream(std::move(reply), std::move(args));
      Outgoing out = from_reply(reply);
      args.reset();  // uploads go as soon as the handler is done with them
      asio::dispatch(self->socket_.get_executor(),
                     [self, out = std::move(out)]() mutable { self->answer(std::move(out)); });
    };
    if (route_->runs == Runs::LongRunning) {
      server_.long_pool->submit(std::move(run));
    } else {
      server_.loops->run_handler(std::move(run));
    }
  }

  // -- a streamed reply ------------------------------------------------------------------------

  // Where the producer writes: queues what it sends for the strand to write.
  class Writer final : public ReplyStream {
   public:
    Writer(std::shared_ptr<Connection> connection, std::shared_ptr<StreamState> state)
        : connection_(std::move(connection)), state_(std::move(state)) {}
    bool send(std::string_view bytes) override { return connection_->stream_send(state_, bytes); }
    std::stop_token disconnected() const override { return state_->disconnect.get_token(); }

   private:
    std::shared_ptr<Connection> connection_;
    std::shared_ptr<StreamState> state_;
  };

  // On the handler's thread: has the strand send the head, and runs the producer on the pool for
  // long requests (here, when the handler already runs there). `request_` and `route_` stay as
  // they are until the stream ends.
  void start_stream(Reply reply, std::shared_ptr<Arguments> args) {
    Outgoing out;
    out.status = reply.status;
    out.headers = std::move(reply.headers);
    out.content_type = std::move(reply.content_type);
    const bool head_only = request_.method == "HEAD";
    auto state = std::make_shared<StreamState>(server_, request_.version != "HTTP/1.0", head_only);
    auto self = shared_from_this();
    asio::dispatch(socket_.get_executor(), [self, out = std::move(out), state]() mutable {
      self->begin_stream(std::move(out), state);
    });
    if (head_only) return;
    auto produce = [self, state, args = std::move(args),
                    producer = std::move(reply.producer)]() mutable {
      bool succeeded = false;
      {
        Writer writer(self, state);
        succeeded = self->server_.run_producer(*self->route_, producer, writer);
      }
      producer = nullptr;  // what it holds goes before the stream's end is written
      args.reset();
      bool wake = false;
      {
        std::lock_guard lock(state->mutex);
        state->finished = true;
        state->failed = !succeeded;
        wake = state->started && !state->writing;
        if (wake) state->writing = true;
      }
      if (wake) asio::post(self->socket_.get_executor(), [self, state] { self->pump(state); });
    };
    if (route_->runs == Runs::LongRunning) {
      produce();
    } else {
      server_.long_pool->submit(std::move(produce));
    }
  }

  // On the producer's thread.
  bool stream_send(const std::shared_ptr<StreamState>& state, std::string_view bytes) {
    std::unique_lock lock(state->mutex);
    if (bytes.empty() || state->gone) return !state->gone;
    lock.unlock();
    std::string chunk = framed(bytes, state->chunked);
    lock.lock();
    const auto has_room = [&] {
      return state->gone || state->queued() == 0 ||
             state->queued() + chunk.size() <= STREAM_QUEUE_BYTES;
    };
    if (!state->room.wait_for(lock, server_.options.stream_write_timeout, has_room)) {
      // The client has taken nothing for that long: it counts as gone.
      lock.unlock();
      state->mark_gone();
      asio::post(socket_.get_executor(),
                 [self = shared_from_this(), state] { self->abandon_stream(state); });
      return false;
    }
    if (state->gone) return false;
    state->pending += chunk;
    state->pending_payload += bytes.size();
    const bool wake = state->started && !state->writing;
    if (wake) state->writing = true;
    lock.unlock();
    if (wake) {
      asio::post(socket_.get_executor(), [self = shared_from_this(), state] { self->pump(state); });
    }
    return true;
  }

  // On the strand: the head goes out first, then whatever the producer has queued.
  void begin_stream(Outgoing out, const std::shared_ptr<StreamState>& state) {
    server_.cors.add_cors_headers(request_, out);
    close_after_ = !request_.keep_alive || server_.stopping || !state->chunked;
    bhttp::response<bhttp::empty_body> res;
    res.version(request_.version == "HTTP/1.0" ? 10 : 11);
    res.result(static_cast<unsigned>(out.status));
    for (auto& [k, v] : out.headers) res.insert(k, v);
    if (!out.content_type.empty()) res.set(bhttp::field::content_type, out.content_type);
    if (res.version() == 11) res.chunked(true);
    res.keep_alive(!close_after_);
    std::ostringstream head;
    head << res.base();
    stream_status_ = out.status;
    stream_ = state;
    {
      std::lock_guard lock(state->mutex);
      state->pending.insert(0, head.str());
      state->started = true;
      state->writing = true;
    }
    if (!state->head_only) watch_hangup(state);
    pump(state);
  }

  // Writes what is queued; once the producer is done and all is written, ends the body.
  void pump(const std::shared_ptr<StreamState>& state) {
    if (stream_ != state) return;
    std::unique_lock lock(state->mutex);
    if (state->gone) {
      lock.unlock();
      return end_stream(false);
    }
    if (state->pending.empty()) {
      if (!state->finished) {
        state->writing = false;
        return;
      }
      if (state->failed) {
        lock.unlock();
        return end_stream(false);
      }
      if (state->terminated || !state->chunked || state->head_only) {
        lock.unlock();
        return end_stream(true);
      }
      state->terminated = true;
      state->pending = "0\r\n\r\n";
    }
    state->in_flight.swap(state->pending);
    state->in_flight_payload = std::exchange(state->pending_payload, 0);
    lock.unlock();
    set_deadline(Phase::Writing, server_.options.stream_write_timeout);
    stream_writing_ = true;
    asio::async_write(socket_, asio::buffer(state->in_flight),
                      [self = shared_from_this(), state](beast::error_code ec, std::size_t) {
                        self->on_stream_written(state, ec);
                      });
  }

  void on_stream_written(const std::shared_ptr<StreamState>& state, beast::error_code ec) {
    stream_writing_ = false;
    if (stream_ != state) return;
    clear_deadline();
    {
      std::lock_guard lock(state->mutex);
      if (!ec) state->payload_written += state->in_flight_payload;
      state->in_flight.clear();
      state->in_flight_payload = 0;
    }
    state->room.notify_all();
    if (ec) {
      state->mark_gone();
      return end_stream(false);
    }
    pump(state);
  }

  // Waits for the client to close while the reply streams. What it sends meanwhile is read into
  // the buffer that the next request is read from, as far as that has room.
  void watch_hangup(const std::shared_ptr<StreamState>& state) {
    watching_ = true;
    socket_.async_wait(
        tcp::socket::wait_read,
        [self = shared_from_this(), state](beast::error_code ec) { self->on_readable(state, ec); });
  }

  void on_readable(const std::shared_ptr<StreamState>& state, beast::error_code ec) {
    if (stream_ != state) return;
    watching_ = false;
    if (ec == asio::error::operation_aborted) return;
    if (!ec) {
      const std::size_t room = std::min(buffer_.max_size() - buffer_.size(), HANGUP_READ_BYTES);
      if (room == 0) return;  // the writes will show whether the client is still there
      const auto space = buffer_.prepare(room);
      const ssize_t n = ::recv(socket_.native_handle(), space.data(), space.size(), MSG_DONTWAIT);
      if (n > 0) buffer_.commit(static_cast<std::size_t>(n));
      if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))) {
        return watch_hangup(state);
      }
    }
    // The client closed its connection (or it failed).
    abandon_stream(state);
  }

  // Ends the stream as gone: at once, or, while a write is in flight, once it has ended (what it
  // wrote counted).
  void abandon_stream(const std::shared_ptr<StreamState>& state) {
    if (stream_ != state) return;
    state->mark_gone();
    if (!stream_writing_) return end_stream(false);
    beast::error_code ignored;
    socket_.cancel(ignored);
  }

  // Ends the streamed reply, with no write of it in flight: a complete one as any reply, else by
  // closing the connection.
  void end_stream(bool complete) {
    const std::shared_ptr<StreamState> state = std::exchange(stream_, nullptr);
    state->mark_gone();  // a producer still running hears of it
    if (watching_) {
      watching_ = false;
      beast::error_code ignored;
      socket_.cancel(ignored);
    }
    if (server_.hooks.on_access) {
      std::uint64_t written = 0;
      {
        std::lock_guard lock(state->mutex);
        written = state->payload_written;
      }
      try {
        AccessRecord record{client_,          request_.method, request_.target,
                            request_.version, stream_status_,  request_.key_id};
        record.body_bytes = written;
        record.streamed = true;
        server_.hooks.on_access(record);
      } catch (...) {
      }
    }
    if (!complete) return close();
    if (close_after_) return linger();
    if (server_.stopping) return close();
    read_head(buffer_.size() > 0 ? Phase::Head : Phase::Waiting);
  }

  // -- the reply ------------------------------------------------------------------------------

  // Answers with a refusal and ends the connection.
  void refuse(int status, const std::string& detail) { answer(detail_reply(status, detail), true); }

  void answer(Outgoing out, bool close_after = false) {
    server_.cors.add_cors_headers(request_, out);
    close_after_ = close_after || !request_.keep_alive || server_.stopping;
    auto& res = response_.emplace();
    res.version(request_.version == "HTTP/1.0" ? 10 : 11);
    res.result(static_cast<unsigned>(out.status));
    for (auto& [k, v] : out.headers) res.insert(k, v);
    if (!out.content_type.empty()) res.set(bhttp::field::content_type, out.content_type);
    res.body() = std::move(out.body);
    res.keep_alive(!close_after_);
    res.prepare_payload();
    if (request_.method == "HEAD") {
      const auto length = res.body().size();
      res.body().clear();
      res.set(bhttp::field::content_length, std::to_string(length));
    }
    if (server_.hooks.on_access) {
      try {
        AccessRecord record{client_,          request_.method, request_.target,
                            request_.version, out.status,      request_.key_id};
        record.body_bytes = res.body().size();
        server_.hooks.on_access(record);
      } catch (...) {
      }
    }
    set_deadline(Phase::Writing, WRITE_TIMEOUT);
    serializer_.emplace(res);
    if (request_.method == "HEAD") serializer_->split(true);
    write_reply();
  }

  void write_reply() {
    if (request_.method == "HEAD") {
      bhttp::async_write_header(
          socket_, *serializer_,
          [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_written(ec); });
    } else {
      bhttp::async_write(
          socket_, *serializer_,
          [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_written(ec); });
    }
  }

  void on_written(beast::error_code ec) {
    clear_deadline();
    serializer_.reset();
    response_.reset();
    if (ec) return close();
    if (close_after_) return linger();
    if (server_.stopping) return close();
    read_head(buffer_.size() > 0 ? Phase::Head : Phase::Waiting);
  }

  // -- closing --------------------------------------------------------------------------------

  void linger() {
    beast::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    if (!piece_) piece_ = std::make_unique<char[]>(BODY_PIECE);
    set_deadline(Phase::Lingering, LINGER_TIME);
    drain();
  }
  void drain() {
    socket_.async_read_some(asio::buffer(piece_.get(), BODY_PIECE),
                            [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                              self->lingered_ += n;
                              if (ec || self->lingered_ > LINGER_BYTES) return self->close();
                              self->drain();
                            });
  }

  void close() {
    clear_deadline();
    beast::error_code ignored;
    socket_.close(ignored);
  }

  Server::Impl& server_;
  tcp::socket socket_;
  std::optional<std::list<std::weak_ptr<Deadlined>>::iterator> watched_;
  Phase phase_ = Phase::Handling;
  bool timed_out_ = false;
  std::atomic<std::int64_t> deadline_{NO_DEADLINE};  // steady clock, in its own ticks
  std::atomic<std::uint64_t> step_{0};
  std::string address_;
  std::string client_;
  bool admitted_ = false;

  ReadLimits limits_;
  beast::flat_buffer buffer_;
  ChunkFraming framing_;  // reads buffer_
  std::optional<RequestParser> parser_;
  std::unique_ptr<char[]> piece_;
  RequestLine request_;
  const Route* route_ = nullptr;
  BodySink sink_;

  std::optional<bhttp::response<bhttp::string_body>> response_;
  std::optional<bhttp::response_serializer<bhttp::string_body>> serializer_;
  bool close_after_ = false;
  std::size_t lingered_ = 0;

  std::shared_ptr<StreamState> stream_;  // the streamed reply under way
  int stream_status_ = 0;
  bool watching_ = false;        // a wait for the client to close is pending
  bool stream_writing_ = false;  // a write of the stream is in flight; its end ends the stream
};

}  // namespace

void start_connection(Server::Impl& server, tcp::socket socket) {
  auto connection = std::make_shared<Connection>(server, std::move(socket));
  asio::dispatch(connection->executor(), [connection] { connection->start(); });
}

}  // namespace platform::http::detail
