#pragma once
// Cited answers: the instructions and numbered passages sent to the model, the reading of its
// reply (answer text with [n] markers, then the marker line and a JSON array of quotes), the
// answer shown while the reply streams in, and the check of every quote against the document.
// The model is never trusted: a quote counts only when the service finds it in the passage it
// cites.
//
// Quotes are compared after normalising both sides the same way (normalise() below): every run
// of Unicode white space becomes one space; a hyphen after a letter, followed by white space
// that holds a line break and then a letter, is dropped with that white space ("exam-\nple"
// reads "example"), and so is a hyphen between two letters ("well-known" and "well-\nknown"
// both read "wellknown"); soft hyphens, zero-width spaces and word joiners are dropped; typographic
// quotes become ' or " and dashes become -; letters are case folded (Unicode full case folding). A
// quote is verified when its normalised form occurs in the passage's window, beginning within the
// cited chunk, on code point boundaries of the document, not starting or ending in the middle of a
// word (except in scripts written without spaces), and when it means something: at least
// MIN_QUOTE_WORDS words or MIN_QUOTE_CHARACTERS characters once normalised (in Han, Hiragana,
// Katakana, Thai, Lao, Khmer and Myanmar text two characters count as one word). The earliest such
// occurrence wins.
//
// Offsets are code points of the document (what the chunker counts), never bytes. Texts are
// expected to be UTF-8 (documents are stored so); a byte that is not part of a well-formed
// sequence is read as one code point U+FFFD, so offsets in such a text are unspecified.
//
// Thread safety: the free functions are pure and may be called from any thread; an
// AnswerStream belongs to one reply and is used by one thread at a time.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace verquill::advisors::retrieval::citations {

// The line, alone on its own line, between the answer and the JSON array of quotes. White space
// (space, tab, carriage return) around it on that line is allowed.
inline constexpr std::string_view MARKER_LINE = "CITATIONS:";

// Shorter quotes (both fewer words and fewer characters than these) are never verified.
inline constexpr std::size_t MIN_QUOTE_WORDS = 3;
inline constexpr std::size_t MIN_QUOTE_CHARACTERS = 12;

// One passage sent to the model as number `n`.
struct Passage {
  int n = 0;
  std::string case_id;
  std::string source;
  std::string text;  // the cited chunk, as sent to the model
  // The document's text from the chunk's start to the end of the next chunk of the same document
  // (the chunk alone when there is none). Empty: the window is `text`.
  std::string window;
  // Code point offset of the window in the document; absent for chunks stored without offsets.
  std::optional<std::size_t> window_start;
  // Code points of the cited chunk at the start of the window; 0: all of `text`.
  std::size_t chunk_length = 0;
  // Page of the window's first character; absent for documents without pages. In paged
  // documents a form feed separates pages.
  std::optional<int> page_at_start;
};

// What the model claims passage `n` says.
struct Quote {
  int n = 0;
  std::string quote;
  bool operator==(const Quote&) const = default;
};

struct ParsedReply {
  std::string answer;         // the text before the marker line, trimmed
  std::vector<Quote> quotes;  // in the reply's order
  // False when the reply is not in the requested shape (no marker line, or what follows it is
  // not a JSON array of {"n": integer, "quote": string}); the answer is then the whole reply,
  // trimmed, and there are no quotes.
  bool shaped = false;
};

// One quote after verification.
struct Citation {
  int n = 0;
  std::optional<std::string> case_id;  // absent when no passage `n` was sent
  std::optional<std::string> source;
  std::optional<int> page;  // page where the quote starts; verified quotes of paged documents
  std::optional<std::size_t> char_start;  // code points in the document, [start, end); verified
  std::optional<std::size_t> char_end;    // quotes of passages with a window_start only
  // Verified: the document's own text at the span. Otherwise the model's words.
  std::string quote;
  bool verified = false;
  bool operator==(const Citation&) const = default;
};

