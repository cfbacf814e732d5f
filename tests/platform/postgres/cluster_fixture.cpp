/*
 * Gives each PostgresTest a new database in one cluster that the whole test binary shares. The
 * cluster is created by the first call to shared_cluster and destroyed by a global googletest
 * environment once all tests have run.
 */
#include "cluster_fixture.h"

#include <cctype>
#include <memory>

namespace platform::postgres {
namespace {

std::unique_ptr<testsupport::TestCluster> cluster;

class ClusterEnvironment : public ::testing::Environment {
 public:
  void TearDown() override { cluster.reset(); }
};

// Registered during static initialization, before the tests run. Googletest takes ownership of the
// environment object, so nothing here deletes it.
[[maybe_unused]] const auto* const environment =
    ::testing::AddGlobalTestEnvironment(new ClusterEnvironment);

}  // namespace

testsupport::TestCluster& shared_cluster() {
  if (!cluster) cluster = std::make_unique<testsupport::TestCluster>();
  return *cluster;
}

void PostgresTest::SetUp() {
  // GTEST_SKIP returns from this function only, leaving url_ unset. A derived SetUp has to check
  // IsSkipped() before it uses url().
  if (const auto reason = testsupport::TestCluster::unavailable_reason()) {
    GTEST_SKIP() << *reason;
  }
  static int databases = 0;
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  // Appended step by step: GCC 12 warns (-Wrestrict, a false positive) on "t" + text.
  std::string name = "t";
  // The counter keeps names unique and stands in front, so cutting the name cannot remove it.
  name += std::to_string(++databases);
  name += '_';
  name += test->name();
  for (char& c : name) {
    if (std::isalnum(static_cast<unsigned char>(c)) == 0) c = '_';
  }
  // PostgreSQL identifiers hold at most 63 bytes by default.
  name.resize(std::min<std::size_t>(name.size(), 63));
  url_ = shared_cluster().create_database(name);
}

}  // namespace platform::postgres
