/*
 * Runs the server from listening to shutdown, together with the state its connections share.
 * bind() must come before serve(), which starts the accept and sweep loops on the event-loop
 * threads and then blocks until request_stop() sets a flag. From there it stops accepting, drains
 * connections up to a grace deadline, halts the event loop and joins its threads. Connections are
 * held here only by weak pointers in a watched list, which serves both the deadline sweep and the
 * wait for the last one to close.
 */
#include "http/server.h"

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <cerrno>
#include <chrono>
#include <exception>
#include <stdexcept>
#include <thread>
#include <utility>

#include "http/connection.h"
#include "http/messages.h"
#include "http/server_impl.h"
#include "system/cpus.h"

namespace platform::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

// How often connection deadlines are checked. One sweep for all connections costs far less than
// a timer armed and cancelled per read and write.
constexpr auto SWEEP_INTERVAL = std::chrono::milliseconds(250);

// ENFILE, the system-wide limit on open files, is compared by number, beside the per-process limit
// that no_descriptors stands for.
bool is_resource_shortage(const beast::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec.value() == ENFILE;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The server's state, shared by its connections.

Server::Impl::Impl(RouteTable t, ApiInfo i, ServerOptions o, ServerHooks h)
    : table(std::move(t)),
      info(std::move(i)),
      options(std::move(o)),
      hooks(std::move(h)),
      keys(options.api_keys),
      cors(options.cors_allow_origins) {
  // `keys` has taken what it needs by now, so the plain keys need not stay in memory.
  options.api_keys.clear();  // only the digests are kept
  // Must be set before the next statement, which renders the API description from `info`. That
  // happens once, so the table has to be complete when it is passed in.
  info.bearer_auth = keys.enabled();
  assets.emplace(options, detail::json_text(openapi_document(table, info)),
                 docs_page(info.title, options.openapi_path, options.docs_path + "/"));
  if (options.upload_dir.empty()) options.upload_dir = std::filesystem::temp_directory_path();
}

// A hook that throws is ignored, so a failing log cannot break the accept loop that reports
// through here.
void Server::Impl::warn(const std::string& message) const {
  if (!hooks.on_warning) return;
  try {
    hooks.on_warning(message);
  } catch (...) {
  }
}

// Counts open connections per address; a limit of 0 turns counting off. With a limit of 2, the
// first two calls raise the count to 2 and the third is refused without changing it. Each true
// result needs one release(), a false one none.
bool Server::Impl::admit(const std::string& address) {
  if (options.max_connections_per_client == 0) return true;
  std::lock_guard lock(clients_mutex);
  auto& count = clients[address];
  if (count >= options.max_connections_per_client) {
    if (count == 0) clients.erase(address);
    return false;
  }
  ++count;
  return true;
}

void Server::Impl::release(const std::string& address) {
  if (options.max_connections_per_client == 0) return;
  std::lock_guard lock(clients_mutex);
  auto it = clients.find(address);
  // Dropping the entry at zero keeps the map to addresses that have a connection open.
  if (it != clients.end() && --it->second == 0) clients.erase(it);
}

// No exception leaves this function: an HttpError becomes its own status and detail, and anything
// else a plain 500 whose cause the client does not see.
Reply Server::Impl::run_handler(const Route& route, const Arguments& args) const {
  try {
    return route.handler(args);
  } catch (const HttpError& e) {
    return Reply::json(Json{{"detail", e.detail()}}, e.status());
  } catch (...) {
    if (hooks.on_unhandled_failure) {
      try {
        hooks.on_unhandled_failure("Exception in handler " + route.handler_name + " for " +
                                   route.method + " " + route.path);
      } catch (...) {
      }
    }
    return Reply::json(Json{{"detail", "Internal Server Error"}}, 500);
  }
}

// Returns whether the producer finished normally. There is no error reply to build, because the
// status and headers have already been sent.
bool Server::Impl::run_producer(const Route& route, const StreamProducer& producer,
                                ReplyStream& stream) const {
  try {
    producer(stream);
    return true;
  } catch (...) {
    if (hooks.on_unhandled_failure) {
      try {
        hooks.on_unhandled_failure("Exception in the streamed reply of handler " +
                                   route.handler_name + " for " + route.method + " " + route.path);
      } catch (...) {
      }
    }
    return false;
  }
}

// The iterator is the connection's handle for unwatch(). It stays valid while others come and go,
// since list insertion and erasure leave other elements alone.
std::list<std::weak_ptr<detail::Deadlined>>::iterator Server::Impl::watch(
    std::weak_ptr<detail::Deadlined> connection) {
  std::lock_guard lock(watched_mutex);
  return watched.insert(watched.end(), std::move(connection));
}

void Server::Impl::unwatch(std::list<std::weak_ptr<detail::Deadlined>>::iterator it) {
  std::lock_guard lock(watched_mutex);
  watched.erase(it);
  // Wakes drain_until(), which waits for the list to become empty.
  if (watched.empty()) all_closed.notify_all();
}

// Hands out strong references, so callers can work on connections without holding watched_mutex.
// Callers must drop them outside that mutex too, because destroying a connection calls unwatch(),
// which locks it.
std::vector<std::shared_ptr<detail::Deadlined>> Server::Impl::live_connections() {
  std::vector<std::shared_ptr<detail::Deadlined>> live;
  std::lock_guard lock(watched_mutex);
  live.reserve(watched.size());
  for (auto& w : watched) {
    // Fails for a connection whose last owner is gone but which has not yet left the list.
    if (auto c = w.lock()) live.push_back(std::move(c));
  }
  return live;
}

bool Server::Impl::drain_until(std::chrono::steady_clock::time_point deadline) {
  // The temporary vector dies with this loop, before the mutex is taken below. Busy connections
  // are left to finish their request.
  for (auto& c : live_connections()) c->close_if_idle();
  std::unique_lock lock(watched_mutex);
  return all_closed.wait_until(lock, deadline, [&] { return watched.empty(); });
}

void Server::Impl::sweep() {
  sweeper.expires_after(SWEEP_INTERVAL);
  // Each run arms the next one, so sweeps never overlap. Cancelling the timer delivers an error
  // here and ends the chain.
  sweeper.async_wait([this](beast::error_code ec) {
    // Deadlines still apply while draining: a request head that never comes is not waited for.
    if (ec) return;
    std::vector<std::shared_ptr<detail::Deadlined>> live = live_connections();
    const auto now = std::chrono::steady_clock::now();
    for (auto& c : live) c->sweep(now);
    live.clear();  // outside the lock: the last owner's destructor unwatches
    sweep();
  });
}

void Server::Impl::request_stop() {
  {
    // Changing the flag under the mutex keeps serve() from missing the wake-up between testing it
    // and going to sleep. The flag stays set, so a stop requested before serve() waits still
    // counts.
    std::lock_guard lock(stop_mutex);
    stop_requested = true;
  }
  stop_cond.notify_all();
}

void Server::Impl::accept() {
  // One accept is pending at a time, and each handler starts the next. The new socket gets its own
  // strand, which keeps handlers run through it from overlapping although several threads run
  // `io`.
  acceptor.async_accept(asio::make_strand(io), [this](beast::error_code ec, tcp::socket socket) {
    if (stopping || !acceptor.is_open()) return;
    if (ec) {
      warn("Cannot accept a connection: " + ec.message());
      if (is_resource_shortage(ec)) {
        // Out of descriptors or memory: try again shortly rather than spin.
        accept_retry.expires_after(std::chrono::milliseconds(100));
        accept_retry.async_wait([this](beast::error_code) { accept(); });
        return;
      }
      return accept();
    }
    // A connection that fails to start costs only itself: the exception is reported and accepting
    // goes on.
    try {
      socket.set_option(tcp::no_delay(true));
      detail::start_connection(*this, std::move(socket));
    } catch (const std::exception& e) {
      warn(std::string("Cannot serve a connection: ") + e.what());
    }
    accept();
  });
}

Server::Server(RouteTable table, ApiInfo info, ServerOptions options, ServerHooks hooks)
    : impl_(std::make_unique<Impl>(std::move(table), std::move(info), std::move(options),
                                   std::move(hooks))) {}

// serve() works on *impl_ throughout, so it must have returned before the server is destroyed;
// stop() only asks it to.
Server::~Server() {
  stop();
  impl_->long_pool.reset();
  impl_->loops.reset();
}

void Server::bind() {
  auto& s = *impl_;
  const auto& o = s.options;
  beast::error_code ec;
  const auto address = asio::ip::make_address(o.host, ec);
  if (ec) throw std::runtime_error("cannot listen on " + o.host + ": not an IP address");
  const tcp::endpoint endpoint(address, static_cast<unsigned short>(o.port));
  s.acceptor.open(endpoint.protocol(), ec);
  // Lets a restarted server bind while connections of the previous run linger in TIME_WAIT.
  if (!ec) s.acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) s.acceptor.bind(endpoint, ec);
  if (!ec) s.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    throw std::runtime_error("cannot listen on " + o.host + ":" + std::to_string(o.port) + ": " +
                             ec.message());
  }
  // Read back from the socket because port 0 lets the system choose one.
  s.bound_port = s.acceptor.local_endpoint().port();
}

