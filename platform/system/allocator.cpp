#include "system/allocator.h"

#include <malloc.h>

#include <cstdlib>

namespace platform::system {

bool bound_allocator(const AllocatorBounds& bounds) {
  bool applied = true;
  if (!std::getenv("MALLOC_ARENA_MAX")) {
    applied = mallopt(M_ARENA_MAX, bounds.arenas) == 1 && applied;
  }
  if (!std::getenv("MALLOC_MMAP_THRESHOLD_")) {
    applied = mallopt(M_MMAP_THRESHOLD, static_cast<int>(bounds.mmap_threshold)) == 1 && applied;
  }
  return applied;
}

}  // namespace platform::system
