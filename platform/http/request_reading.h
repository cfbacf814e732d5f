// How the bytes of a request are read into a head and a body, apart from the socket: the
// parser's limits, the bounds on a chunked body's framing, and the refusal that each failure to
// read gets. A connection reads with these pieces as its bytes arrive; read_requests() runs the
// same pieces over bytes in hand, handed to the parser in reads of a given size.
//
// What the parser must hold whole is bounded: the head by `max_head_bytes` (else 431), each chunk
// header of a chunked body, its size line with the extensions, by MAX_CHUNK_HEADER_BYTES (else
// 400), and the trailer fields by what the head left of `max_head_bytes` (else 431).
//
// Thread safety: the free functions are pure; a ChunkFraming belongs to one connection.
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/messages.h"

namespace platform::http::detail {

// The longest chunk header of a chunked body: the size line with its extensions, without the
// line's CRLF. Clients send a few hex digits and rarely any extension; the bound keeps the
// extensions, which the server ignores, from filling memory.
inline constexpr std::size_t MAX_CHUNK_HEADER_BYTES = 4 * 1024;

using RequestParser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;

struct ReadLimits {
  std::size_t max_head_bytes = 64 * 1024;
  std::size_t max_body_bytes = std::size_t{1} << 30;
};

// What a connection reads into: room for a whole head (the parser refuses a longer one first)
// and, in a chunked body, for the last chunk's header and a trailer section within the head's
// limit. Nothing the parser has to hold whole can grow past it.
std::size_t read_buffer_limit(std::size_t max_head_bytes);

// A request that broke off, and how it is answered before the connection closes.
struct Refusal {
  int status = 400;
  std::string detail;
};

// Measures a chunked body's framing against its bounds. The parser takes a chunk header, and
// the last chunk with its trailer section, only once it is whole in the read buffer; the
// buffer's limit bounds what it may hold meanwhile. What arrives whole is measured here against
// the bounds proper.
class ChunkFraming {
 public:
  enum class State { Bounded, ChunkHeaderTooLarge, TrailersTooLarge };

  // `buffer` is the connection's read buffer, which the parser reads from.
  ChunkFraming(const boost::beast::flat_buffer& buffer, std::size_t max_head_bytes)
      : buffer_(buffer), max_head_bytes_(max_head_bytes) {}

  // Sets up `parser` for a new request: the limits on its head and body, and this framing's
  // check of each chunk header. The framing must outlive the parser's use.
  void prepare(RequestParser& parser, const ReadLimits& limits);
  // The request's head, of `head_bytes`, has been read.
  void head_read(std::size_t head_bytes) { head_bytes_ = head_bytes; }

  // The read buffer overflowed in a chunked body: what filled it is told from what it holds.
  void overflowed() { state_ = pending(); }
  State state() const { return state_; }

 private:
  // Called by the parser with each chunk's extensions, which point into the buffer (the parser
  // reads nothing else) just after the chunk's size; for the last chunk, once its trailer
  // section too is in the buffer.
  void check(std::uint64_t size, boost::beast::string_view extensions,
             boost::beast::error_code& ec);
  // What fills the read buffer when it overflowed in a chunked body: the next chunk's header
  // (after the CRLF that ends the previous chunk), or the last chunk's and then its trailers.
  State pending() const;

  const boost::beast::flat_buffer& buffer_;
  std::size_t max_head_bytes_;
  std::size_t head_bytes_ = 0;
  State state_ = State::Bounded;
  std::function<void(std::uint64_t, boost::beast::string_view, boost::beast::error_code&)>
      on_chunk_header_ = [this](std::uint64_t size, boost::beast::string_view extensions,
                                boost::beast::error_code& ec) { check(size, extensions, ec); };
};

// A request that breaks HTTP's syntax (as opposed to one that simply ends or times out).
bool is_parse_error(const boost::beast::error_code& ec);

// The refusal of a head that could not be read for `ec` (not a time-out), or whose
// `head_bytes` pass `max_head_bytes` (first, whatever else is wrong with it): the parser measures
// a head that lies whole in the read buffer by its request line and its fields apart, each
// against the limit. nullopt when the head is accepted, or when the connection simply closes
// (the client went away).
std::optional<Refusal> head_refusal(const boost::beast::error_code& ec, std::size_t head_bytes,
                                    const ReadLimits& limits);

// The refusal of a body that could not be read for `ec` (not a time-out); nullopt when the
// connection simply closes. Tells the framing of an overflow in a chunked body.
std::optional<Refusal> body_refusal(const boost::beast::error_code& ec, bool chunked,
                                    ChunkFraming& framing, const ReadLimits& limits);

// The refusal of a head whose Transfer-Encoding or Content-Encoding the server does not take.
std::optional<Refusal> encoding_refusal(const RequestParser::value_type& request);

// The request line as the connection notes it: method, target and version, then its path
// (percent-decoded) and query, and whether it keeps the connection alive.
RequestLine request_line(const RequestParser::value_type& request);

// One request read from bytes in hand.
struct ReadRequest {
  RequestLine line;
  std::string body;                // decoded from its framing
  std::optional<Refusal> refusal;  // set when reading broke off with a refusal
  bool complete = false;           // head and body read whole
};

// Reads the requests of `wire`, one after the other as a kept-alive connection does, handing
// the parser at most `read_size` bytes a read (at least 1), until one is refused, does not keep
// the connection alive, or the bytes end; at most `max_requests`.
std::vector<ReadRequest> read_requests(std::string_view wire, const ReadLimits& limits,
                                       std::size_t read_size, std::size_t max_requests = 16);

}  // namespace platform::http::detail
