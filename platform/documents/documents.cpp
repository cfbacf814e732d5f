#include "documents/documents.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <new>
#include <set>

#include "documents/extractors.h"
#include "text_splitter/utf8.h"

namespace platform::documents {
namespace detail {

// Nothing interrupts a running extractor, so long loops have to call this regularly. The steady
// clock keeps the deadline unaffected by changes to the system time.
void Budget::check_time() const {
  if (std::chrono::steady_clock::now() > deadline_) {
    const auto ms = limits_.max_time.count();
    // Whole seconds print as seconds, anything else as milliseconds: 600000 gives "600 s", 1500
    // gives "1500 ms".
    throw ExtractionFailed(
        "over the time limit of " +
        (ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms") +
        " per document");
  }
}

// Takes the total size so far, not an increment; a text of exactly the limit still passes.
void Budget::check_text(std::size_t text_bytes) const {
  if (text_bytes > limits_.max_text_bytes) {
    throw ExtractionFailed("over the limit of " + std::to_string(limits_.max_text_bytes) +
                           " bytes of text");
  }
}

void Budget::check_pages(std::size_t pages) const {
  if (pages > limits_.max_pages) {
    throw ExtractionFailed("over the limit of " + std::to_string(limits_.max_pages) + " pages (" +
                           std::to_string(pages) + " pages)");
  }
}

// Checks the size the text would have before growing it, so `out` is unchanged when this throws
// and never passes the limit through this function.
void append_text(std::string& out, std::string_view piece, const Budget& budget) {
  budget.check_text(out.size() + piece.size());
  out.append(piece);
}

namespace {

// Encodes one code point in one to four bytes, six bits per continuation byte: U+20AC becomes E2
// 82 AC. It does not reject surrogates, so the caller must filter them out first.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// UTF-16 after its byte order mark; unpaired surrogates are dropped, as invalid UTF-8 is.
std::string utf16_to_utf8(std::string_view bytes, bool big_endian) {
  std::string out;
  // Only a first guess: ASCII needs half of this, while a two-byte unit from U+0800 up needs three
  // bytes and can make the string grow.
  out.reserve(bytes.size());
  const auto unit = [&](std::size_t i) -> char16_t {
    const auto a = static_cast<unsigned char>(bytes[i]);
    const auto b = static_cast<unsigned char>(bytes[i + 1]);
    return static_cast<char16_t>(big_endian ? (a << 8 | b) : (b << 8 | a));
  };
  // Starts after the two bytes of the mark. The loop needs a full pair of bytes, so an odd last
  // byte is ignored.
  std::size_t i = 2;
  while (i + 1 < bytes.size()) {
    const char16_t u = unit(i);
    i += 2;
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 < bytes.size()) {
        // The second unit is consumed only if it is a low surrogate; otherwise the high one is
        // dropped and this unit is read again as a character of its own. D83D DE00 gives 0x10000 +
        // (0x3D << 10) + 0x200 = U+1F600.
        const char16_t low = unit(i);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          i += 2;
          append_utf8(out, 0x10000 + ((char32_t(u) - 0xD800) << 10) + (low - 0xDC00));
        }
      }
    } else if (u < 0xDC00 || u > 0xDFFF) {
      append_utf8(out, u);
    }
  }
  return out;
}

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

// UTF-32 after its byte order mark; code points that are no characters (surrogates, past
// U+10FFFF) and a last incomplete unit are dropped.
std::string utf32_to_utf8(std::string_view bytes, bool big_endian) {
  std::string out;
  out.reserve(bytes.size() / 4);
  for (std::size_t i = 4; i + 3 < bytes.size(); i += 4) {
    char32_t c = 0;
    for (int k = 0; k < 4; ++k) {
      const auto byte = static_cast<unsigned char>(bytes[i + (big_endian ? k : 3 - k)]);
      c = c << 8 | byte;
    }
    if (c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF)) append_utf8(out, c);
  }
  return out;
}

bool is_utf32_bom(std::string_view bytes) {
  return starts_with(bytes, std::string_view("\xFF\xFE\0\0", 4)) ||
         starts_with(bytes, std::string_view("\0\0\xFE\xFF", 4));
}

