/*
 * Supplies the two sources of vectors and picks one from the environment. With a usable key, texts
 * go to OpenAI through the shared client; otherwise every text gets the same zeros and no request
 * is made. The pick happens only in choose_embedding_function, so a later request that fails
 * raises to the caller of embed() and does not switch sources.
 */
#include "backend/common/embeddings.h"

#include <cstdlib>

#include "backend/common/openai_client.h"
#include "backend/core/errors.h"
#include "backend/logging.h"
#include "openai/embeddings.h"

namespace verquill::common::embeddings {
namespace {

// OpenAI's embeddings API, with long lists split into parallel requests within its limits.
class OpenAIEmbeddingFunction : public EmbeddingFunction {
 public:
  OpenAIEmbeddingFunction(std::shared_ptr<platform::openai::Client> client, std::string model)
      : client_(std::move(client)), model_(std::move(model)) {}
  std::string name() const override { return "OpenAIEmbeddingFunction"; }
  // The prefix keeps this name apart from the dummy's "zero-vectors-1536", since vectors of
  // different models must not be mixed.
  std::string model() const override { return "openai:" + model_; }
  Vectors embed(const std::vector<std::string>& texts) const override {
    try {
      return platform::openai::embed_texts(*client_, model_, texts);
    } catch (const platform::openai::Cancelled&) {
      throw core::ServiceStopping();
    }
  }

 private:
  std::shared_ptr<platform::openai::Client> client_;
  std::string model_;
};

bool blank(const std::string& s) {
  return s.find_first_not_of(" \t\r\n\f\v") == std::string::npos;
}

}  // namespace

Vectors DummyEmbeddingFunction::embed(const std::vector<std::string>& texts) const {
  return Vectors(texts.size(), std::vector<float>(DIMENSIONS, 0.0f));
}

std::unique_ptr<EmbeddingFunction> choose_embedding_function(const std::string& model,
                                                             const openai::SharedClient& client) {
  auto& log = logging::app();
  const char* key = std::getenv("OPENAI_API_KEY");
  // The null test must come first, because blank() would build a std::string from the pointer. A
  // key of only spaces counts as unset.
  if (key && !blank(key)) {
    log.info("Using OpenAI embedding function with model {}", model);
    try {
      return std::make_unique<OpenAIEmbeddingFunction>(client.client(), model);
    } catch (const std::exception& e) {
      log.error(
          "Failed to set up the OpenAI embedding function: {}. Using DummyEmbeddingFunction "
          "(zero vectors) instead.",
          e.what());
    }
  } else {
    log.warn("OPENAI_API_KEY not set. Using DummyEmbeddingFunction (1536 dims).");
  }
  return std::make_unique<DummyEmbeddingFunction>();
}

}  // namespace verquill::common::embeddings
