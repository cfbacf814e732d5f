// The PII advisor's reading of a model reply as JSON, and the reply written back out as the
// service sends it: any reply gives a value or the fallback, never a failure.
#include <cstdint>
#include <string_view>

#include "backend/advisors/pii/reply_parsing.h"
#include "fuzz_input.h"

using verquill::advisors::pii::Json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  const Json fallback = Json{{"fallback", true}};
  const Json value = verquill::advisors::pii::_parse_llm_json(raw, fallback);
  (void)value.dump(-1, ' ', false, Json::error_handler_t::replace);
  const Json copy = value;  // copied as the advisors copy it into their results
  if (copy != value) fuzz::broken("a parsed reply differs from its copy");
  return 0;
}
