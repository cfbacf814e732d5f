#include "backend/advisors/pii/reply_parsing.h"

#include "backend/advisors/pii/text.h"
#include "openai/json_depth.h"

namespace verquill::advisors::pii {

Json _parse_llm_json(std::string_view raw, Json fallback) {
  std::string_view text = strip_whitespace(raw);
  constexpr std::string_view FENCE = "```";
  if (text.starts_with(FENCE)) {
    text.remove_prefix(FENCE.size());
    text = text.substr(0, text.find(FENCE));
    if (text.starts_with("json")) text.remove_prefix(4);
  }
  // A byte-order mark is no JSON white space (the parser would skip it).
  if (text.starts_with("\xEF\xBB\xBF")) return fallback;
  // A value nested past the limit counts as unreadable: it could not be copied or written out
  // without deep recursion.
  if (!platform::openai::within_json_depth(text)) return fallback;
  Json value = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return fallback;
  return value;
}

}  // namespace verquill::advisors::pii
