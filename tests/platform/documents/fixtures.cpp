/*
 * Builds whole documents in memory as byte strings. The PDF builders collect object bodies in a
 * vector where index i becomes object i + 1, so every "n 0 R" written in a body relies on its
 * position; pdf_of then adds the numbering, cross-reference table and trailer. Drawn text passes
 * through text_content and pdf_stream, and scan_image renders such a page back to pixels to get a
 * picture without text. The Word package is put together as XML strings and packed by zip, which
 * goes through a temporary file, while mail encodes its attachments with base64. No state is kept
 * between calls, and failures of compression, rendering or archiving are thrown as
 * std::runtime_error.
 */
#include "fixtures.h"

#include <poppler-document.h>
#include <poppler-image.h>
#include <poppler-page-renderer.h>
#include <poppler-page.h>
#include <zip.h>
#include <zlib.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace fixtures {

std::string pdf_of(const std::vector<std::string>& objects, const std::string& trailer_extra) {
  // The comment line of bytes above 127 marks the file as binary for tools that would otherwise
  // treat it as text. These two lines take 9 + 6 bytes, so object 1 starts at offset 15.
  std::string out = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    // The offset is taken before the object is appended, so it points at the first digit of its
    // number. Nothing may later be inserted ahead of it in `out`.
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const std::size_t xref = out.size();
  // The count is one more than the objects because entry 0, the head of the free list, is part of
  // the table.
  out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  char line[32];
  for (std::size_t offset : offsets) {
    // A cross-reference entry has to be exactly 20 bytes, since readers find entry n by
    // multiplication: ten digits of offset, five of generation, the letter, the spaces and a
    // two-byte line end, here a space and '\n'. Offset 15 becomes "0000000015 00000 n ".
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
    out += line;
  }
  out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R " +
         trailer_extra + " >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return out;
}

std::string pdf_stream(const std::string& dictionary_extra, const std::string& data) {
  // The length counts only `data`; the line end before "endstream" lies outside it. Binary data is
  // therefore fine, as a reader goes by the length and not by the content.
  return "<< /Length " + std::to_string(data.size()) + " " + dictionary_extra + " >>\nstream\n" +
         data + "\nendstream";
}

std::string pdf_string(const std::string& text) {
  std::string out = "(";
  for (char c : text) {
    // Parentheses delimit the string and a backslash starts an escape, so "a(b" becomes "(a\(b)".
    // Other bytes, NUL included, are copied as they are.
    if (c == '(' || c == ')' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + ")";
}

namespace {

std::string text_content(const std::string& text) {
  // The first baseline is 72 pt from the left and at height 720; 18 TL sets the step that each T*
  // moves down, so the second line sits at 702. Nothing wraps or moves on to another page: after
  // 40 steps the baseline is at 0. mixed_pdf replaces the font name at characters 3 to 5, so "BT
  // /F1" has to stay at the start.
  std::string out = "BT /F1 14 Tf 18 TL 72 720 Td\n";
  std::istringstream lines(text);
  std::string line;
  bool first = true;
  // An empty text gives no line at all, and a final '\n' adds none. An empty line in the middle is
  // kept as an empty string, so the lines below it stay in place.
  while (std::getline(lines, line)) {
    if (!first) out += "T*\n";
    out += pdf_string(line) + " Tj\n";
    first = false;
  }
  return out + "ET";
}

// Objects of a text PDF: catalog, pages, font, then a page and its content per text.
std::vector<std::string> text_objects(const std::vector<std::string>& pages,
                                      const std::string& media_box = "[0 0 612 792]") {
  // Object 2 stays empty for now because its list of kids is known only once the pages are
  // numbered.
  std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>", "",
                                      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"};
  std::string kids;
  for (const auto& text : pages) {
    // The next object to be pushed has number size() + 1. With three objects in place, the first
    // page is object 4 with its content in 5, the second 6 and 7; the page must be pushed before
    // its content for these numbers to hold.
    const std::size_t page = objects.size() + 1;
    kids += std::to_string(page) + " 0 R ";
    objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox " + media_box +
                      " /Resources << /Font << /F1 3 0 R >> >> /Contents " +
                      std::to_string(page + 1) + " 0 R >>");
    objects.push_back(pdf_stream("", text_content(text)));
  }
  objects[1] =
      "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages.size()) + " >>";
  return objects;
}

std::string deflate(const std::string& data) {
  // `size` goes in as the room available and comes back as the bytes written. compressBound gives
  // the worst case, so incompressible data fits too, and the string is cut to the real length
  // afterwards. The result is in zlib format, which is what /FlateDecode expects.
  uLongf size = compressBound(data.size());
  std::string out(size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(out.data()), &size,
                reinterpret_cast<const Bytef*>(data.data()), data.size(), 6) != Z_OK) {
    throw std::runtime_error("deflate failed");
  }
  out.resize(size);
  return out;
}

}  // namespace