bool is_utf16_bom(std::string_view bytes) {
  return starts_with(bytes, "\xFF\xFE") || starts_with(bytes, "\xFE\xFF");
}

}  // namespace

std::string plain_text(std::string_view bytes, const Budget& budget) {
  // UTF-32 first: its little-endian mark begins with UTF-16's.
  std::string text = is_utf32_bom(bytes)          ? utf32_to_utf8(bytes, bytes[0] == '\0')
                     : is_utf16_bom(bytes)        ? utf16_to_utf8(bytes, bytes[0] == '\xFE')
                     : text::is_valid_utf8(bytes) ? std::string(bytes)
                                                  : text::drop_invalid_utf8(bytes);
  budget.check_text(text.size());
  return text;
}

}  // namespace detail

namespace {

using detail::Budget;

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

// ASCII only and independent of the locale; other bytes pass unchanged.
char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Only `s` is lowered, so `prefix` must be given in lower case or it can never match.
bool starts_with_nocase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (lower(s[i]) != prefix[i]) return false;
  }
  return true;
}

std::string_view skip_blanks(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() &&
         (s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\n' || s[i] == '\f')) {
    ++i;
  }
  return s.substr(i);
}

// Shared by binary_kind() and extract_into(), which compares against it to report an encrypted
// file as a failed extraction instead of an unsupported format.
constexpr const char* ENCRYPTED_OFFICE = "encrypted Office document";

// What binary content looks like, by its magic bytes; empty when unknown.
std::string binary_kind(std::string_view b) {
  struct Magic {
    std::string_view bytes;
    const char* kind;
  };
  // Signatures containing a NUL are given an explicit length, as the literal would otherwise end
  // there. Some literals are split because a hex escape takes in every hex digit that follows:
  // "\x7F" directly before "ELF" would swallow the E.
  static constexpr Magic MAGICS[] = {
      {"\x89PNG\r\n\x1a\n", "PNG image"},
      {"\xFF\xD8\xFF", "JPEG image"},
      {"GIF87a", "GIF image"},
      {"GIF89a", "GIF image"},
      {std::string_view("II*\0", 4), "TIFF image"},
      {std::string_view("MM\0*", 4), "TIFF image"},
      {"\x7F"
       "ELF",
       "executable"},
      {"\xCF\xFA\xED\xFE", "executable"},
      {"\xCE\xFA\xED\xFE", "executable"},
      {"\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", "legacy Office document"},
      {"PK\x03\x04", "ZIP archive"},
      {"PK\x05\x06", "ZIP archive"},
      {"\x1F\x8B", "gzip archive"},
      {"7z\xBC\xAF\x27\x1C", "7-Zip archive"},
      {"Rar!\x1A\x07", "RAR archive"},
      {"BZh", "bzip2 archive"},
      {"\xFD"
       "7zXZ",
       "xz archive"},
  };
  for (const auto& m : MAGICS) {
    if (starts_with(b, m.bytes)) {
      // Office encrypts a Word file by wrapping it in a compound file with this stream.
      static constexpr std::string_view ENCRYPTED_PACKAGE(
          "E\0n\0c\0r\0y\0p\0t\0e\0d\0P\0a\0c\0k\0a\0g\0e\0", 32);
      // The stream name is stored as UTF-16, so its 16 letters take 32 bytes with a NUL after
      // each. It can lie anywhere in the file, hence the search through the whole content.
      if (std::string_view(m.kind) == "legacy Office document" &&
          b.find(ENCRYPTED_PACKAGE) != std::string_view::npos) {
        return ENCRYPTED_OFFICE;
      }
      return m.kind;
    }
  }
  // Two letters are too weak a signature, as ordinary text may begin with them. A NUL byte is
  // required as well, so a note starting with "BMW" stays text.
  if (starts_with(b, "MZ") && b.find('\0') != std::string_view::npos) return "executable";
  // RIFF is a container for several kinds of media; the kind stands in bytes 8 to 11, after a
  // four-byte size.
  if (starts_with(b, "RIFF") && b.size() >= 12 && b.substr(8, 4) == "WEBP") return "WebP image";
  if (starts_with(b, "BM") && b.find('\0') != std::string_view::npos) return "BMP image";
  return {};
}

