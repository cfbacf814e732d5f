// The extractors behind documents.h, one per format, and the budget they share. Internal to the
// documents layer. An extractor reports a document it cannot read whole by throwing
// ExtractionFailed; it never returns part of the text as if it were all of it.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "documents/documents.h"

namespace poppler {
class document;
class image;
class page;
}  // namespace poppler

namespace platform::documents::detail {

// The reason given when an allocation fails (std::bad_alloc, or a library's own report of it).
inline constexpr const char* OVER_MEMORY = "over the memory limit";

// The limits of one document and the clock it runs against. An e-mail's attachments are read
// against the Budget of the mail they came in: one deadline for all of it.
class Budget {
 public:
  explicit Budget(const Limits& limits)
      : limits_(limits), deadline_(std::chrono::steady_clock::now() + limits.max_time) {}

  const Limits& limits() const { return limits_; }
  std::chrono::steady_clock::time_point deadline() const { return deadline_; }

  // Throws ExtractionFailed once the document's time is up.
  void check_time() const;
  // Throws ExtractionFailed when `text_bytes` of text pass the limit.
  void check_text(std::size_t text_bytes) const;
  // Throws ExtractionFailed when a document has more pages than allowed.
  void check_pages(std::size_t pages) const;

 private:
  const Limits& limits_;
  std::chrono::steady_clock::time_point deadline_;
};

// Appends `piece` to `out`, checking the text limit.
void append_text(std::string& out, std::string_view piece, const Budget& budget);

std::string pdf_text(std::string_view bytes, const Budget& budget);

// A PDF opened for reading, with poppler's reports of damage silenced. Throws ExtractionFailed
// when it cannot be opened, needs a password or has no pages.
std::unique_ptr<poppler::document> open_pdf(std::string_view bytes);

// Throws ExtractionFailed("over the memory limit") unless `image` is the whole of `page`
// rendered at `dpi`: when poppler cannot allocate the bitmap, it gives a valid image of a single
// pixel.
void check_rendered(const poppler::page& page, const poppler::image& image, double dpi);

// A word of a page and where it lies: its box in points from the top-left corner of the page as
// poppler renders it, and the code points [first, last) it takes in the page's text.
struct PageWord {
  double left = 0, top = 0, right = 0, bottom = 0;
  std::size_t first = 0, last = 0;
};

// One page's text as pdf_text gives it (its segment between form feeds): the text layer, or,
// when that is blank and OCR is on, what Tesseract recognises on the page rendered for it. With
// `words`, also receives each word of that text that could be placed in it, in order.
std::string page_text(const poppler::page& page, int index, const Budget& budget,
                      std::vector<PageWord>* words = nullptr);

// Where each of `words` lies in `text`, in code points [first, last), looked for in order: a
// word is expected after the one before it, past white space; one that ends in a hyphen also
// matches without it (the text joins a word broken at a line's end). A word that is not found
// nearby gets nullopt and does not move the search on.
std::vector<std::optional<std::pair<std::size_t, std::size_t>>> locate_words(
    std::string_view text, const std::vector<std::string>& words);

// Makes a page's text fit between form feeds: invalid UTF-8 and U+0000 dropped, a form feed
// made a line feed. Each word's text goes through it too, so that it is found in the page's.
void clean_page_text(std::string& text);
std::string docx_text(std::string_view bytes, const Budget& budget);
std::string html_text(std::string_view bytes, const Budget& budget);
// The same for a page known to be UTF-8 whatever it declares (a mail body already converted).
std::string html_text(std::string_view bytes, const Budget& budget, bool utf8_given);
// libxml2's one-time set-up; every user of libxml2 here calls it first.
void init_xml();

// What libxml2 reported during one parse (through a structured error handler) that means the
// text would not be whole: an allocation failed, or the parser gave up before the end.
struct XmlTrouble {
  bool out_of_memory = false;
  std::string fatal;  // the first fatal error's message, trimmed; empty when there was none
  void note(const struct _xmlError* error);
  // Throws ExtractionFailed("over the memory limit") or ExtractionFailed(`what` + ": " + fatal).
  void check(const std::string& what) const;
};

// While it lives, what libxml2 reports on this thread without a parser to report to (a buffer
// that cannot grow, say) is noted in `trouble` instead of being printed on stderr.
class XmlErrorsTo {
 public:
  explicit XmlErrorsTo(XmlTrouble& trouble);
  ~XmlErrorsTo();
  XmlErrorsTo(const XmlErrorsTo&) = delete;
  XmlErrorsTo& operator=(const XmlErrorsTo&) = delete;

 private:
  using Handler = void (*)(void*, struct _xmlError*);
  Handler previous_handler_;
  void* previous_context_;
};
// Plain text: invalid UTF-8 dropped, UTF-32 and UTF-16 with a byte order mark converted.
std::string plain_text(std::string_view bytes, const Budget& budget);

// True when the ZIP archive in `bytes` is a Word package: it holds word/document.xml, or its
// [Content_Types].xml names a Word main part; or it cannot be opened but its first entry is one
// of those (a truncated or damaged Word file, which docx_text refuses as corrupt).
bool is_docx(std::string_view bytes);

struct MailAttachment {
  std::string name;   // as the mail names it, or made up when it names none
  std::string bytes;  // decoded content
};
struct Mail {
  std::string text;  // header lines, a blank line, the body
  std::vector<MailAttachment> attachments;
};
Mail parse_mail(std::string_view bytes, const Budget& budget);

// A word Tesseract recognised: its box in pixels of the image, and its text.
struct RecognisedWord {
  int left = 0, top = 0, right = 0, bottom = 0;
  std::string text;
};

// Text recognised on an 8-bit grey image (`stride` bytes a row) scanned at `dpi`; throws
// ExtractionFailed when the languages cannot be loaded or the time runs out. With `words`, also
// receives the words of that recognition in reading order. The engine forgets what it adapted to
// on earlier pages first, so that a page gives the same text whatever was read before it.
std::string recognise(const unsigned char* pixels, int width, int height, int stride, int dpi,
                      const Budget& budget, std::vector<RecognisedWord>* words = nullptr);

}  // namespace platform::documents::detail
