/*
 * Has the model count the PII incidents in each source document and averages those counts. The
 * entry point opens the case; run_average then reads its chunks, groups them by source, runs one
 * analyse_document call per group on the pool and sums the replies. Results are collected on the
 * calling thread, so the shared array they go into needs no lock.
 */
#include "backend/advisors/pii/analyses.h"
#include "backend/advisors/pii/corpus.h"
#include "backend/advisors/pii/fan_out.h"
#include "backend/advisors/pii/numbers.h"
#include "backend/advisors/pii/per_document.h"
#include "backend/advisors/pii/prompts.h"
#include "backend/core/errors.h"
#include "backend/logging.h"

namespace verquill::advisors::pii {
namespace {

// A count of zero leaves the sum as it is, yet the entry still counts as a document in the divisor
// of the average.
Json count_fallback(const std::string& source) {
  Json fallback = Json::object();
  fallback["source"] = source;
  fallback["pii_incident_count"] = 0;
  fallback["pii_types_found"] = Json::array();
  fallback["severity_breakdown"] = {{"high", 0}, {"medium", 0}, {"low", 0}};
  return fallback;
}

const DocumentStep COUNT_STEP{
    "Counting PII in",
    count_prompt,
    count_fallback,
    [](const std::string& source, const std::string& e) {
      return "LLM call failed for '" + source + "': " + e + ". Defaulting to 0.";
    },
};

Json run_average(const core::Services& services, const cases::CaseReader& collection,
                 const std::string& case_id, const Progress& post_progress) {
  const std::size_t doc_count = collection.count();
  if (doc_count == 0) {
    Json reply = Json::object();
    reply["case_id"] = case_id;
    reply["total_documents"] = 0;
    reply["average_pii_per_document"] = 0.0;
    reply["per_document_breakdown"] = Json::array();
    reply["summary"] = "No documents found in this case.";
    return reply;
  }
  logging::app().info("PII avg: retrieving {} chunks from case {}", doc_count, case_id);
  post_progress("Retrieving " + std::to_string(doc_count) + " chunks" + ELLIPSIS);

  const Corpus corpus = _get_all_documents(collection);
  // The store counted chunks but the first page came back empty, which is a failed read and not an
  // empty case.
  if (corpus.chunk_texts.empty()) {
    throw core::CaseUnreadable();
  }
  const std::vector<DocumentGroup> groups = _group_by_source(corpus);
  logging::app().info("Grouped {} chunks into {} source document(s)", doc_count, groups.size());

  const auto llm = services.chat_models.get_llm(0);
  Json results = Json::array();
  std::string of_total = "/";
  of_total.append(std::to_string(groups.size())).append(" documents").append(ELLIPSIS);
  run_in_completion_order<Json>(
      services.stopping, groups.size(),
      [&](std::size_t k) { return analyse_document(*llm, corpus, groups[k], COUNT_STEP); },
      [&](std::size_t, Json result) {
        // Entries arrive in completion order, so the breakdown's order can differ between runs.
        // The size after the push is the number of documents finished so far.
        results.push_back(std::move(result));
        post_progress("Analyzed " + std::to_string(results.size()) + of_total);
      });

  Number total = Number::integer(0);
  // The sum stays an integer until a fractional count comes in: 2 and then 3.5 give 5.5. An entry
  // without a count adds nothing, and one that is not a number raises NumberError.
  for (const auto& result : results) {
    const auto it = result.find("pii_incident_count");
    if (it != result.end()) total = total.plus(*it);
  }
  const std::size_t num_docs = results.size();
  // There is at least one chunk here, hence one group and one result, so the divisor is not zero.
  // Seven incidents in three documents give 2.33.
  const double average = round_half_even(total.as_double() / static_cast<double>(num_docs), 2);

  Json reply = Json::object();
  reply["case_id"] = case_id;
  reply["total_documents"] = num_docs;
  reply["total_pii_incidents"] = total.to_json();
  reply["average_pii_per_document"] = average;
  reply["per_document_breakdown"] = std::move(results);
  reply["summary"] = "Analyzed " + std::to_string(num_docs) + " document(s). Found " +
                     total.text() + " total PII incident(s). Average: " + shortest_repr(average) +
                     " incident(s) per document.";
  return reply;
}

}  // namespace

Json average_pii_per_document(const core::Services& services, const std::string& case_id,
                              const Progress& progress) {
  const auto collection = _get_collection(services.cases, case_id);
  // Calling an empty std::function throws, so a missing progress function is replaced by one that
  // does nothing.
  const Progress post = progress ? progress : [](const std::string&) {};
  return run_average(services, collection, case_id, post);
}

}  // namespace verquill::advisors::pii
