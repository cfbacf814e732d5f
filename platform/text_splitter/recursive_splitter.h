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
//
// Memory: besides the chunks it returns, a split needs a bounded amount whatever the text and
// its length. The text is cut into pieces a window at a time (DEFAULT_PIECE_WINDOW pieces per
// recursion level), and only the pieces of the chunk being built are kept; the chunks are the
// same as when all the pieces are cut first. The sink form hands out each chunk as it is made,
// so a caller can process a long text without holding all its chunks.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::text {

// Receives the chunks of a split, in text order; each view points into the text being split.
using ChunkSink = std::function<void(std::string_view chunk)>;

class RecursiveCharacterTextSplitter {
 public:
  // Pieces cut at a time per recursion level (24 bytes each).
  static constexpr std::size_t DEFAULT_PIECE_WINDOW = std::size_t{1} << 14;

  // Throws std::invalid_argument when chunk_size == 0 or chunk_overlap >= chunk_size.
  // An empty separator stands for "between any two code points"; an empty list behaves
  // like {""}.
  RecursiveCharacterTextSplitter(std::size_t chunk_size, std::size_t chunk_overlap,
                                 std::vector<std::string> separators = {"\n\n", "\n", " ", ""});

  // Splits UTF-8 text into chunks, in text order. Safe to call from several threads at once.
  std::vector<std::string> split_text(std::string_view utf8_text) const;
  // The same chunks, handed to `sink` one by one as they are made.
  void split_text(std::string_view utf8_text, const ChunkSink& sink) const;
  // The number of chunks split_text() makes.
  std::size_t count_chunks(std::string_view utf8_text) const;
  // split_text() cutting `window` pieces at a time (at least 1): lets tests make the windows
  // cut through short texts. SIZE_MAX cuts every piece of a range before merging any.
  void split_text_in_windows(std::string_view utf8_text, const ChunkSink& sink,
                             std::size_t window) const;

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
