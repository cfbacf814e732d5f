// What a committed write changed in a collection, as every store hands it to the collection's
// vector files (vector_file.h) so that they follow the database, and the one way the files take
// it.
//
// Thread safety: as VectorFile's writes: the files need exclusive use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "vector_store/vector_file.h"
#include "vector_store/vector_index.h"

namespace platform::vectors {

struct Written {
  std::uint64_t version = 0;  // the collection's version after the write
  std::size_t width = 0;      // the collection's width (0: never written)
  bool first = false;         // the write fixed the width: the collection held nothing before
  std::vector<RowKey> removed;
  std::vector<std::pair<RowKey, const std::vector<float>*>> upserted;  // the vectors written
};

// Applies the write to `file`, which holds the version before it (new files for the write that
// fixed the width): its removals, then its vectors, committed at its version; then compacts the
// files when they want it.
void apply_write(VectorFile& file, const Written& written);

}  // namespace platform::vectors
