// Selection of the k nearest keys from candidates offered in ascending key order, shared by the
// in-memory scan and the scan that streams a collection's vectors from disk, so that both give
// the same neighbours in the same order.
//
// Thread safety: none; one NearestK per search.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

#include "vector_store/vector_index.h"

namespace platform::vectors {

class NearestK {
 public:
  explicit NearestK(std::size_t k) : k_(k) { heap_.reserve(k); }

  // Offers one candidate; keys must ascend from one call to the next.
  void offer(float distance, RowKey key) {
    if (heap_.size() < k_) {
      heap_.push_back({key, distance});
      std::push_heap(heap_.begin(), heap_.end(), nearer);
    } else if (k_ > 0 && distance < heap_.front().distance) {
      // Keys only grow, so an equal distance never displaces the current worst.
      std::pop_heap(heap_.begin(), heap_.end(), nearer);
      heap_.back() = {key, distance};
      std::push_heap(heap_.begin(), heap_.end(), nearer);
    }
  }

  // The neighbours kept, nearest first; equal distances in ascending key order.
  std::vector<Neighbour> take() && {
    std::sort_heap(heap_.begin(), heap_.end(), nearer);
    return std::move(heap_);
  }

 private:
  // Orders by distance, then by key; the heap keeps the worst candidate on top.
  static bool nearer(const Neighbour& a, const Neighbour& b) {
    return a.distance < b.distance || (a.distance == b.distance && a.key < b.key);
  }

  std::size_t k_;
  std::vector<Neighbour> heap_;
};

}  // namespace platform::vectors
