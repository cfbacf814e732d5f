#include "text_splitter/recursive_splitter.h"

#include <cstring>
#include <iostream>
#include <stdexcept>

#include "text_splitter/utf8.h"

namespace platform::text {

// One piece of the text being split: a byte range and its length in code points. The pieces
// of one split are consecutive and cover the text, so a run of them is again one range.
struct RecursiveCharacterTextSplitter::Piece {
  const char* begin;
  const char* end;
  std::size_t length;
};

// State of one split_text() call: the result, and one piece buffer per recursion depth so
// the buffers are reused across the many sub-splits of a call.
struct RecursiveCharacterTextSplitter::Call {
  std::vector<std::string> chunks;
  std::vector<std::vector<Piece>> pieces_by_depth;
};

namespace {

bool is_continuation(char c) {
  return static_cast<signed char>(c) < -64;
}

// Position of the first occurrence of `separator` (non-empty) in [from, end), or end.
const char* find_separator(const char* from, const char* end, std::string_view separator) {
  if (from >= end) return end;
  if (separator.size() == 1) {
    const void* hit = std::memchr(from, separator[0], static_cast<std::size_t>(end - from));
    return hit != nullptr ? static_cast<const char*>(hit) : end;
  }
  const std::string_view haystack(from, static_cast<std::size_t>(end - from));
  const std::size_t at = haystack.find(separator);
  return at == std::string_view::npos ? end : from + at;
}

}  // namespace

RecursiveCharacterTextSplitter::RecursiveCharacterTextSplitter(std::size_t chunk_size,
                                                               std::size_t chunk_overlap,
                                                               std::vector<std::string> separators)
    : chunk_size_(chunk_size), chunk_overlap_(chunk_overlap), separators_(std::move(separators)) {
  if (chunk_size_ == 0) {
    throw std::invalid_argument("text splitter: chunk_size must be greater than 0");
  }
  if (chunk_overlap_ >= chunk_size_) {
    throw std::invalid_argument("text splitter: chunk_overlap (" + std::to_string(chunk_overlap_) +
                                ") must be smaller than chunk_size (" +
                                std::to_string(chunk_size_) + ")");
  }
}

std::vector<std::string> RecursiveCharacterTextSplitter::split_text(
    std::string_view utf8_text) const {
  Call call;
  if (utf8_text.empty()) return {};
  // Each level of recursion moves at least one separator further, so depth never exceeds
  // the number of separators.
  call.pieces_by_depth.resize(separators_.size() + 1);
  split_range(call, utf8_text, 0, 0);
  return std::move(call.chunks);
}

// Splits `text` (non-empty) with the separators from index `first_separator` on.
void RecursiveCharacterTextSplitter::split_range(Call& call, std::string_view text,
                                                 std::size_t first_separator,
                                                 std::size_t depth) const {
  const char* const begin = text.data();
  const char* const end = begin + text.size();

  // The separator is the first one, from `first_separator` on, that occurs in the text; an
  // empty separator is taken as soon as it is reached. When none occurs, the last one is
  // used (it then cuts nothing). Over-long pieces are split again with the separators after
  // the chosen one, unless the empty separator was chosen, or none occurred.
  std::string_view separator;
  const char* first_hit = end;
  bool recurse = false;
  std::size_t next_separator = 0;
  if (first_separator < separators_.size()) separator = separators_.back();
  for (std::size_t i = first_separator; i < separators_.size(); ++i) {
    const std::string& candidate = separators_[i];
    if (candidate.empty()) {
      separator = {};
      break;
    }
    first_hit = find_separator(begin, end, candidate);
    if (first_hit != end) {
      separator = candidate;
      recurse = true;
      next_separator = i + 1;
      break;
    }
  }

  std::vector<Piece>& pieces = call.pieces_by_depth[depth];
  pieces.clear();
  if (separator.empty()) {
    // One piece per code point.
    const char* start = begin;
    for (const char* p = begin + 1; p < end; ++p) {
      if (!is_continuation(*p)) {
        pieces.push_back({start, p, is_continuation(*start) ? 0u : 1u});
        start = p;
      }
    }
    pieces.push_back({start, end, is_continuation(*start) ? 0u : 1u});
  } else {
    // Cut before every occurrence of the separator (overlapping ones included), except at
    // the very start, so the separator begins the piece after the cut.
    const char* start = begin;
    for (const char* hit = first_hit; hit != end; hit = find_separator(hit + 1, end, separator)) {
      if (hit == start) continue;
      const std::string_view piece(start, static_cast<std::size_t>(hit - start));
      pieces.push_back({start, hit, count_code_points(piece)});
      start = hit;
    }
    const std::string_view last(start, static_cast<std::size_t>(end - start));
    pieces.push_back({start, end, count_code_points(last)});
  }

  // Runs of short pieces are merged; long pieces are split further or kept whole.
  std::size_t run_start = 0;
  for (std::size_t k = 0; k < pieces.size(); ++k) {
    const Piece piece = pieces[k];
    if (piece.length < chunk_size_) continue;
    merge_pieces(call, pieces.data() + run_start, k - run_start);
    run_start = k + 1;
    const std::string_view piece_text(piece.begin,
                                      static_cast<std::size_t>(piece.end - piece.begin));
    if (recurse) {
      split_range(call, piece_text, next_separator, depth + 1);
    } else {
      call.chunks.emplace_back(piece_text);
    }
  }
  merge_pieces(call, pieces.data() + run_start, pieces.size() - run_start);
}

// Joins consecutive pieces into chunks of at most chunk_size code points. When the next
// piece does not fit, the current chunk is emitted and pieces are dropped from its front
// until what remains is at most chunk_overlap long and leaves room for the next piece.
void RecursiveCharacterTextSplitter::merge_pieces(Call& call, const Piece* pieces,
                                                  std::size_t count) const {
  auto emit = [&](std::size_t first, std::size_t last) {
    const std::string_view joined(pieces[first].begin,
                                  static_cast<std::size_t>(pieces[last].end - pieces[first].begin));
    const std::string_view chunk = trim_white_space(joined);
    if (!chunk.empty()) call.chunks.emplace_back(chunk);
  };

  std::size_t head = 0;   // first piece of the chunk being built
  std::size_t total = 0;  // code points in pieces [head, k)
  for (std::size_t k = 0; k < count; ++k) {
    const std::size_t length = pieces[k].length;
    if (total + length > chunk_size_) {
      if (total > chunk_size_) {
        // Cannot happen while every piece given here is shorter than chunk_size; kept to
        // report the same way the reference splitter does should that ever change.
        std::clog << "Created a chunk of size " << total << ", which is longer than the specified "
                  << chunk_size_ << '\n';
      }
      if (head < k) {
        emit(head, k - 1);
        while (total > chunk_overlap_ || (total + length > chunk_size_ && total > 0)) {
          total -= pieces[head].length;
          ++head;
        }
      }
    }
    total += length;
  }
  if (head < count) emit(head, count - 1);
}

bool is_blank(std::string_view utf8_text) {
  return trim_white_space(utf8_text).empty();
}

}  // namespace platform::text
