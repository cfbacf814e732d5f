// Pages of a PDF as images: one page rendered to PNG, with the words of a passage of that page's
// text marked as a highlighter would (a translucent yellow box over each word, the text readable
// underneath), and the number of pages.
//
// A passage is given in code points of the page's text exactly as extract() gives it: the k-th
// segment between the form feeds of the document's text is page k's (see documents.h), counted
// from the segment's start. The words are placed as that text was made: for a page with a text
// layer, poppler's word boxes; for a page read by OCR, the boxes of Tesseract's words, recognised
// again at the settings extraction uses (the same Limits give the same text). Each word's text is
// looked for in order in the page's text; every word that shares a code point with the passage
// is highlighted. A passage that covers no word highlights nothing.
//
// The page is rendered at the resolution asked (clamped to MIN_RENDER_DPI..MAX_RENDER_DPI), or
// lower when the image would pass MAX_RENDER_PIXELS (or MAX_RENDER_SIDE on a side); a page that
// would need less than MIN_RENDER_DPI fails with "page N is too large to render". The PNG is made
// in memory (no file is written).
//
// Thread safety: every function may be called from any number of threads at once (OCR as in
// documents.h).
#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "documents/documents.h"

namespace platform::documents {

inline constexpr int DEFAULT_RENDER_DPI = 150;
inline constexpr int MIN_RENDER_DPI = 10;
inline constexpr int MAX_RENDER_DPI = 600;
inline constexpr double MAX_RENDER_PIXELS = 40e6;
inline constexpr int MAX_RENDER_SIDE = 20000;

// A page rendered: PNG bytes (8-bit RGB) of `width` × `height` pixels at `dpi`, the resolution
// used (lower than the one asked for a page too large for it).
struct PageImage {
  std::string png;
  int width = 0;
  int height = 0;
  int dpi = 0;
  std::size_t pages = 0;  // of the document
};

// The document has no page of that number (pages are counted from 1). Not an ExtractionFailed:
// the document itself can be read.
class PageNotFound : public std::runtime_error {
 public:
  PageNotFound(std::size_t page, std::size_t pages);
  std::size_t page() const { return page_; }
  std::size_t pages() const { return pages_; }

 private:
  std::size_t page_;
  std::size_t pages_;
};

// Code points [first, last) of a page's text.
using TextRange = std::pair<std::size_t, std::size_t>;

// The number of pages of the PDF in `bytes`. Throws ExtractionFailed when it is no PDF
// ("not a PDF"), is encrypted or corrupt, with the reason extract() gives.
std::size_t page_count(std::string_view bytes);

// Page `page` (from 1) of the PDF in `bytes` at `dpi`, the words of `highlight` marked. `limits`
// are those the document's text was extracted with: OCR (on or off, its languages) decides which
// text a page has, and max_time bounds the work (a page read by OCR is recognised only when a
// highlight is asked for). Throws PageNotFound, or ExtractionFailed as page_count() does, for a
// page too large to render, or past the time.
PageImage render_page(std::string_view bytes, std::size_t page, int dpi,
                      const std::optional<TextRange>& highlight, const Limits& limits);

}  // namespace platform::documents
