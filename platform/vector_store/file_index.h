// Exact nearest-neighbour search over a collection's vector files (vector_file.h) that reads a
// quarter of the bytes of a float32 scan: the compact records are scanned first, giving for
// every vector a guaranteed lower and upper bound on its float32 distance (compact_codes.h);
// only the vectors whose lower bound does not exceed the k-th smallest upper bound can be among
// the k nearest, and those are re-ranked with their float32 vectors, read from the floats file,
// by the same kernel and the same selection as the plain scan (ExactIndex). The results are
// therefore those of the plain float32 scan: the same keys, distances and order.
//
// FileIndex is a collection's resident form: its compact records mapped into memory and its keys
// (what the cache budget counts). It holds no file open between searches. search_file() reads
// the records of open files block by block instead, for a collection that does not fit the
// budget.
//
// Thread safety: a FileIndex is immutable; any number of searches may run at once. The files
// must not change while a search runs (the store changes them only with the collection held
// exclusively, and maps them again afterwards).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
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

class FileIndex {
 public:
  // Maps the committed records of `file` and takes its keys; the file is closed.
  explicit FileIndex(std::unique_ptr<VectorFile> file);
  ~FileIndex();
  FileIndex(const FileIndex&) = delete;
  FileIndex& operator=(const FileIndex&) = delete;

  std::size_t dimension() const { return dim_; }
  std::size_t size() const { return live_; }  // live vectors
  // Bytes held in memory: the keys and the mapped records.
  std::size_t memory_bytes() const;

  // The k nearest keys, nearest first; equal distances in ascending key order.
  std::vector<Neighbour> search(std::span<const float> query, std::size_t k,
                                SearchCounts* counts = nullptr) const;

 private:
  std::filesystem::path floats_;
  std::size_t dim_, stride_, live_;
  std::vector<RowKey> keys_;
  const std::byte* mapped_ = nullptr;
  std::size_t mapped_bytes_ = 0;
};

// The search of FileIndex over open files, their records read a block at a time.
std::vector<Neighbour> search_file(const VectorFile& file, std::span<const float> query,
                                   std::size_t k, SearchCounts* counts = nullptr);

// FileIndex::memory_bytes() of files holding `count` vectors of width `dimension`.
std::size_t file_index_bytes(std::size_t count, std::size_t dimension);

}  // namespace platform::vectors
