// The rules that every store applies to what it is given: the lengths and widths of a batch of
// records, finite values and distinct document sources, checked before the store touches its
// database; and, against the collection's width as the database holds it, a write's width and a
// query's. Shared so that each store refuses the same input with the same errors.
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

// Whether a write of vectors of width `width` (0: a write without any) fixes the width of a
// collection of width `dimension` (0: never written); DimensionMismatch when the two differ.
bool fixes_width(const std::string& collection, std::size_t dimension, std::size_t width);

// DimensionMismatch when the query's width is not the collection's.
void check_query(const std::string& collection, std::span<const float> query_vector,
                 std::size_t dimension);

}  // namespace platform::vectors
