/*
 * Keeps one OpenAI client behind a mutex and hands out shared ownership of it, made on first
 * request or replaced on renewal.
 */
#include "backend/common/openai_client.h"

#include <mutex>

#include "backend/settings.h"

namespace verquill::common::openai {
namespace {

std::mutex g_mutex;
std::shared_ptr<platform::openai::Client> g_client;

std::shared_ptr<platform::openai::Client> make_client() {
  const auto& s = settings::get();
  auto options = platform::openai::options_from_environment();
  options.max_response_bytes = static_cast<std::size_t>(s.OPENAI_MAX_RESPONSE_BYTES);
  options.max_concurrency = static_cast<std::size_t>(s.OPENAI_MAX_CONCURRENCY);
  return std::make_shared<platform::openai::Client>(std::move(options));
}

}  // namespace

std::shared_ptr<platform::openai::Client> shared_client() {
  std::lock_guard lock(g_mutex);
  // Creating it under the lock keeps two simultaneous first callers from making a client each.
  if (!g_client) g_client = make_client();
  return g_client;
}

std::shared_ptr<platform::openai::Client> renew_shared_client() {
  // Made before locking, so callers of shared_client() don't wait for the construction.
  auto client = make_client();
  std::lock_guard lock(g_mutex);
  g_client = client;
  return client;
}

}  // namespace verquill::common::openai
