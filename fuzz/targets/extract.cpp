// Text extraction of an uploaded file (PDF, Word, e-mail, HTML, text), told from its content,
// under small limits: a few pages, 1 MiB of text, two seconds a document. Built twice: without
// OCR, and with OCR (FUZZ_OCR) for pages without a text layer. What extraction promises: the
// documents' texts within the limit, a PDF's text with a segment between form feeds for each of
// its pages, and no failure but ExtractionFailed.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string_view>

#include "documents/documents.h"
#include "documents/pages.h"
#include "fuzz_input.h"

#ifndef FUZZ_OCR
#define FUZZ_OCR 0
#endif

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  platform::documents::Limits limits;
  limits.max_pages = FUZZ_OCR ? 2 : 20;
  limits.max_text_bytes = std::size_t{1} << 20;
  limits.max_time = std::chrono::seconds(2);
  limits.max_depth = 2;
  limits.ocr = FUZZ_OCR;
  try {
    const auto documents = platform::documents::extract("upload", bytes, limits);
    for (const auto& document : documents) {
      if (document.text.size() > limits.max_text_bytes) fuzz::broken("a text passed its limit");
    }
    // A PDF's text has one segment between form feeds per page.
    if (documents.at(0).format == "pdf" &&
        static_cast<std::size_t>(
            std::count(documents[0].text.begin(), documents[0].text.end(), '\f')) +
                1 !=
            platform::documents::page_count(bytes)) {
      fuzz::broken("a PDF's text has more or fewer segments than pages");
    }
  } catch (const platform::documents::ExtractionFailed&) {
  }
  return 0;
}
