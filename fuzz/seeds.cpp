// Writes the seed corpora that the tests' fixtures make: one file per document, into
// DIR/extract, DIR/extract_ocr, DIR/render_page and DIR/zip_archive.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <string>

#include "fixtures.h"

namespace fs = std::filesystem;

namespace {

// Creates the missing parents of `dir` as well and accepts a directory that already exists, so
// callers need no setup and the order of calls is free. A file of the same name is replaced.
// Binary mode keeps line ends and NUL bytes exactly as given on every platform.
void write(const fs::path& dir, const std::string& name, const std::string& bytes) {
  fs::create_directories(dir);
  std::ofstream(dir / name, std::ios::binary) << bytes;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: fuzz_seeds DIR\n";
    return 2;
  }
  const fs::path out = argv[1];
  // Built once and reused below: alone, as an attachment of the mail, and behind a prefix for
  // `render_page`.
  const std::string pdf = fixtures::text_pdf({"First page\nof a letter", "Second page"});
  const std::string docx = fixtures::docx_with_table_and_footnote();
  const std::string html =
      "<html><head><title>Note</title><style>p{}</style><script>x()</script></head>"
      "<body><h1>Heading</h1><p>A paragraph &amp; more.</p><ul><li>one</li></ul></body></html>";
  const std::string mail = fixtures::mail(
      "Settlement", "Plain body of the mail.",
      {{"notes.txt", "text/plain", "Attached notes."}, {"letter.pdf", "application/pdf", pdf}},
      "<p>HTML body</p>");
  // Puts one message inside another, so the PDF is reached through two mails: nested.eml, then
  // inner.eml, then letter.pdf.
  const std::string nested = fixtures::mail("Forwarded", "See the message below.",
                                            {{"inner.eml", "message/rfc822", mail}});
  const std::string scanned = fixtures::scanned_pdf("SCANNED", 50, 60);

  const fs::path extract = out / "extract";
  write(extract, "text.pdf", pdf);
  write(extract, "encrypted.pdf", fixtures::encrypted_pdf());
  write(extract, "table.docx", docx);
  write(extract, "page.html", html);
  write(extract, "mail.eml", mail);
  write(extract, "nested.eml", nested);
  write(extract, "plain.txt", "Plain text, line one.\r\nLine two.\n");
  // The length 6 is needed: a string made from the bare literal would end at the first NUL, after
  // FF FE 68, and lose the rest.
  write(extract, "utf16.txt",
        std::string("\xFF\xFE"
                    "h\0i\0",
                    6));

  const fs::path ocr = out / "extract_ocr";
  write(ocr, "scanned.pdf", scanned);
  // This PDF has a text layer, unlike the scan, so the corpus holds both kinds of page for the OCR
  // build.
  write(ocr, "text.pdf", pdf);

  // The page (second), the passage's first code point and its length, then the file.
  const fs::path render = out / "render_page";
  write(render, "text.pdf", std::string("\x01\x00\x05") + pdf);
  write(render, "mixed.pdf",
        std::string("\x02\x03\x20") +
            fixtures::mixed_pdf({{fixtures::PdfPage::Kind::blank, ""},
                                 {fixtures::PdfPage::Kind::text, "a word broken at the exam-\nple"},
                                 {fixtures::PdfPage::Kind::form_feeds, "before|after"}}));

  const fs::path zip = out / "zip_archive";
  write(zip, "texts.zip",
        fixtures::zip({{"text/a.txt", "Alpha"}, {"text/b.txt", "Beta"}, {"other/c.txt", "Gamma"}}));
  // Entry names vary here: a hidden file, a climb out of the directory, a drive path with single
  // backslashes once unescaped, and a directory entry without content.
  write(zip, "mixed.zip",
        fixtures::zip({{"docs/page.html", html},
                       {"docs/mail.eml", mail},
                       {"__MACOSX/._a", "x"},
                       {".hidden", "y"},
                       {"../up.txt", "climbs"},
                       {"C:\\dir\\win.txt", "drive"},
                       {"dir/", ""}}));
  // A .docx is itself a ZIP archive, so its bytes serve unchanged.
  write(zip, "docx.zip", docx);
  return 0;
}
