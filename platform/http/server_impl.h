// The server's state, shared by its connections: the route table and its options, the key ring,
// the CORS policy and the replies that need no route, the event loop with its acceptor and
// threads, the connections per client address and every open connection (for the deadline
// sweeper and for draining at stop).
//
// Thread safety: the configuration (table, options, hooks, keys, cors, assets) is fixed once
// constructed and may be read from any thread; admit(), release(), watch(), unwatch(),
// live_connections(), drain_until(), request_stop(), warn() and run_producer() may be called from
// any thread, and the stop sources requested from any thread;
// `stopping` is atomic; accept() and sweep() run on the event loop.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "http/cors.h"
#include "http/key_ring.h"
#include "http/loop_threads.h"
#include "http/openapi.h"
#include "http/routes.h"
#include "http/server.h"
#include "http/static_assets.h"
#include "http/worker_pool.h"

namespace platform::http {

namespace detail {

// A connection as the deadline sweeper sees it.
class Deadlined {
 public:
  virtual ~Deadlined() = default;
  // Called from the sweeper; acts (on the connection's own strand) when its deadline has passed.
  virtual void sweep(std::chrono::steady_clock::time_point now) = 0;
  // Called when the server stops: closes the connection (on its strand) when it waits, idle,
  // for a next request.
  virtual void close_if_idle() = 0;
};

}  // namespace detail

struct Server::Impl {
  RouteTable table;
  ApiInfo info;
  ServerOptions options;
  ServerHooks hooks;
  int bound_port = -1;

  // Connections per client address (only counted when a limit is set). Outlives the event loop,
  // whose destruction may release the last connections.
  std::mutex clients_mutex;
  std::map<std::string, std::size_t> clients;

  // Every open connection, for the deadline sweeper and for draining at stop.
  std::mutex watched_mutex;
  std::condition_variable all_closed;  // `watched` became empty
  std::list<std::weak_ptr<detail::Deadlined>> watched;

  // Requested when the server begins to stop (every streamed reply's disconnected() follows it),
  // and when it stops serving its connections (nothing more is written to them). Declared before
  // `io`, whose destruction may release the last streams.
  std::stop_source streams_stopping;
  std::stop_source streams_halted;

  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor{io};
  boost::asio::steady_timer accept_retry{io};
  boost::asio::steady_timer sweeper{io};
  std::unique_ptr<detail::LoopThreads> loops;
  std::unique_ptr<detail::WorkerPool> long_pool;

  std::mutex stop_mutex;
  std::condition_variable stop_cond;
  bool stop_requested = false;
  std::atomic<bool> stopping{false};

  detail::KeyRing keys;
  detail::CorsPolicy cors;
  // Made in the constructor, once the API description knows whether keys are needed.
  std::optional<detail::StaticAssets> assets;

  Impl(RouteTable t, ApiInfo i, ServerOptions o, ServerHooks h);

  // Hands a message to the on_warning hook, if any; a failure of the hook is ignored.
  void warn(const std::string& message) const;

  // Counts a connection from `address`; false when it would pass the limit per client.
  bool admit(const std::string& address);
  void release(const std::string& address);

  // Runs the route's handler; an HttpError becomes its reply, any other failure a 500 (reported
  // through on_unhandled_failure).
  Reply run_handler(const Route& route, const Arguments& args) const;
  // Runs a streamed reply's producer; false when it threw (reported through
  // on_unhandled_failure).
  bool run_producer(const Route& route, const StreamProducer& producer, ReplyStream& stream) const;

  std::list<std::weak_ptr<detail::Deadlined>>::iterator watch(
      std::weak_ptr<detail::Deadlined> connection);
  void unwatch(std::list<std::weak_ptr<detail::Deadlined>>::iterator it);
  std::vector<std::shared_ptr<detail::Deadlined>> live_connections();
  // Closes the idle connections, then waits until every connection has closed (each one closes
  // after its reply while stopping) or `deadline` passes; true when none is left.
  bool drain_until(std::chrono::steady_clock::time_point deadline);
  // Checks every connection's deadline every SWEEP_INTERVAL until the sweeper is cancelled.
  void sweep();

  void accept();
  void request_stop();
};

}  // namespace platform::http
