#include "backend/common/llm.h"

namespace verquill::common::llm {

ChatModel::ChatModel(std::string model, double temperature,
                     std::shared_ptr<platform::openai::Client> client)
    : model_(std::move(model)), temperature_(temperature), client_(std::move(client)) {}

ChatReply ChatModel::invoke(const std::vector<ChatMessage>& messages) const {
  return ChatReply{client_->create_chat_completion(model_, messages, temperature_)};
}

std::unique_ptr<ChatModel> ChatModels::get_llm(double temperature) const {
  return std::make_unique<ChatModel>(model_, temperature, client_.client());
}

}  // namespace verquill::common::llm
