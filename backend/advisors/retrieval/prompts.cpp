/*
 * Builds the chat prompt: a fixed instruction, then the question, its context and a closing
 * "Answer:" cue.
 */
#include "backend/advisors/retrieval/prompts.h"

namespace verquill::advisors::retrieval {

const char* const RAG_SYSTEM_PROMPT =
    "You are Verquill. Answer the user's question using the provided CONTEXT.\n"
    "If you cannot find the answer in the context, politely state that the information is "
    "missing.";

std::vector<common::llm::ChatMessage> rag_messages(const std::string& question,
                                                   const std::string& context) {
  std::string user;
  // The fixed labels take 30 bytes, so the 40 added here let the message grow without
  // reallocating.
  user.reserve(question.size() + context.size() + 40);
  user += "QUESTION:\n";
  user += question;
  user += "\n\nCONTEXT:\n";
  user += context;
  user += "\n\nAnswer:";
  return {{"system", RAG_SYSTEM_PROMPT}, {"user", std::move(user)}};
}

}  // namespace verquill::advisors::retrieval
