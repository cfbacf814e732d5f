#include "backend/advisors/retrieval/nodes/retrieve.h"

#include <set>

#include "backend/settings.h"

namespace verquill::advisors::retrieval {

RagUpdate retrieve_node(const RagState& state) {
  const long long k = settings::get().TOP_K;
  std::vector<RetrievedChunk> documents;
  // UTF-8 strings compared bytewise sort by code point.
  std::set<std::string> sources;
  // One embedding of the question serves every case, however often a case is listed.
  core::storage::QueryEmbedding question(state.question);
  for (const auto& case_id : state.case_ids) {
    auto found = core::storage::query_case(case_id, question, k);
    documents.insert(documents.end(), std::make_move_iterator(found.chunks.begin()),
                     std::make_move_iterator(found.chunks.end()));
    sources.insert(std::make_move_iterator(found.sources.begin()),
                   std::make_move_iterator(found.sources.end()));
  }
  RagUpdate update;
  update.documents = std::move(documents);
  update.sources = std::vector<std::string>(sources.begin(), sources.end());
  return update;
}

}  // namespace verquill::advisors::retrieval
