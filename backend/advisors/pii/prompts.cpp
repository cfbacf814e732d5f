/*
 * Holds the wording sent to the model and fills in the parts that vary. The count and richness
 * prompts spell out a JSON object whose keys the reply is expected to carry, while the detection
 * prompt asks for sections of text. The three functions hand their template to fill_template with
 * name and value pairs, and those names must match the words between the braces in the template.
 * The consolidation text has no placeholder and is used as it stands.
 */
#include "backend/advisors/pii/prompts.h"

#include "backend/advisors/pii/text.h"

namespace verquill::advisors::pii {

// The dashes between spaces below are em dashes (U+2014); the hyphen in "0.0-10.0" is plain.

const std::string_view PII_DETECTION_PROMPT =
    R"(You are a legal compliance expert specializing in identifying Personally Identifiable Information (PII) in documents.

Analyze the following document excerpts and identify any PII violations. Look for:
- Social Security Numbers (SSN)
- Credit card numbers
- Bank account numbers
- Driver's license numbers
- Passport numbers
- Email addresses (personal)
- Phone numbers (personal)
- Home addresses
- Medical record numbers
- Health information
- Biometric data
- Date of birth combined with other identifiers
- Any other sensitive personal information

For each PII violation found, provide:
1. The type of PII (e.g., "SSN", "Email", "Address")
2. The specific text containing the PII (redact the actual sensitive data)
3. The source document
4. Severity level (High, Medium, Low)
5. A brief explanation of why this is a concern

Document Excerpts:
{context}

Provide your analysis in a structured format with clear sections for each violation found. If no PII is detected, state that clearly.)";

// Raw string literals do not process escapes, so each em dash stands in an ordinary literal
// between two raw ones; the adjacent literals join into one string. The braces of the sample JSON
// stay single because fill_template replaces only the names it is given.
const std::string_view PII_COUNT_PROMPT =
    R"(You are a legal compliance expert specializing in identifying Personally Identifiable Information (PII) in documents.

Analyze the following excerpts from the document "{source}" and count every distinct PII incident. Look for:
- Social Security Numbers (SSN)
- Credit card numbers
- Bank account numbers
- Driver's license numbers / Passport numbers
- Personal email addresses
- Personal phone numbers
- Home / physical addresses
- Medical record numbers / health information
- Biometric data
- Date of birth combined with other identifiers
- Any other sensitive personal information

Document Excerpts:
{context}

Respond with ONLY a valid JSON object )"
    "\u2014"
    R"( no markdown, no extra text )"
    "\u2014"
    R"( in exactly this format:
{
  "source": "{source}",
  "pii_incident_count": <integer>,
  "pii_types_found": ["list", "of", "pii", "type", "strings"],
  "severity_breakdown": {
    "high": <integer>,
    "medium": <integer>,
    "low": <integer>
  }
}

Count each distinct occurrence as one incident. If the same piece of PII appears more than once, count each appearance.)";

// The keys in this sample are the ones profile_fallback builds and aggregate in richness.cpp looks
// up. A key renamed here alone would be absent there and count as zero, false or empty, with no
// error.
const std::string_view PII_RICHNESS_PROMPT =
    R"(You are a legal compliance expert and data privacy analyst.

Analyze the following excerpts from the document "{source}" and return a detailed PII richness profile.

Document Excerpts:
{context}

Respond with ONLY a valid JSON object )"
    "\u2014"
    R"( no markdown, no extra text )"
    "\u2014"
    R"( in exactly this format:
{
  "source": "{source}",
  "total_pii_incidents": <integer )"
    "\u2014"
    R"( total distinct PII occurrences>,
  "pii_type_counts": {
    "<PII type label>": <count>,
    ...
  },
  "severity_breakdown": {
    "high": <integer>,
    "medium": <integer>,
    "low": <integer>
  },
  "unique_individuals_affected": <integer )"
    "\u2014"
    R"( best estimate of distinct people whose PII appears>,
  "pii_density_score": <float 0.0-10.0 )"
    "\u2014"
    R"( how densely packed PII is relative to content volume>,
  "contains_pii": <true | false>
}

Rules:
- Count each distinct occurrence of PII separately.
- pii_density_score: 0 = no PII, 10 = extremely dense (almost every sentence has PII).
- Estimate unique_individuals_affected conservatively.)";

// Ends in a blank line, so that the first batch report starts as a paragraph of its own.
const std::string_view PII_CONSOLIDATION_PREFIX =
    "You are a legal compliance expert. The following are PII analysis results from multiple "
    "document batches for the same case. Please consolidate them into a single, coherent report "
    "listing all unique PII violations found, avoiding duplication.\n\n";

std::string detection_prompt(std::string_view context) {
  return fill_template(PII_DETECTION_PROMPT, {{"context", context}});
}

// Both values go in during one pass over the template, so an excerpt that itself contains {source}
// reaches the model unchanged.
std::string count_prompt(std::string_view source, std::string_view context) {
  return fill_template(PII_COUNT_PROMPT, {{"source", source}, {"context", context}});
}

std::string richness_prompt(std::string_view source, std::string_view context) {
  return fill_template(PII_RICHNESS_PROMPT, {{"source", source}, {"context", context}});
}

}  // namespace verquill::advisors::pii
