/*
 * Builds replies in the form they are sent and compares and trims header text. from_reply()
 * prefers raw bytes, then a non-null JSON body, and otherwise leaves body and content type empty;
 * detail_reply() goes through it as well.
 */
#include "http/messages.h"

#include <cctype>
#include <cstddef>

namespace platform::http::detail {

std::string json_text(const Json& body) {
  return body.dump(-1, ' ', false, Json::error_handler_t::replace);
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The casts matter: tolower() is undefined for negative values other than EOF.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

Outgoing from_reply(const Reply& reply) {
  Outgoing out;
  out.status = reply.status;
  out.headers = reply.headers;
  if (reply.bytes) {
    out.content_type = reply.content_type;
    out.body = *reply.bytes;
  } else if (!reply.body.is_null()) {
    out.content_type = JSON_TYPE;
    out.body = json_text(reply.body);
  }
  return out;
}

Outgoing detail_reply(int status, const std::string& detail) {
  return from_reply(Reply::json(Json{{"detail", detail}}, status));
}

}  // namespace platform::http::detail
