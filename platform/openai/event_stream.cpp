/*
 * Cuts arriving bytes into lines, lines into events and events into pieces of text, handing each
 * on by callback within the same call. Unfinished lines and events stay in the parser's members
 * between calls, so one object serves one stream and needs its bytes in order. The [DONE] event
 * sets a flag that silences later input and that finish() checks after the last byte. A bad event
 * leaves through feed() as an ApiError.
 */
#include "openai/event_stream.h"

#include <nlohmann/json.hpp>

#include "openai/answers.h"
#include "openai/client.h"
#include "openai/json_depth.h"

namespace platform::openai {
namespace {

using json = nlohmann::json;

constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";
constexpr std::size_t EXCERPT_CHARS = 200;

ApiError invalid_event(const std::string& what, const std::string& data,
                       const std::string& api_key) {
  std::string excerpt = data.substr(0, EXCERPT_CHARS);
  if (data.size() > EXCERPT_CHARS) excerpt += "...";
  return ApiError(
      200,
      scrub_key("Unexpected event in the answer from OpenAI: " + what + ": " + excerpt, api_key),
      "invalid_response");
}

}  // namespace

void EventStreamParser::feed(std::string_view bytes, const OnEvent& on_event) {
  for (std::size_t i = 0; i < bytes.size();) {
    // The flag outlives the call: with "data: a\r" in one feed and "\n" opening the next, that LF
    // is swallowed here instead of counting as a blank line and ending the event early.
    if (after_cr_) {
      after_cr_ = false;
      if (bytes[i] == '\n') {
        ++i;
        continue;
      }
    }
    const std::size_t end = bytes.find_first_of("\r\n", i);
    if (end == std::string_view::npos) {
      line_.append(bytes.substr(i));
      return;
    }
    line_.append(bytes.substr(i, end - i));
    after_cr_ = bytes[end] == '\r';
    i = end + 1;
    line_ended(on_event);
  }
}

void EventStreamParser::line_ended(const OnEvent& on_event) {
  std::string line = std::move(line_);
  line_.clear();
  if (first_line_) {
    first_line_ = false;
    if (line.compare(0, BYTE_ORDER_MARK.size(), BYTE_ORDER_MARK) == 0) {
      line.erase(0, BYTE_ORDER_MARK.size());
    }
  }
  if (line.empty()) {
    // State is reset before the callback runs, so an exception from it cannot get the same data
    // dispatched twice. An event without data is dropped here together with its type.
    ServerSentEvent event = std::move(event_);
    const bool dispatch = has_data_;
    event_ = ServerSentEvent{};
    has_data_ = false;
    if (!dispatch) return;
    // Every data line was stored with an LF after it, so only the last one goes: lines "a" and "b"
    // are held as "a\nb\n" and delivered as "a\nb".
    if (!event.data.empty() && event.data.back() == '\n') event.data.pop_back();
    on_event(event);
    return;
  }
  if (line.front() == ':') return;  // a comment
  const std::size_t colon = line.find(':');
  // Without a colon the whole line is the field name and the value is empty, so a bare "data"
  // still adds an empty line.
  const std::string_view field = std::string_view(line).substr(0, colon);
  std::string_view value;
  if (colon != std::string::npos) {
    value = std::string_view(line).substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  }
  if (field == "data") {
    event_.data.append(value);
    event_.data += '\n';
    has_data_ = true;
  } else if (field == "event") {
    event_.type = std::string(value);
  }
}

void ChatStreamReader::feed(std::string_view bytes,
                            const std::function<void(std::string_view)>& on_delta) {
  if (done_) return;
  parser_.feed(bytes, [&](const ServerSentEvent& event) {
    // Checked again for each event, since [DONE] and further events can arrive in the same bytes.
    if (!done_) read_event(event, on_delta);
  });
}

void ChatStreamReader::read_event(const ServerSentEvent& event,
                                  const std::function<void(std::string_view)>& on_delta) {
  if (event.data == "[DONE]") {
    done_ = true;
    return;
  }
  if (event.type == "error") throw error_of_answer(200, event.data, api_key_);
  if (!within_json_depth(event.data)) {
    throw invalid_event("it nests deeper than " + std::to_string(MAX_JSON_DEPTH) + " levels",
                        event.data, api_key_);
  }
  const json chunk = json::parse(event.data, nullptr, /*allow_exceptions=*/false);
  if (chunk.is_discarded()) throw invalid_event("it is not JSON", event.data, api_key_);
  if (chunk.is_object() && chunk.contains("error")) {
    throw error_of_answer(200, event.data, api_key_);
  }
  if (!chunk.is_object() || !chunk.contains("choices") || !chunk["choices"].is_array()) {
    throw invalid_event("no choices in a chunk of the chat completion", event.data, api_key_);
  }
  const json& choices = chunk["choices"];
  if (choices.empty()) return;  // e.g. the usage, after the last piece of text
  const json& choice = choices[0];
  if (!choice.is_object()) throw invalid_event("a choice is not an object", event.data, api_key_);
  // A missing or null delta or content is a valid chunk without text; only a wrong type is an
  // error.
  if (!choice.contains("delta") || choice["delta"].is_null()) return;
  const json& delta = choice["delta"];
  if (!delta.is_object()) throw invalid_event("a delta is not an object", event.data, api_key_);
  if (!delta.contains("content") || delta["content"].is_null()) return;
  if (!delta["content"].is_string()) {
    throw invalid_event("a delta's content is not text", event.data, api_key_);
  }
  const std::string& text = delta["content"].get_ref<const std::string&>();
  if (!text.empty()) on_delta(text);
}

void ChatStreamReader::finish() const {
  if (!done_) {
    throw ApiError(200, "The answer from /chat/completions ended before its [DONE] event.",
                   "invalid_response");
  }
}

}  // namespace platform::openai
