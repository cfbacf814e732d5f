// The allocator's bounds, seen from inside a process that sets them: however many threads
// allocate at once, the heaps glibc reports stay within the arenas allowed, and a large block is
// given back to the system when freed. Run as a process of its own (a death-test style child),
// since the bounds hold for the whole process once set.
#include "system/allocator.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <stdlib.h>

#include <atomic>
#include <barrier>
#include <cstdio>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

// The sanitizers bring allocators of their own, which these bounds do not concern.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool GLIBC_ALLOCATOR = false;
#else
constexpr bool GLIBC_ALLOCATOR = true;
#endif

// The heaps (arenas) that malloc_info reports.
int heaps() {
  char* text = nullptr;
  std::size_t size = 0;
  FILE* out = open_memstream(&text, &size);
  malloc_info(0, out);
  std::fclose(out);
  const std::string info(text, size);
  std::free(text);
  const std::regex heap("<heap nr=");
  return static_cast<int>(
      std::distance(std::sregex_iterator(info.begin(), info.end(), heap), std::sregex_iterator()));
}

// Starts `threads` threads that allocate and free at the same moment, many times.
void allocate_in_parallel(int threads) {
  std::barrier together(threads);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      together.arrive_and_wait();
      for (int i = 0; i < 2000; ++i) {
        std::vector<void*> blocks;
        for (int j = 0; j < 16; ++j) blocks.push_back(std::malloc(64 + 16 * j));
        for (void* b : blocks) std::free(b);
      }
    });
  }
  for (auto& w : workers) w.join();
}

TEST(AllocatorBounds, ManyThreadsShareTheArenasAllowed) {
  if (!GLIBC_ALLOCATOR) GTEST_SKIP() << "a sanitizer's allocator is in use";
  EXPECT_EXIT(
      {
        unsetenv("MALLOC_ARENA_MAX");
        unsetenv("MALLOC_MMAP_THRESHOLD_");
        const bool applied = platform::system::bound_allocator({2, 64 * 1024});
        allocate_in_parallel(32);
        std::_Exit(applied && heaps() <= 2 ? 0 : 10 + heaps());
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(AllocatorBounds, ALargeBlockIsGivenBackWhenFreed) {
  if (!GLIBC_ALLOCATOR) GTEST_SKIP() << "a sanitizer's allocator is in use";
  EXPECT_EXIT(
      {
        platform::system::bound_allocator({2, 64 * 1024});
        // A block over the threshold is mapped on its own, also after one was freed (glibc's
        // own rule would raise the threshold to the freed block's size).
        void* volatile first = std::malloc(8 << 20);
        static_cast<char*>(first)[0] = 1;
        std::free(first);
        const struct mallinfo2 before = mallinfo2();
        void* volatile block = std::malloc(4 << 20);
        static_cast<char*>(block)[0] = 1;
        const struct mallinfo2 during = mallinfo2();
        std::free(block);
        const struct mallinfo2 after = mallinfo2();
        const bool mapped = during.hblkhd >= before.hblkhd + (4 << 20);
        const bool returned = after.hblkhd == before.hblkhd;
        std::_Exit(mapped && returned ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
