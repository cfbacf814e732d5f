#include "backend/common/chunking.h"

#include <algorithm>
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

}  // namespace

Chunker::Chunker(std::int64_t chunk_size, std::int64_t chunk_overlap)
    : splitter_(checked_size(chunk_size, chunk_overlap), static_cast<std::size_t>(chunk_overlap)) {}

Chunks Chunker::prepare_chunks(const std::string& case_id, const std::string& content,
                               const std::string& source) const {
  Chunks out;
  prepare_chunks_in_parts(case_id, content, source, SIZE_MAX, [&out](Chunks& part) {
    if (out.empty()) {
      out = std::move(part);
    } else {
      std::move(part.begin(), part.end(), std::back_inserter(out));
    }
  });
  return out;
}

void Chunker::prepare_chunks_in_parts(const std::string& case_id, const std::string& content,
                                      const std::string& source, std::size_t max_chunks,
                                      const std::function<void(Chunks&)>& part) const {
  if (platform::text::is_blank(content)) {
    logging::app().warn("Empty content for source {}, skipping", source);
    return;
  }
  max_chunks = std::max<std::size_t>(max_chunks, 1);
  Chunks current;
  std::size_t index = 0;
  splitter_.split_text(content, [&](std::string_view text) {
    current.push_back({cases::chunk_id(case_id, source, index), std::string(text),
                       cases::ChunkMetadata{case_id, source, index}});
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
