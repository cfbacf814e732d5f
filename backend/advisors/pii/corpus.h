#pragma once
// Reading a whole case: opening its collection (which must exist), reading every chunk page by
// page, grouping the chunks by source document, and cutting one document down to the excerpt
// that a model call may carry.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "backend/cases/case_store.h"

namespace verquill::advisors::pii {

// Budget, in characters, for the excerpt text of one model call (separators not counted).
constexpr std::size_t MAX_CONTEXT_CHARS = 120000;
// Most records asked for in one paged read of a collection.
constexpr std::size_t CHROMA_PAGE_SIZE = 500;
// Threads of the pool that runs the model calls of one analysis.
constexpr std::size_t MAX_LLM_WORKERS = 4;

// Every chunk of a case in the store's order. Only the source is read from a chunk's metadata,
// so each chunk keeps the index of its source instead of the whole metadata.
struct Corpus {
  std::vector<std::string> chunk_texts;
  std::vector<std::uint32_t> source_of;  // per chunk, an index into `sources`
  std::vector<std::string> sources;      // distinct, in order of first occurrence
};

// One source document: its chunks (indices into Corpus::chunk_texts) in corpus order.
struct DocumentGroup {
  const std::string* source;
  std::vector<std::uint32_t> chunks;
};

// The excerpt of one document for one model call.
struct DocumentContext {
  std::string text;
  std::size_t chunks_analyzed = 0;  // entries taken
  std::size_t length = 0;           // characters of the entries, separators not counted
};

// The case, to be read whole. When it has no collection: WARNING "Collection not found for case
// {case_id}: {e}" and core::NothingIndexed.
cases::CaseReader _get_collection(const cases::CaseStore& cases, const std::string& case_id);

// Every chunk's text and source ("unknown" for a chunk stored without one), read in pages of at
// most CHROMA_PAGE_SIZE from the count taken once; an empty page ends reading early.
Corpus _get_all_documents(const cases::CaseReader& reader);

// The corpus grouped by source, groups in order of the source's first occurrence.
std::vector<DocumentGroup> _group_by_source(const Corpus& corpus);

// Entries "[Chunk {i}]\n{chunk}" taken in order while the running length stays within
// MAX_CONTEXT_CHARS (the first always taken; the first that does not fit ends it), joined with
// "\n\n---\n\n".
DocumentContext build_document_context(const Corpus& corpus, const DocumentGroup& group);

}  // namespace verquill::advisors::pii
