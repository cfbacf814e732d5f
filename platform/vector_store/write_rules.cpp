#include "vector_store/write_rules.h"

#include <algorithm>
#include <stdexcept>
#include <string_view>

namespace platform::vectors {

bool all_finite(std::span<const float> values) {
  float sum = 0.0f;  // inf - inf and NaN both give NaN; one branch for the whole vector
  for (float v : values) sum += v - v;
  return sum == 0.0f;
}

std::size_t checked_width(const std::vector<std::string>& ids,
                          const std::vector<std::string>& documents,
                          const std::vector<std::string>& metadatas_json,
                          const std::vector<std::vector<float>>& vectors) {
  const std::size_t n = ids.size();
  if (documents.size() != n || metadatas_json.size() != n || vectors.size() != n) {
    throw std::invalid_argument(
        "upsert: " + std::to_string(n) + " ids, " + std::to_string(documents.size()) +
        " documents, " + std::to_string(metadatas_json.size()) + " metadatas and " +
        std::to_string(vectors.size()) + " vectors; the four must be of equal length");
  }
  if (n == 0) return 0;
  const std::size_t width = vectors.front().size();
  if (width == 0) throw std::invalid_argument("upsert: vectors must not be empty");
  for (std::size_t i = 0; i < n; ++i) {
    if (vectors[i].size() != width) {
      throw DimensionMismatch(width, vectors[i].size(),
                              "upsert: vector " + std::to_string(i) + " has width " +
                                  std::to_string(vectors[i].size()) +
                                  ", the first vector of the batch has width " +
                                  std::to_string(width));
    }
    if (!all_finite(vectors[i])) {
      throw std::invalid_argument("upsert: vector " + std::to_string(i) +
                                  " holds a value that is not finite");
    }
  }
  return width;
}

std::size_t checked_width(const std::vector<DocumentRecords>& documents) {
  std::size_t width = 0;
  std::vector<std::string_view> sources;
  for (const auto& d : documents) {
    const std::size_t w = checked_width(d.ids, d.documents, d.metadatas_json, d.vectors);
    if (w != 0 && width != 0 && w != width) {
      throw DimensionMismatch(width, w,
                              "replace_documents: document " + d.info.source +
                                  " has vectors of width " + std::to_string(w) +
                                  ", an earlier one of width " + std::to_string(width));
    }
    if (w != 0) width = w;
    sources.push_back(d.info.source);
  }
  std::sort(sources.begin(), sources.end());
  if (std::adjacent_find(sources.begin(), sources.end()) != sources.end()) {
    throw std::invalid_argument("replace_documents: two documents share one source");
  }
  return width;
}

void check_finite_query(std::span<const float> query_vector) {
  if (!all_finite(query_vector)) {
    throw std::invalid_argument("query: the vector holds a value that is not finite");
  }
}

bool fixes_width(const std::string& collection, std::size_t dimension, std::size_t width) {
  if (width == 0) return false;
  if (dimension == 0) return true;
  if (dimension != width) {
    throw DimensionMismatch(dimension, width,
                            "upsert: vectors of width " + std::to_string(width) +
                                " do not fit collection " + collection + " of width " +
                                std::to_string(dimension));
  }
  return false;
}

void check_query(const std::string& collection, std::span<const float> query_vector,
                 std::size_t dimension) {
  if (query_vector.size() != dimension) {
    throw DimensionMismatch(dimension, query_vector.size(),
                            "query: vector of width " + std::to_string(query_vector.size()) +
                                " for collection " + collection + " of width " +
                                std::to_string(dimension));
  }
}

}  // namespace platform::vectors
