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
// Even in two arenas, what a burst of work frees lies between blocks still in use, and glibc
// gives back on its own only the free memory at the top of an arena: after ingesting many cases
// the arenas hold several times the memory still in use. So a thread looks at the arenas every
// `trim_period` and, when they hold more than `free_kept` bytes free, gives the free pages back
// (malloc_trim).
//
// Thread safety: call bound_allocator from main before other threads start; the BoundAllocator
// it returns is then left alone until it is destroyed (which stops the trimming thread), after
// the other threads have ended.
#include <chrono>
#include <cstddef>
#include <thread>

namespace platform::system {

struct AllocatorBounds {
  int arenas = 2;                            // malloc arenas at most
  std::size_t mmap_threshold = 1024 * 1024;  // blocks at least this large are mapped on their own
  std::size_t free_kept = 8 * 1024 * 1024;   // free bytes the arenas may keep between trims
  std::chrono::milliseconds trim_period{1000};  // 0: no trimming thread
};

// The bounds in force, and the thread that trims the arenas (if any) while this lives.
class BoundAllocator {
 public:
  BoundAllocator(bool applied, std::jthread trimmer)
      : applied_(applied), trimmer_(std::move(trimmer)) {}

  // True when every bound took that the environment did not set itself.
  bool applied() const { return applied_; }
  // True when a thread trims the arenas.
  bool trimming() const { return trimmer_.joinable(); }

 private:
  bool applied_;
  std::jthread trimmer_;
};

// Applies `bounds`, except a bound that the environment sets itself, which glibc has applied
// already: MALLOC_ARENA_MAX, MALLOC_MMAP_THRESHOLD_, and MALLOC_TRIM_THRESHOLD_ (with which
// glibc's own trimming is left alone: no trimming thread is started).
[[nodiscard]] BoundAllocator bound_allocator(const AllocatorBounds& bounds = {});

}  // namespace platform::system
