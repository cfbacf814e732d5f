#include <algorithm>
#include <array>
#include <new>
#include <stdexcept>
#include <string>

#include <sys/mman.h>

#include "vector_store/distance.h"
#include "vector_store/nearest.h"
#include "vector_store/vector_index.h"

namespace platform::vectors {
namespace {

// Cache-line aligned storage, so that rows whose width is a multiple of 16 floats start on a
// cache line and no vector load straddles two lines. Large buffers are aligned to 2 MiB and
// offered to the kernel for transparent huge pages: filling a freshly loaded collection then
// takes one page fault per 2 MiB instead of one per 4 KiB, which dominates a load otherwise.
template <class T>
struct CacheAligned {
  using value_type = T;
  static constexpr std::align_val_t ALIGNMENT{64};
  static constexpr std::size_t HUGE_PAGE = std::size_t{2} << 20;

  CacheAligned() = default;
  template <class U>
  CacheAligned(const CacheAligned<U>&) noexcept {}

  static std::align_val_t alignment(std::size_t bytes) {
    return bytes >= 2 * HUGE_PAGE ? std::align_val_t{HUGE_PAGE} : ALIGNMENT;
  }

  T* allocate(std::size_t n) {
    const std::size_t bytes = n * sizeof(T);
    void* p = ::operator new(bytes, alignment(bytes));
    if (alignment(bytes) != ALIGNMENT) {
      madvise(p, bytes / HUGE_PAGE * HUGE_PAGE, MADV_HUGEPAGE);  // advice only: may be refused
    }
    return static_cast<T*>(p);
  }
  void deallocate(T* p, std::size_t n) noexcept { ::operator delete(p, alignment(n * sizeof(T))); }

  friend bool operator==(const CacheAligned&, const CacheAligned&) { return true; }
};

// Rows scored per kernel call: large enough to amortise the call, small enough that the
// distances stay in L1.
constexpr std::size_t BLOCK_ROWS = 256;

class ExactIndex final : public VectorIndex {
 public:
  explicit ExactIndex(std::size_t dimension) : dimension_(dimension) {
    if (dimension == 0) throw std::invalid_argument("vector index: dimension must be positive");
  }

  std::size_t dimension() const override { return dimension_; }
  std::size_t size() const override { return keys_.size(); }

  void reserve(std::size_t count) override {
    count = std::max(count, keys_.size());
    if (count == keys_.capacity() && count * dimension_ == vectors_.capacity()) return;
    // A fresh pair of exactly `count` rows: std::vector::reserve may only ever grow.
    std::vector<RowKey> keys;
    keys.reserve(count);
    keys.assign(keys_.begin(), keys_.end());
    std::vector<float, CacheAligned<float>> vectors;
    vectors.reserve(count * dimension_);
    vectors.assign(vectors_.begin(), vectors_.end());
    keys_.swap(keys);
    vectors_.swap(vectors);
  }

  std::size_t memory_bytes() const override {
    return keys_.capacity() * sizeof(RowKey) + vectors_.capacity() * sizeof(float);
  }

  void upsert(RowKey key, std::span<const float> vector) override {
    check_width(vector.size());
    if (keys_.size() == keys_.capacity()) {
      reserve(keys_.size() + std::max(keys_.size() / 8, BLOCK_ROWS));
    }
    if (keys_.empty() || key > keys_.back()) {
      keys_.push_back(key);
      vectors_.insert(vectors_.end(), vector.begin(), vector.end());
      return;
    }
    const auto it = std::lower_bound(keys_.begin(), keys_.end(), key);
    const auto slot = static_cast<std::size_t>(it - keys_.begin());
    if (*it == key) {
      std::copy(vector.begin(), vector.end(), vectors_.begin() + offset(slot));
      return;
    }
    keys_.insert(it, key);
    vectors_.insert(vectors_.begin() + offset(slot), vector.begin(), vector.end());
  }

  bool remove(RowKey key) override {
    const auto it = std::lower_bound(keys_.begin(), keys_.end(), key);
    if (it == keys_.end() || *it != key) return false;
    const auto slot = static_cast<std::size_t>(it - keys_.begin());
    keys_.erase(it);
    vectors_.erase(vectors_.begin() + offset(slot), vectors_.begin() + offset(slot + 1));
    return true;
  }

  std::size_t remove_all(std::span<const RowKey> keys) override {
    std::vector<RowKey> gone(keys.begin(), keys.end());
    std::sort(gone.begin(), gone.end());
    // Compacts the rows that stay towards the front, each moved once.
    std::size_t kept = 0;
    auto next_gone = gone.begin();
    for (std::size_t slot = 0; slot < keys_.size(); ++slot) {
      const RowKey key = keys_[slot];
      next_gone = std::lower_bound(next_gone, gone.end(), key);
      if (next_gone != gone.end() && *next_gone == key) continue;
      if (kept != slot) {
        keys_[kept] = key;
        std::copy(vectors_.begin() + offset(slot), vectors_.begin() + offset(slot + 1),
                  vectors_.begin() + offset(kept));
      }
      ++kept;
    }
    const std::size_t removed = keys_.size() - kept;
    keys_.resize(kept);
    vectors_.resize(offset(kept));
    return removed;
  }

  std::vector<Neighbour> search(std::span<const float> query, std::size_t k) const override {
    check_width(query.size());
    const std::size_t count = keys_.size();
    k = std::min(k, count);
    if (k == 0) return {};

    NearestK nearest(k);
    std::array<float, BLOCK_ROWS> distances;
    for (std::size_t start = 0; start < count; start += BLOCK_ROWS) {
      const std::size_t rows = std::min(BLOCK_ROWS, count - start);
      squared_l2_rows(query.data(), vectors_.data() + offset(start), rows, dimension_,
                      distances.data());
      for (std::size_t i = 0; i < rows; ++i) nearest.offer(distances[i], keys_[start + i]);
    }
    return std::move(nearest).take();
  }

 private:
  std::size_t offset(std::size_t slot) const { return slot * dimension_; }

  void check_width(std::size_t width) const {
    if (width != dimension_) {
      throw std::invalid_argument("vector index: width " + std::to_string(width) +
                                  " differs from the index width " + std::to_string(dimension_));
    }
  }

  std::size_t dimension_;
  std::vector<RowKey> keys_;  // ascending; keys_[slot] owns the vector at slot
  std::vector<float, CacheAligned<float>> vectors_;
};

}  // namespace

std::unique_ptr<VectorIndex> make_exact_index(std::size_t dimension) {
  return std::make_unique<ExactIndex>(dimension);
}

std::size_t exact_index_bytes(std::size_t count, std::size_t dimension) {
  return count * (sizeof(RowKey) + dimension * sizeof(float));
}

}  // namespace platform::vectors
