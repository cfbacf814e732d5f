/*
 * Makes the client lazily: the constructor only keeps two limits and the stop token, and client()
 * adds them to the environment's options on first use.
 */
#include "backend/common/openai_client.h"

#include "backend/settings.h"

namespace verquill::common::openai {

SharedClient::SharedClient(const settings::Settings& s, std::stop_token stop)
    : max_response_bytes_(static_cast<std::size_t>(s.OPENAI_MAX_RESPONSE_BYTES)),
      max_concurrency_(static_cast<std::size_t>(s.OPENAI_MAX_CONCURRENCY)),
      stop_(std::move(stop)) {}

std::shared_ptr<platform::openai::Client> SharedClient::client() const {
  // Held while the client is made, so two first callers cannot each make one.
  std::lock_guard lock(mutex_);
  if (!client_) {
    auto options = platform::openai::options_from_environment();
    options.max_response_bytes = max_response_bytes_;
    options.max_concurrency = max_concurrency_;
    options.stop = stop_;
    client_ = std::make_shared<platform::openai::Client>(std::move(options));
  }
  return client_;
}

}  // namespace verquill::common::openai
