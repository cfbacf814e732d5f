// The hostile documents are what they claim to be: each opens in a reader of its format (poppler
// for the PDFs, libzip for the packages and archives, libxml2 for the XML and HTML) and has the
// shape and sizes asked for, mostly at small sizes; the full-size ones are checked for the size
// of the upload, which is what makes them hostile.
#include "hostile/hostile_documents.h"

#include <gtest/gtest.h>
#include <libxml/HTMLparser.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <poppler-document.h>
#include <poppler-page.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using hostile::MIB;

std::size_t count(const std::string& haystack, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t at = haystack.find(needle); at != std::string::npos;
       at = haystack.find(needle, at + needle.size())) {
    ++n;
  }
  return n;
}

// ---------------------------------------------------------------------------------------------
// PDF

// Poppler reads `bytes` where they lie: they must outlive the document.
std::unique_ptr<poppler::document> open_pdf(const std::string& bytes) {
  return std::unique_ptr<poppler::document>(
      poppler::document::load_from_raw_data(bytes.data(), static_cast<int>(bytes.size())));
}

std::string page_text(poppler::document& doc) {
  std::unique_ptr<poppler::page> page(doc.create_page(0));
  const auto utf8 = page->text().to_utf8();
  return std::string(utf8.begin(), utf8.end());
}

// The inflated data of the first FlateDecode stream of `pdf`.
std::string inflate_first_stream(const std::string& pdf) {
  const std::size_t start = pdf.find("stream\n") + 7;
  const std::size_t end = pdf.find("\nendstream", start);
  std::string out;
  z_stream z{};
  EXPECT_EQ(inflateInit(&z), Z_OK);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(pdf.data() + start));
  z.avail_in = static_cast<uInt>(end - start);
  char buffer[1 << 16];
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buffer);
    z.avail_out = sizeof buffer;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buffer, sizeof buffer - z.avail_out);
  }
  EXPECT_EQ(rc, Z_STREAM_END);
  inflateEnd(&z);
  return out;
}

TEST(HostilePdf, FanOutFormsAreNestedAndParse) {
  const std::string small = hostile::fanout_pdf(3, "Leaf words");
  EXPECT_EQ(count(small, "/Subtype /Form"), 3u);
  EXPECT_EQ(count(small, "/X Do"), 4u);  // two draws in each form but the last
  auto doc = open_pdf(small);
  ASSERT_TRUE(doc);
  EXPECT_FALSE(doc->is_locked());
  ASSERT_EQ(doc->pages(), 1);
  EXPECT_NE(page_text(*doc).find("Leaf words"), std::string::npos);

  // Full size: 18 levels in about 4 KB (the page is not extracted here: that is the attack).
  const std::string full = hostile::fanout_pdf();
  EXPECT_EQ(count(full, "/Subtype /Form"), 18u);
  EXPECT_LT(full.size(), 6000u);
  auto full_doc = open_pdf(full);
  ASSERT_TRUE(full_doc);
  EXPECT_EQ(full_doc->pages(), 1);
}

