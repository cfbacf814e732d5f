// The rules that every store applies to what it is given: the lengths and widths of a batch of
// records, finite values, distinct document sources, documents' texts and originals, checked
// before the store touches its database; and, against the collection's width as the database holds
// it, a write's width and a query's. Shared so that each store refuses the same input with the same
// errors.
//
// Thread safety: pure functions.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vector_store/vector_store.h"

namespace platform::vectors {

bool all_finite(std::span<const float> values);

// Whether `text` is valid UTF-8 (no overlong forms, surrogates or code points past U+10FFFF)
// without NUL characters: what every store can keep as text.
bool is_storable_text(std::string_view text);

// The SHA-256 of `bytes` as 64 lower-case hex digits.
std::string sha256_hex(std::string_view bytes);

// Checks one batch of records against the rules of Collection::upsert(); the width of its
// vectors, or 0 when it is empty.
std::size_t checked_width(const std::vector<std::string>& ids,
                          const std::vector<std::string>& documents,
                          const std::vector<std::string>& metadatas_json,
                          const std::vector<std::vector<float>>& vectors);

// The same for the documents of Collection::replace_documents(), which must also share one
// width and have distinct sources, storable texts, and originals named by their SHA-256.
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