std::string text_pdf(const std::vector<std::string>& pages) {
  return pdf_of(text_objects(pages));
}

namespace {

// A greyscale picture of the top `height_points` of a letter-size page showing `text`, at `dpi`:
// an image XObject (deflated).
std::string scan_image(const std::string& text, int dpi, int height_points) {
  // The text on a page of its own, rendered as a scanner would see it.
  const std::string source = pdf_of(text_objects({text}, "[0 0 612 792]"));
  // Poppler reads from the buffer it is given without copying it, so `source` has to outlive
  // `doc`. The order of declaration sees to that, and likewise destroys `page` before `doc`.
  std::unique_ptr<poppler::document> doc(
      poppler::document::load_from_raw_data(source.data(), static_cast<int>(source.size())));
  std::unique_ptr<poppler::page> page(doc->create_page(0));
  poppler::page_renderer renderer;
  renderer.set_image_format(poppler::image::format_gray8);
  renderer.set_render_hint(poppler::page_renderer::antialiasing, true);
  renderer.set_render_hint(poppler::page_renderer::text_antialiasing, true);
  // There are 72 points to an inch, and the integer division drops any part of a pixel: at 200 dpi
  // the width is 1700, and 200 points of height give 555 rows.
  const int width = 612 * dpi / 72;
  const int height = height_points * dpi / 72;
  const poppler::image image = renderer.render_page(page.get(), dpi, dpi, 0, 0, width, height);
  if (!image.is_valid()) throw std::runtime_error("rendering failed");
  std::string pixels;
  for (int y = 0; y < image.height(); ++y) {
    // Rows in the rendered image may be padded, whereas a PDF image at 8 bits per component has
    // its rows packed. Only the first width() bytes of each row are taken, one per pixel.
    pixels.append(image.const_data() + static_cast<std::ptrdiff_t>(y) * image.bytes_per_row(),
                  static_cast<std::size_t>(image.width()));
  }
  return pdf_stream("/Type /XObject /Subtype /Image /Width " + std::to_string(image.width()) +
                        " /Height " + std::to_string(image.height()) +
                        " /ColorSpace /DeviceGray /BitsPerComponent 8 /Filter /FlateDecode",
                    deflate(pixels));
}

// A ToUnicode map that reads every printable ASCII code as itself, but '|' as two form feeds.
const char* FORM_FEED_CMAP =
    "/CIDInit /ProcSet findresource begin\n12 dict begin\nbegincmap\n"
    "/CIDSystemInfo << /Registry (Adobe) /Ordering (UCS) /Supplement 0 >> def\n"
    "/CMapName /Adobe-Identity-UCS def\n/CMapType 2 def\n"
    "1 begincodespacerange\n<00> <FF>\nendcodespacerange\n"
    "1 beginbfrange\n<20> <7E> <0020>\nendbfrange\n"
    "1 beginbfchar\n<7C> <000C000C>\nendbfchar\n"
    "endcmap\nCMapName currentdict /CMap defineresource pop\nend\nend";

}  // namespace

std::string scanned_pdf(const std::string& text, int dpi, int height_points) {
  // The references are fixed numbers, so the order counts: the page is object 3, the picture 4 and
  // the content 5. An image is drawn into a unit square, which the matrix in the content stretches
  // to 612 by `height_points`, the whole page.
  const std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 " + std::to_string(height_points) +
          "] /Resources << /XObject << /Im1 4 0 R >> >> /Contents 5 0 R >>",
      scan_image(text, dpi, height_points),
      pdf_stream("", "q 612 0 0 " + std::to_string(height_points) + " 0 0 cm /Im1 Do Q"),
  };
  return pdf_of(objects);
}

