// Failure records: the message on the first line, then the stack trace and the failure's
// description on lines of their own, without the record prefix.
#include "backend/logging.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <regex>
#include <sstream>
#include <stdexcept>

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
      lines[0], std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} \[ERROR\] verquill: Failed to store document)")))
      << lines[0];
  for (std::size_t i = 1; i < lines.size(); ++i) {
    EXPECT_FALSE(std::regex_search(lines[i], std::regex(R"(^\d{4}-\d\d-\d\d )"))) << lines[i];
  }
  EXPECT_THAT(text, HasSubstr("fail_deep_inside"));  // the thrower's frames, not the catcher's
  EXPECT_THAT(lines.back(), HasSubstr("std::runtime_error: disk on fire"));
}

}  // namespace
