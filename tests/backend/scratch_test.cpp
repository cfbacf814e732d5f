// The process's scratch directory when many processes start at once in one temporary folder:
// each removes what ended processes left, and none may take another's new directory for
// abandoned, whenever the other is between making it and locking it.
#include "backend/core/scratch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "service/service_process.h"

namespace {

TEST(ScratchDirectory, StartsThatRaceEachOtherAllGetADirectoryOfTheirOwn) {
  testsupport::TempDir root;
  std::atomic<int> failures = 0;
  std::vector<std::thread> starters;
  for (int t = 0; t < 16; ++t) {
    starters.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        try {
          verquill::core::ScratchDirectory scratch(root.path());
          if (!std::filesystem::is_directory(scratch.path())) ++failures;
        } catch (const std::exception&) {
          ++failures;
        }
      }
    });
  }
  for (auto& t : starters) t.join();
  EXPECT_EQ(failures.load(), 0);
  // Every directory went with its owner.
  EXPECT_TRUE(std::filesystem::is_empty(root.path()));
}

}  // namespace
