// A page of an uploaded PDF rendered with a passage highlighted, under small limits (OCR off,
// two seconds, 36 dpi). The input's first bytes choose the page (1 to 3) and the passage (its
// first code point and length); the rest is the file. What pages.h promises: a PNG of the page
// at no more than the resolution asked, PageNotFound only for a page the document does not
// have, and no failure but those and ExtractionFailed.
#include <chrono>
#include <cstdint>

#include "documents/documents.h"
#include "documents/pages.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input input(data, size);
  const std::size_t page = 1 + input.byte() % 3;
  const std::size_t first = input.byte();
  const std::size_t length = input.byte();
  platform::documents::Limits limits;
  limits.max_time = std::chrono::seconds(2);
  limits.ocr = false;
  constexpr int DPI = 36;
  try {
    const auto image = platform::documents::render_page(
        input.rest(), page, DPI, platform::documents::TextRange{first, first + length}, limits);
    if (image.png.empty() || image.width <= 0 || image.height <= 0) fuzz::broken("no image");
    if (image.dpi > DPI) fuzz::broken("a page rendered past the resolution asked");
    if (page > image.pages) fuzz::broken("a page past the last one rendered");
  } catch (const platform::documents::PageNotFound& e) {
    if (e.page() != page || (page >= 1 && page <= e.pages())) {
      fuzz::broken("a page the document has was not found");
    }
  } catch (const platform::documents::ExtractionFailed&) {
  }
  return 0;
}
