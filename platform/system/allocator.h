#pragma once
// Bounds on what the C library's allocator (glibc malloc) keeps, set once at start-up before
// any thread starts.
//
// glibc gives a thread that meets contention an arena of its own, up to eight per core, and
// keeps in each what was freed there; and it raises its threshold for mapping large blocks
// each time one is freed, so that later large buffers come from (and stay in) the arenas. On a
// machine with many cores the resident memory of a busy service then grows with the core count
// rather than with its work. Two arenas and a fixed mapping threshold keep it to the work: a
// block above the threshold (a request body, a batch of vectors) is mapped on its own and given
// back to the system when freed. (A lower threshold maps the many blocks of a few hundred KiB that
// ingestion makes and frees, at a cost in throughput without a gain in memory.)
//
// Thread safety: call from main before other threads start.
#include <cstddef>

namespace platform::system {

struct AllocatorBounds {
  int arenas = 2;                            // malloc arenas at most
  std::size_t mmap_threshold = 1024 * 1024;  // blocks at least this large are mapped on their own
};

// Applies `bounds`, except a bound that the environment sets itself (MALLOC_ARENA_MAX,
// MALLOC_MMAP_THRESHOLD_), which glibc has applied already. True when every bound took.
bool bound_allocator(const AllocatorBounds& bounds = {});

}  // namespace platform::system