std::string mixed_pdf(const std::vector<PdfPage>& pages) {
  // Catalog, pages, the plain font, the font with the form feeds and its map, then each page.
  std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>", "",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /ToUnicode 5 0 R >>",
      pdf_stream("", FORM_FEED_CMAP)};
  const std::string fonts = "/Font << /F1 3 0 R /F2 4 0 R >>";
  constexpr int SCAN_HEIGHT = 200;
  std::string kids;
  for (const auto& page : pages) {
    // Pages take two objects or, when scanned, three, so the number comes from the current size.
    // Five objects precede the pages: a text, a scanned and a blank page in that order become
    // objects 6, 8 and 11.
    const std::size_t number = objects.size() + 1;
    kids += std::to_string(number) + " 0 R ";
    // This also closes the page dictionary, so it has to be appended last.
    const std::string contents = " /Contents " + std::to_string(number + 1) + " 0 R >>";
    const std::string letter = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792]";
    switch (page.kind) {
      case PdfPage::Kind::text:
      case PdfPage::Kind::form_feeds: {
        objects.push_back(letter + " /Resources << " + fonts + " >>" + contents);
        std::string content = text_content(page.text);
        // Swaps "/F1" for "/F2" right after "BT ". The glyphs drawn stay the same, but F2 carries
        // the ToUnicode map, so only the extracted text differs.
        if (page.kind == PdfPage::Kind::form_feeds) content.replace(3, 3, "/F2");
        objects.push_back(pdf_stream("", content));
        break;
      }
      case PdfPage::Kind::scanned:
        // The picture is the third object of this page, hence number + 2; page, content and
        // picture must be pushed in that order.
        objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 " +
                          std::to_string(SCAN_HEIGHT) + "] /Resources << /XObject << /Im1 " +
                          std::to_string(number + 2) + " 0 R >> >>" + contents);
        objects.push_back(
            pdf_stream("", "q 612 0 0 " + std::to_string(SCAN_HEIGHT) + " 0 0 cm /Im1 Do Q"));
        objects.push_back(scan_image(page.text, 200, SCAN_HEIGHT));
        break;
      case PdfPage::Kind::blank:
        objects.push_back(letter + contents);
        objects.push_back(pdf_stream("", ""));
        break;
    }
  }
  objects[1] =
      "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages.size()) + " >>";
  return pdf_of(objects);
}

std::string blank_pdf(const std::vector<std::pair<double, double>>& page_sizes) {
  std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>", ""};
  std::string kids;
  for (const auto& [width, height] : page_sizes) {
    const std::size_t page = objects.size() + 1;
    kids += std::to_string(page) + " 0 R ";
    // A stream writes 612.0 as "612", where std::to_string would give "612.000000". Sizes have to
    // stay below a million, from where the default format turns to exponents, which PDF numbers do
    // not have.
    std::ostringstream box;
    box << "[0 0 " << width << " " << height << "]";
    objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox " + box.str() + " /Contents " +
                      std::to_string(page + 1) + " 0 R >>");
    objects.push_back(pdf_stream("", ""));
  }
  objects[1] =
      "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(page_sizes.size()) + " >>";
  return pdf_of(objects);
}

std::string encrypted_pdf() {
  std::vector<std::string> objects = text_objects({"Privileged settlement terms"});
  // 64 hexadecimal digits make the 32 bytes that /O and /U hold in this revision. They are filler
  // and not computed from a password.
  const std::string hex32 = "<" + std::string(64, 'A') + ">";
  objects.push_back("<< /Filter /Standard /V 1 /R 2 /O " + hex32 + " /U " + hex32 + " /P -44 >>");
  const std::string id = "<00112233445566778899AABBCCDDEEFF>";
  // The encryption dictionary was pushed last, so size() is its object number: 6, after the five
  // objects of a one-page text PDF. The standard handler also uses the first /ID string when
  // deriving its key. The page content itself is written unencrypted.
  return pdf_of(objects,
                "/Encrypt " + std::to_string(objects.size()) + " 0 R /ID [" + id + id + "]");
}

