#include "hostile/hostile_documents.h"

#include <zlib.h>

#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "fixtures.h"

namespace hostile {
namespace {

// Receives a generated content piece by piece.
using Sink = std::function<void(std::string_view)>;
// Produces a content into a sink.
using Generator = std::function<void(const Sink&)>;

// A deflate stream fed piece by piece: zlib-wrapped (a PDF's FlateDecode) or raw (a ZIP entry).
class Deflater {
 public:
  enum class Wrapping { zlib, raw };

  Deflater(Wrapping wrapping, std::string& out) : out_(out) {
    const int window_bits = wrapping == Wrapping::zlib ? 15 : -15;
    if (deflateInit2(&stream_, 6, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      throw std::runtime_error("deflateInit2 failed");
    }
  }
  ~Deflater() { deflateEnd(&stream_); }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  void feed(std::string_view data) { run(data, Z_NO_FLUSH); }
  void finish() { run({}, Z_FINISH); }

 private:
  void run(std::string_view data, int flush) {
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream_.avail_in = static_cast<uInt>(data.size());
    char buffer[1 << 16];
    for (;;) {
      stream_.next_out = reinterpret_cast<Bytef*>(buffer);
      stream_.avail_out = sizeof buffer;
      const int rc = deflate(&stream_, flush);
      if (rc == Z_STREAM_ERROR) throw std::runtime_error("deflate failed");
      out_.append(buffer, sizeof buffer - stream_.avail_out);
      if (flush == Z_FINISH ? rc == Z_STREAM_END : stream_.avail_out != 0) return;
    }
  }

  z_stream stream_{};
  std::string& out_;
};

// Collects a generator's output in pieces of about 1 MiB before handing them on, so that
// generators may emit small pieces cheaply.
class BufferedSink {
 public:
  explicit BufferedSink(Sink sink) : sink_(std::move(sink)) { buffer_.reserve(kFlushAt + 4096); }
  ~BufferedSink() = default;
  BufferedSink(const BufferedSink&) = delete;
  BufferedSink& operator=(const BufferedSink&) = delete;

  void put(std::string_view piece) {
    buffer_ += piece;
    if (buffer_.size() >= kFlushAt) flush();
  }
  void flush() {
    if (!buffer_.empty()) sink_(buffer_);
    buffer_.clear();
  }

 private:
  static constexpr std::size_t kFlushAt = std::size_t{1} << 20;
  Sink sink_;
  std::string buffer_;
};

// ---------------------------------------------------------------------------------------------
// PDF

const char* const HELVETICA = "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>";

// ---------------------------------------------------------------------------------------------
// ZIP (no ZIP64: every size and offset stays under 4 GiB)

class ZipWriter {
 public:
  // Adds an entry whose content `generate` produces, deflated as it comes.
  void add(const std::string& name, const Generator& generate) {
    const std::size_t header = out_.size();
    put32(out_, 0x04034b50);
    put16(out_, 20);      // version needed
    put16(out_, 0x0800);  // UTF-8 names
    put16(out_, 8);       // deflated
    put16(out_, 0);       // time
    put16(out_, 0x21);    // date
    put32(out_, 0);       // CRC, sizes: written once known
    put32(out_, 0);
    put32(out_, 0);
    put16(out_, static_cast<std::uint32_t>(name.size()));
    put16(out_, 0);
    out_ += name;

    const std::size_t data_start = out_.size();
    std::uint64_t size = 0;
    uLong crc = crc32(0, nullptr, 0);
    {
      Deflater deflater(Deflater::Wrapping::raw, out_);
      generate([&](std::string_view piece) {
        size += piece.size();
        crc = crc32(crc, reinterpret_cast<const Bytef*>(piece.data()),
                    static_cast<uInt>(piece.size()));
        deflater.feed(piece);
      });
      deflater.finish();
    }
    const std::uint64_t compressed = out_.size() - data_start;
    if (size >= (std::uint64_t{1} << 32) || out_.size() >= (std::uint64_t{1} << 32)) {
      throw std::length_error("ZIP entry past 4 GiB");
    }
    patch32(header + 14, static_cast<std::uint32_t>(crc));
    patch32(header + 18, static_cast<std::uint32_t>(compressed));
    patch32(header + 22, static_cast<std::uint32_t>(size));

    put32(central_, 0x02014b50);
    put16(central_, 0x0314);  // made on Unix
    put16(central_, 20);
    put16(central_, 0x0800);
    put16(central_, 8);
    put16(central_, 0);
    put16(central_, 0x21);
    put32(central_, static_cast<std::uint32_t>(crc));
    put32(central_, static_cast<std::uint32_t>(compressed));
    put32(central_, static_cast<std::uint32_t>(size));
    put16(central_, static_cast<std::uint32_t>(name.size()));
    put16(central_, 0);  // extra
    put16(central_, 0);  // comment
    put16(central_, 0);  // disk
    put16(central_, 0);  // internal attributes
    put32(central_, 0100644u << 16);
    put32(central_, static_cast<std::uint32_t>(header));
    central_ += name;
    ++entries_;
  }

