#pragma once
// The PostgreSQL cluster the tests of one binary share: started when a test first needs it and
// stopped after the last test. Each test gets a database of its own in it.
#include <gtest/gtest.h>

#include <string>

#include "postgres/test_cluster.h"

namespace platform::postgres {

testsupport::TestCluster& shared_cluster();

class PostgresTest : public ::testing::Test {
 protected:
  // Skips the test when no cluster can be made here; otherwise creates the test's database.
  void SetUp() override;

  // The URI of the test's database.
  const std::string& url() const { return url_; }

 private:
  std::string url_;
};

}  // namespace platform::postgres
