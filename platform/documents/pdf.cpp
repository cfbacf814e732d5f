// PDF text with poppler: each page's text in reading order, a form feed between pages; a page
// without a text layer is rendered and recognised when OCR is on.
#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-image.h>
#include <poppler-page-renderer.h>
#include <poppler-page.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <memory>
#include <mutex>

#include "documents/extractors.h"
#include "text_splitter/utf8.h"

namespace platform::documents::detail {
namespace {

// Resolution of a page rendered for OCR, and the most pixels one rendering may have (a huge
// page is rendered at a lower resolution, as low as it takes). Below MIN_OCR_DPI nothing can be
// recognised, so a page that would need less is refused rather than read as blank. No side may
// pass MAX_OCR_SIDE pixels either (Tesseract's images are at most that).
constexpr double OCR_DPI = 300.0;
constexpr double MIN_OCR_DPI = 20.0;
constexpr double MAX_OCR_PIXELS = 40e6;
constexpr double MAX_OCR_SIDE = 32767.0;

// Poppler reports every oddity of a damaged file on stderr; the failure that matters reaches
// the caller as ExtractionFailed instead.
void quiet_poppler() {
  static std::once_flag once;
  std::call_once(
      once, [] { poppler::set_debug_error_function([](const std::string&, void*) {}, nullptr); });
}

// "612 × 792": a page's size in points, rounded.
std::string points(double width, double height) {
  return std::to_string(std::llround(width)) + " \u00d7 " + std::to_string(std::llround(height));
}

// The resolution at which the page of `index` (from 0) fits the pixel cap; throws
// ExtractionFailed when that is below what can be recognised.
double ocr_dpi(const poppler::rectf& box, int index) {
  const double width = std::max(box.width(), 1.0), height = std::max(box.height(), 1.0);
  const double inches = width * height / (72.0 * 72.0);
  // Rendered at `dpi`, a page has (width / 72 * dpi) × (height / 72 * dpi) pixels, rounded up.
  // One dpi less than the exact bound leaves room for that rounding.
  double dpi = std::min({OCR_DPI, std::sqrt(MAX_OCR_PIXELS / inches) - 1.0,
                         MAX_OCR_SIDE * 72.0 / std::max(width, height) - 1.0});
  dpi = std::floor(dpi);
  if (!(dpi >= MIN_OCR_DPI)) {
    throw ExtractionFailed("page " + std::to_string(index + 1) + " is too large to recognise: " +
                           points(box.width(), box.height()) + " pt");
  }
  return dpi;
}

std::string page_ocr(const poppler::page& page, int index, const Budget& budget) {
  const double dpi = ocr_dpi(page.page_rect(poppler::crop_box), index);
  poppler::page_renderer renderer;
  renderer.set_image_format(poppler::image::format_gray8);
  renderer.set_render_hint(poppler::page_renderer::antialiasing, true);
  renderer.set_render_hint(poppler::page_renderer::text_antialiasing, true);
  const poppler::image image = renderer.render_page(&page, dpi, dpi);
  if (!image.is_valid() || image.width() <= 0 || image.height() <= 0) return {};
  budget.check_time();
  return recognise(reinterpret_cast<const unsigned char*>(image.const_data()), image.width(),
                   image.height(), image.bytes_per_row(), static_cast<int>(dpi), budget);
}

bool blank(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\f';
  });
}

}  // namespace

std::string pdf_text(std::string_view bytes, const Budget& budget) {
  quiet_poppler();
  if (bytes.size() > static_cast<std::size_t>(INT_MAX)) {
    throw ExtractionFailed("PDF too large to open");
  }
  std::unique_ptr<poppler::document> doc(
      poppler::document::load_from_raw_data(bytes.data(), static_cast<int>(bytes.size())));
  if (!doc) throw ExtractionFailed("corrupt PDF: it cannot be opened");
  if (doc->is_locked()) throw ExtractionFailed("encrypted: the PDF needs a password");
  const int pages = doc->pages();
  if (pages <= 0) throw ExtractionFailed("corrupt PDF: it has no pages");
  budget.check_pages(static_cast<std::size_t>(pages));

  std::string out;
  for (int i = 0; i < pages; ++i) {
    budget.check_time();
    if (i > 0) append_text(out, "\f", budget);
    std::unique_ptr<poppler::page> page(doc->create_page(i));
    if (!page) continue;
    const poppler::byte_array utf8 =
        page->text(poppler::rectf(), poppler::page::non_raw_non_physical_layout).to_utf8();
    std::string_view text(utf8.data(), utf8.size());
    // Poppler ends a page with blank lines and a page break of its own; each page here ends
    // with one line feed instead.
    while (!text.empty() && (text.back() == '\f' || text.back() == '\n' || text.back() == ' ')) {
      text.remove_suffix(1);
    }
    if (blank(text)) {
      if (budget.limits().ocr) append_text(out, page_ocr(*page, i, budget), budget);
      continue;
    }
    if (text::is_valid_utf8(text)) {
      append_text(out, text, budget);
    } else {
      append_text(out, text::drop_invalid_utf8(text), budget);
    }
    append_text(out, "\n", budget);
  }
  return out;
}

}  // namespace platform::documents::detail
