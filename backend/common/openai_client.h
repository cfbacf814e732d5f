#pragma once
// The process's one OpenAI client, shared by the embedding function and every chat model, so that
// its connections and its cap on requests in flight (OPENAI_MAX_CONCURRENCY) hold for the whole
// process. It is made from the environment (OPENAI_BASE_URL, OPENAI_API_KEY, OPENAI_ORG_ID,
// OPENAI_PROJECT_ID) and the settings' limits (OPENAI_MAX_RESPONSE_BYTES, OPENAI_MAX_CONCURRENCY).
//
// Thread safety: both functions may be called from any thread; a client handed out stays valid
// for as long as its holder keeps it, even after it has been replaced.
#include <memory>

#include "openai/client.h"

namespace verquill::common::openai {

// The shared client, made on first use. Throws std::invalid_argument when the environment holds
// an unusable value (see platform::openai::Client).
std::shared_ptr<platform::openai::Client> shared_client();

// Makes the shared client anew from the current environment and settings, and returns it. Run at
// start-up when the embedding function is chosen (and by tests that move the OpenAI server).
std::shared_ptr<platform::openai::Client> renew_shared_client();

}  // namespace verquill::common::openai
