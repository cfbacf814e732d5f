/*
 * Serves what a document viewer needs: a passage with the text around it, a page as an image with
 * the passage highlighted, and the original file as a download. Positions in requests and in the
 * case store's text are counted in code points, while strings are cut at bytes, so the helpers
 * convert between the two. In paged formats a form feed separates the pages, and page numbers and
 * page bounds are worked out by counting them from the start of the text. Each handler looks up
 * the document's entry first; a span is checked against its length before any arithmetic is done
 * with it.
 */
#include "backend/advisors/retrieval/viewer.h"

#include <algorithm>
#include <charconv>
#include <utility>

#include "backend/common/chunking.h"
#include "backend/core/errors.h"
#include "backend/ingestion/extraction.h"
#include "documents/documents.h"
#include "text_splitter/utf8.h"

namespace verquill::advisors::retrieval {

using platform::http::Arguments;
using platform::http::Json;
using platform::http::Reply;

namespace {

// The byte at which code point `n` of `text` begins (its size when the text is shorter).
std::size_t byte_of(std::string_view text, std::size_t n) {
  // Continuation bytes (10xxxxxx) are passed over, so only the first byte of a character counts.
  // In "aéb" the é takes bytes 1 and 2, so code point 2 begins at byte 3, and code point 3 gives
  // the size, 4.
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (seen == n) return i;
    ++seen;
  }
  return text.size();
}

std::size_t count_argument(const Arguments& args, const std::string& name) {
  const std::string& text = args.text(name);
  std::size_t value = 0;
  const auto* end = text.data() + text.size();
  // Digits only, to the end of the text: "-1", "+1", "5x" and a number too large for size_t are
  // all refused.
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || ptr != end) {
    throw core::InvalidRequest(name + " must be a whole number of 0 or more");
  }
  return value;
}

// Keeps an absent argument apart from 0; one that is present but malformed still throws.
std::optional<std::size_t> optional_count(const Arguments& args, const std::string& name) {
  if (!args.optional_text(name)) return std::nullopt;
  return count_argument(args, name);
}

// Tells whether form feeds in the text count as page breaks; the handlers use page numbers only
// when this holds.
bool paged(const cases::DocumentEntry& entry) {
  return common::chunking::is_paged(entry.format);
}

// Where page `page` (from 1) lies in `text`, the document's text from its beginning: code points
// [first, last) between its form feeds, or nullopt when the text ends before the page begins.
std::optional<std::pair<std::size_t, std::size_t>> page_in(std::string_view text,
                                                           std::size_t page) {
  // Steps over page - 1 form feeds. In "ab\fcd\fe" page 2 begins at byte 3 and ends at byte 5,
  // which gives [3, 5): the form feed itself counts as a character of the text but belongs to no
  // page. The page must be 1 or more.
  std::size_t begin = 0;
  for (std::size_t k = 1; k < page; ++k) {
    const std::size_t feed = text.find('\f', begin);
    if (feed == std::string_view::npos) return std::nullopt;
    begin = feed + 1;
  }
  // The last page has no form feed after it and runs to the end of the text, as does a page cut
  // short because only part of the document was read.
  const std::size_t end = std::min(text.find('\f', begin), text.size());
  const std::size_t first = platform::text::count_code_points(text.substr(0, begin));
  return std::pair{first,
                   first + platform::text::count_code_points(text.substr(begin, end - begin))};
}

std::string no_text_kept(const std::string& case_id, const std::string& source) {
  return "No text is kept for document " + source + " in case " + case_id +
         ": it was stored by an earlier version; store it again to see its passages";
}

// The document's span checked against its length: core::OutOfRange when it lies outside.
void check_span(const cases::DocumentEntry& entry, std::size_t start, std::size_t end) {
  // Testing start > end first also keeps end - start below from wrapping. An empty span is
  // accepted, even at the very end: in a document of 100 characters 100-100 passes and 90-101 does
  // not.
  if (start > end || end > entry.characters) {
    throw core::OutOfRange("The span " + std::to_string(start) + "-" + std::to_string(end) +
                           " lies outside document " + entry.source + ", which has " +
                           std::to_string(entry.characters) + " characters");
  }
  if (end - start > MAX_PASSAGE) {
    throw core::OutOfRange("The span " + std::to_string(start) + "-" + std::to_string(end) +
                           " is longer than " + std::to_string(MAX_PASSAGE) + " characters");
  }
}

