// In-memory index over one collection's vectors, addressed by a 64-bit key (the record's row
// id in the database). ExactIndex is the plain float32 scan: the reference that the store's
// search over its vector files (file_index.h) reproduces exactly, in tests and benchmarks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace platform::vectors {

using RowKey = std::int64_t;

struct Neighbour {
  RowKey key;
  float distance;  // squared L2
};

class VectorIndex {
 public:
  virtual ~VectorIndex() = default;

  virtual std::size_t dimension() const = 0;
  virtual std::size_t size() const = 0;
  // Makes room for exactly `count` vectors in all (never less than size()).
  virtual void reserve(std::size_t count) = 0;
  // Bytes held for keys and vectors, counting the room reserved but not yet used.
  virtual std::size_t memory_bytes() const = 0;

  // Stores the vector under `key`, replacing the vector already stored under it (which then
  // keeps its place in the order). The width must be dimension().
  virtual void upsert(RowKey key, std::span<const float> vector) = 0;
  // Removes the key; false when it was absent.
  virtual bool remove(RowKey key) = 0;
  // Removes every key of `keys` that is present, in one pass over the index; the number
  // removed.
  virtual std::size_t remove_all(std::span<const RowKey> keys) = 0;

  // The k nearest keys, nearest first; equal distances in ascending key order.
  virtual std::vector<Neighbour> search(std::span<const float> query, std::size_t k) const = 0;
};

// Exact scan over a contiguous array of vectors kept in ascending key order. Appending past the
// reserved room grows it by an eighth (at least one scoring block), not by doubling.
std::unique_ptr<VectorIndex> make_exact_index(std::size_t dimension);

// memory_bytes() of an exact index reserved for `count` vectors of width `dimension`.
std::size_t exact_index_bytes(std::size_t count, std::size_t dimension);

}  // namespace platform::vectors
