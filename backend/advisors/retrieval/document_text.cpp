#include "backend/advisors/retrieval/document_text.h"

#include <algorithm>
#include <chrono>

#include "backend/core/errors.h"
#include "backend/core/identifiers.h"
#include "backend/settings.h"

namespace verquill::advisors::retrieval {

namespace {

// `source` fit for a log line: control characters (C0, DEL, C1) shown as '?', cut after
// `max_code_points` code points. The text is valid UTF-8 (extraction drops invalid bytes).
std::string printable(const std::string& source, std::size_t max_code_points) {
  std::string out;
  std::size_t code_points = 0;
  for (std::size_t i = 0; i < source.size(); ++i) {
    const auto byte = static_cast<unsigned char>(source[i]);
    if ((byte & 0xC0) != 0x80 && ++code_points > max_code_points) break;
    const bool c1 =
        byte == 0xC2 && i + 1 < source.size() && static_cast<unsigned char>(source[i + 1]) <= 0x9F;
    if (byte < 0x20 || byte == 0x7F || c1) {
      out.push_back('?');
      if (c1) ++i;
    } else {
      out.push_back(source[i]);
    }
  }
  return out;
}

}  // namespace

platform::documents::Limits extraction_limits() {
  const auto& s = settings::get();
  platform::documents::Limits limits;
  limits.max_pages = static_cast<std::size_t>(s.EXTRACT_MAX_PAGES);
  limits.max_text_bytes = static_cast<std::size_t>(s.EXTRACT_MAX_TEXT_BYTES);
  // A timeout past a year is as good as none, and keeps the clock arithmetic in range.
  limits.max_time = std::chrono::seconds(
      std::min<std::int64_t>(s.EXTRACT_TIMEOUT_SECONDS, std::int64_t{366} * 24 * 3600));
  limits.max_depth = static_cast<int>(std::min<std::int64_t>(s.EXTRACT_MAX_DEPTH, 1000));
  limits.ocr = s.OCR_ENABLED;
  limits.ocr_languages = s.OCR_LANGUAGES;
  return limits;
}

std::vector<platform::documents::Document> document_texts(const std::string& file,
                                                          const std::string& source,
                                                          std::string_view bytes) {
  std::vector<platform::documents::Document> documents;
  try {
    documents = platform::documents::extract(source, bytes, extraction_limits());
  } catch (const platform::documents::ExtractionFailed& e) {
    throw core::UnreadableDocument(file, e.what());
  }
  // An attachment's name comes from the mail, not from the client: it must make a source that
  // the routes would accept.
  const auto max_length = static_cast<std::size_t>(settings::get().MAX_ID_LENGTH);
  for (std::size_t i = 1; i < documents.size(); ++i) {
    auto& doc = documents[i];
    if (!doc.failure.empty()) continue;
    try {
      core::identifiers::check_identifier("source", doc.source, max_length);
    } catch (const core::identifiers::InvalidIdentifier& e) {
      doc.failure = e.what();
      doc.text.clear();
      doc.source = printable(doc.source, max_length);
    }
  }
  return documents;
}

}  // namespace verquill::advisors::retrieval
