#pragma once
// What the job registry tests share: a clock they move by hand, and empty databases in the
// cluster shared by the tests of this binary.
#include <atomic>
#include <string>

#include "backend/core/jobs.h"
#include "cluster_fixture.h"

namespace verquill::core::jobs::testing {

// Seconds since the epoch, moved by the test. Atomic, so that a registry's own thread may read
// it while the test moves it.
struct FakeClock {
  std::atomic<double> now = 1'000'000.0;
  JobRegistry::Clock fn() {
    return [this] { return now.load(); };
  }
};

// The URI of a new, empty database of the shared cluster. The caller skips its test first when
// testsupport::TestCluster::unavailable_reason() says no cluster can be made.
inline std::string fresh_database() {
  static std::atomic<int> databases = 0;
  return platform::postgres::shared_cluster().create_database("jobs_" +
                                                              std::to_string(++databases));
}

}  // namespace verquill::core::jobs::testing
