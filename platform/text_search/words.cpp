#include "text_search/words.h"

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <memory>
#include <stdexcept>

namespace platform::text_search {
namespace {

const icu::Normalizer2& nfd() {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* normalizer = icu::Normalizer2::getNFDInstance(status);
  if (U_FAILURE(status) || normalizer == nullptr) {
    throw std::runtime_error(std::string("text search: no NFD normalizer: ") + u_errorName(status));
  }
  return *normalizer;
}

// The text folded: decomposed, without nonspacing marks, case folded.
icu::UnicodeString folded(const icu::UnicodeString& text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::UnicodeString decomposed = nfd().normalize(text, status);
  if (U_FAILURE(status)) {
    throw std::runtime_error(std::string("text search: cannot decompose: ") + u_errorName(status));
  }
  icu::UnicodeString kept;
  for (int32_t i = 0; i < decomposed.length();) {
    const UChar32 c = decomposed.char32At(i);
    if (u_charType(c) != U_NON_SPACING_MARK) kept.append(c);
    i += U16_LENGTH(c);
  }
  kept.foldCase(U_FOLD_CASE_DEFAULT);
  return kept;
}

std::string utf8_of(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

// Whether a segment of the word break iterator is a word (letters, digits, kana, ideographs).
bool is_word(int32_t status) {
  return status >= UBRK_WORD_NUMBER && status < UBRK_WORD_IDEO_LIMIT;
}

}  // namespace

std::string fold(std::string_view utf8) {
  return utf8_of(folded(icu::UnicodeString::fromUTF8(
      icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())))));
}