std::string percent_encoded(std::string_view bytes) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    // These are the unreserved characters of RFC 3986; every other byte is written as % and two
    // hex digits, so é becomes %C3%A9.
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 0xF];
    }
  }
  return out;
}

}  // namespace

std::string media_type_of(std::string_view bytes) {
  // The type is taken from the content, not from the document's name; a format not listed here
  // goes out as plain bytes.
  const std::string format = platform::documents::detect_format(bytes);
  if (format == "pdf") return "application/pdf";
  if (format == "docx") {
    return "application/vnd.openxmlformats-officedocument.wordprocessingml.document";
  }
  if (format == "email") return "message/rfc822";
  if (format == "html") return "text/html; charset=utf-8";
  if (format == "text") return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

std::string attachment_disposition(const std::string& source) {
  std::string name = source;
  // Only the last part of a path is offered as the file name; a source that ends in a separator
  // leaves nothing and becomes "document".
  if (const auto cut = name.find_last_of("/\\"); cut != std::string::npos) {
    name = name.substr(cut + 1);
  }
  if (name.empty()) name = "document";
  std::string fallback;
  for (const char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80) {
      // Only the first byte of a non-ASCII character writes an underscore, so each character gives
      // one, not one per byte.
      if ((c & 0xC0) != 0x80) fallback += '_';
    } else if (c < 0x20 || c == 0x7F || c == '"' || c == '\\') {
      // A quote would end the quoted name early, and a control character such as a line break has
      // no place in a header.
      fallback += '_';
    } else {
      fallback += static_cast<char>(c);
    }
  }
  // Two names are sent: a plain ASCII one, and the exact one in UTF-8 for clients that read
  // filename*. For mail/Café.pdf they are Caf_.pdf and Caf%C3%A9.pdf.
  return "attachment; filename=\"" + fallback + "\"; filename*=UTF-8''" + percent_encoded(name);
}

platform::http::Handler passage_of_document(const core::Services& services) {
  return [&services](const Arguments& args) {
    const std::string& case_id = args.text("case_id");
    const std::string& source = args.text("source");
    const std::size_t start = count_argument(args, "char_start");
    const std::size_t end = count_argument(args, "char_end");
    const auto entry = services.cases.document(case_id, source);
    // Must come before the offsets below: with start <= end, and `from` never above start, none of
    // the subtractions can wrap.
    check_span(entry, start, end);
    // A paged document's text is read from its beginning, for the form feeds before the span.
    const std::size_t from = paged(entry) ? 0 : start - std::min(start, PASSAGE_CONTEXT);
    const auto text =
        services.cases.document_text(case_id, source, from, end + PASSAGE_CONTEXT - from);
    // No text at all is an error of its own, unlike an empty passage.
    if (!text) throw core::NotFound(no_text_kept(case_id, source));
    // The text begins at `from`, so positions are taken relative to it. Were the context 100, a
    // span of 250-300 in an unpaged document would be read from 150, with the span at code points
    // 100 to 150 of what came back.
    const std::size_t span_at = byte_of(*text, start - from);
    const std::size_t end_at = byte_of(*text, end - from);
    // For a paged document the text goes back to the beginning, so the context is cut to length
    // here; otherwise this comes out as 0.
    const std::size_t before_at =
        byte_of(*text, start - from - std::min(start - from, PASSAGE_CONTEXT));
    Json reply;
    reply["case_id"] = case_id;
    reply["source"] = source;
    reply["char_start"] = start;
    reply["char_end"] = end;
    reply["text"] = text->substr(span_at, end_at - span_at);
    reply["before"] = text->substr(before_at, span_at - before_at);
    // The read stops one context length after the span, so the rest of the text is the context;
    // near the document's end it is shorter or empty.
    reply["after"] = text->substr(end_at);
    if (paged(entry)) {
      // Right only because a paged text is read from its beginning: with two form feeds before the
      // span it lies on page 3.
      reply["page"] =
          1 + std::count(text->begin(), text->begin() + static_cast<std::ptrdiff_t>(span_at), '\f');
    } else {
      reply["page"] = nullptr;
    }
    return Reply::json(std::move(reply));
  };
}

