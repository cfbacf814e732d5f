// Word (OOXML) text with libzip and libxml2. Reading order: the headers (in the order the
// sections name them, each distinct text once), the body (paragraphs and tables in document
// order; a table row is one line, its cells separated by tabs), the footnotes, the endnotes,
// then the footers.
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <zip.h>

#include <algorithm>
#include <climits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "documents/extractors.h"
#include "text_splitter/utf8.h"

namespace platform::documents::detail {
namespace {

// The most bytes one XML part of the package may inflate to.
constexpr std::size_t MAX_PART_BYTES = std::size_t{128} << 20;

// The archive is only read, so it is discarded: zip_discard() releases it without trying to write
// anything back.
struct ZipClose {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileClose {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};
// Frees the whole tree, so node pointers and views of node names must not outlive the XmlDoc.
struct DocFree {
  void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};
using Zip = std::unique_ptr<zip_t, ZipClose>;
using XmlDoc = std::unique_ptr<xmlDoc, DocFree>;

// The archive in `bytes` (not copied), or null when it is not one.
Zip open_zip(std::string_view bytes) {
  zip_error_t error;
  zip_error_init(&error);
  // The 0 tells libzip not to take over the buffer. The caller's bytes must therefore stay alive
  // and unchanged as long as the returned Zip.
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  zip_error_fini(&error);
  if (!source) return nullptr;
  zip_error_init(&error);
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
  zip_error_fini(&error);
  if (!archive) {
    // An opened archive owns its source, but after a failed open the source still belongs to this
    // function.
    zip_source_free(source);
    return nullptr;
  }
  return Zip(archive);
}

// A part's bytes; nothing when the package has no such part.
std::optional<std::string> read_part(zip_t* archive, const std::string& name) {
  const zip_int64_t index = zip_name_locate(archive, name.c_str(), 0);
  // An absent part is not an error here: the caller decides, and only the main document part is
  // mandatory. A part that is listed but unreadable throws.
  if (index < 0) return std::nullopt;
  std::unique_ptr<zip_file_t, ZipFileClose> file(
      zip_fopen_index(archive, static_cast<zip_uint64_t>(index), 0));
  if (!file) throw ExtractionFailed("corrupt DOCX: cannot read " + name);
  std::string out;
  char buffer[1 << 16];
  for (;;) {
    const zip_int64_t n = zip_fread(file.get(), buffer, sizeof buffer);
    if (n < 0) throw ExtractionFailed("corrupt DOCX: cannot read " + name);
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
    // Counts the bytes actually inflated instead of trusting the size the archive declares. The
    // check follows each chunk, so `out` exceeds the limit by at most 64 KiB before this throws.
    if (out.size() > MAX_PART_BYTES) {
      throw ExtractionFailed("over the limit of " + std::to_string(MAX_PART_BYTES) +
                             " bytes for one part of a DOCX (" + name + ")");
    }
  }
  return out;
}

// The size is cast to int for libxml2; it fits because read_part() stops at 128 MiB.
XmlDoc parse_xml(const std::string& bytes, const std::string& name) {
  init_xml();
  // No entity substitution and no network: a hostile part cannot expand or fetch anything.
  XmlDoc doc(xmlReadMemory(bytes.data(), static_cast<int>(bytes.size()), nullptr, nullptr,
                           XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
  if (!doc) throw ExtractionFailed("corrupt DOCX: " + name + " is not well-formed XML");
  return doc;
}

// libxml2 keeps the namespace prefix apart from the name, so `w:p` is simply "p" here. The view
// points into the tree.
std::string_view local_name(const xmlNode* n) {
  return n->name ? std::string_view(reinterpret_cast<const char*>(n->name)) : "";
}

// Matches the name without its prefix, so "id" finds `r:id`. An absent attribute and an empty one
// both give an empty string. The value from libxml2 is an allocated copy that has to be freed
// here.
std::string attribute(const xmlNode* n, const char* name) {
  for (const xmlAttr* a = n->properties; a; a = a->next) {
    if (a->name && std::string_view(reinterpret_cast<const char*>(a->name)) == name) {
      xmlChar* value = xmlNodeGetContent(reinterpret_cast<const xmlNode*>(a));
      std::string out = value ? reinterpret_cast<const char*>(value) : "";
      xmlFree(value);
      return out;
    }
  }
  return {};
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

// Walks the part without recursion. `skip_typed` skips footnotes and endnotes that carry a type
// (the separators Word puts in every notes part).
PartText part_text(xmlNode* root, const Budget& budget, bool skip_typed = false) {
  PartText out;
  std::string& text = out.text;
  // Number of table cells currently open. It exceeds 1 inside nested tables, and 0 means the text
  // is outside any table.
  int cells = 0;
  std::size_t visited = 0;
  // Called when the walk reaches a node; returning false leaves out everything below it.
  auto open = [&](xmlNode* n) -> bool {
    // Runs the checks on every 1024th node, which keeps the clock reads cheap.
    if ((++visited & 0x3FF) == 0) {
      budget.check_time();
      budget.check_text(text.size());
    }
    if (n->type == XML_TEXT_NODE || n->type == XML_CDATA_SECTION_NODE) {
      // Only characters directly inside a `t` element are document text; this drops the white
      // space between other elements.
      if (n->content && n->parent && local_name(n->parent) == "t") {
        text.append(reinterpret_cast<const char*>(n->content));
      }
      return false;
    }
    if (n->type != XML_ELEMENT_NODE) return false;
    const std::string_view name = local_name(n);
    // Fallback repeats content already given in another form and would double it. The other two
    // hold deleted text and field codes, which are not part of the visible text.
    if (name == "Fallback" || name == "delText" || name == "instrText") return false;
    if (skip_typed && (name == "footnote" || name == "endnote") && !attribute(n, "type").empty()) {
      return false;
    }
    // Outside a run, `tab` also names a tab stop in the paragraph settings, which must not produce
    // a character.
    const bool in_run = n->parent && local_name(n->parent) == "r";
    if (name == "tab" && in_run) {
      text.push_back('\t');
    } else if ((name == "br" || name == "cr") && in_run) {
      // Inside a cell a line break becomes a space, so that the table row stays on one line.
      text.push_back(cells > 0 ? ' ' : '\n');
    } else if (name == "tc") {
      ++cells;
    } else if (name == "headerReference") {
      out.header_ids.push_back(attribute(n, "id"));
    } else if (name == "footerReference") {
      out.footer_ids.push_back(attribute(n, "id"));
    }
    return true;
  };
  // Called when a node's subtree is done. A row with cells "A" and "B" grows as "A ", "A\t", "A\tB
  // ", "A\tB\t" and ends as "A\tB\n".
  auto close = [&](xmlNode* n) {
    if (n->type != XML_ELEMENT_NODE) return;
    const std::string_view name = local_name(n);
    if (name == "p") {
      if (cells > 0) {
        // Separates the paragraphs of one cell, without a blank at the start of a cell or two in a
        // row.
        if (!text.empty() && text.back() != '\t' && text.back() != ' ') text.push_back(' ');
      } else {
        text.push_back('\n');
      }
    } else if (name == "tc") {
      --cells;
      // Trims spaces only: a tab at the end may mark an earlier empty cell, which has to keep its
      // column.
      trim_end(text, " ");
      text.push_back('\t');
    } else if (name == "tr") {
      // Removes the tab after the last cell, and with it any empty cells at the end of the row. A
      // row of a nested table then ends in a space, since the outer cell is still open.
      trim_end(text, " \t");
      text.push_back(cells > 0 ? ' ' : '\n');
    }
  };
  // Depth first, using the tree's own links, so deep nesting cannot exhaust the call stack.
  // Skipped elements also reach close(), which does nothing for their names.
  xmlNode* cur = root;
  while (cur) {
    if (open(cur) && cur->children) {
      cur = cur->children;
      continue;
    }
    close(cur);
    // Climbs until a node has a next sibling, closing each parent on the way. Stopping at `root`
    // keeps the walk inside the part.
    while (cur && cur != root && !cur->next) {
      cur = cur->parent;
      close(cur);
    }
    if (!cur || cur == root) break;
    cur = cur->next;
  }
  // Covers the nodes visited since the last periodic check.
  budget.check_text(text.size());
  return out;
}

// Relationship id -> part name, and the parts of each kind in the order listed.
struct Relationships {
  std::map<std::string, std::string> targets;
  std::vector<std::string> headers, footers, footnotes, endnotes;
};

Relationships relationships(zip_t* archive) {
  Relationships out;
  const std::string name = "word/_rels/document.xml.rels";
  // A package without this part is accepted; it simply yields no headers, footers or notes.
  const auto bytes = read_part(archive, name);
  if (!bytes) return out;
  XmlDoc doc = parse_xml(*bytes, name);
  const xmlNode* root = xmlDocGetRootElement(doc.get());
  if (!root) return out;
  for (const xmlNode* n = root->children; n; n = n->next) {
    if (n->type != XML_ELEMENT_NODE || local_name(n) != "Relationship") continue;
    // An external target is an address outside the package, not a part that could be read.
    if (attribute(n, "TargetMode") == "External") continue;
    std::string target = attribute(n, "Target");
    // Targets are relative to the folder of the main part unless they start with a slash, and ZIP
    // entry names have no leading slash. Both "header1.xml" and "/word/header1.xml" become
    // "word/header1.xml".
    target = !target.empty() && target[0] == '/' ? target.substr(1) : "word/" + target;
    const std::string type = attribute(n, "Type");
    // The kind is the last segment of the type URI. Without a slash, find_last_of() returns npos,
    // and adding 1 wraps to 0, which keeps the whole string.
    const std::string kind = type.substr(type.find_last_of('/') + 1);
    out.targets[attribute(n, "Id")] = target;
    if (kind == "header") out.headers.push_back(target);
    if (kind == "footer") out.footers.push_back(target);
    if (kind == "footnotes") out.footnotes.push_back(target);
    if (kind == "endnotes") out.endnotes.push_back(target);
  }
  return out;
}

std::string part_file_text(zip_t* archive, const std::string& name, const Budget& budget,
                           bool notes) {
  const auto bytes = read_part(archive, name);
  if (!bytes) return {};
  XmlDoc doc = parse_xml(*bytes, name);
  xmlNode* root = xmlDocGetRootElement(doc.get());
  return root ? part_text(root, budget, notes).text : std::string();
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

}  // namespace

// Looks only for the entry name and reads no content, so a damaged document is still taken for a
// DOCX and fails later in docx_text().
bool is_docx(std::string_view bytes) {
  const Zip archive = open_zip(bytes);
  return archive && zip_name_locate(archive.get(), "word/document.xml", 0) >= 0;
}

std::string docx_text(std::string_view bytes, const Budget& budget) {
  const Zip archive = open_zip(bytes);
  if (!archive) throw ExtractionFailed("corrupt DOCX: not a readable ZIP package");
  const std::string main_name = "word/document.xml";
  const auto main_bytes = read_part(archive.get(), main_name);
  if (!main_bytes) throw ExtractionFailed("corrupt DOCX: no word/document.xml");
  XmlDoc main_doc = parse_xml(*main_bytes, main_name);
  xmlNode* main_root = xmlDocGetRootElement(main_doc.get());
  if (!main_root) throw ExtractionFailed("corrupt DOCX: empty word/document.xml");
  // The body is walked before the headers are read, although its text comes after theirs, because
  // it holds the references that give their order.
  PartText body = part_text(main_root, budget);
  // Releases the main tree before other parts are parsed, so two trees are not held at once.
  // `main_root` is invalid from here on; `body` owns its strings.
  main_doc.reset();
  const Relationships rels = relationships(archive.get());

  std::string out;
  std::vector<std::string> seen;  // header and footer texts already given
  // Appends one block, with an empty line between blocks; blocks with nothing but white space are
  // left out. part_text() limits each part alone, while append_text() here limits the sum of them
  // all.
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
  // The `true` for notes skips the typed separator entries. Repeated notes are kept, unlike
  // repeated headers and footers.
  for (const auto& part : rels.footnotes)
    add(part_file_text(archive.get(), part, budget, true), false);
  for (const auto& part : rels.endnotes)
    add(part_file_text(archive.get(), part, budget, true), false);
  // Footers share `seen` with the headers, so a footer with the same text as a header is not given
  // again.
  for (const auto& part : referenced(body.footer_ids, rels, rels.footers)) {
    add(part_file_text(archive.get(), part, budget, false), true);
  }
  if (!text::is_valid_utf8(out)) out = text::drop_invalid_utf8(out);
  return out;
}

}  // namespace platform::documents::detail
