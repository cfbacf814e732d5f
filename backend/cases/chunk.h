#pragma once
// A chunk as the service handles it: a piece of one document's text, with its id and the
// metadata stored with it. Only the case store turns metadata into its stored form and back.
//
// Thread safety: plain values.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace verquill::cases {

struct ChunkMetadata {
  std::string case_id{};
  // The document the chunk belongs to. Absent only in chunks that earlier versions stored
  // without one.
  std::optional<std::string> source{};
  std::optional<std::size_t> chunk_index{};  // counted from 0 within the document
  // Where the chunk's text lies in its document's text: code points [char_start, char_end). For
  // a paged document (a PDF), the pages it spans, counted from 1 (a form feed ends each page).
  // Absent in chunks that earlier versions stored, and the pages in documents without pages.
  std::optional<std::size_t> char_start{};
  std::optional<std::size_t> char_end{};
  std::optional<std::size_t> page_start{};
  std::optional<std::size_t> page_end{};

  // The source as shown to people and models: "unknown" for a chunk stored without one.
  std::string source_or_unknown() const { return source.value_or("unknown"); }
};

struct Chunk {
  std::string id;  // chunk_id(case_id, source, index)
  std::string text;
  ChunkMetadata metadata;
};

using Chunks = std::vector<Chunk>;

// "{case_id}:{source}:{index}": the id of a document's chunk, unique within its case.
inline std::string chunk_id(const std::string& case_id, const std::string& source,
                            std::size_t index) {
  return case_id + ":" + source + ":" + std::to_string(index);
}

}  // namespace verquill::cases
