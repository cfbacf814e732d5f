#pragma once
// The prompts of the PII analyses. Each is sent as the one user message of a chat request.
#include <string>
#include <string_view>

namespace verquill::advisors::pii {

// Placeholder: {context}.
extern const std::string_view PII_DETECTION_PROMPT;
// Placeholders: {source} (twice) and {context}; every other brace is literal.
extern const std::string_view PII_COUNT_PROMPT;
// Placeholders: {source} (twice) and {context}; every other brace is literal.
extern const std::string_view PII_RICHNESS_PROMPT;
// Followed at once by the batch reports, each "=== Batch {i} Analysis ===\n{report}", joined
// with "\n\n".
extern const std::string_view PII_CONSOLIDATION_PREFIX;

std::string detection_prompt(std::string_view context);
std::string count_prompt(std::string_view source, std::string_view context);
std::string richness_prompt(std::string_view source, std::string_view context);

}  // namespace verquill::advisors::pii