platform::http::Handler page_of_document(const core::Services& services) {
  return [&services](const Arguments& args) {
    const std::string& case_id = args.text("case_id");
    const std::string& source = args.text("source");
    const std::size_t page = count_argument(args, "page");
    const auto start = optional_count(args, "char_start");
    const auto end = optional_count(args, "char_end");
    // Half a span is refused rather than ignored.
    if (start.has_value() != end.has_value()) {
      throw core::InvalidRequest("char_start and char_end go together");
    }
    const auto entry = services.cases.document(case_id, source);
    if (!paged(entry)) {
      throw core::NotFound("Document " + source + " in case " + case_id +
                           " has no pages (it is read as " + entry.format + ")");
    }
    // page_in and the renderer are given pages counted from 1, so 0 is stopped here.
    if (page == 0) throw core::NotFound("Pages are counted from 1");
    if (start) check_span(entry, *start, *end);
    // With the setting off, the request is refused without asking the store, even if it holds an
    // original from before.
    if (!services.settings.KEEP_ORIGINALS) {
      throw core::NotFound(
          "Originals are not kept by this service (KEEP_ORIGINALS is off), so "
          "its pages cannot be shown");
    }
    auto original = services.cases.document_original(case_id, source);
    if (!original) {
      throw core::NotFound("No original file is kept for document " + source + " in case " +
                           case_id + ", so its pages cannot be shown");
    }
    // The span's words on this page: the page's text is what lies between its form feeds.
    std::optional<std::pair<std::size_t, std::size_t>> highlight;
    // An empty span draws no highlight, and if no text is kept the page is still shown, only
    // without one.
    if (start && *end > *start) {
      // Reading up to the span's end is enough, since nothing past it is highlighted.
      const auto text = services.cases.document_text(case_id, source, 0, *end);
      if (const auto bounds = text ? page_in(*text, page) : std::nullopt) {
        // The span is clipped to the page and made relative to its start. If page 1 covers [0,
        // 200) and page 2 starts at 201, a span of 180-230 highlights 180-200 on page 1 and 0-29
        // on page 2; on other pages from >= to and nothing is marked.
        const std::size_t from = std::max(*start, bounds->first);
        const std::size_t to = std::min(*end, bounds->second);
        if (from < to) highlight.emplace(from - bounds->first, to - bounds->first);
      }
    }
    auto image = services.ingestion.extractor().render_page(source, original->bytes, page, PAGE_DPI,
                                                            highlight);
    // no-store keeps page images out of caches, and the header gives the viewer the number of
    // pages along with the image.
    return Reply::file(
        "image/png", std::move(image.png),
        {{"Cache-Control", "private, no-store"}, {"X-Page-Count", std::to_string(image.pages)}});
  };
}

platform::http::Handler original_of_document(const core::Services& services) {
  return [&services](const Arguments& args) {
    const std::string& case_id = args.text("case_id");
    const std::string& source = args.text("source");
    const auto entry = services.cases.document(case_id, source);
    if (!services.settings.KEEP_ORIGINALS) {
      throw core::NotFound("Originals are not kept by this service (KEEP_ORIGINALS is off)");
    }
    auto original = services.cases.document_original(case_id, source);
    if (!original) {
      throw core::NotFound("No original file is kept for document " + source + " in case " +
                           case_id +
                           ": it was stored from a text field, or before originals were kept");
    }
    // Worked out before the call below, because the bytes are moved into the reply there.
    std::string type = media_type_of(original->bytes);
    // The file is sent as a download of exactly the declared type: nosniff stops a browser from
    // guessing another one, and sandbox keeps scripts in an HTML original from running if it is
    // displayed after all.
    return Reply::file(std::move(type), std::move(original->bytes),
                       {{"Content-Disposition", attachment_disposition(source)},
                        {"X-Content-Type-Options", "nosniff"},
                        {"Content-Security-Policy", "sandbox"}});
  };
}

}  // namespace verquill::advisors::retrieval