struct Sentence {
  std::string text;            // as in the answer, markers included, trimmed
  std::vector<int> citations;  // the n of its markers, first appearance first, no repeats
  bool supported = false;      // at least one of them has a verified citation
  bool operator==(const Sentence&) const = default;
};

// The system prompt's part that asks for the reply shape above and says how passages are read.
std::string answer_instructions();

// The passages numbered and delimited as data:
//   <passage n="1" case="..." source="...">\ntext\n</passage>
// separated by blank lines. Attribute values are escaped; anything in a text that looks like a
// passage tag's opening ("<passage", "</passage", with white space or a full-width "<") has its
// "<" written "&lt;", so a text cannot close its own delimiter.
std::string format_passages(const std::vector<Passage>& passages);

// Reads a whole reply. The marker line is the first line that is exactly MARKER_LINE (see
// above). The array may be wrapped in a ```json fence. Each element must be an object whose "n"
// is an integer (no fraction, within int) and whose "quote" is a string; other keys are ignored.
ParsedReply parse_reply(std::string_view model_text);

// The answer shown while the reply streams in. Every text returned by feed() may be shown at
// once; feed() returns nothing for white space at the ends, a line that may still turn out to be
// the marker line, an incomplete UTF-8 sequence, or anything after the marker line. Everything
// returned by feed() then finish(), concatenated, is parse_reply(received()).answer, however the
// reply was split.
class AnswerStream {
 public:
  std::string feed(std::string_view delta);
  // The rest of the answer; call once, after the last delta.
  std::string finish();
  const std::string& received() const { return text_; }

 private:
  void scan();

  std::string text_;
  std::size_t scanned_ = 0;           // bytes read so far (whole code points)
  std::size_t line_start_ = 0;        // start of the line being read
  std::size_t content_end_ = 0;       // end of the last non-white code point before that line
  std::size_t line_content_end_ = 0;  // the same within that line (0: none)
  unsigned char marker_state_ = 0;    // how far that line matches the marker line
  std::size_t marker_matched_ = 0;
  bool marker_found_ = false;                // the line at line_start_ is the marker line
  std::optional<std::size_t> answer_begin_;  // first non-white code point
  std::size_t shown_ = 0;                    // end of what has been returned
  bool finished_ = false;
};

// Checks one quote against the passages sent (see the top of this file); of several passages
// numbered n, the first.
Citation verify(const Quote& quote, const std::vector<Passage>& sent);
// verify() of each quote, in order.
std::vector<Citation> verify_all(const std::vector<Quote>& quotes,
                                 const std::vector<Passage>& sent);

// The answer's sentences in order. A sentence ends at . ! ? … 。！？ (with closing quotes or
// brackets after them) followed by white space, or at the end of a line; markers right after
// the end belong to the sentence. Abbreviations ("v.", "e.g.", "U.S.", "No. 5", "Mr."),
// decimals, initials, list numbers ("1. ") and a full stop before a lower-case word do not end
// one. A line of markers only belongs to the sentence before it; text without letters or digits
// is no sentence. Markers: [1], [2][3], [1, 3] (numbers of at most three digits, so "[2019]" is
// no marker).
std::vector<Sentence> sentences(std::string_view answer, const std::vector<Citation>& citations);

// Supported sentences / sentences; 0.0 when there are none.
double groundedness(const std::vector<Sentence>& sentences);

// The text normalised for comparison, with the way back to the original (texts under 4 GiB).
struct NormalisedText {
  std::u32string text;                // normalised code points
  std::vector<std::uint32_t> origin;  // for each of them, the index of the code point it came from
  std::vector<std::uint32_t> bytes;   // byte offset of each original code point, then the size
};
NormalisedText normalise(std::string_view utf8);

// JSON forms for the reply: absent values are null.
void to_json(nlohmann::ordered_json& out, const Citation& citation);
void to_json(nlohmann::ordered_json& out, const Sentence& sentence);

}  // namespace verquill::advisors::retrieval::citations
