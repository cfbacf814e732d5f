#pragma once
// Step "retrieve": the chunks nearest to the question from each case, in case order.
#include "backend/advisors/retrieval/state.h"

namespace verquill::advisors::retrieval {

// {documents, sources}: `top_k` hits asked of each case id in turn (a repeated id is asked
// again); the chunks in the order returned, the distinct source names sorted by code point.
RagUpdate retrieve_node(const RagState& state, const cases::CaseStore& cases, long long top_k);

}  // namespace verquill::advisors::retrieval
