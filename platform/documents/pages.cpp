// Page images: poppler renders the page, the passage's words are blended with yellow, libpng
// writes the PNG into memory.
#include "documents/pages.h"

#include <png.h>
#include <poppler-document.h>
#include <poppler-image.h>
#include <poppler-page-renderer.h>
#include <poppler-page.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "documents/extractors.h"

namespace platform::documents {

PageNotFound::PageNotFound(std::size_t page, std::size_t pages)
    : std::runtime_error("no page " + std::to_string(page) + ": the document has " +
                         std::to_string(pages) + (pages == 1 ? " page" : " pages")),
      page_(page),
      pages_(pages) {}

namespace {

using detail::Budget;
using detail::PageWord;

// The highlighter: each channel is multiplied by this colour's, blended at HIGHLIGHT_ALPHA over
// the page, so white turns pale yellow and dark text stays dark.
constexpr unsigned char HIGHLIGHT_RGB[3] = {255, 221, 0};
constexpr int HIGHLIGHT_ALPHA = 160;  // of 255

// The resolution `dpi` becomes for a page of `box` (points): within MIN..MAX, and lowered to
// keep the image within the pixel caps. Throws ExtractionFailed when that is below the floor.
int render_dpi(const poppler::rectf& box, int dpi, std::size_t page) {
  const double width = std::max(box.width(), 1.0), height = std::max(box.height(), 1.0);
  const double inches = width * height / (72.0 * 72.0);
  // Rendered at `dpi`, a page has (width / 72 * dpi) × (height / 72 * dpi) pixels, rounded up.
  // One dpi less than the exact bound leaves room for that rounding.
  const double fitting =
      std::floor(std::min({static_cast<double>(std::clamp(dpi, MIN_RENDER_DPI, MAX_RENDER_DPI)),
                           std::sqrt(MAX_RENDER_PIXELS / inches) - 1.0,
                           MAX_RENDER_SIDE * 72.0 / std::max(width, height) - 1.0}));
  if (!(fitting >= MIN_RENDER_DPI)) {
    throw ExtractionFailed("page " + std::to_string(page) +
                           " is too large to render: " + std::to_string(std::llround(box.width())) +
                           " \u00d7 " + std::to_string(std::llround(box.height())) + " pt");
  }
  return static_cast<int>(fitting);
}

// Blends the highlighter over the pixels of `word` (a box in points) on an RGB image.
void highlight(poppler::image& image, const PageWord& word, double scale) {
  const int x0 = std::max(0, static_cast<int>(std::floor(word.left * scale)));
  const int y0 = std::max(0, static_cast<int>(std::floor(word.top * scale)));
  const int x1 = std::min(image.width(), static_cast<int>(std::ceil(word.right * scale)));
  const int y1 = std::min(image.height(), static_cast<int>(std::ceil(word.bottom * scale)));
  char* data = image.data();
  for (int y = y0; y < y1; ++y) {
    auto* row = reinterpret_cast<unsigned char*>(data + static_cast<std::ptrdiff_t>(y) *
                                                            image.bytes_per_row());
    for (int x = x0; x < x1; ++x) {
      for (int c = 0; c < 3; ++c) {
        unsigned char& p = row[3 * x + c];
        const int marked = p * HIGHLIGHT_RGB[c] / 255;
        p = static_cast<unsigned char>((p * (255 - HIGHLIGHT_ALPHA) + marked * HIGHLIGHT_ALPHA) /
                                       255);
      }
    }
  }
}

// What libpng's callbacks report back to the encoder.
struct PngSink {
  std::string* out;
  bool out_of_memory = false;
  char message[200] = {};
};

void png_write(png_structp png, png_bytep data, png_size_t size) {
  auto* sink = static_cast<PngSink*>(png_get_io_ptr(png));
  try {
    sink->out->append(reinterpret_cast<const char*>(data), size);
  } catch (const std::bad_alloc&) {
    sink->out_of_memory = true;
    png_error(png, "out of memory");
  }
}

void png_flush(png_structp) {}

[[noreturn]] void png_fail(png_structp png, png_const_charp message) {
  auto* sink = static_cast<PngSink*>(png_get_error_ptr(png));
  std::strncpy(sink->message, message ? message : "", sizeof sink->message - 1);
  png_longjmp(png, 1);
}

void png_warn(png_structp, png_const_charp) {}

// Writes the rows; a separate function so that nothing with a destructor lives between setjmp
// and longjmp.
bool write_png(png_structp png, png_infop info, const poppler::image& image, PngSink& sink) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_write_fn(png, &sink, png_write, png_flush);
  png_set_IHDR(png, info, static_cast<png_uint_32>(image.width()),
               static_cast<png_uint_32>(image.height()), 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // A page is mostly flat paper, which deflate compresses well unfiltered: at a quick level the
  // PNG of a text page at 150 dpi is smaller than with any filter, in half the time of libpng's
  // defaults (about 35 against 70 ms).
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
  png_set_compression_level(png, 3);
  png_write_info(png, info);
  const char* data = image.const_data();
  for (int y = 0; y < image.height(); ++y) {
    png_write_row(png, reinterpret_cast<png_const_bytep>(data + static_cast<std::ptrdiff_t>(y) *
                                                                    image.bytes_per_row()));
  }
  png_write_end(png, info);
  return true;
}

std::string encode_png(const poppler::image& image) {
  std::string out;
  out.reserve(static_cast<std::size_t>(image.width()) * image.height() / 8 + 1024);
  PngSink sink{&out};
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &sink, png_fail, png_warn);
  if (!png) throw std::bad_alloc();
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    throw std::bad_alloc();
  }
  const bool written = write_png(png, info, image, sink);
  png_destroy_write_struct(&png, &info);
  if (!written) {
    if (sink.out_of_memory) throw std::bad_alloc();
    throw ExtractionFailed(std::string("the page image cannot be encoded: ") + sink.message);
  }
  return out;
}

