#include "backend/advisors/retrieval/nodes/retrieve.h"

#include <set>

namespace verquill::advisors::retrieval {

RagUpdate retrieve_node(const RagState& state, const cases::CaseStore& cases, long long top_k) {
  std::vector<RetrievedChunk> documents;
  // UTF-8 strings compared bytewise sort by code point.
  std::set<std::string> sources;
  // One embedding of the question serves every case, however often a case is listed.
  cases::QueryEmbedding question(cases.embedding_function(), state.question);
  for (const auto& case_id : state.case_ids) {
    auto found = cases.query_case(case_id, question, top_k);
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
