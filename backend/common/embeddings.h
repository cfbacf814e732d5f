#pragma once
// The embedding function: turns texts into vectors for the vector store. Chosen once at start-up
// by main: OpenAI's embeddings when OPENAI_API_KEY is set, zero vectors of width 1536 otherwise.
//
// Thread safety: embed() may be called from several threads at once.
#include <memory>
#include <string>
#include <vector>

#include "backend/common/openai_client.h"

namespace verquill::common::embeddings {

using Vectors = std::vector<std::vector<float>>;

class EmbeddingFunction {
 public:
  virtual ~EmbeddingFunction() = default;
  virtual std::string name() const = 0;
  // What the vectors depend on besides the text: vectors from functions with different models
  // are not interchangeable (a stored document is embedded again when the model changes).
  virtual std::string model() const { return name(); }
  // One vector per text, in order. Safe to call from several threads at once. Raises
  // core::ServiceStopping when the service stopped the work.
  virtual Vectors embed(const std::vector<std::string>& texts) const = 0;
};

// Zero vectors of width 1536, whatever the text.
class DummyEmbeddingFunction : public EmbeddingFunction {
 public:
  static constexpr std::size_t DIMENSIONS = 1536;
  std::string name() const override { return "DummyEmbeddingFunction"; }
  std::string model() const override { return "zero-vectors-1536"; }
  Vectors embed(const std::vector<std::string>& texts) const override;
};

// The embedding function that the environment asks for: OpenAI's, with `model` on the shared
// client, when OPENAI_API_KEY is set (zero vectors, with an error in the log, when that client
// cannot be made); zero vectors otherwise, with a warning.
std::unique_ptr<EmbeddingFunction> choose_embedding_function(const std::string& model,
                                                             const openai::SharedClient& client);

}  // namespace verquill::common::embeddings
