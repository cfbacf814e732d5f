// Keeps the in-memory indexes of collections within a byte budget: making room for one evicts
// the collections used least recently. Counts hits, misses, loads that streamed instead, and
// evictions, and reports each event as one DEBUG line through the store's log hook.
//
// Thread safety: every member may be called from any thread. The cache's mutex is held only for
// its bookkeeping: never across database work, a log call or a wait for another lock (an
// eviction only try-locks its victim, and passes over a victim that is in use).
#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vector_store/file_index.h"
#include "vector_store/vector_store.h"

namespace platform::vectors {

class ResidentCache {
 public:
  // One collection's place in the cache, embedded in the collection's state.
  class Entry {
   public:
    Entry() = default;
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    virtual ~Entry() = default;

    // The name shown in the log lines.
    virtual const std::string& label() const = 0;
    // Unloads the index without waiting: moves it into `index` and returns true, or returns
    // false when the collection is in use. Must not call back into the cache.
    virtual bool try_unload(std::unique_ptr<FileIndex>& index) = 0;

   private:
    friend class ResidentCache;
    std::list<Entry*>::iterator position_;  // in lru_, when resident_
    std::size_t bytes_ = 0;
    bool resident_ = false;
  };

  ResidentCache(std::size_t budget, LogHook log);

  std::size_t budget() const { return budget_; }

  // Makes `entry` resident with `bytes` in all (whether or not it already is), evicting others,
  // least recently used first, until everything fits; the evicted indexes are handed over in
  // `evicted`, for the caller to free outside its locks. False, leaving the entry as it was, when
  // the bytes do not fit: more than the whole budget, or the others that would have to go are
  // in use.
  bool admit(Entry& entry, std::size_t bytes, std::vector<std::unique_ptr<FileIndex>>& evicted);

  // The entry is no longer resident (unloaded by its owner, or dropped).
  void remove(Entry& entry);

  // A query served from the resident index; marks the entry used most recently.
  void hit(Entry& entry);
  // A query that loaded the index (`rows` vectors) first.
  void loaded(Entry& entry, std::size_t rows);
  // A query that streamed `bytes` of vectors from disk instead of loading them.
  void streamed(const Entry& entry, std::size_t bytes);
  // A search that scored `scanned` compact records and re-ranked `reranked` candidates.
  void searched(const Entry& entry, std::size_t scanned, std::size_t reranked);

  CacheStats stats() const;

 private:
  std::string summary() const;  // with mutex_ held
  void log(const std::string& line) const;

  const std::size_t budget_;
  const LogHook log_;
  mutable std::mutex mutex_;
  std::list<Entry*> lru_;  // most recently used first
  CacheStats stats_;
};

}  // namespace platform::vectors
