#include "backend/common/chunking.h"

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
  if (chunk_overlap < 0 || chunk_overlap >= chunk_size) {
    throw std::invalid_argument("CHUNK_OVERLAP must be at least 0 and smaller than CHUNK_SIZE (" +
                                std::to_string(chunk_size) + "), got " +
                                std::to_string(chunk_overlap));
  }
  g_splitter = std::make_unique<platform::text::RecursiveCharacterTextSplitter>(
      static_cast<std::size_t>(chunk_size), static_cast<std::size_t>(chunk_overlap));
}

const platform::text::RecursiveCharacterTextSplitter& text_splitter() {
  if (!g_splitter) throw std::logic_error("the text splitter is not configured");
  return *g_splitter;
}

Chunks prepare_chunks(const std::string& case_id, const std::string& content,
                      const std::string& source) {
  Chunks out;
  if (platform::text::is_blank(content)) {
    logging::app().warn("Empty content for source {}, skipping", source);
    return out;
  }
  out.documents = text_splitter().split_text(content);
  const std::size_t n = out.documents.size();
  out.metadatas.reserve(n);
  out.ids.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    out.metadatas.push_back(Json{{"case_id", case_id}, {"source", source}, {"chunk_index", i}});
    out.ids.push_back(case_id + ":" + source + ":" + std::to_string(i));
  }
  return out;
}

}  // namespace verquill::common::chunking
