/*
 * Reads HTTP/1 requests with Beast and turns read errors into the status and text of a refusal.
 * read_requests() takes each request through a fresh parser: it reads the head, checks it with
 * head_refusal() and encoding_refusal(), then collects the body in pieces. One buffer serves the
 * whole run, so bytes read past the end of one request become the start of the next. ChunkFraming
 * looks into that same buffer to measure chunk headers and trailers, and its state selects the
 * refusal that body_refusal() gives.
 */
#include "http/request_reading.h"

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <cctype>
#include <limits>
#include <memory>

#include "http/form_data.h"

namespace platform::http::detail {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

// The length of the hex digits that end just before `end`, no further back than `begin`.
std::size_t hex_digits_before(const char* begin, const char* end) {
  const char* p = end;
  while (p > begin && std::isxdigit(static_cast<unsigned char>(p[-1]))) --p;
  return static_cast<std::size_t>(end - p);
}

std::string too_large_detail(const ReadLimits& limits) {
  return "Request body too large: the limit is " + std::to_string(limits.max_body_bytes) + " bytes";
}

// Bytes in hand read as a socket would give them: at most `read_size` a read, then the end of
// the stream.
class BytesInHand {
 public:
  // A read size of 0 is raised to 1; otherwise reads would return no bytes and no error, and the
  // stream would never advance.
  BytesInHand(std::string_view bytes, std::size_t read_size)
      : bytes_(bytes), read_size_(std::max<std::size_t>(read_size, 1)) {}

  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers, beast::error_code& ec) {
    ec = {};
    if (bytes_.empty()) {
      ec = asio::error::eof;
      return 0;
    }
    // buffer_copy() stops at the smaller of the two sizes, so only what fitted in `buffers` is
    // removed from the bytes in hand.
    const std::size_t n = asio::buffer_copy(
        buffers, asio::buffer(bytes_.data(), std::min(bytes_.size(), read_size_)));
    bytes_.remove_prefix(n);
    return n;
  }
  bool at_end() const { return bytes_.empty(); }

  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers) {
    beast::error_code ec;
    const std::size_t n = read_some(buffers, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }

 private:
  std::string_view bytes_;
  std::size_t read_size_;
};

}  // namespace

std::size_t read_buffer_limit(std::size_t max_head_bytes) {
  constexpr std::size_t framing = MAX_CHUNK_HEADER_BYTES + 4;  // and the CRLFs either side
  // Compared by subtraction because the sum itself could wrap round to a tiny limit; a huge head
  // limit gives the largest size instead.
  return max_head_bytes > std::numeric_limits<std::size_t>::max() - framing
             ? std::numeric_limits<std::size_t>::max()
             : max_head_bytes + framing;
}

// Call once for each parser, before its head is read: it also clears what the previous request
// left in the state. Beast keeps a reference to the chunk callback, so this object must outlive
// the parser's reads.
void ChunkFraming::prepare(RequestParser& parser, const ReadLimits& limits) {
  parser.header_limit(
      static_cast<std::uint32_t>(std::min<std::size_t>(limits.max_head_bytes, UINT32_MAX)));
  parser.body_limit(limits.max_body_bytes);
  parser.on_chunk_header(on_chunk_header_);
  head_bytes_ = 0;
  state_ = State::Bounded;
}

