// PDF text with poppler: each page's text in reading order, a form feed between pages; a page
// without a text layer is rendered and recognised when OCR is on. The same page's text comes with
// its words' boxes for the page images of pages.h.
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

std::string page_ocr(const poppler::page& page, int index, const Budget& budget,
                     std::vector<PageWord>* words) {
  const double dpi = ocr_dpi(page.page_rect(poppler::crop_box), index);
  poppler::page_renderer renderer;
  renderer.set_image_format(poppler::image::format_gray8);
  renderer.set_render_hint(poppler::page_renderer::antialiasing, true);
  renderer.set_render_hint(poppler::page_renderer::text_antialiasing, true);
  const poppler::image image = renderer.render_page(&page, dpi, dpi);
  check_rendered(page, image, dpi);
  budget.check_time();
  std::vector<RecognisedWord> recognised;
  std::string text = recognise(reinterpret_cast<const unsigned char*>(image.const_data()),
                               image.width(), image.height(), image.bytes_per_row(),
                               static_cast<int>(dpi), budget, words ? &recognised : nullptr);
  clean_page_text(text);
  if (words) {
    std::vector<std::string> texts;
    texts.reserve(recognised.size());
    for (auto& w : recognised) {
      clean_page_text(w.text);
      texts.push_back(std::move(w.text));
    }
    const auto places = locate_words(text, texts);
    const double points = 72.0 / dpi;  // a pixel of the image
    for (std::size_t i = 0; i < places.size(); ++i) {
      if (!places[i]) continue;
      const auto& w = recognised[i];
      words->push_back(PageWord{w.left * points, w.top * points, w.right * points,
                                w.bottom * points, places[i]->first, places[i]->second});
    }
  }
  return text;
}

bool blank(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\f';
  });
}

bool is_space(char c) {
  return c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\v';
}

bool is_continuation(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// How far a word is looked for past the place where it was expected.
constexpr std::size_t WORD_SEARCH_BYTES = 4096;

}  // namespace

void check_rendered(const poppler::page& page, const poppler::image& image, double dpi) {
  const poppler::rectf box = page.page_rect(poppler::crop_box);
  double width = box.width() * dpi / 72.0, height = box.height() * dpi / 72.0;
  const auto turned = page.orientation();
  if (turned == poppler::page::landscape || turned == poppler::page::seascape) {
    std::swap(width, height);
  }
  // Poppler rounds each side to whole pixels.
  if (!image.is_valid() || std::abs(image.width() - width) > 2.0 ||
      std::abs(image.height() - height) > 2.0) {
    throw ExtractionFailed(OVER_MEMORY);
  }
}

void clean_page_text(std::string& text) {
  if (!text::is_valid_utf8(text)) text = text::drop_invalid_utf8(text);
  std::erase(text, '\0');
  std::replace(text.begin(), text.end(), '\f', '\n');
}

std::vector<std::optional<std::pair<std::size_t, std::size_t>>> locate_words(
    std::string_view text, const std::vector<std::string>& words) {
  std::vector<std::optional<std::pair<std::size_t, std::size_t>>> out;
  out.reserve(words.size());
  std::size_t cursor = 0;       // bytes of `text` searched past
  std::size_t counted = 0;      // bytes whose code points are in `code_points`
  std::size_t code_points = 0;  // code points in text[0, counted)
  const auto code_point_at = [&](std::size_t byte) {
    // Only ever forward of the last word placed, or at its start: count on from there.
    if (byte < counted) {
      counted = 0;
      code_points = 0;
    }
    for (; counted < byte; ++counted) code_points += is_continuation(text[counted]) ? 0 : 1;
    return code_points;
  };
  for (const std::string& given : words) {
    std::string_view word = given;
    while (!word.empty() && is_space(word.front())) word.remove_prefix(1);
    while (!word.empty() && is_space(word.back())) word.remove_suffix(1);
    if (word.empty()) {
      out.emplace_back();
      continue;
    }
    std::size_t at = cursor;
    while (at < text.size() && is_space(text[at])) ++at;
    std::size_t length = 0;
    if (text.substr(at, word.size()) == word) {
      length = word.size();
    } else if (word.size() > 1 && word.back() == '-' &&
               text.substr(at, word.size() - 1) == word.substr(0, word.size() - 1)) {
      length = word.size() - 1;
    } else {
      const std::string_view near = text.substr(cursor, WORD_SEARCH_BYTES + word.size());
      const auto found = near.find(word);
      if (found == std::string_view::npos) {
        out.emplace_back();
        continue;
      }
      at = cursor + found;
      length = word.size();
    }
    const std::size_t first = code_point_at(at);
    const std::size_t last = code_point_at(at + length);
    out.emplace_back(std::pair{first, last});
    cursor = at + length;
  }
  return out;
}