std::string zip(const std::map<std::string, std::string>& files) {
  char name[] = "/tmp/fixture-zip-XXXXXX";
  // mkstemp both picks a unique name and creates the file. The descriptor is not needed further
  // because libzip opens the file by path, and ZIP_TRUNCATE makes it disregard the empty file
  // already there.
  const int fd = mkstemp(name);
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  ::close(fd);
  int error = 0;
  zip_t* archive = zip_open(name, ZIP_TRUNCATE | ZIP_CREATE, &error);
  if (!archive) throw std::runtime_error("zip_open failed");
  // The map yields its entries sorted by name, so "[Content_Types].xml" comes before "_rels/.rels"
  // and "word/...", whatever order the caller lists them in.
  for (const auto& [path, content] : files) {
    // The last argument 0 leaves the memory with the caller. libzip reads it only in zip_close, so
    // `files` must stay unchanged until then.
    zip_source_t* source = zip_source_buffer(archive, content.data(), content.size(), 0);
    if (!source || zip_file_add(archive, path.c_str(), source, ZIP_FL_OVERWRITE) < 0) {
      // The archive takes over a source only when the add succeeds; after a failure it still has
      // to be freed here.
      zip_source_free(source);
      zip_discard(archive);
      throw std::runtime_error("zip_file_add failed");
    }
  }
  // The archive is written at this point, so the file can be read back only afterwards.
  if (zip_close(archive) != 0) throw std::runtime_error("zip_close failed");
  std::ifstream in(name, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::filesystem::remove(name);
  return bytes;
}

std::string docx_with_table_and_footnote(std::string* expected) {
  // Both namespace declarations go into the root element of each Word part, since the fragments
  // below use the w: and r: prefixes.
  const std::string w =
      "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\" "
      "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"";
  const std::string rel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";
  // Text is inserted without XML escaping, so it must not contain '&' or '<'. xml:space keeps
  // spaces at its ends.
  auto run = [](const std::string& text) {
    return "<w:r><w:t xml:space=\"preserve\">" + text + "</w:t></w:r>";
  };
  auto para = [&](const std::string& runs) { return "<w:p>" + runs + "</w:p>"; };
  auto cell = [&](const std::string& text) { return "<w:tc>" + para(run(text)) + "</w:tc>"; };
  const std::string document =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<w:document " + w +
      "><w:body>" + para(run("Master Services Agreement")) +
      // Tab stops in the paragraph properties are no tabs in the text.
      "<w:p><w:pPr><w:tabs><w:tab w:val=\"left\" w:pos=\"720\"/></w:tabs></w:pPr>" +
      run("The supplier shall deliver the goods.") +
      "<w:r><w:footnoteReference w:id=\"1\"/></w:r></w:p>" + "<w:tbl><w:tr>" + cell("Party") +
      cell("Role") + "</w:tr><w:tr>" + cell("Acme Corp") + cell("Supplier") + "</w:tr></w:tbl>" +
      "<w:p>" + run("Signed in") + "<w:r><w:tab/></w:r>" + run("Boston.") +
      "<w:del><w:r><w:delText>Deleted words</w:delText></w:r></w:del></w:p>" +
      "<w:sectPr><w:headerReference w:type=\"default\" r:id=\"rId2\"/>"
      "<w:footerReference w:type=\"default\" r:id=\"rId3\"/></w:sectPr></w:body></w:document>";
  // The note with id 1 is the one the body refers to. The separator with id -1 holds no text and
  // leaves no trace in `expected`.
  const std::string footnotes =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<w:footnotes " + w +
      "><w:footnote w:type=\"separator\" w:id=\"-1\">" + para("<w:r><w:separator/></w:r>") +
      "</w:footnote><w:footnote w:id=\"1\">" +
      para(run("Delivery means delivery to the premises.")) + "</w:footnote></w:footnotes>";
  const std::string header =
      "<?xml version=\"1.0\"?>\n<w:hdr " + w + ">" + para(run("CONFIDENTIAL")) + "</w:hdr>";
  const std::string footer =
      "<?xml version=\"1.0\"?>\n<w:ftr " + w + ">" + para(run("Page footer")) + "</w:ftr>";
  // rId2 and rId3 must match the header and footer references in the body's section properties,
  // and targets are relative to word/. The external hyperlink has no element in the body that uses
  // it.
  const std::string rels =
      "<?xml version=\"1.0\"?>\n<Relationships "
      "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
      "<Relationship Id=\"rId1\" Type=\"" +
      rel +
      "footnotes\" Target=\"footnotes.xml\"/>"
      "<Relationship Id=\"rId2\" Type=\"" +
      rel +
      "header\" Target=\"header1.xml\"/>"
      "<Relationship Id=\"rId3\" Type=\"" +
      rel +
      "footer\" Target=\"footer1.xml\"/>"
      "<Relationship Id=\"rId4\" Type=\"" +
      rel +
      "hyperlink\" Target=\"https://example.com\" "
      "TargetMode=\"External\"/></Relationships>";
  const std::string package_rels =
      "<?xml version=\"1.0\"?>\n<Relationships "
      "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
      "<Relationship Id=\"rId1\" Type=\"" +
      rel +
      "officeDocument\" Target=\"word/document.xml\"/>"
      "</Relationships>";
  // Only the main part has a content type of its own; footnotes, header and footer fall under the
  // default for .xml, so their roles show only in the relationships.
  const std::string types =
      "<?xml version=\"1.0\"?>\n<Types "
      "xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
      "<Default Extension=\"rels\" ContentType=\"application/"
      "vnd.openxmlformats-package.relationships+xml\"/><Default Extension=\"xml\" "
      "ContentType=\"application/xml\"/><Override PartName=\"/word/document.xml\" "
      "ContentType=\"application/"
      "vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/></Types>";
  // Must be kept in step with the parts above. The header comes first, then the body, the footnote
  // and the footer, with a blank line between them; cells of a row are parted by a tab, and the
  // deleted words are left out.
  if (expected) {
    *expected =
        "CONFIDENTIAL\n\nMaster Services Agreement\nThe supplier shall deliver the goods.\n"
        "Party\tRole\nAcme Corp\tSupplier\nSigned in\tBoston.\n\n"
        "Delivery means delivery to the premises.\n\nPage footer\n";
  }
  return zip({{"[Content_Types].xml", types},
              {"_rels/.rels", package_rels},
              {"word/document.xml", document},
              {"word/_rels/document.xml.rels", rels},
              {"word/footnotes.xml", footnotes},
              {"word/header1.xml", header},
              {"word/footer1.xml", footer}});
}

std::string base64(const std::string& bytes) {
  static const char* ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t line = 0;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    // The cast keeps bytes from 0x80 up from being sign-extended into the other bits. Up to three
    // bytes fill 24 bits, read off six at a time: "hi" gives 0x686900, hence 26, 6 and 36, and
    // with the padding "aGk=".
    std::uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 2]);
    out.push_back(ALPHABET[(v >> 18) & 63]);
    out.push_back(ALPHABET[(v >> 12) & 63]);
    out.push_back(i + 1 < bytes.size() ? ALPHABET[(v >> 6) & 63] : '=');
    out.push_back(i + 2 < bytes.size() ? ALPHABET[v & 63] : '=');
    // MIME allows at most 76 characters in an encoded line, which is 19 groups or 57 bytes of
    // input.
    if ((line += 4) >= 76) {
      out += "\r\n";
      line = 0;
    }
  }
  // The closing line end lets mail put a boundary straight after the result. Empty input gives
  // just this line end.
  return out + "\r\n";
}

