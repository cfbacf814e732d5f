#pragma once
// The one place where ingestion turns a file's bytes into the text of its documents. A file
// usually holds one document; a container (an e-mail with attachments, say) may hold several,
// each under a source of its own. Which reader applies is decided by the content, never by the
// file's name.
//
// Thread safety: extract_documents may be called from any number of threads at once.
#include <string>
#include <string_view>
#include <vector>

namespace verquill::advisors::retrieval {

struct ExtractedDocument {
  std::string source;  // the file's source, or "{file source}/{name}" for a contained document
  std::string format;  // what the content was read as, e.g. "text"
  std::string text;    // UTF-8, line ends as "\n"
  // Set, with no text, for a contained document that cannot be read (the file's other documents
  // are still given): the reason.
  std::string failure;
};

// The documents of the file `source` holding `bytes`, in reading order. Throws
// core::DocumentUnsupported for content that is plainly not text and in no format read here,
// core::DocumentUnreadable for a file of a known format that cannot be read; both name the file
// and the reason.
std::vector<ExtractedDocument> extract_documents(const std::string& source, std::string_view bytes);

}  // namespace verquill::advisors::retrieval
