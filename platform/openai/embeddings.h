// Embedding of long lists of texts: split into requests within the API's limits, sent in
// parallel, results in input order.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "openai/client.h"

namespace platform::openai {

inline constexpr std::size_t MAX_INPUTS_PER_REQUEST = 2048;
inline constexpr std::size_t DEFAULT_MAX_CHARS_PER_REQUEST = 300000;
inline constexpr std::size_t DEFAULT_MAX_PARALLEL_REQUESTS = 4;

struct BatchOptions {
  std::size_t max_inputs_per_request = MAX_INPUTS_PER_REQUEST;
  // Characters are Unicode code points of UTF-8 text. A text longer than this goes alone.
  std::size_t max_chars_per_request = DEFAULT_MAX_CHARS_PER_REQUEST;
  std::size_t max_parallel = DEFAULT_MAX_PARALLEL_REQUESTS;  // requests in flight at once
};

// Texts [begin, end) of one request.
struct BatchRange {
  std::size_t begin = 0;
  std::size_t end = 0;
  bool operator==(const BatchRange&) const = default;
};

// Splits `texts` greedily, in order, into requests within the limits of `options`.
std::vector<BatchRange> plan_batches(const std::vector<std::string>& texts,
                                     const BatchOptions& options = {});

// One vector per text, in order. Sends up to options.max_parallel requests at once; when
// one fails, no further request starts, the ones in flight are waited for, and the first
// failure is raised (Cancelled, when the client was stopped). No texts, no request.
std::vector<std::vector<float>> embed_texts(Client& client, const std::string& model,
                                            const std::vector<std::string>& texts,
                                            const BatchOptions& options = {});

}  // namespace platform::openai
