#pragma once
// Chat model access: get_llm makes a chat model for LLM_MODEL; invoke sends the messages, in
// order, as one chat completion request and returns the reply text exactly as received.
#include <memory>
#include <string>
#include <vector>

#include "openai/client.h"

namespace verquill::common::llm {

using ChatMessage = platform::openai::ChatMessage;

struct ChatReply {
  std::string content;  // untrimmed
};

class ChatModel {
 public:
  ChatModel(std::string model, double temperature,
            std::shared_ptr<platform::openai::Client> client);
  // One request; raises the failure (unreachable, key refused, limits) to the caller. Safe to call
  // from several threads at once.
  ChatReply invoke(const std::vector<ChatMessage>& messages) const;
  const std::string& model() const { return model_; }
  double temperature() const { return temperature_; }

 private:
  std::string model_;
  double temperature_;
  std::shared_ptr<platform::openai::Client> client_;
};

// A new chat model for LLM_MODEL at the given temperature, on the process's shared OpenAI client
// (common/openai_client.h): connections and the cap on requests in flight are shared with the
// embedding function and every other chat model.
std::unique_ptr<ChatModel> get_llm(double temperature = 0);

}  // namespace verquill::common::llm