std::string mail(const std::string& subject, const std::string& plain,
                 const std::vector<Attachment>& attachments, const std::string& html) {
  // The subject goes in unchanged, so a caller has to encode non-ASCII text itself and keep line
  // breaks out of it.
  std::string out =
      "From: Alice Example <alice@example.com>\r\n"
      "To: Bob <bob@example.com>\r\n"
      "Cc: Carol <carol@example.com>\r\n"
      "Date: Tue, 03 Mar 2026 10:00:00 +0000\r\n"
      "Subject: " +
      subject +
      "\r\n"
      "Message-ID: <fixture@example.com>\r\n"
      "MIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=\"OUTER\"\r\n\r\n";
  out += "--OUTER\r\n";
  // The line end after the body belongs to the boundary that follows, so the part's content is
  // exactly `plain`. The boundaries are fixed, so neither body may have a line starting with
  // "--OUTER" or "--ALT".
  const std::string plain_part =
      "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n" + plain +
      "\r\n";
  const std::string html_part = "Content-Type: text/html; charset=utf-8\r\n\r\n" + html + "\r\n";
  // With both bodies, the plain one comes first because MIME orders alternatives from the simplest
  // to the preferred. With one body there is no inner multipart, and with neither the mail gets an
  // empty plain part.
  if (!html.empty() && !plain.empty()) {
    out += "Content-Type: multipart/alternative; boundary=\"ALT\"\r\n\r\n--ALT\r\n" + plain_part +
           "--ALT\r\n" + html_part + "--ALT--\r\n";
  } else {
    out += html.empty() ? plain_part : html_part;
  }
  for (const auto& a : attachments) {
    // Base64 has no '-' in its alphabet, so a mail made here can be attached to another although
    // both use the boundary OUTER.
    out += "--OUTER\r\nContent-Type: " + a.content_type + "; name=\"" + a.filename +
           "\"\r\nContent-Disposition: attachment; filename=\"" + a.filename +
           "\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" + base64(a.bytes);
  }
  return out + "--OUTER--\r\n";
}

}  // namespace fixtures
