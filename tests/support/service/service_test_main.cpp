// The main function of the service suites. In the postgres variant of a suite (see
// service_process.h) on a machine where no PostgreSQL cluster can be made, no test runs: each
// is reported skipped, with the reason, in the form ctest counts as a skip.
#include <gtest/gtest.h>

#include <cstdio>
#include <exception>

#include "service/service_process.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (!::testing::GTEST_FLAG(list_tests)) {
    try {
      if (const auto reason = testsupport::postgres_unavailable_reason()) {
        std::printf("[  SKIPPED ] PostgreSQL variant: %s\n", reason->c_str());
        return 0;
      }
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s\n", e.what());
      return 1;
    }
  }
  return RUN_ALL_TESTS();
}
