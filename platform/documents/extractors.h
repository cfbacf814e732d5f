// The extractors behind documents.h, one per format, and the budget they share. Internal to the
// documents layer.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "documents/documents.h"

namespace platform::documents::detail {

// The limits of one document and the clock it runs against.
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
// Plain text: invalid UTF-8 dropped, UTF-16 with a byte order mark converted.
std::string plain_text(std::string_view bytes, const Budget& budget);

// True when the ZIP archive in `bytes` holds a Word document's main part.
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
