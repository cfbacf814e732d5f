#pragma once
// The three PII analyses over a whole case. Each takes the case id and a function to post its
// progress texts to (none: no progress), and returns its reply. core::NothingIndexed for a case
// without a collection, core::CaseUnreadable for one whose chunks could not be read; any other
// failure reaches the caller, which logs and answers it as analysis_failure says. Once the
// service stops they raise core::ServiceStopping before their next model call.
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "backend/core/errors.h"
#include "backend/core/services.h"

namespace verquill::advisors::pii {

using Json = nlohmann::ordered_json;
using Progress = std::function<void(const std::string& progress)>;

// A written report of the PII violations over every chunk of the case, sent in batches of at
// most MAX_CONTEXT_CHARS and consolidated into one when there are several.
Json detect_pii(const core::Services& services, const std::string& case_id,
                const Progress& progress);

// Per-document incident counts from the model, their total and their average per document.
Json average_pii_per_document(const core::Services& services, const std::string& case_id,
                              const Progress& progress);

// Per-document PII profiles from the model, aggregated into totals, frequencies, the documents
// with the most incidents and an overall rating.
Json pii_dataset_richness(const core::Services& services, const std::string& case_id,
                          const Progress& progress);

// The analysis of an action ("detect", "average_pii_doc", "richness"), or null for another.
using Analysis = Json (*)(const core::Services&, const std::string&, const Progress&);
Analysis analysis_of(const std::string& action);

// What an unexpected failure of the action's analysis of the case logs and answers (the same in
// the request and in a job): "Error detecting PII for case {case_id}: {message}" and "Failed to
// detect PII: {message}", and their likes.
core::FailureReport analysis_failure(const std::string& action, const std::string& case_id,
                                     const std::string& message);

// The progress text "…" ends with.
inline constexpr const char* ELLIPSIS = "\u2026";

}  // namespace verquill::advisors::pii
