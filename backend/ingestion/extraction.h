#pragma once
// The one door from a file's bytes to the text of its documents. A file usually holds one
// document; a container (an e-mail with attachments, say) may hold several, each under a source
// of its own. Which reader applies is decided by the content, never by the file's name. Every
// source that comes out of the door is checked as a client's source would be (see
// core/identifiers.h).
//
// Documents that need a library's parser (PDF, Word, e-mail, HTML) are read in worker processes
// when the extractor is given ExtractionWorkers (extraction_workers.h); plain text, which needs
// none, is read here.
//
// Thread safety: a TextExtractor changes no state after construction; any number of threads may
// use it at once.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "documents/documents.h"
#include "documents/pages.h"

namespace verquill::settings {
struct Settings;
}

namespace verquill::ingestion {

class ExtractionWorkers;

// A document as a source gives it: its text, or why it has none.
struct SourceDocument {
  enum class Problem {
    none,     // the text was extracted
    skipped,  // nothing to index: content that is plainly not text, or a refused source
    failed,   // it could not be read
  };
  std::string source;                 // valid UTF-8
  std::optional<std::string> format;  // what the content was read as; none when unread
  std::string text;                   // UTF-8
  Problem problem = Problem::none;
  std::string detail;  // why it was skipped or failed
  // The bytes of the file it was read from, to be kept as its original: an upload's or an
  // archive member's (set by the source), an e-mail attachment's decoded bytes when its text was
  // extracted. Unset for a text sent as text, and for one skipped or failed.
  std::optional<std::string> original;
};

// What happens to the line ends of plain text: kept as they are, or made "\n".
enum class LineEnds { keep, normalise };

class TextExtractor {
 public:
  // Without `workers`, every document is read in this process.
  TextExtractor(platform::documents::Limits limits, std::size_t max_id_length,
                ExtractionWorkers* workers = nullptr);
  // The extractor that the settings give (OCR_*, EXTRACT_*, MAX_ID_LENGTH).
  TextExtractor(const settings::Settings& settings, ExtractionWorkers* workers);

  // The documents of the file `source` holding `bytes`, in reading order: the file's own, then
  // those it contains. One whose source is refused comes back skipped with the reason; a
  // contained one that cannot be read comes back failed with the reason. Throws
  // core::DocumentUnsupported for content that is plainly not text and in no format read here,
  // core::DocumentUnreadable for a file of a known format that cannot be read; both name
  // `source` and the reason.
  std::vector<SourceDocument> documents_of(const std::string& source, std::string_view bytes,
                                           LineEnds line_ends) const;

  // A plain-text file's content, whatever it looks like: invalid UTF-8 dropped, line ends made
  // "\n"; skipped when its source is refused.
  SourceDocument text_file(const std::string& source, std::string bytes) const;

  // Page `page` (from 1) of the PDF `source` holding `bytes` (a file as given, or a contained
  // document's original) as PNG at `dpi`, the words of `highlight` (code points [first, last) of
  // that page's text, the page-th segment between the form feeds of its extracted text) marked;
  // in a worker when the extractor has them. Throws core::PageNotFound, or
  // core::DocumentUnreadable naming `source` and the reason (no PDF, encrypted, corrupt, a page
  // too large, over the time or memory limit).
  platform::documents::PageImage render_page(
      const std::string& source, std::string_view bytes, std::size_t page,
      int dpi = platform::documents::DEFAULT_RENDER_DPI,
      std::optional<std::pair<std::size_t, std::size_t>> highlight = std::nullopt) const;
  // The number of pages of the PDF `source` holding `bytes`; throws as render_page() does.
  std::size_t page_count(const std::string& source, std::string_view bytes) const;

  // Why `source` cannot name a document (the rules that sources sent by clients follow), or
  // nullopt when it can.
  std::optional<std::string> refused_source(const std::string& source) const;

  std::size_t max_id_length() const { return max_id_length_; }

 private:
  platform::documents::Limits limits_;
  std::size_t max_id_length_;
  ExtractionWorkers* workers_;
};

}  // namespace verquill::ingestion
