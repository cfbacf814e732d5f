// The extractors behind documents.h, one per format, and the budget they share. Internal to the
// documents layer. An extractor reports a document it cannot read whole by throwing
// ExtractionFailed; it never returns part of the text as if it were all of it.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "documents/documents.h"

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

// Text recognised on an 8-bit grey image (`stride` bytes a row) scanned at `dpi`; throws
// ExtractionFailed when the languages cannot be loaded or the time runs out.
std::string recognise(const unsigned char* pixels, int width, int height, int stride, int dpi,
                      const Budget& budget);

}  // namespace platform::documents::detail