int Server::port() const {
  return impl_->bound_port;
}

void Server::serve() {
  auto& s = *impl_;
  // An IPv6 address needs brackets in a URL, or its colons would run into the port: "::1" is shown
  // as "[::1]".
  const std::string shown_host =
      s.options.host.find(':') != std::string::npos ? "[" + s.options.host + "]" : s.options.host;
  if (s.hooks.on_info) {
    s.hooks.on_info("Listening on http://" + shown_host + ":" + std::to_string(s.bound_port) +
                    " (Press CTRL+C to quit)");
  }
  s.long_pool = std::make_unique<detail::WorkerPool>(s.options.long_request_workers);
  s.loops = std::make_unique<detail::LoopThreads>(s.io, s.options.max_connection_threads,
                                                  [&s](const std::string& m) { s.warn(m); });
  // Set before the threads start, so that an early failure also wakes the wait below.
  s.loops->on_failure = [&s] { s.request_stop(); };
  s.accept();
  s.sweep();
  // Four loop threads per CPU the process may use (of two at least), within the most allowed: a
  // thread preempted in a handler then holds few connections waiting (on two CPUs, p99 of
  // trivial routes 3.4 ms with eight threads against 9.6 ms with three, at a higher rate).
  const std::size_t cpus = platform::system::usable_cpus();
  // With one CPU and a limit of 64 this gives min(4 * 2, 64) = 8. A limit of 1 is raised to 2.
  const std::size_t loop_threads =
      std::min(4 * std::max<std::size_t>(2, cpus),
               std::max<std::size_t>(s.options.max_connection_threads, 2));
  if (s.hooks.on_info) {
    s.hooks.on_info("Using " + std::to_string(cpus) + " CPU(s): " + std::to_string(loop_threads) +
                    " event-loop threads to start with");
  }
  s.loops->start(loop_threads);
  {
    std::unique_lock lock(s.stop_mutex);
    s.stop_cond.wait(lock, [&] { return s.stop_requested; });
  }
  const auto grace_end = std::chrono::steady_clock::now() + s.options.shutdown_grace;
  // Set before the acceptor closes: closing completes the pending accept with an error, and its
  // handler must then see `stopping` and not accept again.
  s.stopping = true;
  s.streams_stopping.request_stop();
  asio::post(s.io, [&s] {
    beast::error_code ignored;
    s.acceptor.close(ignored);
    s.accept_retry.cancel();
  });
  // After a loop failure the drain is skipped, as the threads that would finish the requests may
  // be gone.
  if (!s.loops->failure()) {
    if (s.hooks.on_info) s.hooks.on_info("Waiting for the requests under way");
    if (!s.drain_until(grace_end) && s.hooks.on_grace_expired) s.hooks.on_grace_expired();
  }
  asio::post(s.io, [&s] { s.sweeper.cancel(); });
  // The second of two signals to streams: the first came when stopping began, this one after the
  // grace period or an early drain.
  s.streams_halted.request_stop();
  s.io.stop();
  // Once the loop threads are joined, no handler on them can still reach long_pool, which is
  // destroyed next.
  s.loops->join();
  s.long_pool.reset();
  if (auto failure = s.loops->failure()) {
    std::string what = "unknown failure";
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    throw std::runtime_error("the server failed: " + what);
  }
  if (s.hooks.on_info) s.hooks.on_info("Server stopped");
}

// Returns at once, without waiting for serve() to finish, and may be repeated.
void Server::stop() {
  if (impl_) impl_->request_stop();
}

}  // namespace platform::http
