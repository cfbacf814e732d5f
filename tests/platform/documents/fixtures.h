#pragma once
// Documents that tests and benchmarks make on the spot: PDFs written object by object (text
// pages, scanned pages, encrypted files), Word packages, ZIP archives and MIME messages.
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace fixtures {

// A PDF of objects 1..n in order, with a correct cross-reference table; object 1 is the catalog.
std::string pdf_of(const std::vector<std::string>& objects, const std::string& trailer_extra = "");
// A stream object of `data`, its dictionary holding the length and `dictionary_extra`.
std::string pdf_stream(const std::string& dictionary_extra, const std::string& data);
// A PDF literal string of `text`.
std::string pdf_string(const std::string& text);

// A PDF with one page per text; each '\n' in a text starts a new line (Helvetica, 14 pt).
std::string text_pdf(const std::vector<std::string>& pages);

// A one-page PDF whose only content is a greyscale picture of `text` (no text layer), as a
// scanner makes it. The picture is the top `height` points of a letter-size `text_pdf` page,
// rendered by poppler at `dpi`.
std::string scanned_pdf(const std::string& text, int dpi = 200, int height = 200);

// A page of mixed_pdf.
struct PdfPage {
  enum class Kind {
    text,        // `text` in Helvetica, 14 pt, on a letter-size page, as text_pdf draws it
    scanned,     // a picture of `text` (no text layer), as scanned_pdf makes it, 200 pt high
    blank,       // nothing drawn, letter size
    form_feeds,  // as `text`, but each '|' in it shows a bar whose text is two form feeds
  };
  Kind kind;
  std::string text;
};

// A PDF of these pages in order.
std::string mixed_pdf(const std::vector<PdfPage>& pages);

// A PDF of blank pages (no text layer, nothing drawn) of these sizes in points, width by height.
std::string blank_pdf(const std::vector<std::pair<double, double>>& page_sizes);

// A PDF that needs a password to open (standard security handler, unknown password).
std::string encrypted_pdf();

// The ZIP archive of `files` (name -> content), deflated.
std::string zip(const std::map<std::string, std::string>& files);

// A Word package with a header, a body paragraph with a footnote, a two-by-two table, a closing
// paragraph, the footnote and a footer; `expected` receives the text extraction should give.
std::string docx_with_table_and_footnote(std::string* expected = nullptr);

std::string base64(const std::string& bytes);

struct Attachment {
  std::string filename;
  std::string content_type;
  std::string bytes;
};

// A MIME message with the usual headers, a text/plain body (and its HTML alternative when
// `html` is given) and the attachments, base64-encoded.
std::string mail(const std::string& subject, const std::string& plain,
                 const std::vector<Attachment>& attachments = {}, const std::string& html = "");

}  // namespace fixtures
