#include "text_splitter/recursive_splitter.h"

#include <bit>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <stdexcept>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "text_splitter/utf8.h"

namespace platform::text {
namespace {

// One piece of the text being split: a byte range and its length in code points. The pieces
// of one split are consecutive and cover the text, so a run of them is again one range.
struct Piece {
  const char* begin;
  const char* end;
  std::size_t length;
};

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

// Bit masks over a block of up to 64 bytes: where `byte` occurs, and which bytes start a code
// point (all but the continuation bytes 10xxxxxx).
struct BlockMasks {
  std::uint64_t matches;
  std::uint64_t starts;
};

BlockMasks scan_block_scalar(const char* p, std::size_t n, char byte) {
  BlockMasks m{0, 0};
  for (std::size_t i = 0; i < n; ++i) {
    m.matches |= static_cast<std::uint64_t>(p[i] == byte) << i;
    m.starts |= static_cast<std::uint64_t>(!is_continuation(p[i])) << i;
  }
  return m;
}

BlockMasks scan_block(const char* p, std::size_t n, char byte) {
#if defined(__SSE2__)
  if (n == 64) {
    const __m128i wanted = _mm_set1_epi8(byte);
    const __m128i continuation_limit = _mm_set1_epi8(-64);
    BlockMasks m{0, 0};
    for (int k = 0; k < 4; ++k) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
      const auto hits = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, wanted)));
      const auto continuations =
          static_cast<unsigned>(_mm_movemask_epi8(_mm_cmplt_epi8(v, continuation_limit)));
      m.matches |= static_cast<std::uint64_t>(hits) << (16 * k);
      m.starts |= static_cast<std::uint64_t>(~continuations & 0xFFFFu) << (16 * k);
    }
    return m;
  }
#endif
  return scan_block_scalar(p, n, byte);
}

// True when `separator`, whose first byte is known to match at `at`, occurs at `at`.
bool rest_matches(const char* at, const char* end, std::string_view separator) {
  if (static_cast<std::size_t>(end - at) < separator.size()) return false;
  for (std::size_t i = 1; i < separator.size(); ++i) {
    if (at[i] != separator[i]) return false;
  }
  return true;
}

constexpr std::uint64_t ALL_START = ~std::uint64_t{0};

// std::popcount becomes a library call on x86-64 without the POPCNT instruction; the
// inline bit-parallel count is faster than that call.
std::size_t count_bits(std::uint64_t x) {
#if defined(__x86_64__) && !defined(__POPCNT__)
  x -= (x >> 1) & 0x5555555555555555u;
  x = (x & 0x3333333333333333u) + ((x >> 2) & 0x3333333333333333u);
  x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0Fu;
  return static_cast<std::size_t>((x * 0x0101010101010101u) >> 56);
#else
  return static_cast<std::size_t>(std::popcount(x));
#endif
}

// Code points that start in the first `offset` (< 64) bytes of a block.
std::size_t starts_below(std::uint64_t starts, int offset) {
  if (starts == ALL_START) return static_cast<std::size_t>(offset);
  return count_bits(starts & ((std::uint64_t{1} << offset) - 1));
}

// Cuts [begin, end) before every occurrence of `separator` (non-empty) except at `begin`,
// overlapping occurrences included, and appends the pieces with their code point counts.
// One pass over 64-byte blocks finds the candidate positions (the separator's first byte)
// and counts code points at the same time.
void cut_at_separator(std::vector<Piece>& pieces, const char* begin, const char* end,
                      std::string_view separator) {
  const char* start = begin;
  std::size_t code_points_before_block = 0;
  std::size_t code_points_before_start = 0;
  for (const char* block = begin; block < end; block += 64) {
    const auto n = std::min<std::size_t>(64, static_cast<std::size_t>(end - block));
    BlockMasks m = scan_block(block, n, separator[0]);
    while (m.matches != 0) {
      const int offset = std::countr_zero(m.matches);
      m.matches &= m.matches - 1;
      const char* hit = block + offset;
      if (hit == start || (separator.size() > 1 && !rest_matches(hit, end, separator))) continue;
      const std::size_t code_points = code_points_before_block + starts_below(m.starts, offset);
      pieces.push_back({start, hit, code_points - code_points_before_start});
      start = hit;
      code_points_before_start = code_points;
    }
    code_points_before_block += m.starts == ALL_START ? 64 : count_bits(m.starts);
  }
  pieces.push_back({start, end, code_points_before_block - code_points_before_start});
}

