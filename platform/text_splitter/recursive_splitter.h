// Recursive character text splitter.
//
// Cuts a text into pieces of at most `chunk_size` code points that overlap by at most
// `chunk_overlap` code points, preferring to cut at the earliest separator of the list that
// occurs in the text ("\n\n", then "\n", then " ", then between any two characters by
// default). It reproduces LangChain's RecursiveCharacterTextSplitter (JavaScript edition,
// keepSeparator on), except that lengths count Unicode code points instead of UTF-16 units:
//
//  * a separator stays at the start of the piece that follows it;
//  * consecutive pieces shorter than `chunk_size` are joined greedily, and each new chunk
//    starts with the tail of the previous one, at most `chunk_overlap` code points long;
//  * a piece of `chunk_size` code points or more is split again with the following
//    separators; when no separator is left it is returned as it is;
//  * every joined chunk is trimmed of white space (JavaScript's trim() set, see utf8.h),
//    and chunks left empty are dropped.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace platform::text {

class RecursiveCharacterTextSplitter {
 public:
  // Throws std::invalid_argument when chunk_size == 0 or chunk_overlap >= chunk_size.
  // An empty separator stands for "between any two code points"; an empty list behaves
  // like {""}.
  RecursiveCharacterTextSplitter(std::size_t chunk_size, std::size_t chunk_overlap,
                                 std::vector<std::string> separators = {"\n\n", "\n", " ", ""});

  // Splits UTF-8 text into chunks, in text order. Safe to call from several threads at once.
  std::vector<std::string> split_text(std::string_view utf8_text) const;

  std::size_t chunk_size() const noexcept { return chunk_size_; }
  std::size_t chunk_overlap() const noexcept { return chunk_overlap_; }
  const std::vector<std::string>& separators() const noexcept { return separators_; }

 private:
  struct Call;

  void split_range(Call& call, std::string_view text, std::size_t first_separator,
                   std::size_t depth) const;

  std::size_t chunk_size_;
  std::size_t chunk_overlap_;
  std::vector<std::string> separators_;
};

// True when the text is empty or made only of white space, in the set the splitter trims.
bool is_blank(std::string_view utf8_text);

}  // namespace platform::text
