// The event streams in which OpenAI streams its answers (server-sent events), read from their
// bytes as they arrive, however the bytes are split: EventStreamParser turns bytes into events;
// ChatStreamReader turns the events of a streamed chat completion into the pieces of its text.
// The Client reads every streamed answer with these; they need no connection.
//
// Thread safety: an object is used by one thread at a time.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace platform::openai {

struct ServerSentEvent {
  std::string type = "message";  // as its "event:" field names it
  std::string data;              // its "data:" lines, joined with LF
};

// Server-sent events as the HTML standard reads them: lines end with CRLF, LF or CR; a line
// that begins with ':' is a comment; "field: value" loses one space after the colon; the "data"
// lines of an event are joined with LF; a blank line ends the event, which is dispatched when it
// has any data; "id", "retry" and unknown fields are ignored. A byte order mark may open the
// stream. An event the stream ends in the middle of is not dispatched.
class EventStreamParser {
 public:
  using OnEvent = std::function<void(const ServerSentEvent&)>;

  // Reads the next bytes; hands each event they complete to `on_event`, in order. An exception
  // from `on_event` leaves the parser after that event.
  void feed(std::string_view bytes, const OnEvent& on_event);

 private:
  void line_ended(const OnEvent& on_event);

  std::string line_;
  bool after_cr_ = false;   // the last byte ended a line with CR: an LF next belongs to it
  bool first_line_ = true;  // a byte order mark may open it
  ServerSentEvent event_;
  bool has_data_ = false;
};

// The events of a streamed chat completion: each "data:" holds a "chat.completion.chunk" object,
// whose choices[0].delta.content is the next piece of the answer's text, until "data: [DONE]".
class ChatStreamReader {
 public:
  // `api_key` never appears in an error.
  explicit ChatStreamReader(std::string api_key = {}) : api_key_(std::move(api_key)) {}

  // Reads the next bytes of the stream; calls `on_delta` with each piece of text that is not
  // empty. Throws ApiError when an event carries an error object (with OpenAI's message, type
  // and code, status 200) and ApiError type "invalid_response" when an event is neither a chunk
  // of a chat completion nor [DONE]. What follows [DONE] is ignored.
  void feed(std::string_view bytes, const std::function<void(std::string_view)>& on_delta);

  // True once [DONE] has come: the answer is whole.
  bool done() const { return done_; }
  // After the last byte: throws ApiError ("invalid_response") unless [DONE] came.
  void finish() const;

 private:
  void read_event(const ServerSentEvent& event,
                  const std::function<void(std::string_view)>& on_delta);

  std::string api_key_;
  EventStreamParser parser_;
  bool done_ = false;
};

}  // namespace platform::openai
