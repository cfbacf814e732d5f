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

struct WordReader::State {
  std::unique_ptr<icu::BreakIterator> breaks;
  icu::UnicodeString text;  // the UTF-16 of the text being read
  std::string word;         // the folded word being passed
};

WordReader::WordReader() : state_(std::make_unique<State>()) {
  UErrorCode status = U_ZERO_ERROR;
  state_->breaks.reset(icu::BreakIterator::createWordInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status) || !state_->breaks) {
    throw std::runtime_error(std::string("text search: no word break iterator: ") +
                             u_errorName(status));
  }
}

WordReader::~WordReader() = default;

void WordReader::read(std::string_view utf8, const std::function<void(const WordSpan&)>& each) {
  if (utf8.empty()) return;
  if (utf8.size() > static_cast<std::size_t>(INT32_MAX / 2)) {
    throw std::length_error("text search: text too long");
  }
  const auto* bytes = reinterpret_cast<const uint8_t*>(utf8.data());
  const auto length = static_cast<int32_t>(utf8.size());
  // The UTF-16 of the text, decoded as UnicodeString::fromUTF8 decodes it (an ill-formed
  // sequence reads as one U+FFFD), so that the cursors below can walk it in step.
  icu::UnicodeString& text = state_->text;
  text.remove();
  for (int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT_OR_FFFD(bytes, i, length, c);
    text.append(c);
  }
  icu::BreakIterator& breaks = *state_->breaks;
  breaks.setText(text);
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
  std::string& word = state_->word;
  WordSpan span;
  int32_t start = breaks.first();
  for (int32_t end = breaks.next(); end != icu::BreakIterator::DONE;
       start = end, end = breaks.next()) {
    if (!is_word(breaks.getRuleStatus())) continue;
    advance(start);
    span.start = code_points;
    span.byte_start = static_cast<std::size_t>(byte);
    advance(end);
    span.end = code_points;
    span.byte_end = static_cast<std::size_t>(byte);
    // ASCII folds to its lower case (NFD leaves it, it has no marks); the rest goes through ICU.
    bool ascii = true;
    for (int32_t i = start; i < end && ascii; ++i) ascii = text.charAt(i) < 0x80;
    word.clear();
    if (ascii) {
      for (std::size_t i = span.byte_start; i < span.byte_end; ++i) {
        const char c = utf8[i];
        word += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
      }
    } else {
      folded(icu::UnicodeString(text, start, end - start)).toUTF8String(word);
    }
    if (word.empty()) continue;
    span.folded = word;
    each(span);
  }
  // The iterator must not keep pointing into the text past this call.
  text.remove();
  breaks.setText(text);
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
