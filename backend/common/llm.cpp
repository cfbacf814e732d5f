/*
 * Binds a model name and temperature to an OpenAI client and turns each invoke into one call on
 * it. No conversation is kept between calls, so the caller passes all the messages each time.
 */
#include "backend/common/llm.h"

#include "backend/common/openai_client.h"
#include "backend/settings.h"

namespace verquill::common::llm {

ChatModel::ChatModel(std::string model, double temperature,
                     std::shared_ptr<platform::openai::Client> client)
    : model_(std::move(model)), temperature_(temperature), client_(std::move(client)) {}

ChatReply ChatModel::invoke(const std::vector<ChatMessage>& messages) const {
  return ChatReply{client_->create_chat_completion(model_, messages, temperature_)};
}

std::unique_ptr<ChatModel> get_llm(double temperature) {
  return std::make_unique<ChatModel>(settings::get().LLM_MODEL, temperature,
                                     openai::shared_client());
}

}  // namespace verquill::common::llm
