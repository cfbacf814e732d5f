#include "vector_store/rows.h"

#include <algorithm>

namespace platform::vectors {

DocumentRecordsChange change_of(const DocumentRecords& document,
                                std::unordered_map<std::string, RowKey> held) {
  for (const auto& id : document.ids) held.erase(id);
  DocumentRecordsChange change;
  change.chunks = (document.append ? held.size() : 0) + document.ids.size();
  if (!document.append) {
    for (const auto& [id, key] : held) change.dropped.push_back(key);
    std::sort(change.dropped.begin(), change.dropped.end());
  }
  return change;
}

}  // namespace platform::vectors
