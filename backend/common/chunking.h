#pragma once
// Chunking: one source document's text into overlapping chunks, each with its chunk metadata
// {case_id, source, chunk_index} and its id "{case_id}:{source}:{i}".
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "text_splitter/recursive_splitter.h"

namespace verquill::common::chunking {

using Json = nlohmann::ordered_json;

struct Chunks {
  std::vector<std::string> documents;
  std::vector<Json> metadatas;
  std::vector<std::string> ids;
};

// Configures the process-wide splitter once at start-up. Throws std::invalid_argument with a
// clear message when the size is not positive or the overlap is negative or not smaller than it.
void init_text_splitter(std::int64_t chunk_size, std::int64_t chunk_overlap);

const platform::text::RecursiveCharacterTextSplitter& text_splitter();

// The chunks of `content`, in document order; none (with a warning) for blank content.
Chunks prepare_chunks(const std::string& case_id, const std::string& content,
                      const std::string& source);

// The same chunks, handed to `part` in order in parts of at most `max_chunks` (at least 1), so
// that a long content never has all its chunks in memory at once. The ids and chunk_index values
// run on across the parts. No part (and the warning) for blank content.
void prepare_chunks_in_parts(const std::string& case_id, const std::string& content,
                             const std::string& source, std::size_t max_chunks,
                             const std::function<void(Chunks&)>& part);

// How many chunks prepare_chunks() makes of `content` (0 for blank content), without keeping them.
std::size_t count_chunks(const std::string& content);

}  // namespace verquill::common::chunking
