// The rules that every store applies to what it is given, before it touches its database: the
// lengths and widths of a batch of records, finite values, distinct document sources, and a
// query of the collection's width. Shared so that each store refuses the same input with the
// same errors.
//
// Thread safety: pure functions.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "vector_store/vector_store.h"

namespace platform::vectors {

bool all_finite(std::span<const float> values);

// Checks one batch of records against the rules of Collection::upsert(); the width of its
// vectors, or 0 when it is empty.
std::size_t checked_width(const std::vector<std::string>& ids,
                          const std::vector<std::string>& documents,
                          const std::vector<std::string>& metadatas_json,
                          const std::vector<std::vector<float>>& vectors);

// The same for the documents of Collection::replace_documents(), which must also share one
// width and have distinct sources.
std::size_t checked_width(const std::vector<DocumentRecords>& documents);

// std::invalid_argument when the query holds a value that is not finite (checked first, before
// anything else of a query).
void check_finite_query(std::span<const float> query_vector);

// DimensionMismatch when the query's width is not the collection's.
void check_query(const std::string& collection, std::span<const float> query_vector,
                 std::size_t dimension);

}  // namespace platform::vectors
