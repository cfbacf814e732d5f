#include "backend/common/chunking.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <stdexcept>

#include "backend/logging.h"
#include "text_splitter/utf8.h"

namespace verquill::common::chunking {
namespace {

std::size_t checked_size(std::int64_t chunk_size, std::int64_t chunk_overlap) {
  if (chunk_size <= 0) {
    throw std::invalid_argument("CHUNK_SIZE must be a positive number of characters, got " +
                                std::to_string(chunk_size));
  }
  if (chunk_overlap < 0 || chunk_overlap >= chunk_size) {
    throw std::invalid_argument("CHUNK_OVERLAP must be at least 0 and smaller than CHUNK_SIZE (" +
                                std::to_string(chunk_size) + "), got " +
                                std::to_string(chunk_overlap));
  }
  return static_cast<std::size_t>(chunk_size);
}

// A position in a UTF-8 text, with the code points and form feeds before it.
struct TextCursor {
  TextCursor(std::string_view text, bool count_form_feeds)
      : text(text), count_form_feeds(count_form_feeds) {}

  // Moves forward to byte `to` (a code point boundary at or after the cursor).
  void advance_to(std::size_t to) {
    const char* p = text.data() + byte;
    const char* const end = text.data() + to;
    // Continuation bytes (10xxxxxx) are counted eight at a time: each byte of `sum` counts those
    // of its lane, for at most 255 words before the lanes are added up.
    std::size_t continuation = 0;
    constexpr std::uint64_t HIGH = 0x8080808080808080;
    constexpr std::uint64_t ONES = 0x0101010101010101;
    while (end - p >= 8) {
      std::uint64_t sum = 0;
      for (int words = 0; words < 255 && end - p >= 8; ++words, p += 8) {
        std::uint64_t x;
        std::memcpy(&x, p, 8);
        sum += (x & ~(x << 1) & HIGH) >> 7;
      }
      continuation += static_cast<std::size_t>((sum * ONES) >> 56);
    }
    for (; p < end; ++p) continuation += (static_cast<unsigned char>(*p) & 0xC0) == 0x80;
    if (count_form_feeds) {
      for (const char* at = text.data() + byte;
           (at = static_cast<const char*>(
                std::memchr(at, '\f', static_cast<std::size_t>(end - at))));
           ++at) {
        ++form_feeds;
      }
    }
    code_points += (to - byte) - continuation;
    byte = to;
  }

  std::string_view text;
  bool count_form_feeds;
  std::size_t byte = 0;
  std::size_t code_points = 0;
  std::size_t form_feeds = 0;
};

}  // namespace

Chunker::Chunker(std::int64_t chunk_size, std::int64_t chunk_overlap)
    : splitter_(checked_size(chunk_size, chunk_overlap), static_cast<std::size_t>(chunk_overlap)) {}

Chunks Chunker::prepare_chunks(const std::string& case_id, const std::string& content,
                               const std::string& source, bool paged) const {
  Chunks out;
  prepare_chunks_in_parts(
      case_id, content, source, SIZE_MAX,
      [&out](Chunks& part) {
        if (out.empty()) {
          out = std::move(part);
        } else {
          std::move(part.begin(), part.end(), std::back_inserter(out));
        }
      },
      paged);
  return out;
}

void Chunker::prepare_chunks_in_parts(const std::string& case_id, const std::string& content,
                                      const std::string& source, std::size_t max_chunks,
                                      const std::function<void(Chunks&)>& part, bool paged) const {
  if (platform::text::is_blank(content)) {
    logging::app().warn("Empty content for source {}, skipping", source);
    return;
  }
  max_chunks = std::max<std::size_t>(max_chunks, 1);
  Chunks current;
  std::size_t index = 0;
  // Chunks start and end in text order (each after the one before), so one cursor walks the
  // text once to their starts and another to their ends.
  TextCursor at_start(content, paged);
  TextCursor at_end(content, paged);
  splitter_.split_text(content, [&](std::string_view text) {
    const auto begin = static_cast<std::size_t>(text.data() - content.data());
    at_start.advance_to(begin);
    if (begin + text.size() < at_end.byte) at_end = at_start;
    at_end.advance_to(begin + text.size());
    cases::ChunkMetadata metadata{case_id, source, index};
    metadata.char_start = at_start.code_points;
    metadata.char_end = at_end.code_points;
    if (paged) {
      metadata.page_start = at_start.form_feeds + 1;
      metadata.page_end = at_end.form_feeds + 1;
    }
    current.push_back(
        {cases::chunk_id(case_id, source, index), std::string(text), std::move(metadata)});
    ++index;
    if (current.size() >= max_chunks) {
      part(current);
      current = Chunks{};
    }
  });
  if (!current.empty()) part(current);
}

std::size_t Chunker::count_chunks(const std::string& content) const {
  if (platform::text::is_blank(content)) return 0;
  return splitter_.count_chunks(content);
}

}  // namespace verquill::common::chunking
