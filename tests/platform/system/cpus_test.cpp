// CPU quotas of control groups, read from trees of files made by the test, and the count of
// usable CPUs under the test's own affinity mask.
#include "system/cpus.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>

#include <fstream>
#include <optional>
#include <string>

namespace {

namespace fs = std::filesystem;
using platform::system::cgroup_cpu_limit;
using platform::system::cpus_of_cfs;
using platform::system::cpus_of_cpu_max;
using platform::system::usable_cpus;

// A quota is divided by its period and rounded up: 150000 over 100000 is 1.5 CPUs and gives 2,
// while 1 over 100000 still gives 1, not 0. The word max, a missing field, text that is no number,
// a period of zero and a negative quota give no limit.
TEST(CgroupCpuMax, QuotasRoundUpToWholeCpus) {
  const std::pair<const char*, std::optional<std::size_t>> cases[] = {
      {"max 100000\n", std::nullopt},
      {"200000 100000\n", 2},
      {"150000 100000", 2},
      {"50000 100000", 1},
      {"100000 100000", 1},
      {"1 100000", 1},
      {"", std::nullopt},
      {"max", std::nullopt},
      {"x 100000", std::nullopt},
      {"100000 0", std::nullopt},
      {"-1 100000", std::nullopt},
  };
  for (const auto& [text, cpus] : cases) EXPECT_EQ(cpus_of_cpu_max(text), cpus) << text;
}

TEST(CgroupCpuMax, VersionOneQuotasAsWell) {
  // In version one the quota and the period come from separate files, and a quota of -1 stands for
  // no limit.
  EXPECT_EQ(cpus_of_cfs("-1\n", "100000\n"), std::nullopt);
  EXPECT_EQ(cpus_of_cfs("300000\n", "100000\n"), 3u);
  EXPECT_EQ(cpus_of_cfs("250000", "100000"), 3u);
  EXPECT_EQ(cpus_of_cfs("nonsense", "100000"), std::nullopt);
}

class CgroupTree : public ::testing::Test {
 protected:
  CgroupTree() {
    // mkdtemp writes the name it chose over the X characters, so the pattern has to be a writable
    // array and not a string literal.
    char pattern[] = "/tmp/cpus-test-XXXXXX";
    root_ = mkdtemp(pattern);
  }
  ~CgroupTree() override { fs::remove_all(root_); }
  void write(const fs::path& relative, const std::string& text) {
    fs::create_directories((root_ / relative).parent_path());
    std::ofstream(root_ / relative) << text;
  }
  std::optional<std::size_t> limit() { return cgroup_cpu_limit(root_ / "proc", root_ / "cg"); }
  fs::path root_;
};

TEST_F(CgroupTree, VersionTwoTakesTheSmallestQuotaOnTheWayUp) {
  write("proc/self/cgroup", "0::/system.slice/verquill.service\n");
  write("cg/system.slice/verquill.service/cpu.max", "max 100000\n");
  EXPECT_EQ(limit(), std::nullopt);
  write("cg/system.slice/cpu.max", "200000 100000\n");
  EXPECT_EQ(limit(), 2u);
  // The group's own 1.5 CPUs round up to 2, the same as its parent's quota, so the answer moves
  // only with the next write, where 0.5 counts as 1.
  write("cg/system.slice/verquill.service/cpu.max", "150000 100000\n");
  EXPECT_EQ(limit(), 2u);
  write("cg/system.slice/verquill.service/cpu.max", "50000 100000\n");
  EXPECT_EQ(limit(), 1u);
}

TEST_F(CgroupTree, VersionOneReadsTheCpuController) {
  // The memory line comes first, so the reader has to pick the line whose controller list holds
  // cpu. That list is also the directory's name under cg.
  write("proc/self/cgroup", "12:memory:/docker/abc\n4:cpu,cpuacct:/docker/abc\n");
  write("cg/cpu,cpuacct/docker/abc/cpu.cfs_quota_us", "400000\n");
  write("cg/cpu,cpuacct/docker/abc/cpu.cfs_period_us", "100000\n");
  EXPECT_EQ(limit(), 4u);
}

TEST_F(CgroupTree, NoMembershipOrNoFilesMeansNoLimit) {
  EXPECT_EQ(limit(), std::nullopt);
  write("proc/self/cgroup", "0::/\n");
  EXPECT_EQ(limit(), std::nullopt);
  write("proc/self/cgroup", "0::/../../escape\n");
  write("cg/cpu.max", "300000 100000\n");
  EXPECT_EQ(limit(), 3u);  // a path leading out of the hierarchy stops at its root
}

TEST(UsableCpus, FollowTheAffinityMask) {
  cpu_set_t saved;
  ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
  const std::size_t all = usable_cpus();
  EXPECT_GE(all, 1u);
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &saved)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  // This is expected, not asserted, so that a wrong count still lets the following lines put the
  // saved mask back.
  EXPECT_EQ(usable_cpus(), 1u);
  ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
  EXPECT_EQ(usable_cpus(), all);
}

}  // namespace
