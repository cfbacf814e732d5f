// Word (OOXML) text with libzip and libxml2. Reading order: the headers (in the order the
// sections name them, each distinct text once), the body (paragraphs and tables in document
// order; a table row is one line, its cells separated by tabs), the footnotes, the endnotes,
// then the footers.
//
// Each part is inflated a few kilobytes at a time straight into libxml2's SAX parser, so no
// part is held whole and no tree is built: memory stays proportional to the text, however many
// elements a part has. The clock and the text limit are checked as the part streams.
#include <libxml/parser.h>
#include <libxml/xmlerror.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "documents/extractors.h"
#include "text_splitter/utf8.h"

namespace platform::documents::detail {
namespace {

// The most bytes one XML part of the package may inflate to.
constexpr std::size_t MAX_PART_BYTES = std::size_t{128} << 20;
// How many callbacks (an attribute counts as one) pass between two looks at the clock.
constexpr std::size_t CHECK_EVERY = 4096;

constexpr const char* CORRUPT = "corrupt Word document: ";

// The content types a package's [Content_Types].xml gives its main part when it is a Word
// document (a document or a template, with or without macros).
constexpr std::array<std::string_view, 4> MAIN_TYPES = {
    "application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml",
    "application/vnd.openxmlformats-officedocument.wordprocessingml.template.main+xml",
    "application/vnd.ms-word.document.macroEnabled.main+xml",
    "application/vnd.ms-word.template.macroEnabledTemplate.main+xml"};

bool names_main_type(std::string_view content_types) {
  return std::any_of(MAIN_TYPES.begin(), MAIN_TYPES.end(), [&](std::string_view type) {
    return content_types.find(type) != std::string_view::npos;
  });
}

struct ZipClose {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileClose {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};
using Zip = std::unique_ptr<zip_t, ZipClose>;
using ZipFile = std::unique_ptr<zip_file_t, ZipFileClose>;

// Throws ExtractionFailed for a libzip error: the memory limit, or `what` and libzip's reason.
[[noreturn]] void zip_failed(zip_error_t* error, const std::string& what) {
  if (zip_error_code_zip(error) == ZIP_ER_MEMORY) throw ExtractionFailed(OVER_MEMORY);
  throw ExtractionFailed(CORRUPT + what + " (" + zip_error_strerror(error) + ")");
}

// The archive in `bytes` (not copied), or null when it is not one; `why` receives libzip's
// reason.
Zip open_zip(std::string_view bytes, std::string* why = nullptr) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (!source) {
    if (why) *why = zip_error_strerror(&error);
    zip_error_fini(&error);
    return nullptr;
  }
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
  if (!archive) {
    if (zip_error_code_zip(&error) == ZIP_ER_MEMORY) {
      zip_error_fini(&error);
      zip_source_free(source);
      throw ExtractionFailed(OVER_MEMORY);
    }
    if (why) *why = zip_error_strerror(&error);
    zip_source_free(source);
  }
  zip_error_fini(&error);
  return Zip(archive);
}

bool has_part(zip_t* archive, const std::string& name) {
  return zip_name_locate(archive, name.c_str(), 0) >= 0;
}

// An entry opened for reading; null when the package has no such part.
ZipFile open_part(zip_t* archive, const std::string& name) {
  const zip_int64_t index = zip_name_locate(archive, name.c_str(), 0);
  if (index < 0) return nullptr;
  ZipFile file(zip_fopen_index(archive, static_cast<zip_uint64_t>(index), 0));
  if (!file) zip_failed(zip_get_error(archive), "cannot read " + name);
  return file;
}

// At most `limit` bytes of a small part, read whole (for detection); nothing when it is missing
// or unreadable.
std::optional<std::string> small_part(zip_t* archive, const std::string& name, std::size_t limit) {
  const zip_int64_t index = zip_name_locate(archive, name.c_str(), 0);
  if (index < 0) return std::nullopt;
  ZipFile file(zip_fopen_index(archive, static_cast<zip_uint64_t>(index), 0));
  if (!file) return std::nullopt;
  std::string out;
  char buffer[1 << 14];
  while (out.size() < limit) {
    const zip_int64_t n = zip_fread(file.get(), buffer, sizeof buffer);
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

// One element's attributes as libxml2's SAX2 interface gives them: (local name, prefix, URI,
// value, end of value) for each.
class Attributes {
 public:
  Attributes(const xmlChar** at, int count) : at_(at), count_(count) {}
  // The value of the first attribute with this local name, whatever its namespace; empty when
  // there is none.
  std::string get(std::string_view local) const {
    for (int i = 0; i < count_; ++i) {
      const xmlChar** a = at_ + 5 * i;
      if (std::string_view(reinterpret_cast<const char*>(a[0])) != local) continue;
      const std::string_view raw(reinterpret_cast<const char*>(a[3]),
                                 static_cast<std::size_t>(a[4] - a[3]));
      // Without entity substitution libxml2 hands over an escaped ampersand as "&#38;".
      std::string value;
      value.reserve(raw.size());
      for (std::size_t i = 0; i < raw.size();) {
        if (raw.compare(i, 5, "&#38;") == 0) {
          value.push_back('&');
          i += 5;
        } else {
          value.push_back(raw[i++]);
        }
      }
      return value;
    }
    return {};
  }
  int size() const { return count_; }

 private:
  const xmlChar** at_;
  int count_;
};

// What a part's elements and text are to one kind of part.
class PartHandler {
 public:
  virtual ~PartHandler() = default;
  virtual void start(std::string_view local, const Attributes& attributes) = 0;
  virtual void end() = 0;
  virtual void text(std::string_view) {}
  // Called every CHECK_EVERY callbacks, and when the part is over.
  virtual void check() {}
};

struct ParserFree {
  void operator()(xmlParserCtxtPtr ctxt) const {
    if (ctxt->myDoc) xmlFreeDoc(ctxt->myDoc);
    xmlFreeParserCtxt(ctxt);
  }
};

// Streams one part of the package through libxml2's SAX2 parser into `handler`. No entity is
// substituted (none can be declared: the parser is given no callback for declarations), nothing
// is fetched, and libxml2's cut-offs on depth and text length are lifted (XML_PARSE_HUGE): with
// no tree kept, they would only lose text.
class PartParser {
 public:
  PartParser(zip_file_t* file, std::string name, PartHandler& handler, const Budget& budget)
      : file_(file), name_(std::move(name)), handler_(handler), budget_(budget) {}

  void run() {
    init_xml();
    xmlSAXHandler sax{};
    sax.initialized = XML_SAX2_MAGIC;
    sax.startElementNs = on_start;
    sax.endElementNs = on_end;
    sax.characters = on_text;
    sax.cdataBlock = on_text;
    sax.ignorableWhitespace = on_text;
    sax.serror = on_error;
    XmlErrorsTo errors(trouble_);
    std::unique_ptr<xmlParserCtxt, ParserFree> ctxt(
        xmlCreateIOParserCtxt(&sax, this, on_read, nullptr, this, XML_CHAR_ENCODING_NONE));
    if (!ctxt) throw ExtractionFailed(OVER_MEMORY);
    ctxt_ = ctxt.get();
    xmlCtxtUseOptions(ctxt_,
                      XML_PARSE_NONET | XML_PARSE_HUGE | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    xmlParseDocument(ctxt_);
    if (failure_) std::rethrow_exception(failure_);
    if (trouble_.out_of_memory || ctxt_->errNo == XML_ERR_NO_MEMORY) {
      throw ExtractionFailed(OVER_MEMORY);
    }
    if (!ctxt_->wellFormed || !trouble_.fatal.empty()) {
      throw ExtractionFailed(CORRUPT + name_ + " is not well-formed XML" +
                             (trouble_.fatal.empty() ? "" : " (" + trouble_.fatal + ")"));
    }
    handler_.check();
  }

 private:
  static PartParser& self(void* p) { return *static_cast<PartParser*>(p); }

  static int on_read(void* p, char* buffer, int length) {
    PartParser& parser = self(p);
    if (parser.failure_) return -1;
    try {
      parser.budget_.check_time();
      const zip_int64_t n =
          zip_fread(parser.file_, buffer, static_cast<zip_uint64_t>(std::max(length, 0)));
      if (n < 0) zip_failed(zip_file_get_error(parser.file_), "cannot read " + parser.name_);
      parser.inflated_ += static_cast<std::size_t>(n);
      if (parser.inflated_ > MAX_PART_BYTES) {
        throw ExtractionFailed("over the limit of " + std::to_string(MAX_PART_BYTES) +
                               " bytes for one part of a Word document (" + parser.name_ + ")");
      }
      return static_cast<int>(n);
    } catch (...) {
      parser.failure_ = std::current_exception();
      return -1;
    }
  }

  template <typename Work>
  void guard(std::size_t work, Work&& body) {
    if (failure_) return;
    try {
      // A start tag with many attributes costs libxml2 time before it reaches here, so the
      // clock is read as soon as such a tag is handed over.
      if ((since_check_ += work) >= CHECK_EVERY) {
        since_check_ = 0;
        budget_.check_time();
        handler_.check();
      }
      body();
    } catch (...) {
      failure_ = std::current_exception();
      xmlStopParser(ctxt_);
    }
  }

  static void on_start(void* p, const xmlChar* local, const xmlChar*, const xmlChar*, int,
                       const xmlChar**, int count, int, const xmlChar** attributes) {
    PartParser& parser = self(p);
    parser.guard(1 + static_cast<std::size_t>(std::max(count, 0)), [&] {
      parser.handler_.start(reinterpret_cast<const char*>(local), Attributes(attributes, count));
    });
  }
  static void on_end(void* p, const xmlChar*, const xmlChar*, const xmlChar*) {
    PartParser& parser = self(p);
    parser.guard(1, [&] { parser.handler_.end(); });
  }
  static void on_text(void* p, const xmlChar* text, int length) {
    PartParser& parser = self(p);
    parser.guard(1, [&] {
      parser.handler_.text(
          std::string_view(reinterpret_cast<const char*>(text), static_cast<std::size_t>(length)));
    });
  }
  static void on_error(void* p, xmlErrorPtr error) { self(p).trouble_.note(error); }

  zip_file_t* file_;
  std::string name_;
  PartHandler& handler_;
  const Budget& budget_;
  xmlParserCtxtPtr ctxt_ = nullptr;
  std::size_t inflated_ = 0;
  std::size_t since_check_ = 0;
  XmlTrouble trouble_;
  std::exception_ptr failure_;
};

// Streams the part `name` into `handler`; false when the package has no such part.
bool parse_part(zip_t* archive, const std::string& name, PartHandler& handler,
                const Budget& budget) {
  ZipFile file = open_part(archive, name);
  if (!file) return false;
  PartParser(file.get(), name, handler, budget).run();
  return true;
}

void trim_end(std::string& s, std::string_view chars) {
  while (!s.empty() && chars.find(s.back()) != std::string_view::npos) s.pop_back();
}

// The text of one WordprocessingML part, and the header and footer references it makes.
struct PartText {
  std::string text;
  std::vector<std::string> header_ids;
  std::vector<std::string> footer_ids;
};

// The text of a WordprocessingML part (body, header, footer or notes). `skip_typed` skips
// footnotes and endnotes that carry a type (the separators Word puts in every notes part).
class TextHandler : public PartHandler {
 public:
  TextHandler(const Budget& budget, bool skip_typed) : budget_(budget), skip_typed_(skip_typed) {}

  void start(std::string_view name, const Attributes& attributes) override {
    if (skipped_ > 0) {
      ++skipped_;
      return;
    }
    if (name == "Fallback" || name == "delText" || name == "instrText" ||
        (skip_typed_ && (name == "footnote" || name == "endnote") &&
         !attributes.get("type").empty())) {
      skipped_ = 1;
      return;
    }
    std::string& text = out_.text;
    const bool in_run = !open_.empty() && open_.back() == Run;
    if (name == "tab" && in_run) {
      text.push_back('\t');
    } else if ((name == "br" || name == "cr") && in_run) {
      text.push_back(cells_ > 0 ? ' ' : '\n');
    } else if (name == "tc") {
      ++cells_;
    } else if (name == "headerReference") {
      out_.header_ids.push_back(attributes.get("id"));
    } else if (name == "footerReference") {
      out_.footer_ids.push_back(attributes.get("id"));
    }
    open_.push_back(name == "t"    ? Text
                    : name == "r"  ? Run
                    : name == "p"  ? Paragraph
                    : name == "tc" ? Cell
                    : name == "tr" ? Row
                                   : Other);
  }

  void end() override {
    if (skipped_ > 0) {
      --skipped_;
      return;
    }
    if (open_.empty()) return;
    const Kind kind = open_.back();
    open_.pop_back();
    std::string& text = out_.text;
    if (kind == Paragraph) {
      if (cells_ > 0) {
        if (!text.empty() && text.back() != '\t' && text.back() != ' ') text.push_back(' ');
      } else {
        text.push_back('\n');
      }
    } else if (kind == Cell) {
      --cells_;
      trim_end(text, " ");
      text.push_back('\t');
    } else if (kind == Row) {
      trim_end(text, " \t");
      text.push_back(cells_ > 0 ? ' ' : '\n');
    }
  }

  void text(std::string_view s) override {
    if (skipped_ == 0 && !open_.empty() && open_.back() == Text) out_.text.append(s);
  }

  void check() override { budget_.check_text(out_.text.size()); }

  PartText take() { return std::move(out_); }

 private:
  enum Kind : unsigned char { Other, Text, Run, Paragraph, Cell, Row };
  const Budget& budget_;
  bool skip_typed_;
  PartText out_;
  std::vector<Kind> open_;   // the open elements that are not skipped, innermost last
  std::size_t skipped_ = 0;  // open elements skipped with all they hold
  int cells_ = 0;
};

// The children of a part's root element with this local name, as their attributes.
class ChildrenHandler : public PartHandler {
 public:
  explicit ChildrenHandler(std::string_view child) : child_(child) {}
  void start(std::string_view local, const Attributes& attributes) override {
    if (++depth_ == 2 && local == child_) found(attributes);
  }
  void end() override { --depth_; }

 protected:
  virtual void found(const Attributes& attributes) = 0;

 private:
  std::string_view child_;
  int depth_ = 0;
};

// Relationship id -> part name, and the parts of each kind in the order listed.
struct Relationships {
  std::map<std::string, std::string> targets;
  std::vector<std::string> headers, footers, footnotes, endnotes;
};

class RelationshipsHandler : public ChildrenHandler {
 public:
  RelationshipsHandler(Relationships& out, std::string folder)
      : ChildrenHandler("Relationship"), out_(out), folder_(std::move(folder)) {}

 private:
  void found(const Attributes& a) override {
    if (a.get("TargetMode") == "External") return;
    std::string target = a.get("Target");
    target = !target.empty() && target[0] == '/' ? target.substr(1) : folder_ + target;
    const std::string type = a.get("Type");
    const std::string kind = type.substr(type.find_last_of('/') + 1);
    out_.targets[a.get("Id")] = target;
    if (kind == "header") out_.headers.push_back(target);
    if (kind == "footer") out_.footers.push_back(target);
    if (kind == "footnotes") out_.footnotes.push_back(target);
    if (kind == "endnotes") out_.endnotes.push_back(target);
  }
  Relationships& out_;
  std::string folder_;
};

// The main part that [Content_Types].xml names, if any.
class ContentTypesHandler : public ChildrenHandler {
 public:
  ContentTypesHandler() : ChildrenHandler("Override") {}
  std::string main;

 private:
  void found(const Attributes& a) override {
    if (!main.empty()) return;
    const std::string type = a.get("ContentType");
    if (std::find(MAIN_TYPES.begin(), MAIN_TYPES.end(), type) == MAIN_TYPES.end()) return;
    std::string name = a.get("PartName");
    main = !name.empty() && name[0] == '/' ? name.substr(1) : name;
  }
};

std::string part_file_text(zip_t* archive, const std::string& name, const Budget& budget,
                           bool notes) {
  TextHandler handler(budget, notes);
  if (!parse_part(archive, name, handler, budget)) return {};
  return handler.take().text;
}

// The parts that `ids` name, in order, each once; `fallback` when they name none.
std::vector<std::string> referenced(const std::vector<std::string>& ids, const Relationships& rels,
                                    const std::vector<std::string>& fallback) {
  std::vector<std::string> out;
  for (const auto& id : ids) {
    const auto found = rels.targets.find(id);
    // Several sections may share one part, and an id without a known target is passed over. If no
    // id resolves, the caller's fallback list is used.
    if (found != rels.targets.end() &&
        std::find(out.begin(), out.end(), found->second) == out.end()) {
      out.push_back(found->second);
    }
  }
  return out.empty() ? fallback : out;
}

std::uint32_t le16(std::string_view b, std::size_t at) {
  return static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8;
}

std::uint32_t le32(std::string_view b, std::size_t at) {
  return le16(b, at) | le16(b, at + 2) << 16;
}

// Whether the stored entry data names a Word main content type, inflated as far as it goes.
bool data_names_main_type(std::string_view data, std::uint32_t method) {
  if (method == 0) return names_main_type(data);
  if (method != 8) return false;
  z_stream z{};
  if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return false;
  std::string out(std::size_t{1} << 20, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  inflate(&z, Z_SYNC_FLUSH);  // as much as there is; damage further on does not matter here
  out.resize(out.size() - z.avail_out);
  inflateEnd(&z);
  return names_main_type(out);
}

// Whether a ZIP archive that cannot be opened (truncated, or its directory damaged) starts as a
// Word package does: among the entries from its start (followed while their sizes are known)
// is a part of word/, or a [Content_Types].xml that names a Word main part.
bool starts_like_word(std::string_view b) {
  std::size_t at = 0;
  for (int entries = 0; entries < 64 && at + 30 <= b.size(); ++entries) {
    if (b.compare(at, 4, "PK\x03\x04") != 0) return false;
    const std::uint32_t flags = le16(b, at + 6), method = le16(b, at + 8);
    const std::size_t compressed = le32(b, at + 18);
    const std::size_t name_length = le16(b, at + 26), extra_length = le16(b, at + 28);
    if (at + 30 + name_length > b.size()) return false;
    const std::string_view name = b.substr(at + 30, name_length);
    if (name.substr(0, 5) == "word/") return true;
    const std::size_t data = at + 30 + name_length + extra_length;
    if (data > b.size()) return false;
    if (name == "[Content_Types].xml") {
      return data_names_main_type(b.substr(data, std::min(compressed, std::size_t{1} << 20)),
                                  method);
    }
    if (flags & 0x08) return false;  // the size follows the data: the next entry is not found
    at = data + compressed;
  }
  return false;
}

}  // namespace

bool is_docx(std::string_view bytes) {
  const Zip archive = open_zip(bytes);
  if (!archive) return starts_like_word(bytes);
  if (has_part(archive.get(), "word/document.xml")) return true;
  const auto types = small_part(archive.get(), "[Content_Types].xml", std::size_t{1} << 20);
  return types && names_main_type(*types);
}

std::string docx_text(std::string_view bytes, const Budget& budget) {
  std::string why;
  const Zip archive = open_zip(bytes, &why);
  if (!archive) throw ExtractionFailed(CORRUPT + ("not a readable ZIP package (" + why + ")"));
  // The main part is the one [Content_Types].xml names (word/document.xml when it names none,
  // or cannot be read: Word itself opens such a package).
  std::string main_name = "word/document.xml";
  try {
    ContentTypesHandler types;
    if (parse_part(archive.get(), "[Content_Types].xml", types, budget) && !types.main.empty()) {
      main_name = types.main;
    }
  } catch (const ExtractionFailed&) {
    budget.check_time();
  }
  TextHandler body_handler(budget, false);
  if (!parse_part(archive.get(), main_name, body_handler, budget)) {
    throw ExtractionFailed(CORRUPT + ("no " + main_name));
  }
  PartText body = body_handler.take();
  // The main part's relationships sit in _rels/ beside it; their targets are relative to its
  // folder.
  const std::size_t slash = main_name.rfind('/');
  const std::string folder = slash == std::string::npos ? "" : main_name.substr(0, slash + 1);
  const std::string file = main_name.substr(folder.size());
  Relationships rels;
  {
    RelationshipsHandler handler(rels, folder);
    parse_part(archive.get(), folder + "_rels/" + file + ".rels", handler, budget);
  }

  std::string out;
  std::vector<std::string> seen;  // header and footer texts already given
  auto add = [&](std::string text, bool once) {
    trim_end(text, "\n \t");
    if (text.empty()) return;
    if (once) {
      if (std::find(seen.begin(), seen.end(), text) != seen.end()) return;
      seen.push_back(text);
    }
    if (!out.empty()) append_text(out, "\n", budget);
    append_text(out, text, budget);
    append_text(out, "\n", budget);
  };
  for (const auto& part : referenced(body.header_ids, rels, rels.headers)) {
    add(part_file_text(archive.get(), part, budget, false), true);
  }
  add(std::move(body.text), false);
  for (const auto& part : rels.footnotes)
    add(part_file_text(archive.get(), part, budget, true), false);
  for (const auto& part : rels.endnotes)
    add(part_file_text(archive.get(), part, budget, true), false);
  for (const auto& part : referenced(body.footer_ids, rels, rels.footers)) {
    add(part_file_text(archive.get(), part, budget, false), true);
  }
  if (!text::is_valid_utf8(out)) out = text::drop_invalid_utf8(out);
  return out;
}

}  // namespace platform::documents::detail
