// Helpers shared by the vector store tests: a temporary directory, deterministic vectors and
// batches of records.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "vector_store/vector_store.h"

namespace platform::vectors::testing {

// A fresh directory under the system temp directory, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "vecstore-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline std::vector<std::vector<float>> random_vectors(std::size_t n, std::size_t dim,
                                                      std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal;
  std::vector<std::vector<float>> rows(n, std::vector<float>(dim));
  for (auto& row : rows) {
    for (float& v : row) v = normal(rng);
  }
  return rows;
}

// Options of a store that keeps at most `bytes` of vectors in memory.
inline StoreOptions with_budget(std::size_t bytes) {
  StoreOptions options;
  options.cache_bytes = bytes;
  return options;
}

struct Batch {
  std::vector<std::string> ids, documents, metadatas;
  std::vector<std::vector<float>> vectors;

  void add(std::string id, std::vector<float> vector) {
    documents.push_back("text of " + id);
    metadatas.push_back(R"({"source":")" + id + R"("})");
    ids.push_back(std::move(id));
    vectors.push_back(std::move(vector));
  }
  void write_to(Collection& c) const { c.upsert(ids, documents, metadatas, vectors); }
};

// n records "{prefix}0".."{prefix}{n-1}" with random vectors of width dim.
inline Batch numbered(std::size_t n, std::size_t dim, std::uint32_t seed,
                      const std::string& prefix = "r") {
  Batch b;
  auto rows = random_vectors(n, dim, seed);
  for (std::size_t i = 0; i < n; ++i) b.add(prefix + std::to_string(i), std::move(rows[i]));
  return b;
}

// Log lines a store reports, kept for the test to look at.
struct LogLines {
  std::mutex mutex;
  std::vector<std::string> lines;
  LogHook hook() {
    return [this](LogLevel, const std::string& line) {
      std::lock_guard lock(mutex);
      lines.push_back(line);
    };
  }
  std::string all() {
    std::lock_guard lock(mutex);
    std::string out;
    for (const auto& line : lines) out += line + "\n";
    return out;
  }
  std::size_t count(const std::string& part) {
    std::lock_guard lock(mutex);
    return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const auto& l) {
      return l.find(part) != std::string::npos;
    }));
  }
};

}  // namespace platform::vectors::testing
