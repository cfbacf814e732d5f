#pragma once
// The process's one OpenAI client, shared by the embedding function and every chat model, so that
// its connections and its cap on requests in flight (OPENAI_MAX_CONCURRENCY) hold for the whole
// process. It is made from the environment (OPENAI_BASE_URL, OPENAI_API_KEY, OPENAI_ORG_ID,
// OPENAI_PROJECT_ID) and the settings' limits (OPENAI_MAX_RESPONSE_BYTES, OPENAI_MAX_CONCURRENCY)
// on first use. main makes the one SharedClient of the process and hands it down, with the stop
// token that the end of the shutdown grace period requests: from then on every call of the
// client ends with platform::openai::Cancelled, the calls in flight included.
//
// Thread safety: client() may be called from any thread; a client handed out stays valid for as
// long as its holder keeps it.
#include <cstddef>
#include <memory>
#include <mutex>
#include <stop_token>

#include "openai/client.h"

namespace verquill::settings {
struct Settings;
}

namespace verquill::common::openai {

class SharedClient {
 public:
  // Once `stop` is requested, the client's calls are cancelled (see platform::openai::Client).
  explicit SharedClient(const settings::Settings& settings, std::stop_token stop = {});
  // The client, made on first use. Throws std::invalid_argument when the environment holds an
  // unusable value (see platform::openai::Client); the next call tries again.
  std::shared_ptr<platform::openai::Client> client() const;

 private:
  std::size_t max_response_bytes_;
  std::size_t max_concurrency_;
  std::stop_token stop_;
  mutable std::mutex mutex_;
  mutable std::shared_ptr<platform::openai::Client> client_;
};

}  // namespace verquill::common::openai
