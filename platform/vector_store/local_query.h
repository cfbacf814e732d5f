// Collection::query() as every store runs it over its local copy of a collection: in rounds, each
// with the collection held shared, that search the copy (its mapped index when resident; else,
// when it does not fit the cache or could not be mapped in time, its vector files read a block at
// a time) and turn the neighbours found into hits with their texts; between rounds, with no lock
// held, the store readies the copy (maps it, builds its files, or brings it up to date). The
// cache counts each search the same way in every store.
//
// Thread safety: pure functions over what the caller holds; run_query() takes the collection's
// lock through the caller's `lock` for each round.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "vector_store/file_index.h"
#include "vector_store/resident_cache.h"
#include "vector_store/vector_file.h"
#include "vector_store/vector_index.h"
#include "vector_store/vector_store.h"
#include "vector_store/write_rules.h"

namespace platform::vectors {

// One search of a collection's local copy.
struct CopySearch {
  std::vector<Neighbour> neighbours;
  SearchCounts counts;
  bool resident = false;     // the mapped index; otherwise the files, streamed
  std::size_t streamed = 0;  // bytes of compact records and keys streamed from the files
};

// Whether a copy that is not resident is searched from its files, `file_bytes` in all once
// mapped: when it is larger than the whole cache, or when a round before could not map it (no
// room could be made, the others being in use, or it was evicted again before this round).
inline bool search_from_files(std::size_t file_bytes, const ResidentCache& cache, int round) {
  return file_bytes > cache.budget() || round > 0;
}

// The search of the mapped index.
CopySearch search_resident(const FileIndex& index, std::span<const float> query, std::size_t k);
// The search of the files, their records read a block at a time; nullopt without files.
std::optional<CopySearch> search_streamed(std::unique_ptr<VectorFile> file,
                                          std::span<const float> query, std::size_t k);

// Tells the cache of a search that answered round `round` of a query: a hit when the first
// round found the copy resident, a miss that streamed otherwise, and the records it scored.
void report_search(ResidentCache& cache, ResidentCache::Entry& entry, const CopySearch& search,
                   int round);

// The hits of `neighbours` in their order, with their distances, each with the record that
// `record_of(key)` gives (it throws when the record is missing).
template <class RecordOf>
std::vector<QueryHit> hits_of(const std::vector<Neighbour>& neighbours, RecordOf&& record_of) {
  std::vector<QueryHit> hits;
  hits.reserve(neighbours.size());
  for (const Neighbour& neighbour : neighbours) {
    Record record = record_of(neighbour.key);
    hits.push_back({std::move(record.id), std::move(record.document),
                    std::move(record.metadata_json), neighbour.distance});
  }
  return hits;
}

// The k nearest records to `query`. Each round holds what `lock()` gives (a shared hold of the
// collection, CollectionNotFound once it is gone) while `answer(round)` gives the hits, or
// nullopt when the copy must first be readied by `ready()`, which runs with no lock held.
template <class Lock, class Answer, class Ready>
std::vector<QueryHit> run_query(std::span<const float> query, std::size_t k, Lock&& lock,
                                Answer&& answer, Ready&& ready) {
  check_finite_query(query);
  for (int round = 0;; ++round) {
    {
      const auto held = lock();
      if (k == 0) return {};
      if (auto hits = answer(round)) return std::move(*hits);
    }
    ready();
  }
}

}  // namespace platform::vectors
