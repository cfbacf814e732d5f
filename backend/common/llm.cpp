/*
 * Runs chat completions on the shared OpenAI client, whole or streamed. ChatModels::get_llm binds
 * a model name, a temperature and the client into a ChatModel, whose calls reuse them unchanged.
 * Only Cancelled is translated; other failures reach the caller as they were thrown.
 */
#include "backend/common/llm.h"

#include "backend/core/errors.h"

namespace verquill::common::llm {

ChatModel::ChatModel(std::string model, double temperature,
                     std::shared_ptr<platform::openai::Client> client)
    : model_(std::move(model)), temperature_(temperature), client_(std::move(client)) {}

ChatReply ChatModel::invoke(const std::vector<ChatMessage>& messages) const {
  try {
    return ChatReply{client_->create_chat_completion(model_, messages, temperature_)};
  } catch (const platform::openai::Cancelled&) {
    throw core::ServiceStopping();
  }
}

ChatReply ChatModel::stream(const std::vector<ChatMessage>& messages,
                            const std::function<void(std::string_view)>& on_delta,
                            const std::stop_token& cancel) const {
  try {
    return ChatReply{
        client_->stream_chat_completion(model_, messages, temperature_, on_delta, cancel)};
  } catch (const platform::openai::Cancelled&) {
    // Pieces already given to on_delta are not taken back, so the caller may hold a partial reply
    // here.
    throw core::ServiceStopping();
  }
}

std::unique_ptr<ChatModel> ChatModels::get_llm(double temperature) const {
  return std::make_unique<ChatModel>(model_, temperature, client_.client());
}

}  // namespace verquill::common::llm
