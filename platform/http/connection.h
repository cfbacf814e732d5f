// One client connection of the server: reads each request's head under a deadline (refusing at
// once what the head shows to be unacceptable), checks its API key, streams its body into the
// route's form, binds the arguments, runs the handler (short ones on the loop threads, long ones
// on the pool) and writes the reply with its CORS headers, then waits for the next request on a
// kept-alive connection or lingers and closes.
//
// Thread safety: start_connection() may be called from any thread; all of a connection's steps
// then run on the socket's strand, one at a time.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include "http/server.h"

namespace platform::http::detail {

// Serves `socket`, which must have been accepted on a strand of `server.io`, until it closes;
// the connection keeps itself alive meanwhile and is counted and watched by `server`.
void start_connection(Server::Impl& server, boost::asio::ip::tcp::socket socket);

}  // namespace platform::http::detail
