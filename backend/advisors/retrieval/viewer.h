#pragma once
// What a reader needs to check a citation in its document: a passage of the document's kept
// text with the text around it and its page, one page of a PDF as an image with the passage's
// words highlighted (rendered from the original in an extraction worker), and the original file.
//
// Thread safety: the handlers keep no state; any number may run at once.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "backend/core/services.h"
#include "http/routes.h"

namespace verquill::advisors::retrieval {

// Code points of context given on each side of a passage.
inline constexpr std::size_t PASSAGE_CONTEXT = 300;
// The longest passage given, in code points.
inline constexpr std::size_t MAX_PASSAGE = 100000;
// The resolution of page images.
inline constexpr int PAGE_DPI = 150;

// The media type of a file, told from its bytes.
std::string media_type_of(std::string_view bytes);

// A Content-Disposition value offering the file as a download named after the last component of
// `source`: an ASCII fallback and the UTF-8 name (RFC 6266).
std::string attachment_disposition(const std::string& source);

platform::http::Handler passage_of_document(const core::Services& services);
platform::http::Handler page_of_document(const core::Services& services);
platform::http::Handler original_of_document(const core::Services& services);

}  // namespace verquill::advisors::retrieval