namespace {

// Plain ASCII, read without ICU. For ASCII, ICU's word rules (UAX #29 as ICU tailors it) come
// down to these classes: letters (ICU counts '@' among them) and digits join one another and
// '_'; '.' and '\'' join letters to letters and digits to digits, ',' and ';' digits to digits
// only (':' joins nothing: ICU takes it out of MidLetter); every other character is a segment of
// its own. A segment is a word when it holds a letter or a digit, or is two '_' or more (ICU
// gives those the status of letters; a lone '_' is none). The agreement test in words_test.cpp
// holds this against ICU over random texts.
bool is_ascii_letter(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '@';
}
bool is_ascii_digit(unsigned char c) {
  return c >= '0' && c <= '9';
}
bool is_ascii_word_char(unsigned char c) {
  return is_ascii_letter(c) || is_ascii_digit(c) || c == '_';
}
bool joins_letters(unsigned char c) {
  return c == '.' || c == '\'';
}
bool joins_digits(unsigned char c) {
  return c == '.' || c == '\'' || c == ',' || c == ';';
}

// ASCII white space. A word boundary lies before and after every run of it (UAX #29 joins
// nothing to a space or a line break but more of them, or a combining mark after it, which is
// why a run followed by a byte that is not ASCII is read by ICU with what follows).
bool is_ascii_space(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

struct WordReader::State {
  std::unique_ptr<icu::BreakIterator> breaks;  // made when first needed
  icu::UnicodeString text;                     // the UTF-16 of the text being read
  std::string word;                            // the folded word being passed
  bool ascii_fast_path = true;

  // Reads the words of `piece`, which lies `code_points_before` code points and `bytes_before`
  // bytes into the whole text, with ICU; returns the code points of the piece.
  std::size_t read_icu(std::string_view piece, std::size_t code_points_before,
                       std::size_t bytes_before, const std::function<void(const WordSpan&)>& each);
  // Reads the words of `piece`, plain ASCII without white space, at the same offsets.
  void read_ascii(std::string_view piece, std::size_t code_points_before, std::size_t bytes_before,
                  const std::function<void(const WordSpan&)>& each);
};

WordReader::WordReader(bool ascii_fast_path) : state_(std::make_unique<State>()) {
  state_->ascii_fast_path = ascii_fast_path;
}

WordReader::~WordReader() = default;

void WordReader::State::read_ascii(std::string_view piece, std::size_t code_points_before,
                                   std::size_t bytes_before,
                                   const std::function<void(const WordSpan&)>& each) {
  const auto* p = reinterpret_cast<const unsigned char*>(piece.data());
  const std::size_t n = piece.size();
  WordSpan span;
  for (std::size_t i = 0; i < n;) {
    if (!is_ascii_word_char(p[i])) {
      ++i;
      continue;
    }
    const std::size_t start = i;
    bool letters_or_digits = false;
    for (;;) {
      while (i < n && is_ascii_word_char(p[i])) {
        letters_or_digits = letters_or_digits || p[i] != '_';
        ++i;
      }
      // One joining character between two letters or two digits keeps the word going.
      if (i + 1 < n &&
          ((is_ascii_letter(p[i - 1]) && joins_letters(p[i]) && is_ascii_letter(p[i + 1])) ||
           (is_ascii_digit(p[i - 1]) && joins_digits(p[i]) && is_ascii_digit(p[i + 1])))) {
        ++i;
        continue;
      }
      break;
    }
    if (!letters_or_digits && i - start < 2) continue;
    word.clear();
    for (std::size_t k = start; k < i; ++k) {
      const char c = piece[k];
      word += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    span.folded = word;
    span.start = code_points_before + start;
    span.end = code_points_before + i;
    span.byte_start = bytes_before + start;
    span.byte_end = bytes_before + i;
    each(span);
  }
}

void WordReader::read(std::string_view utf8, const std::function<void(const WordSpan&)>& each) {
  if (utf8.empty()) return;
  if (utf8.size() > static_cast<std::size_t>(INT32_MAX / 2)) {
    throw std::length_error("text search: text too long");
  }
  State& state = *state_;
  if (!state.ascii_fast_path) {
    state.read_icu(utf8, 0, 0, each);
    return;
  }
  // The text in pieces cut at white space; a piece of plain ASCII is read here, a stretch of
  // the others (with the white space between them) by ICU. In a piece of plain ASCII each byte
  // is one code point.
  const auto* b = reinterpret_cast<const unsigned char*>(utf8.data());
  const std::size_t n = utf8.size();
  std::size_t pos = 0;
  std::size_t code_points = 0;  // before `pos`, or before `icu_from` while a stretch is open
  bool icu_open = false;
  std::size_t icu_from = 0;
  auto close_icu = [&](std::size_t to) {
    if (!icu_open) return;
    code_points +=
        state.read_icu(utf8.substr(icu_from, to - icu_from), code_points, icu_from, each);
    icu_open = false;
  };
  while (pos < n) {
    const std::size_t from = pos;
    if (is_ascii_space(b[pos])) {
      while (pos < n && is_ascii_space(b[pos])) ++pos;
      if (icu_open) continue;
      if (pos < n && b[pos] >= 0x80) {
        icu_open = true;
        icu_from = from;
      } else {
        code_points += pos - from;
      }
      continue;
    }
    bool ascii = true;
    while (pos < n && !is_ascii_space(b[pos])) {
      ascii = ascii && b[pos] < 0x80;
      ++pos;
    }
    if (!ascii) {
      if (!icu_open) {
        icu_open = true;
        icu_from = from;
      }
      continue;
    }
    close_icu(from);
    state.read_ascii(utf8.substr(from, pos - from), code_points, from, each);
    code_points += pos - from;
  }
  close_icu(n);
}

std::size_t WordReader::State::read_icu(std::string_view piece, std::size_t code_points_before,
                                        std::size_t bytes_before,
                                        const std::function<void(const WordSpan&)>& each) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(piece.data());
  const auto length = static_cast<int32_t>(piece.size());
  // The UTF-16 of the text, decoded as UnicodeString::fromUTF8 decodes it (an ill-formed
  // sequence reads as one U+FFFD), so that the cursors below can walk it in step. An ASCII byte
  // is never part of an ill-formed sequence, so a piece cut at one decodes as in the whole text.
  text.remove();
  for (int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT_OR_FFFD(bytes, i, length, c);
    text.append(c);
  }
  // The iterator is made on first need (making one costs more than reading a chunk of ASCII).
  if (!breaks) {
    UErrorCode status = U_ZERO_ERROR;
    breaks.reset(icu::BreakIterator::createWordInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !breaks) {
      breaks.reset();
      throw std::runtime_error(std::string("text search: no word break iterator: ") +
                               u_errorName(status));
    }
  }
  breaks->setText(text);
  // UTF-16 units, code points and bytes before the cursor, moved forward as boundaries come.
  int32_t unit = 0;
  std::size_t code_points = 0;
  int32_t byte = 0;
  auto advance = [&](int32_t to) {
    while (unit < to) {
      UChar32 c;
      U8_NEXT_OR_FFFD(bytes, byte, length, c);
      unit += U16_LENGTH(c);
      ++code_points;
    }
  };
  WordSpan span;
  int32_t start = breaks->first();
  for (int32_t end = breaks->next(); end != icu::BreakIterator::DONE;
       start = end, end = breaks->next()) {
    if (!is_word(breaks->getRuleStatus())) continue;
    advance(start);
    span.start = code_points_before + code_points;
    span.byte_start = bytes_before + static_cast<std::size_t>(byte);
    advance(end);
    span.end = code_points_before + code_points;
    span.byte_end = bytes_before + static_cast<std::size_t>(byte);
    // ASCII folds to its lower case (NFD leaves it, it has no marks); the rest goes through ICU.
    bool ascii = true;
    for (int32_t i = start; i < end && ascii; ++i) ascii = text.charAt(i) < 0x80;
    word.clear();
    if (ascii) {
      for (std::size_t i = span.byte_start; i < span.byte_end; ++i) {
        const char c = piece[i - bytes_before];
        word += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
      }
    } else {
      folded(icu::UnicodeString(text, start, end - start)).toUTF8String(word);
    }
    if (word.empty()) continue;
    span.folded = word;
    each(span);
  }
  advance(text.length());
  // The iterator must not keep pointing into the text past this call.
  text.remove();
  breaks->setText(text);
  return code_points;
}

std::vector<Word> WordReader::words(std::string_view utf8) {
  std::vector<Word> out;
  read(utf8, [&](const WordSpan& w) { out.push_back({std::string(w.folded), w.start, w.end}); });
  return out;
}

std::vector<Word> words_of(std::string_view utf8) {
  return WordReader().words(utf8);
}

}  // namespace platform::text_search
