/*
 * Loads a case into memory and shapes it for model calls. The opened case is paged into a Corpus,
 * the corpus is turned into lists of chunk indices per source, and one such list is rendered as a
 * bounded excerpt. Groups point into the corpus's sources and index its texts, so the corpus must
 * stay alive and unchanged while they are in use.
 */
#include "backend/advisors/pii/corpus.h"

#include <algorithm>
#include <unordered_map>

#include "backend/advisors/pii/text.h"
#include "backend/core/errors.h"
#include "backend/logging.h"

namespace verquill::advisors::pii {

cases::CaseReader _get_collection(const cases::CaseStore& cases, const std::string& case_id) {
  try {
    return cases.read_case(case_id);
  } catch (const core::CaseNotFound& e) {
    logging::app().warn("Collection not found for case {}: {}", case_id, e.what());
    throw core::NothingIndexed(case_id);
  }
}

Corpus _get_all_documents(const cases::CaseReader& reader) {
  Corpus corpus;
  std::unordered_map<std::string, std::uint32_t> index_of;
  const std::size_t total = reader.count();
  corpus.chunk_texts.reserve(total);
  corpus.source_of.reserve(total);
  std::size_t offset = 0;
  while (offset < total) {
    // For 1200 records the pages ask for 500, 500 and 200.
    const std::size_t limit = std::min(CHROMA_PAGE_SIZE, total - offset);
    auto page = reader.page(limit, offset);
    for (auto& chunk : page) {
      // A new source gets the next free index and a known one keeps its own: sources a, b, a give
      // source_of 0, 1, 0. The map copies the key, so the string can still be moved into the list
      // afterwards.
      std::string source = chunk.metadata.source_or_unknown();
      auto [it, added] =
          index_of.try_emplace(source, static_cast<std::uint32_t>(corpus.sources.size()));
      if (added) corpus.sources.push_back(std::move(source));
      corpus.source_of.push_back(it->second);
      corpus.chunk_texts.push_back(std::move(chunk.text));
    }
    // Moves on by what was really returned, so a short page skips no records. An empty page would
    // leave the offset where it is and loop forever, hence the break.
    offset += page.size();
    if (page.empty()) break;
  }
  return corpus;
}

std::vector<DocumentGroup> _group_by_source(const Corpus& corpus) {
  std::vector<DocumentGroup> groups(corpus.sources.size());
  for (std::size_t s = 0; s < corpus.sources.size(); ++s) groups[s].source = &corpus.sources[s];
  const std::size_t pairs = std::min(corpus.chunk_texts.size(), corpus.source_of.size());
  for (std::size_t i = 0; i < pairs; ++i) {
    groups[corpus.source_of[i]].chunks.push_back(static_cast<std::uint32_t>(i));
  }
  // Sources are recorded as chunks are read, so every group has a chunk; drop any that does not
  // (a corpus cut short) so that only sources of the paired chunks remain.
  std::erase_if(groups, [](const DocumentGroup& g) { return g.chunks.empty(); });
  return groups;
}

DocumentContext build_document_context(const Corpus& corpus, const DocumentGroup& group) {
  static constexpr std::string_view SEPARATOR = "\n\n---\n\n";
  DocumentContext context;
  std::size_t taken_bytes = 0;
  std::size_t taken = 0;
  for (std::size_t k = 0; k < group.chunks.size(); ++k) {
    const std::string& chunk = corpus.chunk_texts[group.chunks[k]];
    const std::string head = "[Chunk " + std::to_string(k + 1) + "]\n";
    // The budget counts characters while the reserve below needs bytes, so both are summed; the
    // head is plain ASCII, where the two agree.
    const std::size_t length = head.size() + code_points(chunk);
    // After a chunk of 70000 characters, one of 60000 would pass the budget and ends the excerpt,
    // even if a later chunk were short enough to fit.
    if (taken > 0 && context.length + length > MAX_CONTEXT_CHARS) break;
    context.length += length;
    taken_bytes += head.size() + chunk.size();
    ++taken;
  }
  context.text.reserve(taken_bytes + (taken > 0 ? (taken - 1) * SEPARATOR.size() : 0));
  for (std::size_t k = 0; k < taken; ++k) {
    if (k > 0) context.text += SEPARATOR;
    context.text += "[Chunk " + std::to_string(k + 1) + "]\n";
    context.text += corpus.chunk_texts[group.chunks[k]];
  }
  context.chunks_analyzed = taken;
  return context;
}

}  // namespace verquill::advisors::pii
