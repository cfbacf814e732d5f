// Failure records: the message on the first line, then the stack trace and the failure's
// description on lines of their own, without the record prefix.
#include "backend/logging.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using ::testing::HasSubstr;

__attribute__((noinline)) void fail_deep_inside(int depth) {
  if (depth == 0) throw std::runtime_error("disk on fire");
  fail_deep_inside(depth - 1);
}

TEST(FailureRecords, CarryTheTraceOnFollowingLinesWithoutPrefix) {
  static std::ostringstream out;  // the destination outlives the test
  verquill::logging::add_destination(std::make_shared<spdlog::sinks::ostream_sink_mt>(out));
  try {
    fail_deep_inside(3);
  } catch (...) {
    verquill::logging::log_failure(verquill::logging::app(), "Failed to store document");
  }
  const std::string text = out.str();
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_GE(lines.size(), 3u) << text;
  EXPECT_TRUE(std::regex_match(
      lines[0],
      std::regex(
          R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} \[ERROR\] verquill: Failed to store document)")))
      << lines[0];
  for (std::size_t i = 1; i < lines.size(); ++i) {
    EXPECT_FALSE(std::regex_search(lines[i], std::regex(R"(^\d{4}-\d\d-\d\d )"))) << lines[i];
  }
  EXPECT_THAT(text, HasSubstr("fail_deep_inside"));  // the thrower's frames, not the catcher's
  EXPECT_THAT(lines.back(), HasSubstr("std::runtime_error: disk on fire"));
}

__attribute__((noinline)) void fail_in_worker(int depth) {
  if (depth == 0) throw std::logic_error("worker gave up");
  fail_in_worker(depth - 1);
}

// Threads that show traces at the same time share one resolver: each still gets its own
// thrower's frames, in the same form as a single thread.
TEST(FailureRecords, TracesShownFromManyThreadsAtOnceNameTheirThrower) {
  std::vector<std::string> reports(8);
  {
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < reports.size(); ++t) {
      threads.emplace_back([&reports, t] {
        for (int round = 0; round < 5; ++round) {
          try {
            if (t % 2 == 0) fail_in_worker(2);
            fail_deep_inside(2);
          } catch (...) {
            reports[t] = verquill::logging::current_failure_report();
          }
        }
      });
    }
    for (auto& thread : threads) thread.join();
  }
  for (std::size_t t = 0; t < reports.size(); ++t) {
    const std::string& report = reports[t];
    EXPECT_THAT(report, ::testing::StartsWith("Traceback (most recent call first):\n  #0 "));
    EXPECT_THAT(report, HasSubstr(t % 2 == 0 ? "fail_in_worker" : "fail_deep_inside")) << report;
    EXPECT_THAT(report, ::testing::EndsWith(t % 2 == 0 ? "std::logic_error: worker gave up"
                                                       : "std::runtime_error: disk on fire"));
  }
}

// The sanitizers' builds carry full debug information of their own, which the resolver reads.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool RELEASE_TABLES = false;
#else
constexpr bool RELEASE_TABLES = true;
#endif

// Resident anonymous memory of this process, in bytes.
double anonymous_bytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("RssAnon:", 0) == 0) return std::stod(line.substr(8)) * 1024.0;
  }
  return 0.0;
}

// The first trace shown reads the program's symbol tables and keeps them; it must not keep
// those of every library loaded besides (with glibc's detached debug files installed, about
// 20 MiB that a service logging one failure would hold until it stops). Run in a process of its
// own, where no trace was shown before.
TEST(FailureRecords, TheFirstTraceShownKeepsLittleMemory) {
  if (!RELEASE_TABLES) GTEST_SKIP() << "a sanitizer's build carries its own debug information";
  EXPECT_EXIT(
      {
        const double before = anonymous_bytes();
        std::string report;
        try {
          fail_deep_inside(2);
        } catch (...) {
          report = verquill::logging::current_failure_report();
        }
        const double kept = anonymous_bytes() - before;
        std::fprintf(stderr, "kept %.1f MiB\n", kept / (1 << 20));
        const bool named = report.find("fail_deep_inside") != std::string::npos;
        std::_Exit(named && kept < 8.0 * (1 << 20) ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