// Cuts [begin, end) between code points.
void cut_at_code_points(std::vector<Piece>& pieces, const char* begin, const char* end) {
  const char* start = begin;
  for (const char* p = begin + 1; p < end; ++p) {
    if (!is_continuation(*p)) {
      pieces.push_back({start, p, is_continuation(*start) ? 0u : 1u});
      start = p;
    }
  }
  pieces.push_back({start, end, is_continuation(*start) ? 0u : 1u});
}

// Joins consecutive pieces into chunks of at most chunk_size code points. When the next
// piece does not fit, the current chunk is emitted and pieces are dropped from its front
// until what remains is at most chunk_overlap long and leaves room for the next piece.
void merge_pieces(std::vector<std::string>& chunks, const Piece* pieces, std::size_t count,
                  std::size_t chunk_size, std::size_t chunk_overlap) {
  auto emit = [&](std::size_t first, std::size_t last) {
    const std::string_view joined(pieces[first].begin,
                                  static_cast<std::size_t>(pieces[last].end - pieces[first].begin));
    const std::string_view chunk = trim_white_space(joined);
    if (!chunk.empty()) chunks.emplace_back(chunk);
  };

  std::size_t head = 0;   // first piece of the chunk being built
  std::size_t total = 0;  // code points in pieces [head, k)
  for (std::size_t k = 0; k < count; ++k) {
    const std::size_t length = pieces[k].length;
    if (total + length > chunk_size) {
      if (total > chunk_size) {
        // Cannot happen while every piece given here is shorter than chunk_size; kept to
        // report the same way the reference splitter does should that ever change.
        std::clog << "Created a chunk of size " << total << ", which is longer than the specified "
                  << chunk_size << '\n';
      }
      if (head < k) {
        emit(head, k - 1);
        while (total > chunk_overlap || (total + length > chunk_size && total > 0)) {
          total -= pieces[head].length;
          ++head;
        }
      }
    }
    total += length;
  }
  if (head < count) emit(head, count - 1);
}

}  // namespace

// State of one split_text() call: the result, and one piece buffer per recursion depth so
// the buffers are reused across the many sub-splits of a call.
struct RecursiveCharacterTextSplitter::Call {
  std::vector<std::string> chunks;
  std::vector<std::vector<Piece>> pieces_by_depth;
};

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
  bool recurse = false;
  std::size_t next_separator = 0;
  if (first_separator < separators_.size()) separator = separators_.back();
  for (std::size_t i = first_separator; i < separators_.size(); ++i) {
    const std::string& candidate = separators_[i];
    if (candidate.empty()) {
      separator = {};
      break;
    }
    if (find_separator(begin, end, candidate) != end) {
      separator = candidate;
      recurse = true;
      next_separator = i + 1;
      break;
    }
  }

  std::vector<Piece>& pieces = call.pieces_by_depth[depth];
  pieces.clear();
  if (separator.empty()) {
    cut_at_code_points(pieces, begin, end);
  } else {
    cut_at_separator(pieces, begin, end, separator);
  }

  // Runs of short pieces are merged; long pieces are split further or kept whole.
  std::size_t run_start = 0;
  for (std::size_t k = 0; k < pieces.size(); ++k) {
    const Piece piece = pieces[k];
    if (piece.length < chunk_size_) continue;
    merge_pieces(call.chunks, pieces.data() + run_start, k - run_start, chunk_size_,
                 chunk_overlap_);
    run_start = k + 1;
    const std::string_view piece_text(piece.begin,
                                      static_cast<std::size_t>(piece.end - piece.begin));
    if (recurse) {
      split_range(call, piece_text, next_separator, depth + 1);
    } else {
      call.chunks.emplace_back(piece_text);
    }
  }
  merge_pieces(call.chunks, pieces.data() + run_start, pieces.size() - run_start, chunk_size_,
               chunk_overlap_);
}

bool is_blank(std::string_view utf8_text) {
  return trim_white_space(utf8_text).empty();
}

}  // namespace platform::text