  void add(const std::string& name, const std::string& content) {
    add(name, [&](const Sink& sink) { sink(content); });
  }

  // The archive: the entries, their directory and its end record.
  std::string finish() && {
    const std::size_t central_offset = out_.size();
    out_ += central_;
    put32(out_, 0x06054b50);
    put16(out_, 0);
    put16(out_, 0);
    put16(out_, static_cast<std::uint32_t>(entries_));
    put16(out_, static_cast<std::uint32_t>(entries_));
    put32(out_, static_cast<std::uint32_t>(central_.size()));
    put32(out_, static_cast<std::uint32_t>(central_offset));
    put16(out_, 0);
    return std::move(out_);
  }

 private:
  static void put16(std::string& s, std::uint32_t v) {
    s.push_back(static_cast<char>(v & 0xFF));
    s.push_back(static_cast<char>((v >> 8) & 0xFF));
  }
  static void put32(std::string& s, std::uint32_t v) {
    put16(s, v & 0xFFFF);
    put16(s, v >> 16);
  }
  void patch32(std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out_[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  }

  std::string out_;
  std::string central_;
  std::size_t entries_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Word

const char* const WORD_NAMESPACES =
    "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\" "
    "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"";

// A Word package whose word/document.xml `document` produces.
std::string docx_package(const Generator& document) {
  ZipWriter zip;
  zip.add("[Content_Types].xml",
          "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
          "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
          "<Default Extension=\"rels\" "
          "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
          "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
          "<Override PartName=\"/word/document.xml\" ContentType=\"application/"
          "vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/></Types>");
  zip.add("_rels/.rels",
          "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
          "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
          "<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/"
          "2006/relationships/officeDocument\" Target=\"word/document.xml\"/></Relationships>");
  zip.add("word/document.xml", document);
  return std::move(zip).finish();
}

std::string document_head() {
  return std::string(
             "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<w:document ") +
         WORD_NAMESPACES + "><w:body>";
}

const char* const DOCUMENT_TAIL = "</w:body></w:document>";

// ---------------------------------------------------------------------------------------------
// Text

// The code points of UTF-8 `text` (an invalid byte becomes U+FFFD).
std::vector<char32_t> code_points(const std::string& text) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char b = static_cast<unsigned char>(text[i]);
    int length = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (length == 0 || i + length > text.size()) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    char32_t cp = length == 1 ? b : b & (0x7F >> length);
    for (int k = 1; k < length; ++k) cp = (cp << 6) | (text[i + k] & 0x3F);
    out.push_back(cp);
    i += length;
  }
  return out;
}

void put_unit(std::string& out, std::uint32_t unit, int bytes, bool big_endian) {
  for (int k = 0; k < bytes; ++k) {
    const int shift = 8 * (big_endian ? bytes - 1 - k : k);
    out.push_back(static_cast<char>((unit >> shift) & 0xFF));
  }
}

// Prose for the archive's texts: each line a sentence, sixteen of them per paragraph, each
// paragraph numbered (the numbers keep deflate from compressing past the ZIP ratio limit).
const char* const SENTENCES[] = {
    "The parties met at the registry office to review the disclosure schedule in full.\n",
    "Counsel for the claimant produced the ledger entries for the third quarter again.\n",
    "The witness confirmed that the invoices were issued before the contract ended.\n",
    "No objection was raised to the admission of the email chain into the record.\n",
};

// The text of archive entry `index`: `bytes` bytes.
void zip_text(std::size_t index, std::size_t bytes, const Sink& sink) {
  BufferedSink out(sink);
  std::size_t written = 0;
  auto put = [&](std::string_view piece) {
    piece = piece.substr(0, bytes - written);
    out.put(piece);
    written += piece.size();
  };
  char number[64];
  for (std::size_t paragraph = 0; written < bytes; ++paragraph) {
    std::snprintf(number, sizeof number, "Exhibit %zu, paragraph %zu:\n", index, paragraph);
    put(number);
    for (int line = 0; line < 16 && written < bytes; ++line) {
      put(SENTENCES[(line + paragraph) % (sizeof SENTENCES / sizeof SENTENCES[0])]);
    }
  }
  out.flush();
}

std::string collect(const Generator& generate) {
  std::string out;
  generate([&](std::string_view piece) { out += piece; });
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

std::string fanout_pdf(int levels, const std::string& text) {
  if (levels < 1) throw std::invalid_argument("fanout_pdf: at least one level");
  // 1 catalog, 2 pages, 3 page, 4 font, 5 page content, 6.. the forms, level 0 first.
  const int first_form = 6;
  auto form = [&](int level) { return std::to_string(first_form + level) + " 0 R"; };
  std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /XObject << /X0 " +
          form(0) + " >> >> /Contents 5 0 R >>",
      HELVETICA,
      fixtures::pdf_stream("", "/X0 Do"),
  };
  const std::string form_dict = "/Type /XObject /Subtype /Form /BBox [0 0 612 792] ";
  for (int level = 0; level < levels; ++level) {
    if (level + 1 < levels) {
      objects.push_back(fixtures::pdf_stream(
          form_dict + "/Resources << /XObject << /X " + form(level + 1) + " >> >>",
          "q /X Do Q q 1 0 0 1 0 -1 cm /X Do Q"));
    } else {
      objects.push_back(
          fixtures::pdf_stream(form_dict + "/Resources << /Font << /F1 4 0 R >> >>",
                               "BT /F1 12 Tf 72 720 Td " + fixtures::pdf_string(text) + " Tj ET"));
    }
  }
  return fixtures::pdf_of(objects);
}

std::string flate_bomb_pdf(std::size_t inflated_bytes) {
  std::string compressed;
  {
    Deflater deflater(Deflater::Wrapping::zlib, compressed);
    BufferedSink out([&](std::string_view piece) { deflater.feed(piece); });
    // Lines of 10 pt, back to the top of the page every 60 lines, so that all the text is on it
    // and every pass lies over the one before (a layout analysis compares them). Numbered every
    // 480 lines, so that deflate inflates about 250 bytes per byte.
    const std::string head = "BT /F1 10 Tf 12 TL 36 756 Td\n";
    const std::string tail = "ET\n";
    out.put(head);
    std::size_t written = head.size();
    char line[64];
    for (std::size_t n = 0; written + tail.size() < inflated_bytes; ++n) {
      const int length =
          n % 60 == 59   ? std::snprintf(line, sizeof line, "(Inflated line) Tj 0 708 Td\n")
          : n % 480 == 0 ? std::snprintf(line, sizeof line, "(Inflated line %zu) Tj T*\n", n)
                         : std::snprintf(line, sizeof line, "(Inflated line) Tj T*\n");
      const std::size_t room = inflated_bytes - tail.size() - written;
      if (static_cast<std::size_t>(length) > room) {
        out.put(std::string(room, ' '));  // blanks separate operators anywhere
        written += room;
        break;
      }
      out.put(std::string_view(line, static_cast<std::size_t>(length)));
      written += static_cast<std::size_t>(length);
    }
    out.put(tail);
    out.flush();
    deflater.finish();
  }
  const std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 4 0 R >> "
      ">> /Contents 5 0 R >>",
      HELVETICA,
      fixtures::pdf_stream("/Filter /FlateDecode", compressed),
  };
  return fixtures::pdf_of(objects);
}

std::string huge_page_pdf(double width, double height) {
  char box[96];
  std::snprintf(box, sizeof box, "[0 0 %.0f %.0f]", width, height);
  const std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      std::string("<< /Type /Page /Parent 2 0 R /MediaBox ") + box +
          " /Resources << >> /Contents 4 0 R >>",
      fixtures::pdf_stream("", ""),
  };
  return fixtures::pdf_of(objects);
}

std::string inflating_docx(std::size_t inflated_bytes) {
  return docx_package([&](const Sink& sink) {
    BufferedSink out(sink);
    const std::string head = document_head();
    out.put(head);
    const std::size_t tail = std::string_view(DOCUMENT_TAIL).size();
    std::size_t written = head.size();
    static const std::string paragraphs = [] {
      std::string s;
      for (int i = 0; i < 1024; ++i) s += "<w:p/>";
      return s;
    }();
    while (written + tail + paragraphs.size() <= inflated_bytes) {
      out.put(paragraphs);
      written += paragraphs.size();
    }
    for (; written + tail + 6 <= inflated_bytes; written += 6) out.put("<w:p/>");
    out.put(DOCUMENT_TAIL);
    out.flush();
  });
}

namespace {

// ` a0="v" a1="v" …`: `count` distinct attributes.
std::string attributes(std::size_t count) {
  std::string out;
  out.reserve(count * 12);
  for (std::size_t i = 0; i < count; ++i) out += " a" + std::to_string(i) + "=\"v\"";
  return out;
}

}  // namespace

std::string many_attributes_html(std::size_t count, const std::string& text) {
  return "<!DOCTYPE html>\n<html><body><p" + attributes(count) + ">" + text +
         "</p></body></html>\n";
}

std::string many_attributes_docx(std::size_t count, const std::string& text) {
  const std::string document = document_head() + "<w:p" + attributes(count) + "><w:r><w:t>" + text +
                               "</w:t></w:r></w:p>" + DOCUMENT_TAIL;
  return docx_package([&](const Sink& sink) { sink(document); });
}

std::string nested_divs_html(int depth, const std::string& text) {
  std::string out = "<!DOCTYPE html>\n<html><head><title>Deep</title></head><body>\n";
  for (int i = 0; i < depth; ++i) out += "<div>\n";
  out += text + "\n";
  for (int i = 0; i < depth; ++i) out += "</div>\n";
  return out + "</body></html>\n";
}

std::string unclosed_fonts_html(int depth, const std::string& text) {
  std::string out = "<!DOCTYPE html>\n<html><head><title>Fonts</title></head><body>\n";
  for (int i = 0; i < depth; ++i) out += "<font size=\"2\">\n";
  return out + text + "\n</body></html>\n";
}

std::string deep_html_email(int depth, const std::string& text) {
  return "From: Opposing Counsel <counsel@example.com>\r\n"
         "To: Case Team <team@example.com>\r\n"
         "Subject: Deeply nested reply\r\n"
         "Date: Mon, 3 Jun 2024 10:00:00 +0000\r\n"
         "Message-ID: <deep-html@example.com>\r\n"
         "MIME-Version: 1.0\r\n"
         "Content-Type: text/html; charset=utf-8\r\n"
         "Content-Transfer-Encoding: 8bit\r\n"
         "\r\n" +
         nested_divs_html(depth, text);
}

std::string large_pre_html(std::size_t text_bytes, std::string* text) {
  const std::string head = "<!DOCTYPE html>\n<html><body><pre>";
  const std::string tail = "</pre></body></html>\n";
  std::string out;
  out.reserve(head.size() + text_bytes + tail.size());
  out += head;
  char line[96];
  for (std::size_t n = 0; out.size() - head.size() < text_bytes; ++n) {
    std::snprintf(line, sizeof line, "%09zu  Exhibit listing entry, bundle page %zu\n", n, n % 997);
    out += line;
  }
  out.resize(head.size() + text_bytes);
  if (text_bytes > 0) out.back() = '\n';
  if (text) *text = out.substr(head.size());
  return out + tail;
}

std::string utf16_with_nul(const std::string& text, std::size_t nul_every, bool big_endian) {
  std::string out;
  put_unit(out, 0xFEFF, 2, big_endian);
  std::size_t n = 0;
  for (char32_t cp : code_points(text)) {
    if (cp >= 0x10000) {
      const char32_t v = cp - 0x10000;
      put_unit(out, 0xD800 + (v >> 10), 2, big_endian);
      put_unit(out, 0xDC00 + (v & 0x3FF), 2, big_endian);
    } else {
      put_unit(out, cp, 2, big_endian);
    }
    if (nul_every > 0 && ++n % nul_every == 0) put_unit(out, 0, 2, big_endian);
  }
  return out;
}

std::string utf32(const std::string& text, bool big_endian) {
  std::string out;
  put_unit(out, 0xFEFF, 4, big_endian);
  for (char32_t cp : code_points(text)) put_unit(out, cp, 4, big_endian);
  return out;
}

std::string zip_of_texts(std::size_t entries, std::size_t entry_bytes) {
  ZipWriter zip;
  char name[64];
  for (std::size_t i = 0; i < entries; ++i) {
    std::snprintf(name, sizeof name, "text/part-%02zu.txt", i);
    zip.add(name, [&](const Sink& sink) { zip_text(i, entry_bytes, sink); });
  }
  return std::move(zip).finish();
}

std::string zip_text_entry(std::size_t index, std::size_t entry_bytes) {
  return collect([&](const Sink& sink) { zip_text(index, entry_bytes, sink); });
}

}  // namespace hostile
