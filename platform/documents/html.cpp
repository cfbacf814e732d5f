// HTML to text with libxml2's HTML parser (its SAX interface, no tree): the title first,
// scripts, styles and the rest of the head dropped, block elements and <br> turned into line
// breaks, table cells separated by tabs, runs of white space collapsed outside <pre>. Nesting
// of any depth and text of any length are read whole; what libxml2 cannot read to the end
// (it runs out of memory, or stops on a fatal error) fails instead of giving part of the text.
#include <libxml/HTMLparser.h>
#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>

#include <cctype>
#include <climits>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "documents/extractors.h"
#include "text_splitter/utf8.h"

namespace platform::documents::detail {
namespace {

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

// Builds the text: collapses white space and keeps at most one blank line between blocks.
class TextBuilder {
 public:
  explicit TextBuilder(const Budget& budget) : budget_(budget) {}

  void text(std::string_view s, bool verbatim) {
    for (char c : s) {
      if (verbatim) {
        if (c == '\n') {
          line_break();
        } else {
          put(c);
        }
      } else if (is_blank(c)) {
        if (!out_.empty() && gap_ == Gap::None) gap_ = Gap::Space;
      } else {
        put(c);
      }
    }
  }
  void line_break() {
    if (out_.empty()) return;
    breaks_ = std::min(breaks_ + 1, 2);
    gap_ = Gap::None;
  }
  void block() {
    if (!out_.empty() && breaks_ == 0) breaks_ = 1;
    gap_ = Gap::None;
  }
  void cell_gap() {
    if (!out_.empty() && breaks_ == 0) gap_ = Gap::Tab;
  }
  bool empty() const { return out_.empty(); }
  std::string take() {
    if (!out_.empty() && out_.back() != '\n') out_.push_back('\n');
    return std::move(out_);
  }

 private:
  enum class Gap { None, Space, Tab };
  void put(char c) {
    if (breaks_ > 0) {
      out_.append(static_cast<std::size_t>(breaks_), '\n');
      breaks_ = 0;
    } else if (gap_ == Gap::Space) {
      out_.push_back(' ');
    } else if (gap_ == Gap::Tab) {
      out_.push_back('\t');
    }
    gap_ = Gap::None;
    out_.push_back(c);
    if ((out_.size() & 0xFFFF) == 0) budget_.check_text(out_.size());
  }

  const Budget& budget_;
  std::string out_;
  int breaks_ = 0;
  Gap gap_ = Gap::None;
};

const std::set<std::string, std::less<>>& blocks() {
  static const std::set<std::string, std::less<>> names = {
      "address", "article", "aside", "blockquote", "caption", "center",   "dd",         "details",
      "dialog",  "dir",     "div",   "dl",         "dt",      "fieldset", "figcaption", "figure",
      "footer",  "form",    "h1",    "h2",         "h3",      "h4",       "h5",         "h6",
      "header",  "hgroup",  "hr",    "legend",     "li",      "main",     "menu",       "nav",
      "ol",      "p",       "pre",   "section",    "summary", "table",    "tbody",      "tfoot",
      "thead",   "tr",      "ul",    "title",      "body",    "html",     "option"};
  return names;
}

const std::set<std::string, std::less<>>& dropped() {
  static const std::set<std::string, std::less<>> names = {
      "script", "style", "noscript", "template", "head", "iframe", "object", "embed", "select"};
  return names;
}

// How many callbacks (an attribute counts as one) pass between two looks at the clock.
constexpr std::size_t CHECK_EVERY = 4096;

// The page read as libxml2's HTML parser reports it (SAX), without building a tree: memory
// stays proportional to the text and to the depth of nesting, however deep or wide the markup.
class HtmlReader {
 public:
  HtmlReader(htmlParserCtxtPtr ctxt, const Budget& budget)
      : ctxt_(ctxt), budget_(budget), out_(budget), late_title_(budget) {}

  static void on_start(void* self, const xmlChar* name, const xmlChar** attributes) {
    auto& r = *static_cast<HtmlReader*>(self);
    std::size_t count = 1;
    for (const xmlChar** a = attributes; a && *a; a += 2) ++count;
    r.guard(count, [&] { r.start(reinterpret_cast<const char*>(name)); });
  }
  static void on_end(void* self, const xmlChar*) {
    auto& r = *static_cast<HtmlReader*>(self);
    r.guard(1, [&] { r.end(); });
  }
  static void on_text(void* self, const xmlChar* text, int length) {
    auto& r = *static_cast<HtmlReader*>(self);
    r.guard(1, [&] {
      r.text(
          std::string_view(reinterpret_cast<const char*>(text), static_cast<std::size_t>(length)));
    });
  }
  static void on_error(void* self, xmlErrorPtr error) {
    static_cast<HtmlReader*>(self)->trouble_.note(error);
  }

