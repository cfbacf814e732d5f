#pragma once
// The text of an uploaded document, extracted under the service's extraction settings
// (OCR_*, EXTRACT_*): the document itself first, then, for an e-mail, each attachment.
//
// Thread safety: may be called from any number of threads at once.
#include <string>
#include <string_view>
#include <vector>

#include "documents/documents.h"

namespace verquill::advisors::retrieval {

// The extraction limits that the settings give.
platform::documents::Limits extraction_limits();

// The documents of `bytes`, stored under `source`; an attachment that cannot be extracted, or
// whose source would be no valid identifier (see core/identifiers.h), comes back with its
// `failure` set. Throws core::UnreadableDocument naming `file` and the reason when
// the document itself cannot be extracted.
std::vector<platform::documents::Document> document_texts(const std::string& file,
                                                          const std::string& source,
                                                          std::string_view bytes);

}  // namespace verquill::advisors::retrieval
