/*
 * Cuts text with one process-wide splitter and gives each piece its metadata and id.
 * init_text_splitter has to run first: until then text_splitter throws std::logic_error, and so
 * does chunking or counting non-blank content. prepare_chunks collects what
 * prepare_chunks_in_parts hands to its callback, so both number chunks alike.
 */
#include "backend/common/chunking.h"

#include <algorithm>
#include <iterator>
#include <memory>
#include <stdexcept>

#include "backend/logging.h"

namespace verquill::common::chunking {
namespace {
std::unique_ptr<platform::text::RecursiveCharacterTextSplitter> g_splitter;
}

void init_text_splitter(std::int64_t chunk_size, std::int64_t chunk_overlap) {
  if (chunk_size <= 0) {
    throw std::invalid_argument("CHUNK_SIZE must be a positive number of characters, got " +
                                std::to_string(chunk_size));
  }
  // The overlap must leave room for new text in a chunk: with a size of 100, an overlap of 99 is
  // accepted and 100 is refused.
  if (chunk_overlap < 0 || chunk_overlap >= chunk_size) {
    throw std::invalid_argument("CHUNK_OVERLAP must be at least 0 and smaller than CHUNK_SIZE (" +
                                std::to_string(chunk_size) + "), got " +
                                std::to_string(chunk_overlap));
  }
  // A second call destroys the former splitter, so references obtained earlier from
  // text_splitter() must not be used after it.
  g_splitter = std::make_unique<platform::text::RecursiveCharacterTextSplitter>(
      static_cast<std::size_t>(chunk_size), static_cast<std::size_t>(chunk_overlap));
}

const platform::text::RecursiveCharacterTextSplitter& text_splitter() {
  if (!g_splitter) throw std::logic_error("the text splitter is not configured");
  return *g_splitter;
}

namespace {

// Appends to all three vectors together, so that one position describes one chunk in each. Case
// "c1", source "a.txt" and index 2 give the id "c1:a.txt:2".
void add_chunk(Chunks& out, const std::string& case_id, const std::string& source,
               std::string_view text, std::size_t index) {
  out.documents.emplace_back(text);
  out.metadatas.push_back(Json{{"case_id", case_id}, {"source", source}, {"chunk_index", index}});
  out.ids.push_back(case_id + ":" + source + ":" + std::to_string(index));
}

}  // namespace

Chunks prepare_chunks(const std::string& case_id, const std::string& content,
                      const std::string& source) {
  Chunks out;
  prepare_chunks_in_parts(case_id, content, source, SIZE_MAX, [&out](Chunks& part) {
    if (out.documents.empty()) {
      out = std::move(part);
    } else {
      std::move(part.documents.begin(), part.documents.end(), std::back_inserter(out.documents));
      std::move(part.metadatas.begin(), part.metadatas.end(), std::back_inserter(out.metadatas));
      std::move(part.ids.begin(), part.ids.end(), std::back_inserter(out.ids));
    }
  });
  return out;
}

void prepare_chunks_in_parts(const std::string& case_id, const std::string& content,
                             const std::string& source, std::size_t max_chunks,
                             const std::function<void(Chunks&)>& part) {
  if (platform::text::is_blank(content)) {
    logging::app().warn("Empty content for source {}, skipping", source);
    return;
  }
  max_chunks = std::max<std::size_t>(max_chunks, 1);
  Chunks current;
  // Counts over the whole content, not per part: five chunks with max_chunks 2 arrive as indexes
  // 0-1, 2-3 and 4.
  std::size_t index = 0;
  text_splitter().split_text(content, [&](std::string_view text) {
    add_chunk(current, case_id, source, text, index++);
    if (current.documents.size() >= max_chunks) {
      part(current);
      // The callback may have moved the vectors out, so the next part starts from a fresh, empty
      // object.
      current = Chunks{};
    }
  });
  // Hands over the last, partly filled part; nothing is left here when the count is a multiple of
  // max_chunks.
  if (!current.documents.empty()) part(current);
}

std::size_t count_chunks(const std::string& content) {
  if (platform::text::is_blank(content)) return 0;
  return text_splitter().count_chunks(content);
}

}  // namespace verquill::common::chunking