TEST(HostilePdf, FlateBombInflatesToTheSizeAskedForAndParses) {
  const std::string small = hostile::flate_bomb_pdf(MIB);
  const std::string content = inflate_first_stream(small);
  EXPECT_EQ(content.size(), MIB);
  EXPECT_EQ(content.rfind("BT ", 0), 0u);
  EXPECT_EQ(content.substr(content.size() - 3), "ET\n");
  // Its text, at a size before the passes overlap.
  const std::string tiny = hostile::flate_bomb_pdf(1000);
  auto doc = open_pdf(tiny);
  ASSERT_TRUE(doc);
  ASSERT_EQ(doc->pages(), 1);
  EXPECT_NE(page_text(*doc).find("Inflated line 0\nInflated line\n"), std::string::npos);

  const std::string full = hostile::flate_bomb_pdf();
  EXPECT_GT(full.size(), 100'000u);
  EXPECT_LT(full.size(), 600'000u);
  EXPECT_EQ(inflate_first_stream(full).size(), 64 * MIB);
  auto full_doc = open_pdf(full);
  ASSERT_TRUE(full_doc);
  EXPECT_EQ(full_doc->pages(), 1);
}

TEST(HostilePdf, HugePageIsBlankAndAsLargeAsAskedFor) {
  const std::string pdf = hostile::huge_page_pdf();
  auto doc = open_pdf(pdf);
  ASSERT_TRUE(doc);
  ASSERT_EQ(doc->pages(), 1);
  std::unique_ptr<poppler::page> page(doc->create_page(0));
  const poppler::rectf box = page->page_rect(poppler::media_box);
  EXPECT_DOUBLE_EQ(box.width(), 100000);
  EXPECT_DOUBLE_EQ(box.height(), 250000);
  const std::string text = page_text(*doc);
  EXPECT_EQ(text.find_first_not_of(" \t\r\n\f"), std::string::npos) << text;
}

// ---------------------------------------------------------------------------------------------
// ZIP packages and archives

class Zip {
 public:
  // Keeps the bytes: libzip reads them for as long as the archive is open.
  explicit Zip(std::string bytes) : bytes_(std::move(bytes)) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_buffer_create(bytes_.data(), bytes_.size(), 0, &error);
    if (source) {
      archive_ = zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error);
      if (!archive_) zip_source_free(source);
    }
    zip_error_fini(&error);
  }
  ~Zip() {
    if (archive_) zip_discard(archive_);
  }
  Zip(const Zip&) = delete;
  Zip& operator=(const Zip&) = delete;

  bool ok() const { return archive_ != nullptr; }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (zip_int64_t i = 0; i < zip_get_num_entries(archive_, 0); ++i) {
      out.push_back(zip_get_name(archive_, static_cast<zip_uint64_t>(i), 0));
    }
    return out;
  }
  zip_stat_t stat(const std::string& name) const {
    zip_stat_t st;
    zip_stat_init(&st);
    EXPECT_EQ(zip_stat(archive_, name.c_str(), 0, &st), 0) << name;
    return st;
  }
  // The entry's bytes; libzip checks its CRC at the end.
  std::string read(const std::string& name) const {
    zip_file_t* file = zip_fopen(archive_, name.c_str(), 0);
    EXPECT_TRUE(file) << name;
    if (!file) return {};
    std::string out;
    char buffer[1 << 16];
    zip_int64_t n = 0;
    while ((n = zip_fread(file, buffer, sizeof buffer)) > 0) {
      out.append(buffer, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(n, 0) << name << ": " << zip_strerror(archive_);
    zip_fclose(file);
    return out;
  }

 private:
  std::string bytes_;
  zip_t* archive_ = nullptr;
};

const std::vector<std::string> WORD_PARTS = {"[Content_Types].xml", "_rels/.rels",
                                             "word/document.xml"};

// Parses `xml` strictly (no recovery); the root element's first child named `name`, or null.
struct XmlDoc {
  explicit XmlDoc(const std::string& xml)
      : doc(xmlReadMemory(xml.data(), static_cast<int>(xml.size()), "part.xml", nullptr,
                          XML_PARSE_NONET | XML_PARSE_HUGE | XML_PARSE_NOERROR)) {}
  ~XmlDoc() {
    if (doc) xmlFreeDoc(doc);
  }
  XmlDoc(const XmlDoc&) = delete;
  XmlDoc& operator=(const XmlDoc&) = delete;
  xmlDocPtr doc;
};

xmlNodePtr first_element(xmlNodePtr node, const char* name) {
  for (; node; node = node->next) {
    if (node->type != XML_ELEMENT_NODE) continue;
    if (std::strcmp(reinterpret_cast<const char*>(node->name), name) == 0) return node;
    if (xmlNodePtr found = first_element(node->children, name)) return found;
  }
  return nullptr;
}

// The first child element of `node` named `name`, or null.
xmlNodePtr child_element(xmlNodePtr node, const char* name) {
  for (xmlNodePtr child = node->children; child; child = child->next) {
    if (child->type == XML_ELEMENT_NODE &&
        std::strcmp(reinterpret_cast<const char*>(child->name), name) == 0) {
      return child;
    }
  }
  return nullptr;
}

std::size_t attribute_count(xmlNodePtr node) {
  std::size_t n = 0;
  for (xmlAttrPtr a = node ? node->properties : nullptr; a; a = a->next) ++n;
  return n;
}

TEST(HostileDocx, InflatingPackageIsValidAndInflatesAsAskedFor) {
  const std::string small = hostile::inflating_docx(MIB);
  Zip zip(small);
  ASSERT_TRUE(zip.ok());
  EXPECT_EQ(zip.names(), WORD_PARTS);
  for (const auto& part : WORD_PARTS) {
    SCOPED_TRACE(part);
    XmlDoc xml(zip.read(part));
    EXPECT_TRUE(xml.doc);
  }
  const zip_stat_t document = zip.stat("word/document.xml");
  EXPECT_LE(document.size, MIB);
  EXPECT_GT(document.size, MIB - 16);

  const std::string full = hostile::inflating_docx();
  EXPECT_LT(full.size(), 200'000u);
  Zip full_zip(full);
  ASSERT_TRUE(full_zip.ok());
  EXPECT_GT(full_zip.stat("word/document.xml").size, 100 * MIB - 16);
}

TEST(HostileDocx, ManyAttributesOnOneParagraph) {
  const std::string docx = hostile::many_attributes_docx(1000, "Paragraph words");
  Zip zip(docx);
  ASSERT_TRUE(zip.ok());
  EXPECT_EQ(zip.names(), WORD_PARTS);
  const std::string document = zip.read("word/document.xml");
  XmlDoc xml(document);
  ASSERT_TRUE(xml.doc);
  EXPECT_EQ(attribute_count(first_element(xmlDocGetRootElement(xml.doc), "p")), 1000u);
  EXPECT_NE(document.find("Paragraph words"), std::string::npos);
}

TEST(HostileZip, TextsAreWithinTheZipLimitsAndReadBack) {
  constexpr std::size_t entry_bytes = 2'000'000;
  const std::string archive = hostile::zip_of_texts(3, entry_bytes);
  Zip zip(archive);
  ASSERT_TRUE(zip.ok());
  EXPECT_EQ(zip.names(),
            (std::vector<std::string>{"text/part-00.txt", "text/part-01.txt", "text/part-02.txt"}));
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const std::string name = "text/part-0" + std::to_string(i) + ".txt";
    EXPECT_EQ(zip.stat(name).size, entry_bytes);
    EXPECT_EQ(zip.read(name), hostile::zip_text_entry(i, entry_bytes));
  }

  // One full-size entry: its compression stays under ZIP_MAX_COMPRESSION_RATIO's default (200),
  // so that the sixteen are refused, when they are, for what they do and not by that check.
  const std::string full = hostile::zip_of_texts(1, 48'000'000);
  Zip full_zip(full);
  ASSERT_TRUE(full_zip.ok());
  const zip_stat_t st = full_zip.stat("text/part-00.txt");
  EXPECT_EQ(st.size, 48'000'000u);
  const double ratio = static_cast<double>(st.size) / static_cast<double>(st.comp_size);
  EXPECT_LT(ratio, 200);
  EXPECT_GT(ratio, 50);  // and the sixteen stay a few MB
  EXPECT_LT(static_cast<double>(st.size) / static_cast<double>(full.size()), 200);
}

// ---------------------------------------------------------------------------------------------
// HTML and e-mail

struct HtmlDoc {
  explicit HtmlDoc(const std::string& html)
      : doc(htmlReadMemory(
            html.data(), static_cast<int>(html.size()), "page.html", "UTF-8",
            HTML_PARSE_NONET | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | XML_PARSE_HUGE)) {}
  ~HtmlDoc() {
    if (doc) xmlFreeDoc(doc);
  }
  HtmlDoc(const HtmlDoc&) = delete;
  HtmlDoc& operator=(const HtmlDoc&) = delete;
  htmlDocPtr doc;
};

TEST(HostileHtml, OneElementWithManyAttributes) {
  const std::string html = hostile::many_attributes_html(1000, "Element words");
  HtmlDoc doc(html);
  ASSERT_TRUE(doc.doc);
  xmlNodePtr p = first_element(xmlDocGetRootElement(doc.doc), "p");
  ASSERT_TRUE(p);
  EXPECT_EQ(attribute_count(p), 1000u);
  EXPECT_NE(html.find(">Element words</p>"), std::string::npos);
  EXPECT_GT(hostile::many_attributes_html().size(), 150000u * 8);
}

TEST(HostileHtml, NestedDivsAreBalancedWithTheTextAtTheBottom) {
  const std::string html = hostile::nested_divs_html(300, "Bottom words");
  EXPECT_EQ(count(html, "<div>"), 300u);
  EXPECT_EQ(count(html, "</div>"), 300u);
  // Well-formed as XML too, so every <div> closes in order; the text sits 300 levels down.
  XmlDoc xml(html);
  ASSERT_TRUE(xml.doc);
  int depth = 0;
  xmlNodePtr innermost = nullptr;
  for (xmlNodePtr node = first_element(xmlDocGetRootElement(xml.doc), "div"); node;
       node = child_element(node, "div")) {
    innermost = node;
    ++depth;
  }
  EXPECT_EQ(depth, 300);
  ASSERT_TRUE(innermost);
  xmlChar* content = xmlNodeGetContent(innermost);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(content)), "\nBottom words\n");
  xmlFree(content);
  EXPECT_LT(html.find("Bottom words"), html.find("</div>"));
}

