#pragma once
// What the two per-document analyses share: the model call on one document's excerpt, with a
// fallback object for a reply that is not JSON or a call that fails.
#include <functional>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>

#include "backend/advisors/pii/corpus.h"
#include "backend/common/llm.h"

namespace verquill::advisors::pii {

using Json = nlohmann::ordered_json;

// A reply that is JSON but no object, so the document's keys cannot be set on it.
class NotAnObject : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct DocumentStep {
  // "Counting PII in" / "Richness profiling": the INFO line before the call.
  std::string_view log_verb;
  // Prompt from (source, context).
  std::function<std::string(std::string_view, std::string_view)> prompt;
  // A fresh fallback object for the source.
  std::function<Json(const std::string&)> fallback;
  // WARNING text for a failed call, given the source and the failure's message.
  std::function<std::string(const std::string&, const std::string&)> warning;
};

// Builds the document's excerpt, asks the model, parses the reply (or falls back), and sets
// `source`, `chunks_analyzed` and `total_chunks` on the result. Raises NotAnObject when the
// reply parses to something other than an object.
Json analyse_document(const common::llm::ChatModel& llm, const Corpus& corpus,
                      const DocumentGroup& group, const DocumentStep& step);

}  // namespace verquill::advisors::pii
