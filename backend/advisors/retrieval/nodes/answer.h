#pragma once
// Step "answer": the retrieved chunks as a numbered context, answered by the chat model.
#include <string>
#include <vector>

#include "backend/advisors/retrieval/state.h"
#include "backend/common/llm.h"

namespace verquill::advisors::retrieval {

inline constexpr const char* NO_MATCHING_DOCUMENTS = "No matching documents found.";

// "[{i}] Source: {src}\n{text}" per chunk, numbered from 1, joined by "\n\n---\n\n". src is
// the chunk's source ("unknown" when it has none).
std::string build_context(const std::vector<RetrievedChunk>& documents);

// The text without the white space (Unicode's) at its two ends; inner white space stays.
std::string strip_whitespace(const std::string& text);

// {answer}: NO_MATCHING_DOCUMENTS without any model call when nothing was retrieved; otherwise
// one chat call at temperature 0, its reply trimmed at both ends.
RagUpdate answer_node(const RagState& state, const common::llm::ChatModels& chat_models);

}  // namespace verquill::advisors::retrieval
