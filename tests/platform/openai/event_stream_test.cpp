// The event streams of streamed answers, read from bytes split anywhere: every stream is read
// whole, byte by byte, and in two reads split at each of its bytes, and must give the same
// events (or text) each way.
#include "openai/event_stream.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "openai/client.h"

namespace {

using platform::openai::ApiError;
using platform::openai::ChatStreamReader;
using platform::openai::EventStreamParser;
using platform::openai::ServerSentEvent;

// The ways in which a stream's bytes may come: whole, a byte at a time, and in two reads split at
// each byte.
std::vector<std::vector<std::string>> splits_of(const std::string& stream) {
  // The first entry is the whole stream as one read. The second starts empty, and the loop below
  // fills it with one-byte reads.
  std::vector<std::vector<std::string>> splits = {{stream}, {}};
  for (char c : stream) splits[1].emplace_back(1, c);
  // Starting at 1 and stopping before the size keeps both halves non-empty. A stream of n bytes
  // therefore gives n - 1 of these pairs and n + 1 ways in all: 7 for the six bytes of "data\n\n".
  for (std::size_t at = 1; at < stream.size(); ++at) {
    splits.push_back({stream.substr(0, at), stream.substr(at)});
  }
  return splits;
}

// Brackets mark where each read began and ended, so a failure message shows the split that broke.
std::string describe(const std::vector<std::string>& reads) {
  std::string out;
  for (const auto& r : reads) out += "[" + r + "]";
  return out;
}

using Events = std::vector<std::pair<std::string, std::string>>;  // type, data

// A new parser for each call keeps one split's leftover bytes out of the next. Nothing tells the
// parser that the stream has ended, so an event still waiting for its blank line is simply absent
// from the result.
Events parse(const std::vector<std::string>& reads) {
  EventStreamParser parser;
  Events events;
  for (const auto& r : reads) {
    parser.feed(r, [&](const ServerSentEvent& e) { events.emplace_back(e.type, e.data); });
  }
  return events;
}

TEST(EventStreamParser, ReadsEventsHoweverTheBytesAreSplit) {
  // Each row pairs a stream with the events expected from every split. In "mixed line ends", CR
  // LF, CR and LF each end one data line and the last CR LF is the blank line, giving "a\nb\nc".
  // The byte order mark is a literal of its own because a hex escape takes in all hex digits after
  // it, and the "da" of "data" would count as such.
  const struct {
    const char* name;
    std::string stream;
    Events events;
  } cases[] = {
      {"LF lines", "data: one\n\ndata: two\n\n", {{"message", "one"}, {"message", "two"}}},
      {"CRLF lines",
       "data: one\r\n\r\ndata: two\r\n\r\n",
       {{"message", "one"}, {"message", "two"}}},
      {"CR lines", "data: one\r\rdata: two\r\r", {{"message", "one"}, {"message", "two"}}},
      {"mixed line ends", "data: a\r\ndata: b\rdata: c\n\r\n", {{"message", "a\nb\nc"}}},
      {"data lines join with LF",
       "data: first\ndata: second\ndata:\n\n",
       {{"message", "first\nsecond\n"}}},
      {"comments are skipped",
       ": keep-alive\n\n:\ndata: x\n: in the middle\n\n",
       {{"message", "x"}}},
      {"one space after the colon goes",
       "data:tight\ndata:  two\n\n",
       {{"message", "tight\n two"}}},
      {"a field without a colon has no value", "data\n\n", {{"message", ""}}},
      {"an event type",
       "event: error\ndata: {}\n\ndata: after\n\n",
       {{"error", "{}"}, {"message", "after"}}},
      {"id, retry and unknown fields are ignored",
       "id: 7\nretry: 10\nfoo: bar\ndata: d\n\n",
       {{"message", "d"}}},
      {"blank lines without data dispatch nothing",
       "\n\n\r\nevent: x\n\ndata: y\n\n",
       {{"message", "y"}}},
      {"a byte order mark opens the stream",
       "\xEF\xBB\xBF"
       "data: bom\n\n",
       {{"message", "bom"}}},
      {"an event cut off is not dispatched", "data: whole\n\ndata: cut", {{"message", "whole"}}},
      {"an event without its blank line is not either", "data: no end\n", {}},
      {"colons in the value stay", "data: {\"a\":\"b:c\"}\n\n", {{"message", "{\"a\":\"b:c\"}"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& reads : splits_of(c.stream)) {
      // ASSERT ends the test at the first bad split, so one fault does not print a failure for
      // each byte of the stream.
      ASSERT_EQ(parse(reads), c.events) << describe(reads);
    }
  }
}

// The third read's LF completes the CR LF after "b", and its CR is the blank line that ends the
// event. The last LF belongs to that CR and must add nothing.
TEST(EventStreamParser, ACrAtTheEndOfAReadAndAnLfAtTheStartOfTheNextEndOneLine) {
  // Read as two line ends, the blank line between them would end the event after "a".
  EXPECT_EQ(parse({"data: a\r", "\ndata: b\r", "\n\r", "\n"}), (Events{{"message", "a\nb"}}));
}

// A chunk of a streamed chat completion whose delta is `delta`.
std::string chunk(const std::string& delta) {
  // The delta is pasted in as raw JSON, which lets a test pass a value of the wrong kind, such as
  // a content of 42. The closing blank line makes each chunk a complete event, so chunks can be
  // joined with +.
  return "data: {\"id\":\"c1\",\"object\":\"chat.completion.chunk\",\"choices\":[{\"index\":0,"
         "\"delta\":" +
         delta + ",\"finish_reason\":null}]}\n\n";
}

struct Read {
  // One entry for each callback, so tests compare how the text was cut into pieces as well as the
  // text itself.
  std::vector<std::string> deltas;
  bool done = false;
};

// An ApiError thrown by feed() passes through to the caller, and the deltas gathered so far are
// lost with it. finish() is not called here; completeness is reported through `done`.
Read read_chat(const std::vector<std::string>& reads, const std::string& api_key = {}) {
  ChatStreamReader reader(api_key);
  Read out;
  for (const auto& r : reads) {
    // The piece arrives as a view, so it is copied into a string to outlast the callback.
    reader.feed(r, [&](std::string_view d) { out.deltas.emplace_back(d); });
  }
  out.done = reader.done();
  return out;
}

TEST(ChatStreamReader, GivesEachPieceOfTextHoweverTheBytesAreSplit) {
  // Only three events carry text: the empty content, the null content, the delta without content
  // and the empty choices must give no piece. The splits also cut through the two-byte characters
  // of "ünï", which must still arrive whole. The line after [DONE] is not JSON, so parsing it
  // would raise an error.
  const std::string stream = chunk(R"({"role":"assistant","content":""})") + ": a comment\r\n\r\n" +
                             chunk(R"({"content":"The "})") + chunk(R"({"content":"answer\n"})") +
                             chunk(R"({"content":null})") + chunk(R"({})") +
                             chunk(R"({"content":"ünï"})") +
                             "data: {\"choices\":[],\"usage\":{\"total_tokens\":3}}\n\n"
                             "data: [DONE]\n\n"
                             "data: anything after is ignored\n\n";
  for (const auto& reads : splits_of(stream)) {
    const Read read = read_chat(reads);
    ASSERT_EQ(read.deltas, (std::vector<std::string>{"The ", "answer\n", "ünï"}))
        << describe(reads);
    ASSERT_TRUE(read.done);
  }
}

TEST(ChatStreamReader, AStreamWithoutDoneIsNotWhole) {
  ChatStreamReader reader;
  // The read stops inside the marker, so the reader has to hold "data: [DO" until the rest comes.
  reader.feed(chunk(R"({"content":"half"})") + "data: [DO", [](std::string_view) {});
  EXPECT_FALSE(reader.done());
  try {
    reader.finish();
    FAIL() << "finish() accepted a stream without [DONE]";
  } catch (const ApiError& e) {
    EXPECT_EQ(e.type(), "invalid_response");
  }
  // The earlier throw from finish() must leave the reader usable: these bytes complete the held
  // line, and the same call then succeeds.
  reader.feed("NE]\n\n", [](std::string_view) {});
  EXPECT_TRUE(reader.done());
  EXPECT_NO_THROW(reader.finish());
}

TEST(ChatStreamReader, ErrorsAndMalformedEventsAreApiErrors) {
  const std::string key = "sk-test-secret-key-1234";
  // In "an error event" the type comes from the payload, "busy", and not from the event's own
  // name. The 600 nested lists are balanced, so it is their depth that must be refused. The last
  // row has no choices, and its message quotes the event with the key replaced by "***".
  const struct {
    const char* name;
    std::string event;
    std::string type;  // of the ApiError
    std::string message_part;
  } cases[] = {
      {"an error object",
       R"(data: {"error":{"message":"The server had an error","type":"server_error","code":"x"}})"
       "\n\n",
       "server_error", "The server had an error"},
      {"an error event", "event: error\ndata: {\"message\":\"overloaded\",\"type\":\"busy\"}\n\n",
       "busy", "overloaded"},
      {"not JSON", "data: {\"choices\":[\n\n", "invalid_response", "not JSON"},
      {"no choices", "data: {\"id\":\"c1\"}\n\n", "invalid_response", "no choices"},
      {"choices not a list", "data: {\"choices\":{}}\n\n", "invalid_response", "no choices"},
      {"a choice that is no object", "data: {\"choices\":[3]}\n\n", "invalid_response",
       "not an object"},
      {"a delta that is no object", "data: {\"choices\":[{\"delta\":\"x\"}]}\n\n",
       "invalid_response", "not an object"},
      {"content that is no text", chunk(R"({"content":42})"), "invalid_response", "not text"},
      {"nested too deep", "data: " + std::string(600, '[') + std::string(600, ']') + "\n\n",
       "invalid_response", "deeper"},
      {"the key is scrubbed", "data: {\"id\":\"" + key + "\"}\n\n", "invalid_response",
       "\"id\":\"***\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> deltas;
    try {
      // A good chunk goes first in a read of its own, so the error comes from a stream that has
      // already given text.
      read_chat({chunk(R"({"content":"before"})"), c.event}, key);
      // Unlike FAIL, this does not return from the test, so the remaining cases still run.
      ADD_FAILURE() << "no ApiError";
    } catch (const ApiError& e) {
      EXPECT_EQ(e.type(), c.type);
      // Errors found inside the stream carry status 200, even the one the server itself reports as
      // "server_error".
      EXPECT_EQ(e.status(), 200);
      EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos) << e.what();
      EXPECT_EQ(std::string(e.what()).find(key), std::string::npos);
    }
  }
}

}  // namespace
