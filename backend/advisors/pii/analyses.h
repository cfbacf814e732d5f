#pragma once
// The three PII analyses over a whole case. Each takes the case id and, optionally, a job id to
// post its progress texts to (none when absent or empty), and returns its reply or raises
// platform::http::HttpError: 404 for a case without a collection, 500 for any other failure.
// Once `stop` is requested they raise core::ServiceStopping before their next model call.
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>

namespace verquill::advisors::pii {

using Json = nlohmann::ordered_json;

// A written report of the PII violations over every chunk of the case, sent in batches of at
// most MAX_CONTEXT_CHARS and consolidated into one when there are several.
Json detect_pii(const std::string& case_id, const std::optional<std::string>& job_id,
                const std::stop_token& stop);

// Per-document incident counts from the model, their total and their average per document.
Json average_pii_per_document(const std::string& case_id, const std::optional<std::string>& job_id,
                              const std::stop_token& stop);

// Per-document PII profiles from the model, aggregated into totals, frequencies, the documents
// with the most incidents and an overall rating.
Json pii_dataset_richness(const std::string& case_id, const std::optional<std::string>& job_id,
                          const std::stop_token& stop);

// The progress text "…" ends with.
inline constexpr const char* ELLIPSIS = "\u2026";

// Posts `progress` to the job when there is one.
void post_progress(const std::optional<std::string>& job_id, const std::string& progress);

}  // namespace verquill::advisors::pii
