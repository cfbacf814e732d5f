#include "vector_store/file_index.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <queue>
#include <stdexcept>
#include <string>
#include <system_error>

#include <sys/mman.h>

#include "vector_store/compact_codes.h"
#include "vector_store/distance.h"
#include "vector_store/nearest.h"
#include "vector_store/vector_store.h"

namespace platform::vectors {
namespace {

// Records bounded per call: the bounds stay in L1.
constexpr std::size_t BLOCK_ROWS = 256;

// `records(first, count)` gives the compact records of slots first .. first + count.
template <class Records>
std::vector<Neighbour> search_records(const VectorFile& file, std::span<const float> query,
                                      std::size_t k, SearchCounts* counts, Records&& records) {
  const std::size_t dim = file.dimension();
  if (query.size() != dim) {
    throw std::invalid_argument("vector index: width " + std::to_string(query.size()) +
                                " differs from the index width " + std::to_string(dim));
  }
  k = std::min(k, file.live());
  if (k == 0) return {};
  const CompactQuery compact(query);
  const auto keys = file.keys();
  const std::size_t slots = keys.size(), stride = file.stride();

  // The k smallest upper bounds seen; the largest of them is the threshold: a vector whose
  // lower bound exceeds it has k vectors certainly nearer.
  std::priority_queue<double> uppers;
  double threshold = std::numeric_limits<double>::infinity();
  struct Candidate {
    std::size_t slot;
    double lower;
  };
  std::vector<Candidate> candidates;
  auto prune = [&] {
    std::erase_if(candidates, [&](const Candidate& c) { return c.lower > threshold; });
  };
  std::size_t scanned = 0;
  std::array<double, BLOCK_ROWS> lower, upper;
  for (std::size_t first = 0; first < slots; first += BLOCK_ROWS) {
    const std::size_t n = std::min(BLOCK_ROWS, slots - first);
    compact.bounds(records(first, n), n, stride, lower.data(), upper.data());
    for (std::size_t i = 0; i < n; ++i) {
      if (keys[first + i] < 0) continue;  // removed
      ++scanned;
      if (lower[i] > threshold) continue;
      candidates.push_back({first + i, lower[i]});
      if (uppers.size() < k) {
        uppers.push(upper[i]);
        if (uppers.size() == k) threshold = uppers.top();
      } else if (upper[i] < uppers.top()) {
        uppers.pop();
        uppers.push(upper[i]);
        threshold = uppers.top();
      }
    }
    if (candidates.size() > 4 * k + 4096) prune();
  }
  prune();

  // Offered in slot order, which is key order, as the plain scan offers them.
  NearestK nearest(k);
  std::vector<float> row(dim);
  for (const Candidate& c : candidates) {
    file.read_vector(c.slot, row.data());
    float distance;
    squared_l2_rows(query.data(), row.data(), 1, dim, &distance);
    nearest.offer(distance, keys[c.slot]);
  }
  if (counts) {
    counts->scanned = scanned;
    counts->reranked = candidates.size();
  }
  return std::move(nearest).take();
}

}  // namespace

FileIndex::FileIndex(std::unique_ptr<VectorFile> file) : file_(std::move(file)) {
  map();
}

FileIndex::~FileIndex() {
  unmap();
}

void FileIndex::map() {
  const std::size_t bytes = VectorFile::HEADER_BYTES + file_->slots() * file_->stride();
  void* p = ::mmap(nullptr, bytes, PROT_READ, MAP_SHARED, file_->codes_descriptor(), 0);
  if (p == MAP_FAILED) {
    throw StoreError("vector files: mapping " + std::to_string(bytes) +
                     " bytes: " + std::system_category().message(errno));
  }
  mapped_ = static_cast<const std::byte*>(p);
  mapped_bytes_ = bytes;
}

void FileIndex::unmap() noexcept {
  if (mapped_ != nullptr) ::munmap(const_cast<std::byte*>(mapped_), mapped_bytes_);
  mapped_ = nullptr;
  mapped_bytes_ = 0;
}

std::size_t FileIndex::memory_bytes() const {
  return file_->memory_bytes() +
         (mapped_bytes_ - std::min(mapped_bytes_, VectorFile::HEADER_BYTES));
}

std::size_t FileIndex::remove_all(std::span<const RowKey> keys) {
  std::size_t removed = 0;
  for (const RowKey key : keys) removed += file_->remove(key);
  return removed;
}

void FileIndex::commit(std::uint64_t version) {
  file_->commit(version);
  if (file_->wants_compaction()) file_->compact();
  unmap();
  map();
}

std::vector<Neighbour> FileIndex::search(std::span<const float> query, std::size_t k,
                                         SearchCounts* counts) const {
  const std::byte* records = mapped_ + VectorFile::HEADER_BYTES;
  return search_records(*file_, query, k, counts, [&](std::size_t first, std::size_t) {
    return records + first * file_->stride();
  });
}

std::vector<Neighbour> search_file(const VectorFile& file, std::span<const float> query,
                                   std::size_t k, SearchCounts* counts) {
  std::vector<std::byte> block(BLOCK_ROWS * file.stride());
  return search_records(file, query, k, counts, [&](std::size_t first, std::size_t count) {
    file.read_records(first, count, block.data());
    return static_cast<const std::byte*>(block.data());
  });
}

std::size_t file_index_bytes(std::size_t count, std::size_t dimension) {
  return count * (sizeof(RowKey) + code_stride(dimension));
}

}  // namespace platform::vectors
