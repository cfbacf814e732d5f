#include "text_splitter/recursive_splitter.h"

#include <bit>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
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

// Cuts [begin, end) into pieces and hands them out in order, a bounded number at a time, so
// that a long text never needs all its pieces at once. With a separator (non-empty), the text is
// cut before every occurrence of it except at `begin`, overlapping occurrences included; one
// pass over 64-byte blocks finds the candidate positions (the separator's first byte) and counts
// code points at the same time. Without one, the text is cut between code points.
class PieceCutter {
 public:
  PieceCutter(const char* begin, const char* end, std::string_view separator)
      : end_(end), separator_(separator), start_(begin), block_(begin), point_(begin + 1) {}

  // Appends up to `max` (> 0) further pieces to `out`; false once every piece was handed out.
  bool next(std::vector<Piece>& out, std::size_t max) {
    if (done_) return false;
    if (separator_.empty()) {
      cut_at_code_points(out, max);
    } else {
      cut_at_separator(out, max);
    }
    return true;
  }

 private:
  void cut_at_separator(std::vector<Piece>& out, std::size_t max) {
    std::size_t added = 0;
    for (;;) {
      if (!in_block_) {
        if (block_ >= end_) {
          if (added == max) return;
          out.push_back({start_, end_, code_points_before_block_ - code_points_before_start_});
          done_ = true;
          return;
        }
        const auto n = std::min<std::size_t>(64, static_cast<std::size_t>(end_ - block_));
        masks_ = scan_block(block_, n, separator_[0]);
        in_block_ = true;
      }
      while (masks_.matches != 0) {
        if (added == max) return;
        const int offset = std::countr_zero(masks_.matches);
        masks_.matches &= masks_.matches - 1;
        const char* hit = block_ + offset;
        if (hit == start_ || (separator_.size() > 1 && !rest_matches(hit, end_, separator_))) {
          continue;
        }
        const std::size_t code_points =
            code_points_before_block_ + starts_below(masks_.starts, offset);
        out.push_back({start_, hit, code_points - code_points_before_start_});
        ++added;
        start_ = hit;
        code_points_before_start_ = code_points;
      }
      code_points_before_block_ += masks_.starts == ALL_START ? 64 : count_bits(masks_.starts);
      block_ += std::min<std::ptrdiff_t>(64, end_ - block_);
      in_block_ = false;
    }
  }

  void cut_at_code_points(std::vector<Piece>& out, std::size_t max) {
    std::size_t added = 0;
    for (; point_ < end_; ++point_) {
      if (is_continuation(*point_)) continue;
      if (added == max) return;
      out.push_back({start_, point_, is_continuation(*start_) ? 0u : 1u});
      ++added;
      start_ = point_;
    }
    if (added == max) return;
    out.push_back({start_, end_, is_continuation(*start_) ? 0u : 1u});
    done_ = true;
  }

  const char* const end_;
  const std::string_view separator_;
  const char* start_;  // start of the piece being cut
  bool done_ = false;
  // Cutting at a separator: the block being scanned, and what is left of its masks.
  const char* block_;
  bool in_block_ = false;
  BlockMasks masks_{0, 0};
  std::size_t code_points_before_block_ = 0;
  std::size_t code_points_before_start_ = 0;
  // Cutting between code points: the next byte to look at.
  const char* point_;
};

// Joins consecutive pieces into chunks of at most chunk_size code points, one piece at a time.
// When the next piece does not fit, the current chunk is emitted and pieces are dropped from its
// front until what remains is at most chunk_overlap long and leaves room for the next piece. It
// holds only the pieces of the chunk being built, at most chunk_size + 1 of them for valid UTF-8.
class PieceMerger {
 public:
  PieceMerger(std::size_t chunk_size, std::size_t chunk_overlap, const ChunkSink& sink)
      : chunk_size_(chunk_size), chunk_overlap_(chunk_overlap), sink_(sink) {}

  void add(const Piece& piece) {
    const std::size_t length = piece.length;
    if (total_ + length > chunk_size_) {
      if (total_ > chunk_size_) {
        // Cannot happen while every piece given here is shorter than chunk_size; kept to
        // report the same way the reference splitter does should that ever change.
        std::clog << "Created a chunk of size " << total_ << ", which is longer than the specified "
                  << chunk_size_ << '\n';
      }
      if (!held_.empty()) {
        emit();
        while (total_ > chunk_overlap_ || (total_ + length > chunk_size_ && total_ > 0)) {
          total_ -= held_.front().length;
          held_.pop_front();
        }
      }
    }
    held_.push_back(piece);
    total_ += length;
  }

  // Emits the chunk being built, and starts afresh.
  void finish() {
    if (!held_.empty()) emit();
    held_.clear();
    total_ = 0;
  }

 private:
  void emit() {
    const std::string_view joined(held_.front().begin,
                                  static_cast<std::size_t>(held_.back().end - held_.front().begin));
    const std::string_view chunk = trim_white_space(joined);
    if (!chunk.empty()) sink_(chunk);
  }

  const std::size_t chunk_size_;
  const std::size_t chunk_overlap_;
  const ChunkSink& sink_;
  std::deque<Piece> held_;  // the pieces of the chunk being built
  std::size_t total_ = 0;   // their code points
};

}  // namespace

// State of one split: where chunks go, how many pieces are cut at a time, and one piece buffer
// per recursion depth so the buffers are reused across the many sub-splits of a call.
struct RecursiveCharacterTextSplitter::Call {
  const ChunkSink& sink;
  std::size_t window;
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
  std::vector<std::string> chunks;
  split_text(utf8_text, [&chunks](std::string_view chunk) { chunks.emplace_back(chunk); });
  return chunks;
}

void RecursiveCharacterTextSplitter::split_text(std::string_view utf8_text,
                                                const ChunkSink& sink) const {
  split_text_in_windows(utf8_text, sink, DEFAULT_PIECE_WINDOW);
}

std::size_t RecursiveCharacterTextSplitter::count_chunks(std::string_view utf8_text) const {
  std::size_t count = 0;
  split_text(utf8_text, [&count](std::string_view) { ++count; });
  return count;
}

void RecursiveCharacterTextSplitter::split_text_in_windows(std::string_view utf8_text,
                                                           const ChunkSink& sink,
                                                           std::size_t window) const {
  if (utf8_text.empty()) return;
  Call call{sink, std::max<std::size_t>(window, 1), {}};
  // Each level of recursion moves at least one separator further, so depth never exceeds
  // the number of separators.
  call.pieces_by_depth.resize(separators_.size() + 1);
  split_range(call, utf8_text, 0, 0);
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

  // Runs of short pieces are merged; long pieces end a run and are split further or kept whole.
  std::vector<Piece>& pieces = call.pieces_by_depth[depth];
  PieceCutter cutter(begin, end, separator);
  PieceMerger run(chunk_size_, chunk_overlap_, call.sink);
  for (;;) {
    pieces.clear();
    if (!cutter.next(pieces, call.window)) break;
    for (const Piece& piece : pieces) {
      if (piece.length < chunk_size_) {
        run.add(piece);
        continue;
      }
      run.finish();
      const std::string_view piece_text(piece.begin,
                                        static_cast<std::size_t>(piece.end - piece.begin));
      if (recurse) {
        split_range(call, piece_text, next_separator, depth + 1);
      } else {
        call.sink(piece_text);
      }
    }
  }
  run.finish();
}

bool is_blank(std::string_view utf8_text) {
  return trim_white_space(utf8_text).empty();
}

}  // namespace platform::text
