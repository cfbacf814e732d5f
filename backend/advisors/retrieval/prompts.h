#pragma once
// The two chat messages of a question: the system instructions and the user message carrying the
// question and the numbered context.
#include <string>
#include <vector>

#include "backend/common/llm.h"

namespace verquill::advisors::retrieval {

extern const char* const RAG_SYSTEM_PROMPT;

// {system message, user message}; question and context are inserted unchanged.
std::vector<common::llm::ChatMessage> rag_messages(const std::string& question,
                                                   const std::string& context);

}  // namespace verquill::advisors::retrieval
