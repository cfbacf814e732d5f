#pragma once
// Hostile documents, made in memory on demand: small uploads that cost an extractor far more than
// their size (time, memory or pages), and documents whose text is unusual in shape (deep nesting,
// one huge element, NUL characters, wide encodings) but must still be read whole. Nothing large
// is kept on disk: each generator takes its sizes as parameters, so a test can use smaller ones
// where the fault still shows, and a benchmark the full ones.
//
// Thread safety: every function is pure (no shared state); any number of threads may call them
// at once.
#include <cstddef>
#include <cstdint>
#include <string>

namespace hostile {

inline constexpr std::size_t MIB = std::size_t{1} << 20;

// ---------------------------------------------------------------------------------------------
// PDF

// Attacks time: `levels` form XObjects, each drawing the next one twice, the last drawing `text`
// (about 4 KB for 18 levels). The page shows `text` 2^levels times; an extractor that follows
// every form draws all of them. Valid cross-reference table.
std::string fanout_pdf(int levels = 18, const std::string& text = "Fan-out leaf text");

// Attacks memory and time: one page whose single Flate content stream inflates to
// `inflated_bytes` of text-showing operators (64 MiB deflate to about 260 KB).
std::string flate_bomb_pdf(std::size_t inflated_bytes = 64 * MIB);

// Attacks memory through OCR: one blank page (no text layer) of `width` x `height` points, which
// an extractor that recognises pages without text renders to a bitmap first.
std::string huge_page_pdf(double width = 100000, double height = 250000);

// ---------------------------------------------------------------------------------------------
// Word and HTML

// Attacks memory: a valid package ([Content_Types].xml, _rels/.rels, word/document.xml) whose
// word/document.xml inflates to about `inflated_bytes` of empty paragraphs (100 MiB deflate to
// about 150 KB).
std::string inflating_docx(std::size_t inflated_bytes = 100 * MIB);

// Attacks time in the parser's duplicate-attribute check (quadratic in the attributes of one
// element): one element with `attributes` distinct attributes, then `text`.
std::string many_attributes_html(std::size_t attributes = 150000,
                                 const std::string& text = "Attribute-heavy element text");
// The same element as a Word paragraph in an otherwise valid package.
std::string many_attributes_docx(std::size_t attributes = 150000,
                                 const std::string& text = "Attribute-heavy paragraph text");

// Attacks the parser's depth limit (the text below it must not be lost): `depth` nested <div>
// with `text` at the bottom, each closed.
std::string nested_divs_html(int depth = 300, const std::string& text = "Text at the bottom");
// `depth` <font> elements never closed, then `text`.
std::string unclosed_fonts_html(int depth = 300, const std::string& text = "Text after fonts");
// A MIME message (From, To, Subject) whose only body is nested_divs_html(depth, text).
std::string deep_html_email(int depth = 300, const std::string& text = "Text at the bottom");

// Attacks the size of one text node: a <pre> holding `text_bytes` of text (lines of words, each
// ending in '\n'). `text`, when given, receives the text inside the <pre>.
std::string large_pre_html(std::size_t text_bytes = 20'000'000, std::string* text = nullptr);

// ---------------------------------------------------------------------------------------------
// Plain text in wide encodings

// UTF-16 with a byte order mark (little-endian unless `big_endian`) of `text` (UTF-8), with a
// U+0000 after every `nul_every` code points: the stored text must hold none of them.
std::string utf16_with_nul(const std::string& text, std::size_t nul_every = 8,
                           bool big_endian = false);

// UTF-32 with a byte order mark, little- or big-endian, of `text` (UTF-8).
std::string utf32(const std::string& text, bool big_endian);

// ---------------------------------------------------------------------------------------------
// Archives

// Attacks memory by volume: a ZIP of `entries` text files "text/part-NN.txt" of `entry_bytes`
// each (16 of 48 MB by default: 768 MB, within ZIP_MAX_TOTAL_BYTES of 4 GiB), generated and
// deflated piece by piece. Each entry compresses by about 100, under ZIP_MAX_COMPRESSION_RATIO
// (200) for the entry and for the whole archive, so the archive passes the ZIP limits and is
// a few MB.
std::string zip_of_texts(std::size_t entries = 16, std::size_t entry_bytes = 48'000'000);

// The text of entry `index` of zip_of_texts(…, entry_bytes), for checks.
std::string zip_text_entry(std::size_t index, std::size_t entry_bytes);

}  // namespace hostile