PageImage render(std::string_view bytes, std::size_t number, int dpi,
                 const std::optional<TextRange>& passage, const Limits& limits) {
  if (detect_format(bytes) != "pdf") throw ExtractionFailed("not a PDF");
  const std::unique_ptr<poppler::document> doc = detail::open_pdf(bytes);
  const auto pages = static_cast<std::size_t>(doc->pages());
  if (number < 1 || number > pages) throw PageNotFound(number, pages);
  const int index = static_cast<int>(number - 1);
  const std::unique_ptr<poppler::page> page(doc->create_page(index));
  if (!page) {
    throw ExtractionFailed("corrupt PDF: page " + std::to_string(number) + " cannot be read");
  }
  const Budget budget(limits);
  const int used = render_dpi(page->page_rect(poppler::crop_box), dpi, number);
  poppler::page_renderer renderer;
  renderer.set_image_format(poppler::image::format_rgb24);
  renderer.set_render_hint(poppler::page_renderer::antialiasing, true);
  renderer.set_render_hint(poppler::page_renderer::text_antialiasing, true);
  poppler::image image = renderer.render_page(page.get(), used, used);
  detail::check_rendered(*page, image, used);
  if (image.format() != poppler::image::format_rgb24) {
    throw ExtractionFailed("page " + std::to_string(number) + " cannot be rendered");
  }
  budget.check_time();
  if (passage && passage->first < passage->second) {
    std::vector<PageWord> words;
    detail::page_text(*page, index, budget, &words);
    for (const PageWord& word : words) {
      if (word.first < passage->second && passage->first < word.last) {
        highlight(image, word, used / 72.0);
      }
    }
  }
  PageImage out;
  out.png = encode_png(image);
  out.width = image.width();
  out.height = image.height();
  out.dpi = used;
  out.pages = pages;
  return out;
}

}  // namespace

std::size_t page_count(std::string_view bytes) {
  if (detect_format(bytes) != "pdf") throw ExtractionFailed("not a PDF");
  try {
    return static_cast<std::size_t>(detail::open_pdf(bytes)->pages());
  } catch (const std::bad_alloc&) {
    throw ExtractionFailed(detail::OVER_MEMORY);
  }
}

PageImage render_page(std::string_view bytes, std::size_t page, int dpi,
                      const std::optional<TextRange>& highlight, const Limits& limits) {
  try {
    return render(bytes, page, dpi, highlight, limits);
  } catch (const std::bad_alloc&) {
    throw ExtractionFailed(detail::OVER_MEMORY);
  }
}

}  // namespace platform::documents
