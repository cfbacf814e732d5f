// HTML to text with libxml2's HTML parser: the title first, scripts, styles and the rest of the
// head dropped, block elements and <br> turned into line breaks, table cells separated by tabs,
// runs of white space collapsed outside <pre>.
#include <libxml/HTMLparser.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cctype>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "documents/extractors.h"
#include "text_splitter/utf8.h"

namespace platform::documents::detail {
namespace {

struct DocFree {
  void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};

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

std::string_view name_of(const xmlNode* node) {
  return node->name ? std::string_view(reinterpret_cast<const char*>(node->name)) : "";
}

// The text of <title> inside <head>, if any.
void title_of(const xmlNode* root, TextBuilder& out) {
  for (const xmlNode* n = root; n; n = n->next) {
    if (n->type != XML_ELEMENT_NODE) continue;
    if (name_of(n) == "title") {
      xmlChar* content = xmlNodeGetContent(n);
      if (content) {
        out.text(reinterpret_cast<const char*>(content), false);
        xmlFree(content);
      }
      out.block();
      return;
    }
    if (name_of(n) == "html" || name_of(n) == "head") {
      title_of(n->children, out);  // at most two levels deep
      return;
    }
  }
}

// Walks the tree without recursion, so that deep nesting cannot exhaust the stack.
void walk(xmlNode* root, TextBuilder& out, const Budget& budget) {
  int pre = 0;
  std::size_t visited = 0;
  auto open = [&](xmlNode* n) -> bool {  // false: skip the children
    if ((++visited & 0x3FF) == 0) budget.check_time();
    if (n->type == XML_TEXT_NODE || n->type == XML_CDATA_SECTION_NODE) {
      if (n->content) out.text(reinterpret_cast<const char*>(n->content), pre > 0);
      return false;
    }
    if (n->type != XML_ELEMENT_NODE) return false;
    const std::string_view name = name_of(n);
    if (dropped().count(name)) return false;
    if (name == "br") {
      out.line_break();
      return false;
    }
    if (name == "td" || name == "th") out.cell_gap();
    if (name == "pre") ++pre;
    if (blocks().count(name)) out.block();
    return true;
  };
  auto close = [&](xmlNode* n) {
    if (n->type != XML_ELEMENT_NODE) return;
    const std::string_view name = name_of(n);
    if (name == "pre") --pre;
    if (blocks().count(name)) out.block();
  };
  xmlNode* cur = root;
  while (cur) {
    if (open(cur) && cur->children) {
      cur = cur->children;
      continue;
    }
    close(cur);
    while (cur && !cur->next) {
      cur = cur->parent;
      if (!cur || cur->type != XML_ELEMENT_NODE) return;
      close(cur);
    }
    if (cur) cur = cur->next;
  }
}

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
  std::unique_ptr<xmlDoc, DocFree> doc(
      htmlReadMemory(bytes.data(), static_cast<int>(bytes.size()), nullptr, encoding,
                     HTML_PARSE_RECOVER | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING |
                         HTML_PARSE_NONET | HTML_PARSE_NOIMPLIED));
  TextBuilder out(budget);
  if (!doc) return {};
  xmlNode* root = xmlDocGetRootElement(doc.get());
  if (!root) return {};
  // Siblings of the root element (HTML_PARSE_NOIMPLIED can leave several) are walked too.
  xmlNode* first = doc->children;
  title_of(first, out);
  walk(first, out, budget);
  std::string text = out.take();
  budget.check_text(text.size());
  return text;
}

std::string html_text(std::string_view bytes, const Budget& budget) {
  return html_text(bytes, budget, false);
}

}  // namespace platform::documents::detail
