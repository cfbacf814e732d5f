#include "backend/common/llm.h"

#include <mutex>

#include "backend/settings.h"

namespace verquill::common::llm {
namespace {

// One client for every chat model: the environment it reads is fixed for the life of the process,
// and sharing it keeps connections to the API open between questions.
std::shared_ptr<platform::openai::Client> shared_client() {
  static std::mutex mutex;
  static std::shared_ptr<platform::openai::Client> client;
  std::lock_guard lock(mutex);
  if (!client) {
    client = std::make_shared<platform::openai::Client>(platform::openai::options_from_environment());
  }
  return client;
}

}  // namespace

ChatModel::ChatModel(std::string model, double temperature,
                     std::shared_ptr<platform::openai::Client> client)
    : model_(std::move(model)), temperature_(temperature), client_(std::move(client)) {}

ChatReply ChatModel::invoke(const std::vector<ChatMessage>& messages) const {
  return ChatReply{client_->create_chat_completion(model_, messages, temperature_)};
}

std::unique_ptr<ChatModel> get_llm(double temperature) {
  return std::make_unique<ChatModel>(settings::get().LLM_MODEL, temperature, shared_client());
}

}  // namespace verquill::common::llm
