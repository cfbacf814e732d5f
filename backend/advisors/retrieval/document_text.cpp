#include "backend/advisors/retrieval/document_text.h"

#include <algorithm>
#include <chrono>

#include "backend/core/errors.h"
#include "backend/settings.h"

namespace verquill::advisors::retrieval {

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
  try {
    return platform::documents::extract(source, bytes, extraction_limits());
  } catch (const platform::documents::ExtractionFailed& e) {
    throw core::UnreadableDocument(file, e.what());
  }
}

}  // namespace verquill::advisors::retrieval
