/*
 * Keeps a single position under one mutex: readers paging at different offsets overwrite each
 * other's, which costs them a skip, never a wrong page.
 */
#include "vector_store/paging.h"

namespace platform::vectors {

std::optional<RowKey> PageCursor::resume(std::size_t offset, std::uint64_t version) const {
  std::lock_guard lock(mutex_);
  if (known_ && next_offset_ == offset && version_ == version) return last_key_;
  return std::nullopt;
}

void PageCursor::advance(std::size_t offset, std::size_t count, RowKey last,
                         std::uint64_t version) {
  std::lock_guard lock(mutex_);
  // 50 records read at offset 100 leave 150, the only offset resume() then accepts.
  next_offset_ = offset + count;
  last_key_ = last;
  version_ = version;
  known_ = true;
}

void PageCursor::forget() {
  std::lock_guard lock(mutex_);
  // The other fields may stay stale, since resume() tests this flag first.
  known_ = false;
}

}  // namespace platform::vectors
