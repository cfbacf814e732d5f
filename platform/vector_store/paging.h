// Reading a collection page by page in its stable order, as Collection::get() does in every
// store. A PageCursor remembers where the last page ended, so that the next page, read at the
// offset where that one stopped, continues after its last key instead of skipping `offset`
// records again. Keys only grow (new records are appended, replaced ones keep their key), so a
// position in the stable order moves only when records are removed: the store forgets the cursor
// then, or gives each read the collection's version, and a cursor left at another version is not
// used.
//
// Thread safety: a PageCursor may be used from any number of threads at once; read_page() holds
// its lock only to look up and to remember, never across the read itself.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "vector_store/vector_index.h"
#include "vector_store/vector_store.h"

namespace platform::vectors {

class PageCursor {
 public:
  // The key that the page at `offset` starts after, when the last page read at `version` ended
  // there; nullopt when the page is read by skipping `offset` records.
  std::optional<RowKey> resume(std::size_t offset, std::uint64_t version = 0) const;
  // A page of `count` records (at least one) read at `offset` and `version`, the last with key
  // `last`.
  void advance(std::size_t offset, std::size_t count, RowKey last, std::uint64_t version = 0);
  // Records were removed: the next page is read by skipping records again.
  void forget();

 private:
  mutable std::mutex mutex_;
  bool known_ = false;
  std::size_t next_offset_ = 0;
  RowKey last_key_ = 0;
  std::uint64_t version_ = 0;
};

// What one page read asks of the database: at most `limit` records in key order, those after key
// `*after`, or, without one, those after the first `offset`. Both numbers are clamped to the
// range of a 64-bit SQL integer.
struct PageRequest {
  std::optional<RowKey> after;
  std::int64_t limit = 0;
  std::int64_t offset = 0;
};

// A size as a 64-bit SQL integer, the largest one for a size beyond it.
inline std::int64_t to_sql_int(std::size_t value) {
  constexpr auto MAX = static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(std::min(value, MAX));
}

// Up to `limit` records from `offset` on, continuing after the cursor's key when the last page
// ended there. `read(request, emit)` reads the page that `request` describes and calls
// `emit(key, record)` for each of its records, in key order.
template <class Read>
std::vector<Record> read_page(PageCursor& cursor, std::size_t limit, std::size_t offset,
                              std::uint64_t version, Read&& read) {
  std::vector<Record> records;
  if (limit == 0) return records;
  const PageRequest request{cursor.resume(offset, version), to_sql_int(limit), to_sql_int(offset)};
  RowKey last = 0;
  read(request, [&](RowKey key, Record record) {
    last = key;
    records.push_back(std::move(record));
  });
  if (!records.empty()) cursor.advance(offset, records.size(), last, version);
  return records;
}

}  // namespace platform::vectors
