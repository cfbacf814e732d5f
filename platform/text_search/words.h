#pragma once
// The words of a text as a full-text index sees them. Words are Unicode words (the word
// boundaries of UAX #29, by ICU's word break iterator, with its dictionaries for scripts written
// without spaces); only segments that hold letters, digits, kana or ideographs are words, never
// spaces or punctuation. ICU counts "@" among the letters, so "x@y.com" is one word and "@" alone
// is one too. Each word is folded for matching in every script alike: canonical
// decomposition (NFD), every nonspacing combining mark removed (accents, tonos, niqqud,
// harakat...), then Unicode full case folding, so "Café", "CAFE" and "café" are one word, and so
// are "Ἀθῆναι" and "αθηναι". A word keeps where it lies in the text, in code points.
//
// Thread safety: the functions keep no state between calls and may be called from any number of
// threads at once (each call has ICU objects of its own). A WordReader keeps its ICU objects
// from one text to the next (made when a text first needs them: plain ASCII is read without
// ICU); it is used by one thread at a time.
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace platform::text_search {

struct Word {
  std::string folded;     // UTF-8
  std::size_t start = 0;  // code points of the text before the word
  std::size_t end = 0;    // code points of the text up to the word's end
};

// The words of a UTF-8 text, in order. Invalid UTF-8 reads as U+FFFD (one code point per bad
// byte), which is no word.
std::vector<Word> words_of(std::string_view utf8);

// A word as a WordReader passes it: `folded` is valid during the call only; the span is in code
// points (as Word's) and in bytes of the UTF-8 text.
struct WordSpan {
  std::string_view folded;
  std::size_t start = 0;
  std::size_t end = 0;
  std::size_t byte_start = 0;
  std::size_t byte_end = 0;
};

// Reads the words of many texts, one after another, with the same ICU objects (words_of makes
// them anew for each text). The words are exactly those of words_of.
class WordReader {
 public:
  // A reader reads plain ASCII itself and the rest with ICU, with the same words as ICU alone
  // would give; `ascii_fast_path` false has it read everything with ICU (what the fast path is
  // tested against).
  explicit WordReader(bool ascii_fast_path = true);
  ~WordReader();
  WordReader(const WordReader&) = delete;
  WordReader& operator=(const WordReader&) = delete;

  // Calls `each` for every word of the text, in order.
  void read(std::string_view utf8, const std::function<void(const WordSpan&)>& each);
  std::vector<Word> words(std::string_view utf8);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// One word (or any text) folded as words_of() folds each word: NFD, nonspacing marks removed,
// full case folding.
std::string fold(std::string_view utf8);

}  // namespace platform::text_search
