/*
 * Embeds a list of texts in batches and puts the vectors back at their texts' positions.
 * plan_batches cuts the list into consecutive index ranges; embed_texts sends them one after
 * another, or from several threads that draw range numbers from a shared counter. The ranges do
 * not overlap, so threads write to different elements of the result without a lock; the mutex
 * guards just the first failure.
 */
#include "openai/embeddings.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <thread>

namespace platform::openai {
namespace {

// Counts the bytes that start a character, skipping UTF-8 continuation bytes (10xxxxxx). The two
// bytes C3 A9 count as 1, because A9 & C0 is 80.
std::size_t count_code_points(const std::string& text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

}  // namespace

std::vector<BatchRange> plan_batches(const std::vector<std::string>& texts,
                                     const BatchOptions& options) {
  const std::size_t max_inputs = std::max<std::size_t>(1, options.max_inputs_per_request);
  std::vector<BatchRange> batches;
  BatchRange current;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const std::size_t length = count_code_points(texts[i]);
    const std::size_t inputs = current.end - current.begin;
    // The check for inputs > 0 lets an oversized text form its own batch and keeps empty ranges
    // out. With a limit of 10 characters, lengths 4, 5, 3 give [0, 2) and [2, 3), as 9 + 3 exceeds
    // 10.
    if (inputs > 0 && (inputs == max_inputs || chars + length > options.max_chars_per_request)) {
      batches.push_back(current);
      current = BatchRange{i, i};
      chars = 0;
    }
    current.end = i + 1;
    chars += length;
  }
  if (current.end > current.begin) batches.push_back(current);
  return batches;
}

std::vector<std::vector<float>> embed_texts(Client& client, const std::string& model,
                                            const std::vector<std::string>& texts,
                                            const BatchOptions& options) {
  const std::vector<BatchRange> batches = plan_batches(texts, options);
  std::vector<std::vector<float>> vectors(texts.size());
  const auto run = [&](const BatchRange& batch) {
    const std::vector<std::string> inputs(texts.begin() + static_cast<std::ptrdiff_t>(batch.begin),
                                          texts.begin() + static_cast<std::ptrdiff_t>(batch.end));
    auto results = client.create_embeddings(model, inputs);
    for (std::size_t i = 0; i < results.size(); ++i) {
      vectors[batch.begin + i] = std::move(results[i]);
    }
  };

  const std::size_t workers =
      std::min(batches.size(), std::max<std::size_t>(1, options.max_parallel));
  if (workers <= 1) {
    for (const auto& batch : batches) run(batch);
    return vectors;
  }

  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex failure_mutex;
  std::exception_ptr first_failure;
  {
    std::vector<std::jthread> threads;  // joined when the block ends, however it ends
    threads.reserve(workers);
    for (std::size_t w = 0; w < workers; ++w) {
      threads.emplace_back([&] {
        while (!failed) {
          // The atomic increment hands a batch to one thread alone. An exception must not leave a
          // thread function, which would end the process, so it is stored and rethrown after the
          // join.
          const std::size_t index = next++;
          if (index >= batches.size()) return;
          try {
            run(batches[index]);
          } catch (...) {
            std::lock_guard lock(failure_mutex);
            if (!first_failure) first_failure = std::current_exception();
            failed = true;
          }
        }
      });
    }
  }
  if (first_failure) std::rethrow_exception(first_failure);
  return vectors;
}

}  // namespace platform::openai