// A header field line: a name of printable ASCII without a colon, then a colon.
bool is_field_line(std::string_view line, std::string& name) {
  const auto colon = line.find(':');
  if (colon == 0 || colon == std::string_view::npos) return false;
  for (std::size_t i = 0; i < colon; ++i) {
    const auto c = static_cast<unsigned char>(line[i]);
    // Rejecting blanks in the name keeps prose such as "Dear Sir: hello" from counting as a field.
    // `name` is written only on success, in lower case to match the sets in looks_like_mail().
    if (c <= 32 || c >= 127) return false;
  }
  name.clear();
  for (std::size_t i = 0; i < colon; ++i) name.push_back(lower(line[i]));
  return true;
}

// A MIME message starts with a block of header fields (after an optional mbox "From " line)
// that ends with a blank line, and names a sender or a mail system's trace among them. Every
// header line is read, however many there are (each once: linear in the size of the headers).
bool looks_like_mail(std::string_view b) {
  static const std::set<std::string> MAIL_FIELDS = {
      "from",         "to",         "cc",       "bcc",          "date",
      "subject",      "message-id", "received", "mime-version", "return-path",
      "delivered-to", "reply-to",   "sender",   "content-type", "x-mailer"};
  static const std::set<std::string> DECISIVE = {"from",         "received",    "message-id",
                                                 "mime-version", "return-path", "delivered-to"};
  std::size_t pos = 0;
  if (starts_with(b, "From ")) {
    pos = b.find('\n');
    if (pos == std::string_view::npos) return false;
    ++pos;
  }
  std::set<std::string> known;
  bool decisive = false;
  std::string name;
  for (std::size_t lines = 0; pos < b.size(); ++lines) {
    auto end = b.find('\n', pos);
    if (end == std::string_view::npos) end = b.size();
    std::string_view line = b.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    pos = end + 1;
    if (line.empty()) return lines > 0 && known.size() >= 2 && decisive;
    if (line[0] == ' ' || line[0] == '\t') {
      if (lines == 0) return false;
      continue;
    }
    if (!is_field_line(line, name)) return false;
    if (MAIL_FIELDS.count(name)) known.insert(name);
    if (DECISIVE.count(name)) decisive = true;
  }
  // Headers only, no body.
  return pos >= b.size() && known.size() >= 2 && decisive;
}

bool looks_like_html(std::string_view b) {
  std::string_view s = skip_blanks(b);
  // Steps over XML declarations and comments ahead of the first tag, at most 64 of them. One that
  // is not closed within `b` makes the answer false.
  for (int guard = 0; guard < 64; ++guard) {
    if (starts_with(s, "<?xml") || starts_with(s, "<!--")) {
      const auto end = s.find(starts_with(s, "<!--") ? "-->" : "?>");
      if (end == std::string_view::npos) return false;
      s = skip_blanks(s.substr(end + (starts_with(s, "<!--") ? 3 : 2)));
      continue;
    }
    break;
  }
  // "<html", "<head" or "<body" as a whole tag name ("<header>" is none of them).
  const auto tag = [&](std::string_view name) {
    if (!starts_with_nocase(s, name)) return false;
    // A name at the very end of the content counts as a complete tag.
    const char next = s.size() > name.size() ? s[name.size()] : '>';
    return next == '>' || next == '/' || next == ' ' || next == '\t' || next == '\r' ||
           next == '\n';
  };
  return tag("<!doctype html") || tag("<html") || tag("<head") || tag("<body");
}

std::string_view without_utf8_bom(std::string_view b) {
  return starts_with(b, "\xEF\xBB\xBF") ? b.substr(3) : b;
}

// The format, or the reason the content is unsupported.
struct Detection {
  std::string format;
  std::string unsupported;
};

