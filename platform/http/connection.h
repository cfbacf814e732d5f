// One client connection of the server: reads each request's head under a deadline (refusing at
// once what the head shows to be unacceptable), checks its API key, streams its body into the
// route's form, binds the arguments, runs the handler (short ones on the loop threads, long ones
// on the pool) and writes the reply with its CORS headers, then waits for the next request on a
// kept-alive connection or lingers and closes. A streamed reply's head goes out at once, then the
// chunks its producer sends (from the pool for long requests), a bounded queue of them at a time,
// while the connection watches for the client to close.
//
// What the parser must hold whole is bounded: the head by `max_head_bytes` (else 431), each chunk
// header of a chunked body, its size line with the extensions, by 4 KiB (else 400), and the
// trailer fields by what the head left of `max_head_bytes` (else 431). A refusal closes the
// connection.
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
