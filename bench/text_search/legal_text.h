#pragma once
// Generated documents of a litigation case, for the full-text search benchmark: contracts,
// e-mails, pleadings, deposition transcripts and produced memos, written in a legal English
// whose words follow a Zipf-like law (a few thousand distinct word forms, from the function
// words down to a long tail), with the names (a few of them accented), dates, amounts, section
// references, case numbers and Bates numbers (ACME-000123) such papers hold. Pleadings,
// depositions and produced memos are PDFs: their pages end with form feeds.
//
// Document i of a seed is always the same text, whatever else is generated (its own generator is
// seeded from the seed and i), so documents can be made on many threads at once.
//
// Thread safety: the vocabulary is built once, on first use, and read only afterwards; the
// functions may be called from any number of threads at once.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace bench::legal {

struct LegalDocument {
  std::string source;  // in folders by kind: "pleadings/2019/...", "correspondence/..."
  std::string format;  // "pdf", "docx" or "email", as the service names them
  std::string text;    // UTF-8; a PDF's pages each end with a form feed but the last
};

// Document `index` of the case generated from `seed`.
LegalDocument make_document(std::uint64_t seed, std::size_t index);

// The content words (no function words) from the most frequent down, as the generator ranks
// them: rank 0 is the most frequent. Its share of the word tokens falls about as 1 / rank.
const std::vector<std::string>& content_words();

// Fixed phrases the documents use ("notice of default", "force majeure"), the most frequent
// first.
const std::vector<std::string>& phrases();

// People named in the documents ("José Núñez"), the most frequent first.
std::vector<std::string> people(std::size_t count);

}  // namespace bench::legal
