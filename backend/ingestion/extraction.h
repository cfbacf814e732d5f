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
#include <vector>

#include "documents/documents.h"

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
  // The bytes of the file it was read from (an upload, an archive member, an attachment), to be
  // kept as its original; unset for a text sent as text.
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