void ChunkFraming::check(std::uint64_t size, beast::string_view extensions, beast::error_code& ec) {
  const auto data = buffer_.data();
  const char* begin = static_cast<const char*>(data.data());
  const char* end = begin + data.size();
  const char* ext = extensions.data();
  // The sizes are measured in the raw buffer around the extensions, so this works only when their
  // view points into it.
  if (ext < begin || ext + extensions.size() > end) return;
  // For the line "1a;x=y" this is 2 digits plus 4 bytes of extensions, 6 in all.
  if (hex_digits_before(begin, ext) + extensions.size() > MAX_CHUNK_HEADER_BYTES) {
    state_ = State::ChunkHeaderTooLarge;
    ec = bhttp::error::bad_chunk_extension;
    return;
  }
  if (size != 0) return;
  // The last chunk: after its line's CRLF come the trailer fields, each with its CRLF, then
  // the empty line. The fields count as more of the head (which holds its own empty line);
  // counted from the line's CRLF, the CRLF CRLF that ends them lies at their length.
  const std::string_view after(ext + extensions.size(),
                               static_cast<std::size_t>(end - (ext + extensions.size())));
  // With "\r\nA: b\r\n\r\n" the match is at 6, the length of "A: b" and its CRLF; without trailers
  // it is at 0.
  const std::size_t trailer_bytes = after.find("\r\n\r\n");
  if (trailer_bytes == std::string_view::npos) return;
  if (head_bytes_ + trailer_bytes > max_head_bytes_) {
    state_ = State::TrailersTooLarge;
    ec = bhttp::error::header_limit;
  }
}

// Judges from the unread bytes which part of the framing did not fit: the trailers if a last-chunk
// line stands there, otherwise a chunk header.
ChunkFraming::State ChunkFraming::pending() const {
  const auto data = buffer_.data();
  std::string_view pending(static_cast<const char*>(data.data()), data.size());
  if (pending.substr(0, 2) == "\r\n") pending.remove_prefix(2);
  // The window of two extra bytes finds the CRLF only if the line before it is within
  // MAX_CHUNK_HEADER_BYTES.
  const auto eol = pending.substr(0, MAX_CHUNK_HEADER_BYTES + 2).find("\r\n");
  if (eol == std::string_view::npos) return State::ChunkHeaderTooLarge;
  // "000;x" has three digits, all zero, so it is the last chunk; "10" is not.
  const std::size_t digits = std::min(eol, pending.find_first_not_of("0123456789abcdefABCDEF"));
  const bool last =
      digits > 0 && pending.substr(0, digits).find_first_not_of('0') == std::string_view::npos;
  return last ? State::TrailersTooLarge : State::ChunkHeaderTooLarge;
}

// end_of_stream and partial_message share the category of Beast's HTTP errors but mean that the
// peer stopped sending, so they count as no fault in the format.
bool is_parse_error(const beast::error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
         ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

std::optional<Refusal> head_refusal(const beast::error_code& ec, std::size_t head_bytes,
                                    const ReadLimits& limits) {
  // The limit errors come before is_parse_error(), which also accepts them and would answer 400.
  // The byte count catches a head that was parsed without error but is over the limit.
  if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow ||
      head_bytes > limits.max_head_bytes) {
    return Refusal{431, "Request head too large: the limit is " +
                            std::to_string(limits.max_head_bytes) + " bytes"};
  }
  if (ec == bhttp::error::body_limit) return Refusal{413, too_large_detail(limits)};
  if (ec == bhttp::error::bad_content_length) {
    return Refusal{400, "Malformed request: invalid Content-Length header"};
  }
  if (is_parse_error(ec)) return Refusal{400, "Malformed request: " + ec.message()};
  return std::nullopt;
}

std::optional<Refusal> body_refusal(const beast::error_code& ec, bool chunked,
                                    ChunkFraming& framing, const ReadLimits& limits) {
  // The framing state is settled and tested before `ec`: check() reports its findings through
  // ordinary parse errors, which would otherwise end in the general 400 reply.
  if (ec == bhttp::error::buffer_overflow && chunked) framing.overflowed();
  if (framing.state() == ChunkFraming::State::ChunkHeaderTooLarge) {
    return Refusal{400, "Malformed request body: chunk header too large: the limit is " +
                            std::to_string(MAX_CHUNK_HEADER_BYTES) + " bytes"};
  }
  if (framing.state() == ChunkFraming::State::TrailersTooLarge) {
    return Refusal{431,
                   "Request trailers too large: the head and the trailers together may have at "
                   "most " +
                       std::to_string(limits.max_head_bytes) + " bytes"};
  }
  if (ec == bhttp::error::body_limit) return Refusal{413, too_large_detail(limits)};
  if (is_parse_error(ec)) return Refusal{400, "Malformed request body: " + ec.message()};
  return std::nullopt;
}

