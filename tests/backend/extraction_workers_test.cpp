// The extraction workers (this build's service executable in its worker mode) render pages as
// the documents layer does in this process, report a missing page, an unreadable document and a
// worker past its limits as the service's own errors, and bring an e-mail's attachments back
// with their original bytes.
#include "backend/ingestion/extraction_workers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "backend/core/errors.h"
#include "backend/ingestion/extraction.h"
#include "documents/pages.h"
#include "fixtures.h"
#include "hostile/hostile_documents.h"
#include "workers/pool.h"

namespace {

using namespace verquill;
using ingestion::ExtractionWorkers;
using platform::documents::Limits;
using platform::documents::TextRange;
using Kind = fixtures::PdfPage::Kind;
using Clock = std::chrono::steady_clock;

// Two minutes is far more than these small documents need, so a test that looks for another
// outcome does not run into the time limit first. The other limits keep their defaults.
Limits limits() {
  Limits l;
  l.max_time = std::chrono::seconds(120);
  return l;
}

// The default allowance is 1 GiB for a worker; the memory test passes 160 MiB instead.
// VERQUILL_BINARY has to be defined by the build, as the pool starts that executable.
ingestion::ExtractionWorkersOptions options(std::size_t max_memory = std::size_t{1} << 30) {
  ingestion::ExtractionWorkersOptions o;
  o.executable = VERQUILL_BINARY;
  o.workers = 2;
  o.max_memory_bytes = max_memory;
  return o;
}

// The reason of the DocumentUnreadable that `render` throws, naming `source`; "" when none.
template <class F>
std::string unreadable(F&& render, const std::string& source) {
  try {
    render();
  } catch (const core::DocumentUnreadable& e) {
    // The checks on source and status sit here so that each caller gets them along with the reason
    // it compares.
    EXPECT_EQ(e.source(), source);
    EXPECT_EQ(core::status_of(e), 422);
    return e.reason();
  } catch (const std::exception& e) {
    // Another exception is recorded as a failure with its message and does not escape, so the rest
    // of the calling test still runs.
    ADD_FAILURE() << "not DocumentUnreadable: " << e.what();
    return "";
  }
  // Reached only when `render` returned normally. ADD_FAILURE does not leave the function, so an
  // empty reason is still returned and the caller's comparison fails too.
  ADD_FAILURE() << "no DocumentUnreadable";
  return "";
}

TEST(ExtractionWorkers, APageRendersAsInThisProcess) {
  ExtractionWorkers workers(options(), {});
  const std::string pdf = fixtures::mixed_pdf({{Kind::text, "Deposition of the witness"},
                                               {Kind::scanned, "Exhibit 12 signed by the witness"},
                                               {Kind::blank, ""}});
  // Pages count from 1. The cases cover a text layer with and without a highlight, a scanned page
  // whose words come from OCR, and a blank page, where the range has no text to mark.
  struct Case {
    std::size_t page;
    int dpi;
    std::optional<TextRange> highlight;
  };
  for (const Case& c : {Case{1, 150, TextRange{0, 10}}, Case{1, 72, std::nullopt},
                        Case{2, 150, TextRange{11, 15}}, Case{3, 100, TextRange{0, 5}}}) {
    SCOPED_TRACE("page " + std::to_string(c.page) + " at " + std::to_string(c.dpi));
    const auto here = platform::documents::render_page(pdf, c.page, c.dpi, c.highlight, limits());
    const auto there = workers.render_page(pdf, c.page, c.dpi, c.highlight, limits(), "x.pdf");
    // The images are compared byte for byte, so a difference in rendering, highlighting or PNG
    // encoding between the worker and this process fails the test.
    EXPECT_EQ(there.png, here.png);
    EXPECT_EQ(there.width, here.width);
    EXPECT_EQ(there.height, here.height);
    EXPECT_EQ(there.dpi, c.dpi);
    // `pages` is the length of the whole document, so it stays 3 whichever page was rendered.
    EXPECT_EQ(there.pages, 3u);
  }
  EXPECT_EQ(workers.page_count(pdf, limits(), "x.pdf"), 3u);
  // The extractor goes to its workers, with its own limits.
  const ingestion::TextExtractor extractor(limits(), 1000, &workers);
  // The extractor takes the name first and then the bytes, while the workers take the bytes first
  // and the name last, where it may be left out.
  EXPECT_EQ(extractor.render_page("x.pdf", pdf, 1, 150, TextRange{0, 10}).png,
            workers.render_page(pdf, 1, 150, TextRange{0, 10}, limits()).png);
  EXPECT_EQ(extractor.page_count("x.pdf", pdf), 3u);
}

TEST(ExtractionWorkers, AMissingPageAndAnUnreadableDocumentAreTheServicesErrors) {
  ExtractionWorkers workers(options(), {});
  const ingestion::TextExtractor in_workers(limits(), 1000, &workers);
  // Without a pool as its third argument the extractor does the work in this process. Running both
  // through the same checks keeps their errors identical, down to the wording.
  const ingestion::TextExtractor in_process(limits(), 1000);
  const std::string pdf = fixtures::text_pdf({"one", "two"});
  for (const auto* extractor : {&in_workers, &in_process}) {
    SCOPED_TRACE(extractor == &in_workers ? "workers" : "in process");
    // A missing page has an error type of its own that carries both numbers, so `unreadable`
    // cannot be used here. Page 3 is the first one past the end of the two-page PDF.
    try {
      extractor->render_page("exhibit.pdf", pdf, 3);
      ADD_FAILURE() << "rendered";
    } catch (const core::PageNotFound& e) {
      EXPECT_EQ(e.page(), 3u);
      EXPECT_EQ(e.pages(), 2u);
      EXPECT_EQ(core::status_of(e), 404);
      EXPECT_EQ(std::string(e.what()), "Page 3 not found: exhibit.pdf has 2 pages");
    }
    struct Case {
      std::string bytes, reason;
    };
    // Three ways to be unreadable, each with its own reason: no PDF header, a password, and a
    // header with no usable structure after it.
    for (const Case& c : {Case{"Plain text", "not a PDF"},
                          Case{fixtures::encrypted_pdf(), "encrypted: the PDF needs a password"},
                          Case{"%PDF-1.4\nnothing else", "corrupt PDF: it cannot be opened"}}) {
      SCOPED_TRACE(c.reason);
      EXPECT_EQ(
          unreadable([&] { extractor->render_page("exhibit.pdf", c.bytes, 1); }, "exhibit.pdf"),
          c.reason);
      // Counting pages renders nothing but has to open the document, so it must fail with the same
      // reason as rendering.
      EXPECT_EQ(unreadable([&] { extractor->page_count("exhibit.pdf", c.bytes); }, "exhibit.pdf"),
                c.reason);
    }
  }
}

TEST(ExtractionWorkers, ARenderingPastItsTimeIsStoppedAndTheNextIsServed) {
  ExtractionWorkers workers(options(), {});
  Limits short_time = limits();
  // The expected reason quotes this limit as "1 s", so the two have to change together.
  short_time.max_time = std::chrono::seconds(1);
  const std::string fanout = hostile::fanout_pdf(22);
  const auto start = Clock::now();
  EXPECT_EQ(
      unreadable([&] { workers.render_page(fanout, 1, 150, {}, short_time, "f.pdf"); }, "f.pdf"),
      "over the time limit of 1 s");
  // Ten seconds leaves room for starting and stopping processes on a slow machine, yet still shows
  // that the rendering was cut off and not waited for.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
  const std::string pdf = fixtures::text_pdf({"after"});
  // The same pool is used again, under the same one-second limit: a stopped rendering must not
  // leave it unable to serve.
  EXPECT_EQ(workers.render_page(pdf, 1, 72, {}, short_time).pages, 1u);
}

TEST(ExtractionWorkers, ARenderingPastItsMemoryFailsAsExtractionDoes) {
  if (!platform::workers::address_space_limits_enforced()) {
    GTEST_SKIP() << "no address-space limits under a sanitizer";
  }
  ExtractionWorkers workers(options(std::size_t{160} << 20), {});
  // At the pixel cap: 40 million pixels of three bytes, in poppler's bitmap and in the image.
  const std::string large = fixtures::blank_pdf({{8000, 6000}});
  // One copy of the pixels takes 40 million times 3, or 120 MB, which alone would fit in 160 MiB
  // (about 168 MB). The two copies together need 240 MB and do not.
  EXPECT_EQ(
      unreadable([&] { workers.render_page(large, 1, 600, {}, limits(), "big.pdf"); }, "big.pdf"),
      "over the memory limit");
  // A small page passes under the same allowance, so the failure belongs to the large document and
  // the pool goes on working.
  const std::string pdf = fixtures::text_pdf({"after"});
  EXPECT_EQ(workers.render_page(pdf, 1, 72, {}, limits()).pages, 1u);
}

TEST(ExtractionWorkers, AttachmentsComeBackWithTheirOriginalBytes) {
  ExtractionWorkers workers(options(), {});
  const std::string pdf = fixtures::text_pdf({"Contract text", "Signatures"});
  const std::string docx = fixtures::docx_with_table_and_footnote();
  // Bytes that are no UTF-8 and CR LF line ends: the text drops or keeps them, the original
  // keeps them all.
  const std::string notes = "Notes\r\n\xC3\xA9t\xC3\xA9 \xFF\xFE broken\r\n";
  const std::string inner =
      fixtures::mail("Forwarded", "Inner body", {{"inner.pdf", "application/pdf", pdf}});
  // The DOCX is declared as plain octets, so it must be recognised without help from its media
  // type. The PNG's length is given explicitly because its bytes include NULs, at which a string
  // built from the bare literal would end.
  const std::string message =
      fixtures::mail("Exhibits", "See attached.",
                     {{"contract.pdf", "application/pdf", pdf},
                      {"terms.docx", "application/octet-stream", docx},
                      {"notes.txt", "text/plain", notes},
                      {"forwarded.eml", "message/rfc822", inner},
                      {"photo.png", "image/png", std::string("\x89PNG\r\n\x1a\n\0\0", 10)}});
  const ingestion::TextExtractor in_workers(limits(), 1000, &workers);
  const ingestion::TextExtractor in_process(limits(), 1000);
  for (const auto* extractor : {&in_workers, &in_process}) {
    SCOPED_TRACE(extractor == &in_workers ? "workers" : "in process");
    const auto docs = extractor->documents_of("mail.eml", message, ingestion::LineEnds::keep);
    struct Expected {
      std::string source;
      std::optional<std::string> original;
    };
    // The mail's own bytes are its source's to give; a failed attachment has none.
    const std::vector<Expected> expected = {
        {"mail.eml", std::nullopt},
        {"mail.eml/contract.pdf", pdf},
        {"mail.eml/terms.docx", docx},
        {"mail.eml/notes.txt", notes},
        {"mail.eml/forwarded.eml", docs.size() > 4 ? docs[4].original : std::nullopt},
        {"mail.eml/forwarded.eml/inner.pdf", pdf},
        {"mail.eml/photo.png", std::nullopt},
    };
    // This has to be an ASSERT, since the loop and the fixed indices below rely on seven entries:
    // the mail, its five attachments, and the PDF inside the forwarded mail, listed right after
    // its parent.
    ASSERT_EQ(docs.size(), expected.size());
    for (std::size_t i = 0; i < docs.size(); ++i) {
      SCOPED_TRACE(expected[i].source);
      EXPECT_EQ(docs[i].source, expected[i].source);
      // The forwarded mail's expected original is taken from the result itself, so what it holds
      // is checked by reading it again below.
      EXPECT_EQ(docs[i].original, expected[i].original);
    }
    // The forwarded mail's original is a mail that reads as the one attached.
    const auto again =
        extractor->documents_of("f.eml", docs[4].original.value_or(""), ingestion::LineEnds::keep);
    // The two entries are the forwarded mail and the PDF attached to it.
    ASSERT_EQ(again.size(), 2u);
    EXPECT_EQ(again[0].text, docs[4].text);
    EXPECT_EQ(again[1].original, pdf);
    EXPECT_EQ(docs[6].problem, ingestion::SourceDocument::Problem::failed);
    // An attached PDF's original renders its pages.
    EXPECT_EQ(extractor->page_count("contract.pdf", docs[1].original.value_or("")), 2u);
  }
}

}  // namespace
