// Pages of a PDF: page k's text is the k-th segment between the form feeds of the extracted text
// (for every kind of page), and a page renders to a PNG whose highlight covers the words of a
// passage of that segment and nothing else.
#include <gtest/gtest.h>
#include <png.h>
#include <poppler-document.h>
#include <poppler-page.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "documents/documents.h"
#include "documents/extractors.h"
#include "documents/pages.h"
#include "fixtures.h"

namespace platform::documents {
namespace {

using fixtures::PdfPage;
using Kind = fixtures::PdfPage::Kind;

// Shared limits of the tests: only the time allowance is set here. Tests that need OCR off change
// `ocr` on their own copy, so one test cannot affect another.
Limits limits() {
  Limits l;
  l.max_time = std::chrono::seconds(120);
  return l;
}

// Tests look for markers by substring, and "PAGE-MARKER-1" is also found in "PAGE-MARKER-10".
// Layouts must therefore stay below ten pages, or the check that a page shows no other page's
// marker fails on correct text.
std::string marker(std::size_t k) {
  return "PAGE-MARKER-" + std::to_string(k);
}

// Splits at each form feed and keeps empty pieces: n form feeds give n + 1 segments. "a\f\fb"
// gives "a", "" and "b", and empty text gives one empty segment, so a blank page still holds its
// place in the count.
std::vector<std::string> segments(const std::string& text) {
  std::vector<std::string> out(1);
  for (char c : text) {
    if (c == '\f') {
      out.emplace_back();
    } else {
      out.back().push_back(c);
    }
  }
  return out;
}

// Code points of `text` before byte `byte`.
std::size_t code_points(const std::string& text, std::size_t byte) {
  // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so only the first byte of a
  // code point counts: "\xC3\xA9t" has 3 bytes and gives 2. `byte` must not exceed the size of
  // `text`.
  std::size_t n = 0;
  for (std::size_t i = 0; i < byte; ++i) n += (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
  return n;
}

// Code points [first, last) of `word` in `segment`.
TextRange range_of(const std::string& segment, const std::string& word) {
  // Takes the first occurrence, so a word passed here should occur once in the segment or be
  // wanted at its first place.
  const auto at = segment.find(word);
  EXPECT_NE(at, std::string::npos) << "'" << word << "' not in '" << segment << "'";
  // EXPECT_NE does not leave the function. Without this return, npos would reach code_points,
  // which would read past the end of the segment.
  if (at == std::string::npos) return {0, 0};
  return {code_points(segment, at), code_points(segment, at + word.size())};
}

// ---------------------------------------------------------------------------------------------
// Page breaks

struct Layout {
  // Becomes the last part of the test's name through the lambda given to INSTANTIATE_TEST_SUITE_P,
  // so it must be unique and hold only letters, digits or underscores.
  std::string name;
  // In page order: kinds[0] is page 1.
  std::vector<Kind> kinds;
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter, so it has to stay
// in the namespace of Layout.
void PrintTo(const Layout& layout, std::ostream* os) {
  *os << layout.name;
}

// Needs no state of its own: each test builds its PDF from the layout it gets as its parameter.
class PageBreaks : public ::testing::TestWithParam<Layout> {};

// Page k (from 1) shows its marker among other words, except a blank page.
std::vector<PdfPage> pages_of(const std::vector<Kind>& kinds) {
  std::vector<PdfPage> pages;
  for (std::size_t k = 1; k <= kinds.size(); ++k) {
    const Kind kind = kinds[k - 1];
    std::string text = "Exhibit " + std::to_string(k) + " " + marker(k) + "\nwitness statement";
    // Each bar stands for two form feeds in the page's own text. If extraction passed them on,
    // this page would add segments and shift those of the pages after it.
    if (kind == Kind::form_feeds) text = "before|after " + marker(k) + " and|then";
    pages.push_back({kind, kind == Kind::blank ? "" : text});
  }
  return pages;
}

// Runs once for each layout, and in it with OCR on and off: the number of segments must be the
// same both times, although a scanned page has text only with OCR.
TEST_P(PageBreaks, TheKthSegmentHoldsTheKthPagesTextAndOnlyIt) {
  const auto& kinds = GetParam().kinds;
  const std::string pdf = fixtures::mixed_pdf(pages_of(kinds));
  for (const bool ocr : {true, false}) {
    SCOPED_TRACE(ocr ? "OCR on" : "OCR off");
    Limits l = limits();
    l.ocr = ocr;
    const auto docs = extract("file.pdf", pdf, l);
    ASSERT_EQ(docs.size(), 1u);
    const auto parts = segments(docs[0].text);
    // Must stop the test on a mismatch, since the loop below reads parts[k - 1] for each page.
    ASSERT_EQ(parts.size(), kinds.size()) << docs[0].text;
    EXPECT_EQ(page_count(pdf), kinds.size());
    for (std::size_t k = 1; k <= kinds.size(); ++k) {
      const std::string& part = parts[k - 1];
      const Kind kind = kinds[k - 1];
      // A blank page never has text, a scanned one only if OCR ran, and the other kinds do in both
      // rounds.
      const bool has_text = kind != Kind::blank && (kind != Kind::scanned || ocr);
      if (has_text) {
        EXPECT_NE(part.find(marker(k)), std::string::npos) << "page " << k << ": " << part;
      } else {
        // An empty segment passes as well: find_first_not_of then returns npos. Spaces and line
        // feeds are tolerated, anything else is text that does not belong to the page.
        EXPECT_EQ(part.find_first_not_of(" \n"), std::string::npos) << "page " << k << ": " << part;
      }
      // Finding the page's own marker is not enough: a segment holding the text of two pages would
      // pass that check. This one also catches a neighbour's text that leaked in.
      for (std::size_t other = 1; other <= kinds.size(); ++other) {
        if (other != k) {
          EXPECT_EQ(part.find(marker(other)), std::string::npos) << "page " << k << ": " << part;
        }
      }
      if (kind == Kind::form_feeds) {
        // Each bar's two form feeds became line feeds: the words around them are kept.
        EXPECT_NE(part.find("before\n\nafter"), std::string::npos) << part;
        EXPECT_NE(part.find("and\n\nthen"), std::string::npos) << part;
      }
    }
  }
}

// EveryKind starts with a scanned page and ends with a blank one, so a segment lost at either end
// of the text changes the count of six.
INSTANTIATE_TEST_SUITE_P(
    Layouts, PageBreaks,
    ::testing::Values(Layout{"TextPages", {Kind::text, Kind::text, Kind::text}},
                      Layout{"ScannedBetweenText", {Kind::text, Kind::scanned, Kind::text}},
                      Layout{"BlankPagesBetween",
                             {Kind::text, Kind::blank, Kind::blank, Kind::text}},
                      Layout{"FormFeedsInAPagesText", {Kind::text, Kind::form_feeds, Kind::text}},
                      Layout{"EveryKind",
                             {Kind::scanned, Kind::blank, Kind::form_feeds, Kind::text,
                              Kind::scanned, Kind::blank}}),
    [](const auto& info) { return info.param.name; });

// Documents come in the order mail, then attachments as listed: docs[0] is the mail, docs[1] the
// PDF, docs[2] the notes and docs[3] the picture.
TEST(PageBreaks, AnAttachedPdfKeepsItsSegmentsAndItsOriginalBytes) {
  const std::string pdf =
      fixtures::mixed_pdf(pages_of({Kind::form_feeds, Kind::blank, Kind::text}));
  // The CRLF line ends make the comparison with `original` strict: text with normalised line ends
  // would differ from these bytes.
  const std::string notes = "Plain notes\r\nwith CRLF line ends\r\n";
  // The picture holds just the eight bytes of the PNG signature, no image. It serves as the
  // attachment that fails.
  const std::string message = fixtures::mail("Exhibits", "See attached.",
                                             {{"exhibit.pdf", "application/pdf", pdf},
                                              {"notes.txt", "text/plain", notes},
                                              {"picture.png", "image/png", "\x89PNG\r\n\x1a\n"}});
  const auto docs = extract("mail.eml", message, limits());
  // The attachment that fails still has an entry, so the count is four and not three.
  ASSERT_EQ(docs.size(), 4u);
  EXPECT_EQ(docs[0].original, "");  // the caller has the mail's bytes
  EXPECT_EQ(docs[1].original, pdf);
  EXPECT_EQ(segments(docs[1].text).size(), 3u);
  EXPECT_EQ(docs[2].original, notes);
  EXPECT_NE(docs[3].failure, "");
  EXPECT_EQ(docs[3].original, "");  // not read: nothing to keep
}

// ---------------------------------------------------------------------------------------------
// Page images

struct Rgb {
  // Stays 0 by 0 with no pixels when decode fails, so loops over the image do nothing.
  int width = 0, height = 0;
  std::vector<unsigned char> pixels;  // 3 bytes a pixel
  // Rows are packed without padding. With width 10, pixel (3, 2) starts at byte 3 * (2 * 10 + 3) =
  // 69. The caller must keep x and y inside the image, as there is no check.
  const unsigned char* at(int x, int y) const { return &pixels[3 * (std::size_t(y) * width + x)]; }
};

// Uses libpng's simplified API, whose order is fixed: set the version, begin the read to learn the
// size, choose the format, size the buffer, finish the read. A failure is recorded in the running
// test and gives an empty image.
Rgb decode(const std::string& png) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) {
    ADD_FAILURE() << "not a PNG: " << image.message;
    return {};
  }
  // Must be set before PNG_IMAGE_SIZE, which derives the bytes per pixel from it. Whatever the
  // file stores, the result has 3 bytes a pixel, as Rgb::at expects.
  image.format = PNG_FORMAT_RGB;
  Rgb out;
  out.width = static_cast<int>(image.width);
  out.height = static_cast<int>(image.height);
  out.pixels.resize(PNG_IMAGE_SIZE(image));
  // A row stride of 0 means tightly packed rows, and the colour map is null because the format is
  // not a mapped one.
  if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) {
    ADD_FAILURE() << "PNG cannot be read: " << image.message;
    return {};
  }
  return out;
}

struct Box {
  double left, top, right, bottom;  // pixels
  // Pixel (x, y) is the square from x to x + 1 and y to y + 1, and it is held if that square
  // overlaps the box grown by `margin`. With left 10.5, right 20.2 and margin 1, columns 9 to 21
  // are held.
  bool holds(int x, int y, double margin) const {
    return x + 1 > left - margin && x < right + margin && y + 1 > top - margin &&
           y < bottom + margin;
  }
};

// Boxes of the words of `text` shown on a text page (as text_pdf or mixed_pdf draw it) that
// read `word`, in pixels at `dpi`: poppler's own reading of the page, independent of pages.h.
std::vector<Box> boxes_of(const std::string& text, const std::string& word, int dpi) {
  const std::string pdf = fixtures::text_pdf({text});
  // load_from_raw_data does not copy the bytes, so `pdf` must outlive `doc`. The declaration order
  // ensures it, and also that the page is destroyed before its document.
  std::unique_ptr<poppler::document> doc(
      poppler::document::load_from_raw_data(pdf.data(), static_cast<int>(pdf.size())));
  std::unique_ptr<poppler::page> page(doc->create_page(0));
  std::vector<Box> out;
  // PDF lengths are in points, 72 to the inch: at 150 dpi a point is about 2.08 pixels.
  const double scale = dpi / 72.0;
  for (const auto& box : page->text_list()) {
    const auto utf8 = box.text().to_utf8();
    // Compares whole words as poppler splits them, punctuation included: "witness" does not match
    // "witness,". The UTF-8 bytes carry no terminating null, hence the explicit length.
    if (std::string(utf8.data(), utf8.size()) != word) continue;
    const auto r = box.bbox();
    out.push_back({r.left() * scale, r.top() * scale, r.right() * scale, r.bottom() * scale});
  }
  return out;
}

// A changed pixel always counts in `pixels` and may also count in `outside` and `yellow`, so the
// counters do not add up to a total.
struct Difference {
  std::size_t pixels = 0;     // that differ
  std::size_t outside = 0;    // of those, outside every box
  std::size_t yellow = 0;     // that were white and are now yellow
  std::string first_outside;  // where
};

// Compares the same page rendered without and with a highlight. Images of different sizes fail the
// test and give zero counts, since their pixels do not correspond.
Difference compare(const Rgb& plain, const Rgb& marked, const std::vector<Box>& boxes,
                   double margin) {
  Difference d;
  if (plain.width != marked.width || plain.height != marked.height) {
    ADD_FAILURE() << "sizes differ";
    return d;
  }
  for (int y = 0; y < plain.height; ++y) {
    for (int x = 0; x < plain.width; ++x) {
      const unsigned char* a = plain.at(x, y);
      const unsigned char* b = marked.at(x, y);
      if (std::equal(a, a + 3, b)) continue;
      ++d.pixels;
      // Only paper that was pure white can count: red stays full, green drops a little, blue a
      // lot. Pixels of letters never count, so tests ask for a smaller share of yellow pixels than
      // of changed ones.
      if (a[0] == 255 && a[1] == 255 && a[2] == 255 && b[0] == 255 && b[1] > 180 && b[1] < 250 &&
          b[2] < 160) {
        ++d.yellow;
      }
      // With no boxes, none_of is true and each changed pixel counts as outside.
      if (std::none_of(boxes.begin(), boxes.end(),
                       [&](const Box& box) { return box.holds(x, y, margin); })) {
        // Rows are scanned from the top and each from the left, so the position kept is the
        // topmost changed pixel outside, and the leftmost in its row.
        if (d.outside++ == 0) d.first_outside = std::to_string(x) + "," + std::to_string(y);
      }
    }
  }
  return d;
}

// The area of `boxes` in pixels.
double area(const std::vector<Box>& boxes) {
  // Boxes that overlap are counted twice, so callers pass the boxes of separate words.
  double sum = 0;
  for (const auto& b : boxes) sum += (b.right - b.left) * (b.bottom - b.top);
  return sum;
}

TEST(RenderPage, APngOfThePageAtTheResolutionAsked) {
  const std::string pdf = fixtures::text_pdf({"First page", "Second page"});
  struct Case {
    int dpi_asked;
    int dpi;
    int width, height;
  };
  // The page is 612 by 792 points, or 8.5 by 11 inches: at 150 dpi that is 1275 by 1650 pixels.
  // The last two cases ask for less and more than is allowed and expect the nearest limit, not an
  // error.
  for (const Case& c : {Case{72, 72, 612, 792}, Case{150, 150, 1275, 1650}, Case{36, 36, 306, 396},
                        Case{1, MIN_RENDER_DPI, 85, 110}, Case{5000, MAX_RENDER_DPI, 5100, 6600}}) {
    SCOPED_TRACE(c.dpi_asked);
    const PageImage image = render_page(pdf, 2, c.dpi_asked, std::nullopt, limits());
    EXPECT_EQ(image.dpi, c.dpi);
    EXPECT_EQ(image.pages, 2u);
    // One pixel of tolerance, as a size in points need not come to whole pixels.
    EXPECT_NEAR(image.width, c.width, 1);
    EXPECT_NEAR(image.height, c.height, 1);
    const Rgb rgb = decode(image.png);
    EXPECT_EQ(rgb.width, image.width);
    EXPECT_EQ(rgb.height, image.height);
    // Paper is white, the text dark (at a resolution where a letter has pixels of its own).
    ASSERT_FALSE(rgb.pixels.empty());
    const unsigned char* corner = rgb.at(0, 0);
    EXPECT_EQ(corner[0] + corner[1] + corner[2], 3 * 255);
    if (c.dpi >= 36) {
      EXPECT_LT(*std::min_element(rgb.pixels.begin(), rgb.pixels.end()), 100);
    }
  }
}

TEST(RenderPage, AHighlightCoversTheWordsOfThePassageOnly) {
  const int dpi = 150;
  const std::string page1 = marker(1);
  const std::string page2 =
      "Deposition of the witness, taken at the offices of counsel " + marker(2) + " on Monday";
  const std::string pdf = fixtures::mixed_pdf({{Kind::text, page1}, {Kind::text, page2}});
  const auto parts = segments(extract("file.pdf", pdf, limits())[0].text);
  ASSERT_EQ(parts.size(), 2u);
  // Counted from the start of page 2's own segment, not of the document's text, which is how
  // render_page takes a passage.
  const TextRange passage = range_of(parts[1], marker(2));

  const Rgb plain = decode(render_page(pdf, 2, dpi, std::nullopt, limits()).png);
  const Rgb marked = decode(render_page(pdf, 2, dpi, passage, limits()).png);
  const auto boxes = boxes_of(page2, marker(2), dpi);
  ASSERT_EQ(boxes.size(), 1u);
  // The margin of one pixel allows for box edges that fall inside a pixel.
  const Difference d = compare(plain, marked, boxes, 1.0);
  EXPECT_EQ(d.outside, 0u) << "first at " << d.first_outside;
  // `outside` alone would pass if nothing were marked. These lower bounds show that the word's box
  // is really filled, and filled with yellow.
  EXPECT_GT(static_cast<double>(d.pixels), 0.8 * area(boxes));
  EXPECT_GT(static_cast<double>(d.yellow), 0.4 * area(boxes));

  // Part of a word marks the whole word; two words, both.
  const TextRange both{passage.first - 3, passage.first + 2};  // "el PA"
  const auto two = boxes_of(page2, "counsel", dpi);
  std::vector<Box> expected = boxes;
  expected.insert(expected.end(), two.begin(), two.end());
  const Difference d2 =
      compare(plain, decode(render_page(pdf, 2, dpi, both, limits()).png), expected, 1.0);
  EXPECT_EQ(d2.outside, 0u) << "first at " << d2.first_outside;
  EXPECT_GT(static_cast<double>(d2.pixels), 0.8 * area(expected));

  // The same code points on page 1 are past its text: nothing there is marked.
  ASSERT_GT(passage.first, code_points(parts[0], parts[0].size()));
  EXPECT_EQ(render_page(pdf, 1, dpi, passage, limits()).png,
            render_page(pdf, 1, dpi, std::nullopt, limits()).png);
}

// The bounding boxes of the dark pixels of `image` and of the pixels where `marked` differs.
struct Bounds {
  // Starts inside out, so the first add sets all four sides. `right` stays -1 if no pixel was
  // added, which the test checks before it compares bounds.
  int left = INT32_MAX, top = INT32_MAX, right = -1, bottom = -1;
  void add(int x, int y) {
    left = std::min(left, x);
    top = std::min(top, y);
    right = std::max(right, x);
    bottom = std::max(bottom, y);
  }
};

TEST(RenderPage, TurnedAndCroppedPagesAreMarkedOverTheirWord) {
  // One word on a page that is cropped, turned, or both: the mark covers the word's ink, and
  // little more.
  for (const char* extra : {"", "/CropBox [100 300 500 742]", "/Rotate 90", "/Rotate 180",
                            "/Rotate 270 /CropBox [100 300 500 742]"}) {
    SCOPED_TRACE(extra);
    // Objects are numbered from 1 in the order given, which the references rely on: 3 is the page,
    // 4 its content, 5 the font. In the cropped cases the word starts 20 points from the crop's
    // left edge and 42 below its top, so a mark that ignored the crop's origin would miss it.
    const std::string pdf = fixtures::pdf_of(
        {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
         std::string("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] ") + extra +
             " /Resources << /Font << /F1 5 0 R >> >> /Contents 4 0 R >>",
         fixtures::pdf_stream("", "BT /F1 14 Tf 120 700 Td (Word) Tj ET"),
         "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"});
    const Rgb plain = decode(render_page(pdf, 1, 144, std::nullopt, limits()).png);
    // The page's text starts with "Word", so its four code points are 0 to 4.
    const Rgb marked = decode(render_page(pdf, 1, 144, TextRange{0, 4}, limits()).png);
    Bounds ink, mark;
    for (int y = 0; y < plain.height; ++y) {
      for (int x = 0; x < plain.width; ++x) {
        if (plain.at(x, y)[0] < 128) ink.add(x, y);
        if (!std::equal(plain.at(x, y), plain.at(x, y) + 3, marked.at(x, y))) mark.add(x, y);
      }
    }
    ASSERT_GE(ink.right, 0);
    ASSERT_GE(mark.right, 0) << "nothing marked";
    // The mark must enclose the ink on all four sides. The last check limits the excess: width
    // plus height may exceed the ink's by less than 24 pixels, a sum that stays valid when a
    // quarter turn swaps the two.
    EXPECT_LE(mark.left, ink.left);
    EXPECT_LE(mark.top, ink.top);
    EXPECT_GE(mark.right, ink.right);
    EXPECT_GE(mark.bottom, ink.bottom);
    // Helvetica's box reaches from its descender to above its capitals: 14 pt at 2 px a point.
    EXPECT_LT(mark.right - mark.left + mark.bottom - mark.top,
              ink.right - ink.left + ink.bottom - ink.top + 24);
  }
}

TEST(RenderPage, APassageThatCoversNoWordMarksNothing) {
  const std::string pdf = fixtures::text_pdf({"alpha beta\ngamma"});
  const std::string plain = render_page(pdf, 1, 72, std::nullopt, limits()).png;
  // "alpha beta\n": the space between the words, the line's end, empty and reversed
  // ranges, and one past the text.
  for (const TextRange& r : {TextRange{5, 6}, TextRange{10, 11}, TextRange{2, 2}, TextRange{4, 1},
                             TextRange{100, 200}}) {
    SCOPED_TRACE(std::to_string(r.first) + ".." + std::to_string(r.second));
    EXPECT_EQ(render_page(pdf, 1, 72, r, limits()).png, plain);
  }
  // The counterpart to the loop: a range touching just the "a" does change the image, so the
  // equalities above do not hold merely because highlights are never drawn.
  EXPECT_NE(render_page(pdf, 1, 72, TextRange{0, 1}, limits()).png, plain);
}

TEST(RenderPage, AWordBrokenAtALinesEndIsMarkedOnBothLines) {
  const int dpi = 100;
  // Extraction joins the two parts to "examined", while poppler's word list keeps "exam-" and
  // "ined" apart. One range in the text must therefore lead to two boxes on the page.
  const std::string page = "the deliveries shall be exam-\nined at the premises";
  const std::string pdf = fixtures::text_pdf({page});
  const std::string text = extract("file.pdf", pdf, limits())[0].text;
  ASSERT_NE(text.find("examined"), std::string::npos) << text;
  std::vector<Box> boxes = boxes_of(page, "exam-", dpi);
  const auto rest = boxes_of(page, "ined", dpi);
  boxes.insert(boxes.end(), rest.begin(), rest.end());
  ASSERT_EQ(boxes.size(), 2u);
  // Then "premises", after the joined word: placed too.
  const auto premises = boxes_of(page, "premises", dpi);
  const Rgb plain = decode(render_page(pdf, 1, dpi, std::nullopt, limits()).png);
  // The PDF has one page, so the whole text is that page's segment and range_of can search it
  // directly.
  for (const auto& [word, expected] :
       {std::pair{std::string("examined"), boxes}, std::pair{std::string("premises"), premises}}) {
    SCOPED_TRACE(word);
    const Rgb marked = decode(render_page(pdf, 1, dpi, range_of(text, word), limits()).png);
    const Difference d = compare(plain, marked, expected, 1.0);
    EXPECT_EQ(d.outside, 0u) << "first at " << d.first_outside;
    EXPECT_GT(static_cast<double>(d.pixels), 0.8 * area(expected));
  }
}

TEST(RenderPage, AScannedPageIsMarkedWhereOcrReadTheWord) {
  const int dpi = 150;
  const std::string scan = "Exhibit 12 " + marker(2) + " signed by the witness";
  const std::string pdf = fixtures::mixed_pdf({{Kind::text, marker(1)}, {Kind::scanned, scan}});
  const auto parts = segments(extract("file.pdf", pdf, limits())[0].text);
  ASSERT_EQ(parts.size(), 2u);
  // If OCR misread the word, the test stops here with the text it read, rather than later with a
  // misplaced highlight.
  ASSERT_NE(parts[1].find("witness"), std::string::npos) << parts[1];
  const Rgb plain = decode(render_page(pdf, 2, dpi, std::nullopt, limits()).png);
  // The scan shows the top of a text page: its words lie where that page has them.
  for (const std::string& word : {marker(2), std::string("witness")}) {
    SCOPED_TRACE(word);
    // The scan itself has no words poppler could list, so the expected box comes from a text page
    // drawn with the same words.
    const auto boxes = boxes_of(scan, word, dpi);
    ASSERT_EQ(boxes.size(), 1u);
    const Rgb marked = decode(render_page(pdf, 2, dpi, range_of(parts[1], word), limits()).png);
    // Looser than for text pages, with 3 pixels of margin and half of the area, because OCR finds
    // a word's box from the pixels of the scan and not from font metrics.
    const Difference d = compare(plain, marked, boxes, 3.0);
    EXPECT_EQ(d.outside, 0u) << "first at " << d.first_outside;
    EXPECT_GT(static_cast<double>(d.pixels), 0.5 * area(boxes));
  }
  // Without OCR the page has no text, so nothing to mark.
  Limits off = limits();
  // The range 0 to 1000 would cover any word of the page, so an unchanged image means that no
  // words were found and not that the range missed them.
  off.ocr = false;
  EXPECT_EQ(render_page(pdf, 2, dpi, TextRange{0, 1000}, off).png,
            render_page(pdf, 2, dpi, std::nullopt, off).png);
}

TEST(PageBreaks, AScannedPageReadsTheSameWhateverWasReadBeforeIt) {
  // What the page is recognised to when its highlight is placed must be what extraction read,
  // although extraction read other pages (of this or other documents) on that thread first.
  const std::string later = "Invoice 7731 payable within thirty days to the account below";
  const std::vector<std::string> earlier = {
      "AMENDED COMPLAINT FOR DAMAGES AND INJUNCTIVE RELIEF",
      "the quick brown fox jumps over the lazy dog 0123456789",
      "Witness: Mr. O'Brien; Exhibit 4-B (redacted) $1,250.00"};
  std::vector<PdfPage> pages;
  for (const auto& text : earlier) pages.push_back({Kind::scanned, text});
  // Comes last, so the three other pages precede it in the document.
  pages.push_back({Kind::scanned, later});
  const auto parts = segments(extract("file.pdf", fixtures::mixed_pdf(pages), limits())[0].text);
  ASSERT_EQ(parts.size(), 4u);
  const std::string alone =
      extract("alone.pdf", fixtures::mixed_pdf({{Kind::scanned, later}}), limits())[0].text;
  // Exact equality, white space included. The single-page document has no form feed, so its whole
  // text compares with the fourth segment.
  EXPECT_EQ(parts[3], alone);
}

TEST(RenderPage, MissingPagesAndUnreadableDocumentsFailApart) {
  const std::string pdf = fixtures::text_pdf({"one", "two", "three"});
  // Pages count from 1, so 0 and 4 are the nearest numbers on either side of the three pages.
  for (const std::size_t page : {std::size_t{0}, std::size_t{4}, std::size_t{1000}}) {
    SCOPED_TRACE(page);
    try {
      render_page(pdf, page, 72, std::nullopt, limits());
      // Reached only if render_page did not throw.
      ADD_FAILURE() << "rendered";
    } catch (const PageNotFound& e) {
      EXPECT_EQ(e.page(), page);
      EXPECT_EQ(e.pages(), 3u);
      EXPECT_EQ(std::string(e.what()),
                "no page " + std::to_string(page) + ": the document has 3 pages");
    }
  }
  std::string corrupt = fixtures::text_pdf({"one"});
  // Keeps the first 9 bytes, so the data still starts like a PDF and must be reported as corrupt,
  // not as "not a PDF".
  corrupt = corrupt.substr(0, 9) + std::string(corrupt.size() - 9, 'x');
  struct Case {
    std::string name, bytes, reason;
  };
  // The huge page is about 13,900 by 34,700 pixels even at 10 dpi, some 480 million, so lowering
  // the resolution cannot save it and rendering has to fail.
  for (const Case& c :
       {Case{"text", "Plain text, no PDF", "not a PDF"},
        Case{"word", fixtures::docx_with_table_and_footnote(), "not a PDF"},
        Case{"empty", "", "not a PDF"}, Case{"encrypted", fixtures::encrypted_pdf(), "encrypted"},
        Case{"corrupt", corrupt, "corrupt PDF"},
        Case{"huge page", fixtures::blank_pdf({{100000, 250000}}), "too large to render"}}) {
    SCOPED_TRACE(c.name);
    try {
      render_page(c.bytes, 1, 150, TextRange{0, 10}, limits());
      ADD_FAILURE() << "rendered";
    } catch (const PageNotFound& e) {
      // The call asks for page 1, so a document that cannot be read must not be reported as one
      // that lacks the page.
      ADD_FAILURE() << "page not found: " << e.what();
    } catch (const ExtractionFailed& e) {
      EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
    }
    // The huge page is in a well-formed PDF: its size matters to rendering but not to counting
    // pages.
    if (c.name != "huge page") {
      EXPECT_THROW(page_count(c.bytes), ExtractionFailed);
    }
  }
}

TEST(RenderPage, ALargePageIsRenderedAtALowerResolutionWithinThePixelCap) {
  // At 300 dpi the first page has 2550 by 3300 pixels, about 8 million. The second would have
  // 33,333 by 25,000, about 833 million, so only its resolution must drop.
  const std::string pdf = fixtures::blank_pdf({{612, 792}, {8000, 6000}});
  const PageImage small = render_page(pdf, 1, 300, std::nullopt, limits());
  EXPECT_EQ(small.dpi, 300);
  const PageImage large = render_page(pdf, 2, 300, std::nullopt, limits());
  EXPECT_LT(large.dpi, 300);
  EXPECT_GE(large.dpi, MIN_RENDER_DPI);
  // Multiplied as double, since the product of two int sizes could overflow.
  EXPECT_LE(double(large.width) * large.height, MAX_RENDER_PIXELS);
  // The reported dpi must be the one really used, so that a caller can convert points to pixels
  // with it.
  EXPECT_NEAR(large.width, 8000.0 * large.dpi / 72, 1);
  const Rgb rgb = decode(large.png);
  EXPECT_EQ(rgb.width, large.width);
}

// ---------------------------------------------------------------------------------------------
// Placing words in a page's text

TEST(LocateWords, InOrderPastWhiteSpaceAndHyphensAtLineEnds) {
  using Places = std::vector<std::optional<TextRange>>;
  struct Case {
    std::string name, text;
    std::vector<std::string> words;
    // One entry for each word, in the same order; an empty one means that the word was not placed.
    Places places;
  };
  const auto at = [](std::size_t first, std::size_t last) {
    return std::optional<TextRange>(TextRange{first, last});
  };
  const std::optional<TextRange> none;
  // The search only moves forward. "zeta" is not found and leaves the position alone, so "beta" is
  // still placed at 6 to 10. In "beta alpha", placing "alpha" first moves it to 10, so "beta"
  // finds nothing. A hyphen at a word's end is optional: "exam-" matches "exam" in joined text and
  // takes 0 to 4, while "well-" takes its hyphen too, 0 to 5.
  for (const Case& c : std::vector<Case>{
           {"in order",
            "alpha beta\n\ngamma\n",
            {"alpha", "beta", "gamma"},
            {at(0, 5), at(6, 10), at(12, 17)}},
           {"the same word twice",
            "the cat and the dog",
            {"the", "cat", "and", "the", "dog"},
            {at(0, 3), at(4, 7), at(8, 11), at(12, 15), at(16, 19)}},
           {"a hyphen the text joined",
            "exam\xC3\xADned here",
            {"exam-", "\xC3\xADned", "here"},
            {at(0, 4), at(4, 8), at(9, 13)}},
           {"a hyphen the text kept", "well-known", {"well-", "known"}, {at(0, 5), at(5, 10)}},
           {"code points, not bytes",
            "\xC3\xA9t\xC3\xA9 \xF0\x9D\x84\x9E x",
            {"\xC3\xA9t\xC3\xA9", "\xF0\x9D\x84\x9E", "x"},
            {at(0, 3), at(4, 5), at(6, 7)}},
           {"a word not in the text",
            "alpha beta",
            {"alpha", "zeta", "beta"},
            {at(0, 5), none, at(6, 10)}},
           {"a word skipped over", "alpha junk beta", {"alpha", "beta"}, {at(0, 5), at(11, 15)}},
           {"empty and blank words",
            "a b",
            {"", " ", "a", "\n b"},
            {none, none, at(0, 1), at(2, 3)}},
           {"a word before the one expected is not gone back for",
            "beta alpha",
            {"alpha", "beta"},
            {at(5, 10), none}},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(detail::locate_words(c.text, c.words), c.places);
  }
}

}  // namespace
}  // namespace platform::documents
