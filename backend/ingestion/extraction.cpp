/*
 * Turns a file's bytes into documents with text, and into page images and page counts, choosing
 * for each call between the worker processes and this one. Settings become limits once, at
 * construction, and those limits go with each extraction and rendering. Library errors are
 * rethrown as core errors that name the source. A contained document that fails or has a refused
 * name becomes an entry with a reason, so the rest of its file still comes through.
 */
#include "backend/ingestion/extraction.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "backend/core/errors.h"
#include "backend/core/identifiers.h"
#include "backend/ingestion/extraction_workers.h"
#include "backend/settings.h"
#include "text_splitter/utf8.h"

namespace verquill::ingestion {
namespace {

platform::documents::Limits limits_of(const settings::Settings& s) {
  platform::documents::Limits limits;
  limits.max_pages = static_cast<std::size_t>(s.EXTRACT_MAX_PAGES);
  limits.max_text_bytes = static_cast<std::size_t>(s.EXTRACT_MAX_TEXT_BYTES);
  // A timeout past a year is as good as none, and keeps the clock arithmetic in range.
  limits.max_time = std::chrono::seconds(
      std::min<std::int64_t>(s.EXTRACT_TIMEOUT_SECONDS, std::int64_t{366} * 24 * 3600));
  // Capped before the narrowing to int: a setting of 5000 becomes 1000.
  limits.max_depth = static_cast<int>(std::min<std::int64_t>(s.EXTRACT_MAX_DEPTH, 1000));
  limits.ocr = s.OCR_ENABLED;
  limits.ocr_languages = s.OCR_LANGUAGES;
  return limits;
}

}  // namespace

// The workers are borrowed, not owned: they must outlive the extractor. Null means reading in this
// process.
TextExtractor::TextExtractor(platform::documents::Limits limits, std::size_t max_id_length,
                             ExtractionWorkers* workers)
    : limits_(std::move(limits)), max_id_length_(max_id_length), workers_(workers) {}

TextExtractor::TextExtractor(const settings::Settings& s, ExtractionWorkers* workers)
    : TextExtractor(limits_of(s), static_cast<std::size_t>(s.MAX_ID_LENGTH), workers) {}

// Turns the identifier check's exception into a value, so a loop over documents can note a refusal
// and go on. Other exceptions pass through.
std::optional<std::string> TextExtractor::refused_source(const std::string& source) const {
  try {
    core::identifiers::check_identifier("source", source, max_id_length_);
    return std::nullopt;
  } catch (const core::InvalidIdentifier& e) {
    return e.what();
  }
}

std::vector<SourceDocument> TextExtractor::documents_of(const std::string& source,
                                                        std::string_view bytes,
                                                        LineEnds line_ends) const {
  std::vector<platform::documents::Document> extracted;
  try {
    const std::string format = platform::documents::detect_format(bytes);
    // Content that is text or has no detected format skips the round trip to a worker. Both
    // branches throw the same two library exceptions, so the handlers below serve either.
    if (workers_ && !format.empty() && format != "text") {
      extracted = workers_->extract(source, bytes, limits_);
    } else {
      extracted = platform::documents::extract(source, bytes, limits_);
    }
  } catch (const platform::documents::UnsupportedFormat& e) {
    throw core::DocumentUnsupported(source, e.what());
  } catch (const platform::documents::ExtractionFailed& e) {
    throw core::DocumentUnreadable(source, e.what());
  }
  std::vector<SourceDocument> out;
  out.reserve(extracted.size());
  for (auto& d : extracted) {
    SourceDocument& doc = out.emplace_back();
    // A contained document's name comes from the file, not from the client: it must make a
    // source that the routes would accept, and it is shown in replies, which are JSON.
    doc.source = platform::text::drop_invalid_utf8(d.source);
    // Set before the checks below, so failed and skipped entries carry a format too.
    doc.format = std::move(d.format);
    // Failure is tested before the name, so a document with both problems is reported as failed.
    // Either way its text and original stay unset.
    if (!d.failure.empty()) {
      doc.problem = SourceDocument::Problem::failed;
      doc.detail = std::move(d.failure);
      continue;
    }
    // The raw name is checked, not the cleaned copy in doc.source, so dropping bad bytes cannot
    // turn a refused name into an accepted one.
    if (auto why = refused_source(d.source)) {
      doc.problem = SourceDocument::Problem::skipped;
      doc.detail = std::move(*why);
      continue;
    }
    doc.text = std::move(d.text);
    // An empty original leaves the optional unset rather than holding zero bytes.
    if (!d.original.empty()) doc.original = std::move(d.original);
    // Reads doc.format because d.format has been moved from.
    if (line_ends == LineEnds::normalise && doc.format == "text") {
      // Plain text keeps its bytes in extraction; its line ends are made "\n" here.
      platform::text::decode_text_file_in_place(doc.text);
    }
  }
  return out;
}

platform::documents::PageImage TextExtractor::render_page(
    const std::string& source, std::string_view bytes, std::size_t page, int dpi,
    std::optional<std::pair<std::size_t, std::size_t>> highlight) const {
  // Outside the try because the workers already throw core errors naming the source.
  if (workers_) return workers_->render_page(bytes, page, dpi, highlight, limits_, source);
  try {
    return platform::documents::render_page(bytes, page, dpi, highlight, limits_);
  } catch (const platform::documents::PageNotFound& e) {
    throw core::PageNotFound(source, e.page(), e.pages());
  } catch (const platform::documents::ExtractionFailed& e) {
    throw core::DocumentUnreadable(source, e.what());
  }
}

std::size_t TextExtractor::page_count(const std::string& source, std::string_view bytes) const {
  if (workers_) return workers_->page_count(bytes, limits_, source);
  try {
    return platform::documents::page_count(bytes);
  } catch (const platform::documents::ExtractionFailed& e) {
    throw core::DocumentUnreadable(source, e.what());
  }
}

// Skips format detection, limits and workers: the caller has decided that the bytes are text. The
// name is checked first, so a refused file is returned without being decoded.
SourceDocument TextExtractor::text_file(const std::string& source, std::string bytes) const {
  SourceDocument doc;
  doc.source = platform::text::drop_invalid_utf8(source);
  doc.format = "text";
  if (auto why = refused_source(source)) {
    doc.problem = SourceDocument::Problem::skipped;
    doc.detail = std::move(*why);
    return doc;
  }
  platform::text::decode_text_file_in_place(bytes);
  doc.text = std::move(bytes);
  return doc;
}

}  // namespace verquill::ingestion
