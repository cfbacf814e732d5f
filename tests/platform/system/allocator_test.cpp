// The allocator's bounds, seen from inside a process that sets them: however many threads
// allocate at once, the heaps glibc reports stay within the arenas allowed, a large block is
// given back to the system when freed, and so is the free memory left between blocks in use. Run as
// a process of its own (a death-test style child), since the bounds hold for the whole process once
// set.
#include "system/allocator.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <stdlib.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <fstream>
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

// Resident anonymous memory of this process, in bytes.
double anonymous_bytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("RssAnon:", 0) == 0) return std::stod(line.substr(8)) * 1024.0;
  }
  return 0.0;
}

TEST(AllocatorBounds, ManyThreadsShareTheArenasAllowed) {
  if (!GLIBC_ALLOCATOR) GTEST_SKIP() << "a sanitizer's allocator is in use";
  EXPECT_EXIT(
      {
        unsetenv("MALLOC_ARENA_MAX");
        unsetenv("MALLOC_MMAP_THRESHOLD_");
        const bool applied =
            platform::system::bound_allocator({.arenas = 2, .mmap_threshold = 64 * 1024}).applied();
        allocate_in_parallel(32);
        std::_Exit(applied && heaps() <= 2 ? 0 : 10 + heaps());
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(AllocatorBounds, ALargeBlockIsGivenBackWhenFreed) {
  if (!GLIBC_ALLOCATOR) GTEST_SKIP() << "a sanitizer's allocator is in use";
  EXPECT_EXIT(
      {
        const auto bound =
            platform::system::bound_allocator({.arenas = 2,
                                               .mmap_threshold = 64 * 1024,
                                               .trim_period = std::chrono::milliseconds(0)});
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

// 32 threads fill the arenas with 128 MiB of small blocks and free all but one in 32: the
// free memory lies between blocks in use, where glibc never gives it back by itself. The
// trimming thread does, once it looks.
TEST(AllocatorBounds, FreeMemoryBetweenBlocksInUseIsGivenBack) {
  if (!GLIBC_ALLOCATOR) GTEST_SKIP() << "a sanitizer's allocator is in use";
  EXPECT_EXIT(
      {
        unsetenv("MALLOC_TRIM_THRESHOLD_");
        constexpr std::size_t MIB = 1 << 20;
        const auto bound = platform::system::bound_allocator(
            {.arenas = 2, .free_kept = 4 * MIB, .trim_period = std::chrono::milliseconds(20)});
        const double before = anonymous_bytes();
        constexpr int THREADS = 32;
        std::vector<std::vector<void*>> kept(THREADS);
        std::barrier together(THREADS);
        std::vector<std::thread> workers;
        for (int t = 0; t < THREADS; ++t) {
          workers.emplace_back([&, t] {
            together.arrive_and_wait();
            std::vector<void*> blocks;
            for (std::size_t i = 0; i < 4 * MIB / 4096; ++i) {
              auto* block = static_cast<char*>(std::malloc(4096));
              for (std::size_t b = 0; b < 4096; b += 512) block[b] = 1;  // resident
              blocks.push_back(block);
            }
            for (std::size_t i = 0; i < blocks.size(); ++i) {
              if (i % 32 == 0) {
                kept[static_cast<std::size_t>(t)].push_back(blocks[i]);
              } else {
                std::free(blocks[i]);
              }
            }
          });
        }
        for (auto& w : workers) w.join();
        // 4 MiB in use and at most 4 MiB kept free; a few MiB besides for the threads' caches
        // and the pages a block in use shares with free memory.
        const double bound_bytes = before + 16.0 * MIB;
        bool given_back = false;
        for (int i = 0; i < 1000 && !given_back; ++i) {  // a generous bound, no deadline
          given_back = anonymous_bytes() < bound_bytes;
          if (!given_back) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        std::fprintf(stderr, "resident anonymous memory %.1f MiB over %.1f MiB before\n",
                     (anonymous_bytes() - before) / MIB, before / MIB);
        std::_Exit(bound.trimming() && given_back ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// MALLOC_TRIM_THRESHOLD_ in the environment leaves trimming to glibc: no thread is started.
TEST(AllocatorBounds, TheEnvironmentsTrimThresholdWins) {
  if (!GLIBC_ALLOCATOR) GTEST_SKIP() << "a sanitizer's allocator is in use";
  EXPECT_EXIT(
      {
        setenv("MALLOC_TRIM_THRESHOLD_", "131072", 1);
        const auto bound = platform::system::bound_allocator();
        std::_Exit(bound.trimming() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
