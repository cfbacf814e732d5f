/*
 * Turns one document's chunks into a prompt and the model's reply into a JSON object. A failed
 * call and an unparsable reply both end in the step's fallback, so the caller can't tell them
 * apart; only the failed call logs a warning. A service stop, or a reply that is JSON but no
 * object, leaves as an exception instead.
 */
#include "backend/advisors/pii/per_document.h"

#include "backend/advisors/pii/numbers.h"
#include "backend/advisors/pii/reply_parsing.h"
#include "backend/core/errors.h"
#include "backend/logging.h"

namespace verquill::advisors::pii {

Json analyse_document(const common::llm::ChatModel& llm, const Corpus& corpus,
                      const DocumentGroup& group, const DocumentStep& step) {
  const std::string& source = *group.source;
  Json result;
  // Kept outside the block because the context, excerpt included, is gone before the result is
  // filled in.
  std::size_t chunks_analyzed = 0;
  {
    DocumentContext context = build_document_context(corpus, group);
    chunks_analyzed = context.chunks_analyzed;
    const std::string prompt = step.prompt(source, context.text);
    context.text = std::string();  // the prompt holds it now
    logging::app().info("{} '{}' ({} chunks, ~{} chars)", step.log_verb, source, chunks_analyzed,
                        context.length);
    try {
      const auto reply = llm.invoke({{"user", prompt}});
      result = _parse_llm_json(reply.content, step.fallback(source));
    } catch (const core::ServiceStopping&) {
      throw;  // a call cut short by the service stopping is no failed analysis
    } catch (...) {
      logging::app().warn("{}", step.warning(source, logging::current_failure_message()));
      result = step.fallback(source);
    }
  }
  if (!result.is_object()) {
    if (result.is_array()) throw NotAnObject("list indices must be integers or slices, not str");
    throw NotAnObject("'" + type_name(result) + "' object does not support item assignment");
  }
  // Set after parsing, so these three replace whatever the model wrote under the same keys.
  result["source"] = source;
  result["chunks_analyzed"] = chunks_analyzed;
  result["total_chunks"] = group.chunks.size();
  return result;
}

}  // namespace verquill::advisors::pii
