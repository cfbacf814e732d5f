#pragma once
// Chat model access: get_llm makes a chat model for LLM_MODEL; invoke sends the messages, in
// order, as one chat completion request and returns the reply text exactly as received. A call
// cut short because the service is stopping raises core::ServiceStopping.
//
// Thread safety: a ChatModel and the ChatModels maker may be used from any number of threads at
// once.
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "backend/common/openai_client.h"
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
  // One request; raises the failure (unreachable, key refused, limits) to the caller, and
  // core::ServiceStopping when the service stopped it.
  ChatReply invoke(const std::vector<ChatMessage>& messages) const;
  // The same request with the reply streamed: `on_delta` receives each piece of the text as it
  // arrives, and the whole text is returned. `cancel` (or the service stopping) ends the call
  // at once with core::ServiceStopping.
  ChatReply stream(const std::vector<ChatMessage>& messages,
                   const std::function<void(std::string_view)>& on_delta,
                   const std::stop_token& cancel) const;
  const std::string& model() const { return model_; }
  double temperature() const { return temperature_; }

 private:
  std::string model_;
  double temperature_;
  std::shared_ptr<platform::openai::Client> client_;
};

// Makes the chat models of the service: each on the process's shared OpenAI client, so that
// connections and the cap on requests in flight are shared with the embedding function and
// every other chat model.
class ChatModels {
 public:
  ChatModels(std::string model, const openai::SharedClient& client)
      : model_(std::move(model)), client_(client) {}
  // A new chat model for LLM_MODEL at the given temperature. Throws when the shared client
  // cannot be made.
  std::unique_ptr<ChatModel> get_llm(double temperature = 0) const;

 private:
  std::string model_;
  const openai::SharedClient& client_;
};

}  // namespace verquill::common::llm