TEST(HostileHtml, UnclosedFontsThenText) {
  const std::string html = hostile::unclosed_fonts_html(300, "Font words");
  EXPECT_EQ(count(html, "<font "), 300u);
  EXPECT_EQ(count(html, "</font>"), 0u);
  EXPECT_GT(html.find("Font words"), html.rfind("<font "));
  HtmlDoc doc(html);
  EXPECT_TRUE(doc.doc);
}

TEST(HostileHtml, DeepEmailCarriesTheDeepPageAsItsBody) {
  const std::string mail = hostile::deep_html_email(300, "Mail words");
  const std::size_t blank = mail.find("\r\n\r\n");
  ASSERT_NE(blank, std::string::npos);
  const std::string headers = mail.substr(0, blank);
  for (const char* header : {"From: ", "To: ", "Subject: ", "MIME-Version: 1.0",
                             "Content-Type: text/html; charset=utf-8"}) {
    EXPECT_NE(headers.find(header), std::string::npos) << header;
  }
  EXPECT_EQ(mail.substr(blank + 4), hostile::nested_divs_html(300, "Mail words"));
  // Lines stay short, as a mail transport requires (998 octets at most).
  std::size_t longest = 0;
  for (std::size_t at = 0, next; at < mail.size(); at = next + 1) {
    next = mail.find('\n', at);
    if (next == std::string::npos) next = mail.size();
    longest = std::max(longest, next - at);
  }
  EXPECT_LT(longest, 998u);
}