std::optional<Refusal> encoding_refusal(const RequestParser::value_type& req) {
  if (const auto it = req.find(bhttp::field::transfer_encoding); it != req.end()) {
    // The whole value is compared, so "Chunked" passes while "gzip, chunked" gets 501.
    if (!iequals(trim(std::string_view(it->value().data(), it->value().size())), "chunked")) {
      return Refusal{501, "Transfer-Encoding '" + std::string(it->value()) +
                              "' is not supported: send the body as is or chunked"};
    }
  }
  if (const auto it = req.find(bhttp::field::content_encoding); it != req.end()) {
    const auto value = trim(std::string_view(it->value().data(), it->value().size()));
    if (!value.empty() && !iequals(value, "identity")) {
      return Refusal{415, "Content-Encoding '" + std::string(value) +
                              "' is not supported: send the body uncompressed"};
    }
  }
  return std::nullopt;
}

RequestLine request_line(const RequestParser::value_type& req) {
  RequestLine line;
  // An empty method or target, as after a head that could not be parsed, leaves the "-" default in
  // place.
  if (!req.method_string().empty()) line.method = std::string(req.method_string());
  if (!req.target().empty()) line.target = std::string(req.target());
  line.version = req.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
  return line;
}

std::vector<ReadRequest> read_requests(std::string_view wire, const ReadLimits& limits,
                                       std::size_t read_size, std::size_t max_requests) {
  constexpr std::size_t BODY_PIECE = 64 * 1024;
  BytesInHand stream(wire, read_size);
  beast::flat_buffer buffer(read_buffer_limit(limits.max_head_bytes));
  ChunkFraming framing(buffer, limits.max_head_bytes);
  const auto piece = std::make_unique<char[]>(BODY_PIECE);
  std::vector<ReadRequest> requests;
  while (requests.size() < max_requests) {
    RequestParser parser;
    framing.prepare(parser, limits);
    ReadRequest& request = requests.emplace_back();
    beast::error_code ec;
    const std::size_t head_bytes = bhttp::read_header(stream, buffer, parser, ec);
    framing.head_read(head_bytes);
    request.line = request_line(parser.get());
    // An error without a refusal, such as the end of the stream, also stops here; the entry then
    // stays in the result with neither a refusal nor `complete` set.
    if ((request.refusal = head_refusal(ec, head_bytes, limits)) || ec) break;
    auto& req = parser.get();
    request.line.keep_alive = req.keep_alive();
    const std::string& target = request.line.target;
    const auto question = target.find('?');
    // "/a%20b?x=1" gives the path "/a b" and the query "x=1", which stays encoded. Without a '?',
    // substr() takes the whole target.
    request.line.path = percent_decode(std::string_view(target).substr(0, question), false);
    if (question != std::string::npos) request.line.query = target.substr(question + 1);
    if ((request.refusal = encoding_refusal(req))) break;
    while (!parser.is_done()) {
      // Set again on each pass, because the parser moves `data` on and lowers `size` to the room
      // left: 100 bytes read leave 65436, and the difference is what gets appended.
      req.body().data = piece.get();
      req.body().size = BODY_PIECE;
      bhttp::read_some(stream, buffer, parser, ec);
      // need_buffer only says that the piece is full; the next pass offers it afresh.
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) break;
      request.body.append(piece.get(), BODY_PIECE - req.body().size);
    }
    if (ec) {
      request.refusal = body_refusal(ec, parser.chunked(), framing, limits);
      break;
    }
    request.complete = true;
    // Stopping when both the buffer and the stream are empty avoids an extra, empty entry after
    // the last request.
    if (!request.line.keep_alive || (buffer.size() == 0 && stream.at_end())) break;
  }
  return requests;
}

}  // namespace platform::http::detail
