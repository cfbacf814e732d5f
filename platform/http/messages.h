// What the server knows of a request it serves and of the reply it sends: the request line and
// the headers that matter before routing, the reply as it goes on the wire, the {"detail": text}
// replies and the JSON text of a body; with the case-insensitive comparison and the trimming
// that header values need.
//
// Thread safety: the free functions are pure; RequestLine and Outgoing are plain values.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/routes.h"

namespace platform::http::detail {

inline constexpr const char* JSON_TYPE = "application/json";

// The body's JSON text; invalid UTF-8 in strings is replaced, never refused.
std::string json_text(const Json& body);

// ASCII case-insensitive equality.
bool iequals(std::string_view a, std::string_view b);

// Without the spaces and tabs at either end.
std::string_view trim(std::string_view s);

// A reply as it goes on the wire.
struct Outgoing {
  int status = 200;
  std::string content_type;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

// A handler's reply on the wire: its JSON body (none when null), status and headers.
Outgoing from_reply(const Reply& reply);

// The {"detail": detail} reply with that status.
Outgoing detail_reply(int status, const std::string& detail);

// What the connection knows of the request it is serving.
struct RequestLine {
  std::string method = "-";
  std::string target = "-";
  std::string version = "HTTP/1.1";
  std::string path;
  std::string query;
  bool keep_alive = true;
  std::string origin;
  bool has_origin = false;
  std::string key_id;
  // The headers that the route's parameters name (ParamSource::Header), as sent.
  std::vector<std::pair<std::string, std::string>> headers;
};

}  // namespace platform::http::detail