Detection detect(std::string_view bytes) {
  const std::string_view head = bytes.substr(0, 1024);
  if (head.find("%PDF-") != std::string_view::npos) return {"pdf", {}};
  if (starts_with(bytes, "PK\x03\x04") && detail::is_docx(bytes)) return {"docx", {}};
  // Text with a byte order mark: UTF-16 either way, UTF-32 either way (FF FE 00 00 starts
  // like UTF-16's).
  if (starts_with(bytes, "\xFF\xFE") || starts_with(bytes, "\xFE\xFF") ||
      starts_with(bytes, std::string_view("\0\0\xFE\xFF", 4))) {
    return {"text", {}};
  }
  if (std::string kind = binary_kind(bytes); !kind.empty()) return {{}, kind};
  if (std::memchr(bytes.data(), '\0', bytes.size())) return {{}, "binary data"};
  const std::string_view text = without_utf8_bom(bytes);
  if (looks_like_mail(text)) return {"email", {}};
  if (looks_like_html(text.substr(0, 64 * 1024))) return {"html", {}};
  return {"text", {}};
}

// A name that no other attachment of the same mail has: "name", "name (2)", ...
std::string unique_name(std::string name, std::set<std::string>& taken) {
  if (name.empty()) name = "attachment";
  std::string candidate = name;
  // Generated names are also recorded, so later ones avoid them: "a", "a", "a (2)" become "a", "a
  // (2)", "a (2) (2)".
  for (int n = 2; taken.count(candidate); ++n) candidate = name + " (" + std::to_string(n) + ")";
  taken.insert(candidate);
  return candidate;
}

// The text of a document in one format; allocation failures are reported as the memory limit.
std::string format_text(const std::string& format, std::string_view bytes, const Budget& budget,
                        detail::Mail* mail) {
  try {
    if (format == "pdf") return detail::pdf_text(bytes, budget);
    if (format == "docx") return detail::docx_text(bytes, budget);
    if (format == "html") return detail::html_text(bytes, budget);
    if (format == "text") return detail::plain_text(bytes, budget);
    *mail = detail::parse_mail(bytes, budget);
    return std::move(mail->text);
  } catch (const std::bad_alloc&) {
    throw ExtractionFailed(detail::OVER_MEMORY);
  }
}

// Every document here and in its attachments runs against the one `budget` of the document
// that was given.
void extract_into(std::vector<Document>& out, std::string source, std::string_view bytes,
                  const Budget& budget, int depth) {
  budget.check_time();
  const Detection found = detect(bytes);
  if (found.unsupported == ENCRYPTED_OFFICE) {
    throw ExtractionFailed("encrypted: the Office document needs a password");
  }
  if (found.format.empty()) throw UnsupportedFormat("unsupported format: " + found.unsupported);
  const std::size_t index = out.size();
  out.push_back(Document{std::move(source), found.format, {}, {}, {}});
  detail::Mail mail;
  out[index].text = format_text(found.format, bytes, budget, &mail);
  // U+0000 is no text anywhere (and some consumers of the text stop at it). In UTF-8 the byte 0
  // is that character and nothing else.
  std::erase(out[index].text, '\0');
  const int max_depth = budget.limits().max_depth;
  std::set<std::string> taken;
  for (auto& attachment : mail.attachments) {
    const std::string name = out[index].source + "/" + unique_name(attachment.name, taken);
    if (depth >= max_depth) {
      out.push_back(Document{
          name,
          {},
          {},
          "nested deeper than the limit of " + std::to_string(max_depth) + " levels of attachments",
          {}});
      continue;
    }
    const std::size_t before = out.size();
    try {
      extract_into(out, name, attachment.bytes, budget, depth + 1);
      // Its text was read: the attachment's bytes go with it (its own attachments, read from
      // them, have theirs already).
      out[before].original = std::move(attachment.bytes);
    } catch (const ExtractionFailed& e) {
      out.resize(before);
      out.push_back(Document{name, {}, {}, e.what(), {}});
    } catch (const std::bad_alloc&) {
      out.resize(before);
      out.push_back(Document{name, {}, {}, detail::OVER_MEMORY, {}});
    }
    std::string().swap(attachment.bytes);
  }
}

}  // namespace

std::string detect_format(std::string_view bytes) {
  return detect(bytes).format;
}

std::vector<Document> extract(std::string_view source, std::string_view bytes,
                              const Limits& limits) {
  std::vector<Document> out;
  const Budget budget(limits);
  try {
    extract_into(out, std::string(source), bytes, budget, 0);
  } catch (const std::bad_alloc&) {
    throw ExtractionFailed(detail::OVER_MEMORY);
  }
  return out;
}

}  // namespace platform::documents
