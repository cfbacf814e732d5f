#pragma once
// Reading a model reply as JSON.
#include <nlohmann/json.hpp>
#include <string_view>

namespace verquill::advisors::pii {

using Json = nlohmann::ordered_json;

// The reply as one JSON value, or `fallback` when it is not valid JSON. The reply is trimmed; a
// reply that opens with a fence of three backticks is cut to the piece between that fence and
// the next one (or the end), less a leading "json". Any JSON value is returned as parsed
// (integers stay integers, object keys keep their order), not only objects. A reply nested deeper
// than platform::openai::MAX_JSON_DEPTH levels counts as not valid JSON.
Json _parse_llm_json(std::string_view raw, Json fallback);

}  // namespace verquill::advisors::pii
