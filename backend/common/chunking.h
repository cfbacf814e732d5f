#pragma once
// Chunking: one document's text into overlapping chunks of at most CHUNK_SIZE characters, each
// with its chunk metadata {case_id, source, chunk_index}, where it lies in the text (code points
// [char_start, char_end)) and, for a paged text, the pages it spans (a form feed ends each page;
// a chunk never starts or ends with one, since chunks are trimmed of white space), and its id
// "{case_id}:{source}:{i}". A chunk's text is exactly the document's text at its span.
// main makes the one Chunker of the process from the settings and hands it down.
//
// Thread safety: a Chunker changes no state after construction; any number of threads may use
// it at once.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "backend/cases/chunk.h"
#include "text_splitter/recursive_splitter.h"

namespace verquill::common::chunking {

using cases::Chunks;

// Whether documents read as `format` are paged (a form feed ends each page, and their chunks
// record their pages): PDFs, scanned or not.
inline bool is_paged(std::string_view format) {
  return format == "pdf";
}

class Chunker {
 public:
  // Throws std::invalid_argument with a clear message when the size is not positive or the
  // overlap is negative or not smaller than it.
  Chunker(std::int64_t chunk_size, std::int64_t chunk_overlap);

  const platform::text::RecursiveCharacterTextSplitter& text_splitter() const { return splitter_; }

  // The chunks of `content`, in document order; none (with a warning) for blank content.
  // `paged`: the content's pages end with form feeds, and each chunk records its pages.
  Chunks prepare_chunks(const std::string& case_id, const std::string& content,
                        const std::string& source, bool paged = false) const;

  // The same chunks, handed to `part` in order in parts of at most `max_chunks` (at least 1), so
  // that a long content never has all its chunks in memory at once. The ids and chunk_index
  // values run on across the parts. No part (and the warning) for blank content.
  void prepare_chunks_in_parts(const std::string& case_id, const std::string& content,
                               const std::string& source, std::size_t max_chunks,
                               const std::function<void(Chunks&)>& part, bool paged = false) const;

  // How many chunks prepare_chunks() makes of `content` (0 for blank content), without keeping
  // them.
  std::size_t count_chunks(const std::string& content) const;

 private:
  platform::text::RecursiveCharacterTextSplitter splitter_;
};

}  // namespace verquill::common::chunking
