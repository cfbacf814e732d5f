/*
 * Passes the bytes to the documents library under the configured extraction limits, then moves
 * each result into this module's own struct in the order received. The library's two failure types
 * become core errors carrying the source and the reason; other exceptions pass through unchanged.
 */
#include "backend/advisors/retrieval/extraction.h"

#include <utility>

#include "backend/advisors/retrieval/document_text.h"
#include "backend/advisors/retrieval/text_decoding.h"
#include "backend/core/errors.h"
#include "documents/documents.h"

namespace verquill::advisors::retrieval {

std::vector<ExtractedDocument> extract_documents(const std::string& source,
                                                 std::string_view bytes) {
  std::vector<platform::documents::Document> documents;
  try {
    documents = platform::documents::extract(source, bytes, extraction_limits());
  } catch (const platform::documents::UnsupportedFormat& e) {
    throw core::DocumentUnsupported(source, e.what());
  } catch (const platform::documents::ExtractionFailed& e) {
    throw core::DocumentUnreadable(source, e.what());
  }
  std::vector<ExtractedDocument> out;
  out.reserve(documents.size());
  // The non-const reference lets each string be moved instead of copied; `documents` must not be
  // read after this loop.
  for (auto& d : documents) {
    ExtractedDocument& e = out.emplace_back();
    e.source = std::move(d.source);
    e.format = std::move(d.format);
    e.text = std::move(d.text);
    e.failure = std::move(d.failure);
    // Plain text keeps its bytes in extraction; its line ends are made "\n" here.
    if (e.failure.empty() && e.format == "text") decode_text_file_in_place(e.text);
  }
  return out;
}

}  // namespace verquill::advisors::retrieval