  XmlTrouble& trouble() { return trouble_; }

  // The text, once the parse is over; rethrows what a callback threw.
  std::string finish() {
    if (failure_) std::rethrow_exception(failure_);
    trouble_.check("the HTML cannot be read whole");
    budget_.check_time();
    std::string text = late_title_.take() + out_.take();
    budget_.check_text(text.size());
    return text;
  }

 private:
  // What an open element is to the text.
  enum Kind : unsigned char {
    Normal = 0,
    Block = 1,
    Pre = 2,
    HtmlOrHead = 4,  // an element the title may sit in
    Skipped = 8,     // dropped, or inside a dropped element or the title
    Title = 16,      // the page's title
  };

  // Runs a callback's work; an exception stops the parser and is rethrown by finish().
  template <typename Work>
  void guard(std::size_t work, Work&& body) {
    if (failure_) return;
    try {
      // A start tag with many attributes costs libxml2 time before it reaches here, so the
      // clock is read as soon as such a tag is handed over.
      if ((since_check_ += work) >= CHECK_EVERY) {
        since_check_ = 0;
        budget_.check_time();
      }
      body();
    } catch (...) {
      failure_ = std::current_exception();
      xmlStopParser(ctxt_);
    }
  }

  void start(std::string_view name) {
    const bool html_or_head = name == "html" || name == "head";
    // The first <title> outside the body (in <head>, <html> or on its own) is the title: it goes
    // first, whatever comes before it. The rest of <head> is dropped.
    if (name == "title" && !have_title_ && outside_ == 0) {
      have_title_ = true;
      title_ = out_.empty() ? &out_ : &late_title_;
      ++skipped_;
      ++outside_;
      open_.push_back(Title);
      return;
    }
    if (!html_or_head) ++outside_;
    if (skipped_ > 0 || dropped().count(name)) {
      ++skipped_;
      open_.push_back(html_or_head ? Skipped | HtmlOrHead : Skipped);
      return;
    }
    unsigned char kind = html_or_head ? HtmlOrHead : Normal;
    if (name == "br") out_.line_break();
    if (name == "td" || name == "th") out_.cell_gap();
    if (name == "pre") {
      kind |= Pre;
      ++pre_;
    }
    if (blocks().count(name)) {
      kind |= Block;
      out_.block();
    }
    open_.push_back(kind);
  }

  void end() {
    if (open_.empty()) return;
    const unsigned char kind = open_.back();
    open_.pop_back();
    if (!(kind & HtmlOrHead)) --outside_;
    if (kind & (Skipped | Title)) {
      --skipped_;
      if (kind & Title) {
        title_->block();
        title_ = nullptr;
      }
      return;
    }
    if (kind & Pre) --pre_;
    if (kind & Block) out_.block();
  }

  void text(std::string_view s) {
    if (title_) {  // the title's whole text content, that of elements inside it included
      title_->text(s, false);
      return;
    }
    if (skipped_ > 0) return;
    out_.text(s, pre_ > 0);
  }

