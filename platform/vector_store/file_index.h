// Exact nearest-neighbour search over a collection's vector files (vector_file.h) that reads a
// quarter of the bytes of a float32 scan: the compact records are scanned first, giving for
// every vector a guaranteed lower and upper bound on its float32 distance (compact_codes.h);
// only the vectors whose lower bound does not exceed the k-th smallest upper bound can be among
// the k nearest, and those are re-ranked with their float32 vectors, read from the floats file,
// by the same kernel and the same selection as the plain scan. The results are therefore those
// of the plain float32 scan: the same keys, distances and order.
//
// FileIndex keeps the compact records mapped into memory (the collection's resident form, and
// what the cache budget counts); search_file() reads them block by block instead, for a
// collection that does not fit the budget.
//
// Thread safety: searches may run concurrently with each other; writes (upsert, remove,
// commit) need exclusive use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "vector_store/vector_file.h"
#include "vector_store/vector_index.h"

namespace platform::vectors {

struct SearchCounts {
  std::size_t scanned = 0;   // live vectors whose compact record was scored
  std::size_t reranked = 0;  // of those, the candidates scored again with float32 vectors
};

class FileIndex final : public VectorIndex {
 public:
  explicit FileIndex(std::unique_ptr<VectorFile> file);
  ~FileIndex() override;

  VectorFile& file() { return *file_; }
  const VectorFile& file() const { return *file_; }

  std::size_t dimension() const override { return file_->dimension(); }
  std::size_t size() const override { return file_->live(); }
  void reserve(std::size_t) override {}
  std::size_t memory_bytes() const override;
  void upsert(RowKey key, std::span<const float> vector) override { file_->upsert(key, vector); }
  bool remove(RowKey key) override { return file_->remove(key); }
  std::size_t remove_all(std::span<const RowKey> keys) override;
  std::vector<Neighbour> search(std::span<const float> query, std::size_t k) const override {
    return search(query, k, nullptr);
  }
  std::vector<Neighbour> search(std::span<const float> query, std::size_t k,
                                SearchCounts* counts) const;

  // Puts the writes on disk as `version` (compacting the files when removed records have piled
  // up) and maps the records they added.
  void commit(std::uint64_t version);

 private:
  void map();
  void unmap() noexcept;

  std::unique_ptr<VectorFile> file_;
  const std::byte* mapped_ = nullptr;
  std::size_t mapped_bytes_ = 0;
};

// The search of FileIndex over files that are not mapped.
std::vector<Neighbour> search_file(const VectorFile& file, std::span<const float> query,
                                   std::size_t k, SearchCounts* counts);

// FileIndex::memory_bytes() of files holding `count` vectors of width `dimension`.
std::size_t file_index_bytes(std::size_t count, std::size_t dimension);

}  // namespace platform::vectors
