#include "text_search/words.h"

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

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

std::vector<Word> words_of(std::string_view utf8) {
  std::vector<Word> out;
  if (utf8.empty()) return out;
  const icu::UnicodeString text = icu::UnicodeString::fromUTF8(
      icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> words(
      icu::BreakIterator::createWordInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status) || !words) {
    throw std::runtime_error(std::string("text search: no word break iterator: ") +
                             u_errorName(status));
  }
  words->setText(text);
  // Code points before each boundary, counted as the boundaries come (UTF-16 offsets grow).
  int32_t unit = 0;
  std::size_t code_points = 0;
  auto advance = [&](int32_t to) {
    code_points += static_cast<std::size_t>(text.countChar32(unit, to - unit));
    unit = to;
  };
  int32_t start = words->first();
  for (int32_t end = words->next(); end != icu::BreakIterator::DONE;
       start = end, end = words->next()) {
    if (!is_word(words->getRuleStatus())) continue;
    advance(start);
    const std::size_t first = code_points;
    advance(end);
    std::string word = utf8_of(folded(icu::UnicodeString(text, start, end - start)));
    if (word.empty()) continue;
    out.push_back({std::move(word), first, code_points});
  }
  return out;
}

}  // namespace platform::text_search
