/*
 * Brings vector files up to a committed write; removals run first, so a key in both lists keeps
 * its new vector.
 */
#include "vector_store/written.h"

namespace platform::vectors {

void apply_write(VectorFile& file, const Written& written) {
  for (const RowKey key : written.removed) file.remove(key);
  for (const auto& [key, vector] : written.upserted) file.upsert(key, *vector);
  file.commit(written.version);
  if (file.wants_compaction()) file.compact();
}

}  // namespace platform::vectors