TEST(HostileHtml, LargePreHoldsExactlyTheTextAskedFor) {
  std::string text;
  const std::string html = hostile::large_pre_html(1'000'000, &text);
  EXPECT_EQ(text.size(), 1'000'000u);
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(text.find_first_of("<>&"), std::string::npos);
  const std::size_t open = html.find("<pre>") + 5;
  EXPECT_EQ(html.substr(open, text.size()), text);
  EXPECT_EQ(html.substr(open + text.size(), 6), "</pre>");
  HtmlDoc doc(html);
  ASSERT_TRUE(doc.doc);
  xmlNodePtr pre = first_element(xmlDocGetRootElement(doc.doc), "pre");
  ASSERT_TRUE(pre);
  xmlChar* content = xmlNodeGetContent(pre);
  EXPECT_EQ(std::strlen(reinterpret_cast<const char*>(content)), text.size());
  xmlFree(content);
}

// ---------------------------------------------------------------------------------------------
// Wide encodings

const std::string WIDE_TEXT = "Zeugenaussage \xE2\x80\x93 M\xC3\xBCller \xF0\x9D\x84\x9E end";
// Its code points: the en dash, u-umlaut and a musical symbol outside the BMP.
const std::vector<char32_t> WIDE_CODE_POINTS = [] {
  std::vector<char32_t> out;
  for (char c : std::string("Zeugenaussage ")) out.push_back(static_cast<unsigned char>(c));
  out.push_back(0x2013);
  for (char c : std::string(" M")) out.push_back(static_cast<unsigned char>(c));
  out.push_back(0xFC);
  for (char c : std::string("ller ")) out.push_back(static_cast<unsigned char>(c));
  out.push_back(0x1D11E);
  for (char c : std::string(" end")) out.push_back(static_cast<unsigned char>(c));
  return out;
}();

