// What OpenAI's answers say, read from their bytes as they arrive: the bound on an answer's
// size, a successful answer's JSON within MAX_JSON_DEPTH, the vectors of an embeddings answer,
// the text of a chat completion, and the ApiError that a failed answer carries. The Client reads
// every answer with these; they need no connection.
//
// Thread safety: pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "openai/client.h"

namespace platform::openai {

// Appends `piece` to an answer's `body` unless the body would pass `max_bytes`; false then, and
// the body is left as it was.
bool append_within(std::string& body, std::string_view piece, std::size_t max_bytes);

// A successful answer's body from `path`, parsed. ApiError (type "invalid_response", with
// `status`) when it nests deeper than MAX_JSON_DEPTH or is not JSON.
nlohmann::json parse_answer(std::string_view path, int status, const std::string& body);

// One vector per input of an embeddings answer for `inputs` texts, in input order: each given
// as a list of numbers or as base64 of little-endian float32 values. ApiError
// ("invalid_response") unless it holds one vector per input, all of one width, of finite float32
// values (a number past float32's range, an infinity or a NaN would make every distance to the
// vector meaningless).
std::vector<std::vector<float>> embeddings_of_answer(const nlohmann::json& reply,
                                                     std::size_t inputs);

// choices[0].message.content of a chat completion answer exactly as received; a null content
// gives "". ApiError ("invalid_response") when the answer has no such text.
std::string chat_content_of_answer(const nlohmann::json& reply);

// The error of an answer with failure `status`: OpenAI's own message, type and code when its body
// carries them, else the status with an excerpt of the body. `api_key` never appears in it.
ApiError error_of_answer(int status, const std::string& body, const std::string& api_key);

// `text` with every occurrence of `api_key` (when it is long enough to be a key) as "***".
std::string scrub_key(std::string text, const std::string& api_key);

}  // namespace platform::openai