std::unique_ptr<poppler::document> open_pdf(std::string_view bytes) {
  quiet_poppler();
  if (bytes.size() > static_cast<std::size_t>(INT_MAX)) {
    throw ExtractionFailed("PDF too large to open");
  }
  std::unique_ptr<poppler::document> doc(
      poppler::document::load_from_raw_data(bytes.data(), static_cast<int>(bytes.size())));
  if (!doc) throw ExtractionFailed("corrupt PDF: it cannot be opened");
  if (doc->is_locked()) throw ExtractionFailed("encrypted: the PDF needs a password");
  if (doc->pages() <= 0) throw ExtractionFailed("corrupt PDF: it has no pages");
  return doc;
}

std::string page_text(const poppler::page& page, int index, const Budget& budget,
                      std::vector<PageWord>* words) {
  const poppler::byte_array utf8 =
      page.text(poppler::rectf(), poppler::page::non_raw_non_physical_layout).to_utf8();
  std::string_view layer(utf8.data(), utf8.size());
  // Poppler ends a page with blank lines and a page break of its own; each page here ends
  // with one line feed instead.
  while (!layer.empty() && (layer.back() == '\f' || layer.back() == '\n' || layer.back() == ' ')) {
    layer.remove_suffix(1);
  }
  if (blank(layer)) {
    if (!budget.limits().ocr) return {};
    return page_ocr(page, index, budget, words);
  }
  budget.check_text(layer.size() + 1);
  std::string text(layer);
  text.push_back('\n');
  clean_page_text(text);
  if (words) {
    std::vector<poppler::text_box> boxes = page.text_list();
    std::vector<std::string> texts;
    texts.reserve(boxes.size());
    for (const auto& box : boxes) {
      const poppler::byte_array word = box.text().to_utf8();
      texts.emplace_back(word.data(), word.size());
      clean_page_text(texts.back());
    }
    const auto places = locate_words(text, texts);
    for (std::size_t i = 0; i < places.size(); ++i) {
      if (!places[i]) continue;
      const poppler::rectf box = boxes[i].bbox();
      words->push_back(PageWord{box.left(), box.top(), box.right(), box.bottom(), places[i]->first,
                                places[i]->second});
    }
  }
  return text;
}

std::string pdf_text(std::string_view bytes, const Budget& budget) {
  const std::unique_ptr<poppler::document> doc = open_pdf(bytes);
  const int pages = doc->pages();
  budget.check_pages(static_cast<std::size_t>(pages));

  // Page k's text is the k-th segment between form feeds: none occurs inside a page's text,
  // and a page without text (or that cannot be read) still has its segment, empty.
  std::string out;
  for (int i = 0; i < pages; ++i) {
    budget.check_time();
    if (i > 0) append_text(out, "\f", budget);
    std::unique_ptr<poppler::page> page(doc->create_page(i));
    if (!page) continue;
    append_text(out, page_text(*page, i, budget), budget);
  }
  return out;
}

}  // namespace platform::documents::detail