std::uint32_t unit_at(const std::string& bytes, std::size_t at, int width, bool big_endian) {
  std::uint32_t v = 0;
  for (int k = 0; k < width; ++k) {
    const int shift = 8 * (big_endian ? width - 1 - k : k);
    v |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + k])) << shift;
  }
  return v;
}

TEST(HostileText, Utf16CarriesNulsBetweenTheText) {
  for (const bool big_endian : {false, true}) {
    SCOPED_TRACE(big_endian ? "big-endian" : "little-endian");
    const std::string bytes = hostile::utf16_with_nul(WIDE_TEXT, 4, big_endian);
    ASSERT_EQ(bytes.size() % 2, 0u);
    EXPECT_EQ(unit_at(bytes, 0, 2, big_endian), 0xFEFFu);
    std::vector<char32_t> decoded;
    std::size_t nuls = 0;
    for (std::size_t at = 2; at < bytes.size(); at += 2) {
      std::uint32_t unit = unit_at(bytes, at, 2, big_endian);
      if (unit == 0) {
        ++nuls;
        continue;
      }
      if (unit >= 0xD800 && unit < 0xDC00) {
        at += 2;
        unit = 0x10000 + ((unit - 0xD800) << 10) + (unit_at(bytes, at, 2, big_endian) - 0xDC00);
      }
      decoded.push_back(unit);
    }
    EXPECT_EQ(decoded, WIDE_CODE_POINTS);
    EXPECT_EQ(nuls, WIDE_CODE_POINTS.size() / 4);
  }
}

TEST(HostileText, Utf32InBothByteOrders) {
  for (const bool big_endian : {false, true}) {
    SCOPED_TRACE(big_endian ? "big-endian" : "little-endian");
    const std::string bytes = hostile::utf32(WIDE_TEXT, big_endian);
    ASSERT_EQ(bytes.size(), 4 * (WIDE_CODE_POINTS.size() + 1));
    EXPECT_EQ(bytes.substr(0, 4),
              big_endian ? std::string("\0\0\xFE\xFF", 4) : std::string("\xFF\xFE\0\0", 4));
    std::vector<char32_t> decoded;
    for (std::size_t at = 4; at < bytes.size(); at += 4) {
      decoded.push_back(unit_at(bytes, at, 4, big_endian));
    }
    EXPECT_EQ(decoded, WIDE_CODE_POINTS);
  }
}

}  // namespace
