#include "postgres/test_cluster.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "postgres/connection.h"

namespace testsupport {
namespace {

using platform::postgres::Connection;
using platform::postgres::PgError;

class TestClusterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const auto reason = TestCluster::unavailable_reason()) GTEST_SKIP() << *reason;
  }
};

std::int64_t count_rows(const std::string& url) {
  Connection conn(url);
  return conn.execute("SELECT count(*) FROM kept").get_int64(0, 0);
}

TEST_F(TestClusterTest, ServesLoopbackAndSocketAndIsRemovedWithItsObject) {
  std::filesystem::path dir;
  std::string url;
  {
    TestCluster cluster;
    dir = cluster.directory();
    url = cluster.url();
    EXPECT_LT(cluster.port(), 32768);
    EXPECT_TRUE(std::filesystem::exists(dir));

    Connection tcp(url);
    EXPECT_EQ(tcp.execute("SHOW wal_level").get_text(0, 0), "replica");
    EXPECT_EQ(tcp.execute("SELECT current_user").get_text(0, 0), "postgres");
    Connection socket("host=" + cluster.socket_directory().string() +
                      " port=" + std::to_string(cluster.port()) + " user=postgres dbname=postgres");
    EXPECT_EQ(socket.execute("SELECT 1").get_int64(0, 0), 1);

    const std::string db_url = cluster.create_database("an \"odd\" name");
    Connection db(db_url);
    EXPECT_EQ(db.execute("SELECT current_database()").get_text(0, 0), "an \"odd\" name");
  }
  EXPECT_FALSE(std::filesystem::exists(dir));
  EXPECT_THROW(Connection(url, std::chrono::seconds(2)), PgError);
}

TEST_F(TestClusterTest, StopAndKillEndTheServerAndStartBringsBackCommittedData) {
  TestCluster cluster;
  {
    Connection conn(cluster.url());
    conn.execute_script("CREATE TABLE kept (n int8); INSERT INTO kept VALUES (1), (2)");
  }

  cluster.stop();
  EXPECT_FALSE(cluster.running());
  EXPECT_THROW(Connection(cluster.url(), std::chrono::seconds(2)), PgError);
  cluster.start();
  EXPECT_EQ(count_rows(cluster.url()), 2);

  Connection open(cluster.url());
  cluster.kill();
  EXPECT_FALSE(cluster.running());
  try {
    open.execute("SELECT 1");
    ADD_FAILURE() << "a query on a killed server succeeded";
  } catch (const PgError& e) {
    EXPECT_TRUE(e.connection_lost()) << e.what();
  }
  EXPECT_THROW(Connection(cluster.url(), std::chrono::seconds(2)), PgError);
  cluster.start();  // crash recovery
  EXPECT_EQ(count_rows(cluster.url()), 2);
}

}  // namespace
}  // namespace testsupport
