/*
 * Accounts for the bytes of in-memory indexes and picks which ones give way. The list of resident
 * entries, each entry's own byte count and the running totals change together under one mutex, so
 * the resident total stays the sum over the listed entries. Admission sets an entry's size, the
 * query reports move it in the list or count it, and removal takes it out.
 */
#include "vector_store/resident_cache.h"

#include <utility>

namespace platform::vectors {

ResidentCache::ResidentCache(std::size_t budget, LogHook log)
    : budget_(budget), log_(std::move(log)) {
  stats_.budget_bytes = budget;
}

bool ResidentCache::admit(Entry& entry, std::size_t bytes,
                          std::vector<std::unique_ptr<FileIndex>>& evicted) {
  // An index larger than the whole budget is refused before anything is evicted for it.
  if (bytes > budget_) return false;
  std::vector<std::string> lines;
  bool fits = false;
  {
    std::lock_guard lock(mutex_);
    // The entry's present bytes are replaced, not added to. With a budget of 100, 90 resident of
    // which 30 are its own, and 50 asked for, the others hold 60; evicting one of 20 leaves 40 +
    // 50 = 90, which fits.
    const std::size_t own = entry.resident_ ? entry.bytes_ : 0;
    auto others = [&] { return stats_.resident_bytes - own; };
    // Least recently used first; the entry itself never makes room for itself.
    for (auto it = lru_.end(); others() + bytes > budget_ && it != lru_.begin();) {
      --it;
      Entry* victim = *it;
      if (victim == &entry) continue;
      std::unique_ptr<FileIndex> index;
      // A victim in use keeps its place, and the walk goes on to the next more recently used one.
      if (!victim->try_unload(index)) continue;
      it = lru_.erase(it);
      victim->resident_ = false;
      stats_.resident_bytes -= victim->bytes_;
      --stats_.resident_collections;
      ++stats_.evictions;
      lines.push_back("vector cache: evicted " + victim->label() + " (" +
                      std::to_string(victim->bytes_) + " bytes) to make room for " + entry.label());
      victim->bytes_ = 0;
      evicted.push_back(std::move(index));
    }
    // Evictions already made stand even when this turns out false.
    fits = others() + bytes <= budget_;
    if (fits) {
      if (entry.resident_) {
        lru_.erase(entry.position_);
      } else {
        ++stats_.resident_collections;
      }
      stats_.resident_bytes = others() + bytes;
      lru_.push_front(&entry);
      entry.position_ = lru_.begin();
      entry.bytes_ = bytes;
      entry.resident_ = true;
    }
  }
  for (const auto& line : lines) log(line);
  return fits;
}

void ResidentCache::remove(Entry& entry) {
  std::lock_guard lock(mutex_);
  // An entry that was evicted earlier is left alone, so the totals are not lowered twice.
  if (!entry.resident_) return;
  lru_.erase(entry.position_);
  stats_.resident_bytes -= entry.bytes_;
  --stats_.resident_collections;
  entry.bytes_ = 0;
  entry.resident_ = false;
}

void ResidentCache::hit(Entry& entry) {
  std::string line;
  {
    std::lock_guard lock(mutex_);
    ++stats_.hits;
    if (entry.resident_ && entry.position_ != lru_.begin()) {
      // Splicing moves the list node itself, so position_ stays valid.
      lru_.splice(lru_.begin(), lru_, entry.position_);
    }
    line = "vector cache: hit " + entry.label() + "; " + summary();
  }
  log(line);
}

// Prints the size that admit() recorded, so it belongs after a successful admission.
void ResidentCache::loaded(Entry& entry, std::size_t rows) {
  std::string line;
  {
    std::lock_guard lock(mutex_);
    ++stats_.misses;
    line = "vector cache: miss " + entry.label() + ", loaded " + std::to_string(rows) +
           " vectors (" + std::to_string(entry.bytes_) + " bytes); " + summary();
  }
  log(line);
}

void ResidentCache::streamed(const Entry& entry, std::size_t bytes) {
  std::string line;
  {
    std::lock_guard lock(mutex_);
    // A streamed query counts as a miss too: misses less streamed gives the loads.
    ++stats_.misses;
    ++stats_.streamed;
    line = "vector cache: miss " + entry.label() + ", streamed " + std::to_string(bytes) +
           " bytes of vectors from disk without loading them; " + summary();
  }
  log(line);
}

void ResidentCache::searched(const Entry& entry, std::size_t scanned, std::size_t reranked) {
  {
    std::lock_guard lock(mutex_);
    ++stats_.searches;
    stats_.scanned += scanned;
    stats_.reranked += reranked;
  }
  log("vector search: " + entry.label() + ": " + std::to_string(scanned) + " vectors scanned, " +
      std::to_string(reranked) + " re-ranked");
}

CacheStats ResidentCache::stats() const {
  std::lock_guard lock(mutex_);
  return stats_;
}

std::string ResidentCache::summary() const {
  return "resident " + std::to_string(stats_.resident_bytes) + " of " + std::to_string(budget_) +
         " bytes in " + std::to_string(stats_.resident_collections) + " collections; hits " +
         std::to_string(stats_.hits) + ", misses " + std::to_string(stats_.misses) +
         ", evictions " + std::to_string(stats_.evictions);
}

void ResidentCache::log(const std::string& line) const {
  if (log_) log_(LogLevel::debug, line);
}

}  // namespace platform::vectors
