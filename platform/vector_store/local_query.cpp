/*
 * Searches a collection's local copy, through the mapped index or by streaming its files, and
 * reports the search to the cache. Both ways fill a CopySearch, whose resident flag tells
 * report_search how to count it.
 */
#include "vector_store/local_query.h"

namespace platform::vectors {

CopySearch search_resident(const FileIndex& index, std::span<const float> query, std::size_t k) {
  CopySearch out;
  out.neighbours = index.search(query, k, &out.counts);
  out.resident = true;
  return out;
}

std::optional<CopySearch> search_streamed(std::unique_ptr<VectorFile> file,
                                          std::span<const float> query, std::size_t k) {
  if (!file) return std::nullopt;
  CopySearch out;
  out.neighbours = search_file(*file, query, k, &out.counts);
  out.streamed = file_index_bytes(file->slots(), file->dimension());
  return out;
}

void report_search(ResidentCache& cache, ResidentCache::Entry& entry, const CopySearch& search,
                   int round) {
  if (!search.resident) {
    cache.streamed(entry, search.streamed);
  } else if (round == 0) {
    // A resident answer in a later round is no hit, as the first round did not find the copy
    // ready.
    cache.hit(entry);
  }
  cache.searched(entry, search.counts.scanned, search.counts.reranked);
}

}  // namespace platform::vectors
