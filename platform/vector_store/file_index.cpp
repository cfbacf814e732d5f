/*
 * Finds the k nearest vectors in two passes: cheap bounds from compact records pick candidates,
 * then exact float32 distances rank them. search_records holds the whole algorithm and takes two
 * callables, one yielding blocks of records and one yielding float32 vectors. FileIndex::search
 * backs them with a memory mapping plus a floats file opened for that call, while search_file
 * backs them with reads through an open VectorFile. Both therefore share the same pruning and
 * ranking. The record layout and the keys must stay unchanged from the first pass to the second.
 */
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

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "vector_store/compact_codes.h"
#include "vector_store/distance.h"
#include "vector_store/nearest.h"
#include "vector_store/vector_store.h"

namespace platform::vectors {
namespace {

// Records bounded per call: the bounds stay in L1.
constexpr std::size_t BLOCK_ROWS = 256;

// The keys are a view, so their owner must outlive the search. `live` must equal the number of
// non-negative keys, since k is clamped to it.
struct Layout {
  std::span<const RowKey> keys;  // per slot; negative: removed
  std::size_t live, dim, stride;
};

// `records(first, count)` gives the compact records of slots first .. first + count;
// `read_vectors(slots, each)` calls each(i, vector) with the float32 vector of every slot.
template <class Records, class ReadVectors>
std::vector<Neighbour> search_records(const Layout& layout, std::span<const float> query,
                                      std::size_t k, SearchCounts* counts, Records&& records,
                                      ReadVectors&& read_vectors) {
  const std::size_t dim = layout.dim;
  if (query.size() != dim) {
    throw std::invalid_argument("vector index: width " + std::to_string(query.size()) +
                                " differs from the index width " + std::to_string(dim));
  }
  // Clamping to the live count lets the heap of upper bounds reach k entries; with a larger k the
  // threshold would stay infinite and nothing would be pruned.
  k = std::min(k, layout.live);
  if (k == 0) return {};
  const CompactQuery compact(query);
  const auto keys = layout.keys;
  const std::size_t slots = keys.size(), stride = layout.stride;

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
      // Skipped before its bounds are used: a removed vector's upper bound could lower the
      // threshold and push out a live neighbour.
      if (keys[first + i] < 0) continue;  // removed
      ++scanned;
      // Strict, so a vector whose lower bound equals the threshold stays and a tie is settled by
      // exact distance and key.
      if (lower[i] > threshold) continue;
      candidates.push_back({first + i, lower[i]});
      // With k = 2 and upper bounds 5, 9, 6 in turn, the threshold is 9 after the second and 6
      // after the third, when 6 replaces 9.
      if (uppers.size() < k) {
        uppers.push(upper[i]);
        if (uppers.size() == k) threshold = uppers.top();
      } else if (upper[i] < uppers.top()) {
        uppers.pop();
        uppers.push(upper[i]);
        threshold = uppers.top();
      }
    }
    // The threshold never rises, so early candidates can become hopeless later. Dropping them here
    // limits memory; for k = 10 this runs once more than 4136 are held.
    if (candidates.size() > 4 * k + 4096) prune();
  }
  prune();

  // Offered in slot order, which is key order, as the plain scan offers them.
  NearestK nearest(k);
  std::vector<std::size_t> slots_wanted(candidates.size());
  for (std::size_t i = 0; i < candidates.size(); ++i) slots_wanted[i] = candidates[i].slot;
  read_vectors(slots_wanted, [&](std::size_t i, const float* vector) {
    float distance;
    squared_l2_rows(query.data(), vector, 1, dim, &distance);
    nearest.offer(distance, keys[slots_wanted[i]]);
  });
  // Not reached when k is 0, so the caller's counts then keep their earlier values.
  if (counts) {
    counts->scanned = scanned;
    counts->reranked = candidates.size();
  }
  return std::move(nearest).take();
}

// A file descriptor, closed on scope exit.
class Descriptor {
 public:
  explicit Descriptor(const std::filesystem::path& path)
      : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    if (fd_ < 0) {
      throw StoreError("vector files: opening " + path.filename().string() + ": " +
                       std::system_category().message(errno));
    }
  }
  ~Descriptor() { ::close(fd_); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

FileIndex::FileIndex(std::unique_ptr<VectorFile> file)
    : floats_(file->floats_path()),
      dim_(file->dimension()),
      stride_(file->stride()),
      live_(file->live()),
      keys_(file->keys().begin(), file->keys().end()) {
  // Covers the header and each slot, removed ones included, because records are addressed by slot
  // number.
  const std::size_t bytes = VectorFile::HEADER_BYTES + keys_.size() * stride_;
  // The mapping stays valid after `file` is destroyed and its descriptor closed.
  void* p = ::mmap(nullptr, bytes, PROT_READ, MAP_SHARED, file->codes_descriptor(), 0);
  if (p == MAP_FAILED) {
    throw StoreError("vector files: mapping " + std::to_string(bytes) +
                     " bytes: " + std::system_category().message(errno));
  }
  mapped_ = static_cast<const std::byte*>(p);
  mapped_bytes_ = bytes;
}

FileIndex::~FileIndex() {
  ::munmap(const_cast<std::byte*>(mapped_), mapped_bytes_);
}

std::size_t FileIndex::memory_bytes() const {
  return keys_.capacity() * sizeof(RowKey) + (mapped_bytes_ - VectorFile::HEADER_BYTES);
}

std::vector<Neighbour> FileIndex::search(std::span<const float> query, std::size_t k,
                                         SearchCounts* counts) const {
  const std::byte* records = mapped_ + VectorFile::HEADER_BYTES;
  return search_records(
      Layout{keys_, live_, dim_, stride_}, query, k, counts,
      [&](std::size_t first, std::size_t) { return records + first * stride_; },
      [&](std::span<const std::size_t> slots, const auto& each) {
        if (slots.empty()) return;
        const Descriptor floats(floats_);
        read_floats(floats.get(), slots, dim_, each);
      });
}

std::vector<Neighbour> search_file(const VectorFile& file, std::span<const float> query,
                                   std::size_t k, SearchCounts* counts) {
  // One buffer serves each block in turn; a block's bounds are computed before the next read
  // overwrites it.
  std::vector<std::byte> block(BLOCK_ROWS * file.stride());
  return search_records(
      Layout{file.keys(), file.live(), file.dimension(), file.stride()}, query, k, counts,
      [&](std::size_t first, std::size_t count) {
        file.read_records(first, count, block.data());
        return static_cast<const std::byte*>(block.data());
      },
      [&](std::span<const std::size_t> slots, const auto& each) {
        file.read_vectors(slots, each);
      });
}

// To match what a mapping occupies, `count` has to be the number of slots, not of live vectors.
std::size_t file_index_bytes(std::size_t count, std::size_t dimension) {
  return count * (sizeof(RowKey) + code_stride(dimension));
}

}  // namespace platform::vectors
