#pragma once
// Request bodies and query strings as name/value pairs: percent-decoding, URL-encoded pairs, and a
// streaming multipart/form-data parser that hands each part's bytes on as they arrive, so a part
// of any size never has to sit whole in memory.
//
// Thread safety: the free functions are pure; a MultipartParser belongs to one request and must
// not be shared between threads.
#include <cstddef>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::http {

// A body or query string that does not follow its format.
class MalformedBody : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "%41+b" -> "A b" when `plus_is_space`; a '%' not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view text, bool plus_is_space);

// "a=1&b=&c&a=2" -> [(a,1), (b,""), (c,""), (a,2)]: every pair in order, repeats kept; pairs with
// an empty name are dropped.
std::vector<std::pair<std::string, std::string>> parse_url_encoded(std::string_view text);

// The value of one parameter of a header such as Content-Type ("multipart/form-data;
// boundary=x"), unquoted; nullopt when absent.
std::optional<std::string> header_parameter(std::string_view header, std::string_view name);

// The media type of a Content-Type value, lower-cased and without parameters.
std::string media_type(std::string_view content_type);

struct PartHead {
  std::string name;                     // the form field's name
  std::optional<std::string> filename;  // present for a file part
  std::string content_type;
};

// Parses a multipart/form-data body fed in pieces of any size. Each part is announced with
// `begin`, its bytes follow in one or more `data` calls, and `end` closes it. Throws
// MalformedBody when the body breaks the format (a missing boundary, part headers over the
// limit, a body that ends before its closing boundary).
class MultipartParser {
 public:
  struct Callbacks {
    std::function<void(const PartHead&)> begin;
    std::function<void(std::string_view)> data;
    std::function<void()> end;
  };

  MultipartParser(std::string boundary, Callbacks callbacks,
                  std::size_t max_part_head_bytes = 16384);

  void feed(std::string_view bytes);
  // The body has ended; throws MalformedBody unless its closing boundary was seen.
  void finish();

 private:
  enum class State { Preamble, AfterDelimiter, Headers, Body, Epilogue };

  // Each step consumes from buffer_; false when it needs more bytes.
  bool step();
  void start_part(std::string_view head_text);

  std::string delimiter_;  // "\r\n--" + boundary
  Callbacks callbacks_;
  std::size_t max_part_head_bytes_;
  State state_ = State::Preamble;
  std::string buffer_;
  std::size_t offset_ = 0;  // bytes of buffer_ already consumed
};

}  // namespace platform::http
