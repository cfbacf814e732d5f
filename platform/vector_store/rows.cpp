/*
 * Works out, without touching a database, what new document versions leave behind: change_of
 * settles the records, and originals_dropped compares the held originals with what original_after
 * gives for each document.
 */
#include "vector_store/rows.h"

#include <algorithm>

namespace platform::vectors {

DocumentRecordsChange change_of(const DocumentRecords& document,
                                std::unordered_map<std::string, RowKey> held) {
  for (const auto& id : document.ids) held.erase(id);
  DocumentRecordsChange change;
  // Rewritten ids have already left `held`, so none counts twice: a part with ids {b, c} over held
  // {a, b} gives 1 + 2 = 3.
  change.chunks = (document.append ? held.size() : 0) + document.ids.size();
  if (!document.append) {
    for (const auto& [id, key] : held) change.dropped.push_back(key);
    std::sort(change.dropped.begin(), change.dropped.end());
  }
  return change;
}

std::string original_after(const DocumentRecords& document, const std::string& held) {
  if (document.original) return document.original->sha256;
  return document.append ? held : std::string();
}

std::vector<std::string> originals_dropped(const std::vector<DocumentRecords>& documents,
                                           const std::vector<std::string>& held) {
  std::vector<std::string> taken, dropped;
  for (std::size_t i = 0; i < documents.size(); ++i) {
    // at() throws if `held` is shorter than `documents`, which keeps held[i] below in range.
    const std::string after = original_after(documents[i], held.at(i));
    if (!after.empty()) taken.push_back(after);
    if (!held[i].empty() && held[i] != after) dropped.push_back(held[i]);
  }
  std::sort(taken.begin(), taken.end());
  std::sort(dropped.begin(), dropped.end());
  dropped.erase(std::unique(dropped.begin(), dropped.end()), dropped.end());
  // Runs after the whole loop because one document may take what another leaves: held x, y
  // becoming y, z drops only x.
  std::erase_if(dropped, [&](const std::string& sha256) {
    return std::binary_search(taken.begin(), taken.end(), sha256);
  });
  return dropped;
}

}  // namespace platform::vectors
