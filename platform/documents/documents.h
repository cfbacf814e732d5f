// Text extraction from uploaded documents. The format is told from the content (magic bytes and
// structure), never from a file name:
//   "pdf"   poppler: pages in order, a form feed between pages; a page without a text layer is
//           rendered and recognised with Tesseract when OCR is on. A form feed occurs only
//           between pages, never in a page's own text (one that a text layer or OCR gives is made
//           a line feed), so page k's text is the k-th segment between form feeds, whatever the
//           page holds: a page read by OCR, or without any text, has its segment too (empty).
//           A page with a text layer ends with a line feed; pages.h renders a page and marks a
//           passage of that segment;
//   "docx"  Word (OOXML): headers, then the body (paragraphs and table rows in document order,
//           the cells of a row separated by tabs), then footnotes, endnotes and footers. The
//           parts are streamed, never held whole; a package that has Word's parts but cannot be
//           read fails as "corrupt Word document: <reason>";
//   "email" MIME message: From, To, Cc, Date and Subject lines, a blank line, then the text body
//           (else the HTML body as text); each attachment is a document of its own, extracted
//           by the same rules, nested down to Limits::max_depth;
//   "html"  scripts and styles dropped, block elements turned into line breaks; nesting of any
//           depth and text of any length are read whole;
//   "text"  everything that reads as text, with invalid UTF-8 dropped and line endings kept as
//           they are (UTF-32 and UTF-16 with a byte order mark are converted to UTF-8).
// No text holds U+0000: it is removed from every format's text. A document is either read
// whole or fails with ExtractionFailed: part of a text is never returned as if it were all.
// Content that is plainly not text (NUL bytes, images, executables, other archives) and none
// of the above is unsupported.
//
// Thread safety: every function may be called from any number of threads at once. OCR keeps
// one Tesseract engine per thread and language set (created on that thread's first scanned
// page, freed when the thread ends); nothing else is shared between calls. A thread's first OCR
// turns off OpenMP teams for that thread (Tesseract's own worker threads), since callers
// recognise pages in parallel themselves. E-mails are parsed in parallel too (GMime is set up
// once, on the first mail; every parse has objects of its own).
#pragma once

#include <chrono>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace platform::documents {

// Bounds on the work one document may take. A document that passes one fails with
// ExtractionFailed naming the limit. Memory is bounded by the caller (an extraction process's
// address-space limit): an allocation that fails here or in libxml2 or libzip makes the
// document fail with "over the memory limit" (GMime and poppler end the process instead when
// theirs fail). A scanned page is rendered for OCR at up to 300 dpi and 40 million pixels; a page
// that would need less than 20 dpi to fit fails with "page N is too large to recognise".
struct Limits {
  std::size_t max_pages = 2000;                        // pages of a PDF
  std::size_t max_text_bytes = std::size_t{64} << 20;  // bytes of text of one document
  // Per document given: an e-mail's attachments, however nested, share the mail's time.
  std::chrono::milliseconds max_time{std::chrono::minutes(10)};
  int max_depth = 3;  // levels of attachments inside attachments (0: none are extracted)
  bool ocr = true;    // recognise PDF pages that have no text layer
  std::string ocr_languages = "eng";  // Tesseract languages, joined with '+'
};

struct Document {
  std::string source;  // the source given, or "{mail source}/{attachment name}"
  std::string format;  // "pdf", "docx", "email", "html" or "text"; empty when extraction failed
  std::string text;    // UTF-8
  // Empty when the text was extracted. Otherwise why not (only for an attachment: a failure of
  // the document given is thrown), and `text` is empty.
  std::string failure;
  // An attachment's own file: its bytes as decoded from the mail, when its text was extracted.
  // Empty for the document given (the caller has its bytes) and for an attachment that failed.
  std::string original;
};

// The document cannot be read: encrypted, corrupt, or over a limit. what() is the reason, e.g.
// "encrypted", "corrupt PDF: ...", "over the limit of 2000 pages" or "over the memory limit".
class ExtractionFailed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The content is none of the supported formats; what() says what it looks like
// ("unsupported format: PNG image").
class UnsupportedFormat : public ExtractionFailed {
 public:
  using ExtractionFailed::ExtractionFailed;
};

// "pdf", "docx", "email", "html" or "text" when the content is one of these; otherwise an empty
// string.
std::string detect_format(std::string_view bytes);

// The text of `bytes`, named `source`: first the document itself, then (for an e-mail) one
// Document per attachment, depth first, each with its original bytes. Throws UnsupportedFormat
// or ExtractionFailed when the document itself cannot be read; a failing attachment comes back
// with its `failure` set. An attachment's original is held as long as its text: both are part of
// what the document's extraction takes in memory (and of a worker's reply).
std::vector<Document> extract(std::string_view source, std::string_view bytes,
                              const Limits& limits);

// Throws ExtractionFailed naming the first of the '+'-joined Tesseract languages that is
// missing or malformed.
void check_ocr_languages(const std::string& languages);

}  // namespace platform::documents
