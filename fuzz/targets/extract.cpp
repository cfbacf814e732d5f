// Text extraction of an uploaded file (PDF, Word, e-mail, HTML, text), told from its content,
// under small limits: a few pages, 1 MiB of text, two seconds a document. Built twice: without
// OCR, and with OCR (FUZZ_OCR) for pages without a text layer. What extraction promises: the
// documents' texts within the limit, and no failure but ExtractionFailed.
#include <chrono>
#include <cstdint>
#include <string_view>

#include "documents/documents.h"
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
    for (const auto& document : platform::documents::extract("upload", bytes, limits)) {
      if (document.text.size() > limits.max_text_bytes) fuzz::broken("a text passed its limit");
    }
  } catch (const platform::documents::ExtractionFailed&) {
  }
  return 0;
}