  htmlParserCtxtPtr ctxt_;
  const Budget& budget_;
  TextBuilder out_;
  TextBuilder late_title_;        // a title met after text of the body, put first at the end
  TextBuilder* title_ = nullptr;  // where the title's text goes while it is open
  bool have_title_ = false;
  std::vector<unsigned char> open_;  // the kinds of the open elements, innermost last
  std::size_t skipped_ = 0;          // open elements that are skipped (or the title)
  std::size_t outside_ = 0;          // open elements other than <html> and <head>
  int pre_ = 0;
  std::size_t since_check_ = 0;
  XmlTrouble trouble_;
  std::exception_ptr failure_;
};

struct CtxtFree {
  void operator()(htmlParserCtxtPtr ctxt) const {
    if (ctxt->myDoc) xmlFreeDoc(ctxt->myDoc);
    htmlFreeParserCtxt(ctxt);
  }
};

// Whether the page declares its own character set (a <meta> charset, or an XML declaration's
// encoding) near its start.
bool declares_charset(std::string_view bytes) {
  std::string head(bytes.substr(0, 4096));
  for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return head.find("charset") != std::string::npos ||
         (head.rfind("<?xml", 0) == 0 && head.find("encoding") != std::string::npos);
}

}  // namespace

void init_xml() {
  static std::once_flag once;
  std::call_once(once, [] { xmlInitParser(); });
}

void XmlTrouble::note(const xmlError* error) {
  if (!error) return;
  if (error->code == XML_ERR_NO_MEMORY) {
    out_of_memory = true;
  } else if (error->level == XML_ERR_FATAL && fatal.empty()) {
    fatal = error->message ? error->message : "error " + std::to_string(error->code);
    while (!fatal.empty() && is_blank(fatal.back())) fatal.pop_back();
    if (fatal.empty()) fatal = "error " + std::to_string(error->code);
  }
}

XmlErrorsTo::XmlErrorsTo(XmlTrouble& trouble)
    : previous_handler_(xmlStructuredError), previous_context_(xmlStructuredErrorContext) {
  xmlSetStructuredErrorFunc(
      &trouble, [](void* t, xmlErrorPtr error) { static_cast<XmlTrouble*>(t)->note(error); });
}

XmlErrorsTo::~XmlErrorsTo() {
  xmlSetStructuredErrorFunc(previous_context_, previous_handler_);
}

void XmlTrouble::check(const std::string& what) const {
  if (out_of_memory) throw ExtractionFailed(OVER_MEMORY);
  if (!fatal.empty()) throw ExtractionFailed(what + ": " + fatal);
}

std::string html_text(std::string_view bytes, const Budget& budget, bool utf8_given) {
  init_xml();
  // Without a declared character set the page is read as UTF-8 (invalid bytes dropped), as
  // plain text is; libxml2 would otherwise take it for ISO-8859-1.
  std::string cleaned;
  const char* encoding = nullptr;
  if (utf8_given || !declares_charset(bytes)) {
    encoding = "UTF-8";
    if (!text::is_valid_utf8(bytes)) {
      cleaned = text::drop_invalid_utf8(bytes);
      bytes = cleaned;
    }
  }
  if (bytes.size() > static_cast<std::size_t>(INT_MAX)) throw ExtractionFailed("HTML too large");
  if (bytes.empty()) return {};
  XmlTrouble early;  // what libxml2 reports before the reader is there to hear it
  XmlErrorsTo quiet(early);
  std::unique_ptr<htmlParserCtxt, CtxtFree> ctxt(
      htmlCreateMemoryParserCtxt(bytes.data(), static_cast<int>(bytes.size())));
  if (!ctxt) throw ExtractionFailed(OVER_MEMORY);
  early.check("the HTML cannot be read");
  HtmlReader reader(ctxt.get(), budget);
  XmlErrorsTo errors(reader.trouble());
  htmlSAXHandler sax{};
  sax.initialized = XML_SAX2_MAGIC;  // so that libxml2 reports errors to `serror`
  sax.startElement = HtmlReader::on_start;
  sax.endElement = HtmlReader::on_end;
  sax.characters = HtmlReader::on_text;
  sax.cdataBlock = HtmlReader::on_text;
  sax.serror = HtmlReader::on_error;
  *ctxt->sax = sax;
  ctxt->userData = &reader;
  // XML_PARSE_HUGE lifts libxml2's cut-offs (nesting deeper than 256 elements, text nodes over
  // 10 000 000 bytes), which would otherwise end the text early without a word; this reader
  // keeps no tree, so nothing grows with them but the list of open elements.
  htmlCtxtUseOptions(ctxt.get(), HTML_PARSE_RECOVER | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING |
                                     HTML_PARSE_NONET | HTML_PARSE_NOIMPLIED | XML_PARSE_HUGE);
  if (encoding) {
    // As htmlReadMemory does with an encoding given.
    if (xmlCharEncodingHandlerPtr handler = xmlFindCharEncodingHandler(encoding)) {
      xmlSwitchToEncoding(ctxt.get(), handler);
      if (ctxt->input->encoding) xmlFree(const_cast<xmlChar*>(ctxt->input->encoding));
      ctxt->input->encoding = xmlStrdup(reinterpret_cast<const xmlChar*>(encoding));
    }
  }
  htmlParseDocument(ctxt.get());
  return reader.finish();
}

std::string html_text(std::string_view bytes, const Budget& budget) {
  return html_text(bytes, budget, false);
}

}  // namespace platform::documents::detail
