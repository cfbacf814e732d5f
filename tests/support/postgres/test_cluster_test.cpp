/*
 * Runs real PostgreSQL servers through the life of a cluster and checks each stage from the client
 * side. The tests keep a cluster's directory and URL after its object or server has gone, then
 * check that the directory no longer exists or that a connection fails. Row counts in the table
 * "kept" show that data survived a stop, a kill or a freeze. The last test also changes a
 * process-wide environment variable, which it has to put back for clusters made later.
 */
#include "postgres/test_cluster.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "postgres/connection.h"

namespace testsupport {
namespace {

using platform::postgres::Connection;
using platform::postgres::PgError;

// A skip in SetUp() keeps the test body from running, so no test constructs a cluster on a machine
// that cannot make one.
class TestClusterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const auto reason = TestCluster::unavailable_reason()) GTEST_SKIP() << *reason;
  }
};

// Opens a new connection on each call, so a count also proves that the server accepts clients
// again. The table must already exist in the database that the URL names.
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
    // libpq takes a host that starts with a slash as a socket directory. The port is still needed,
    // because it is part of the socket's file name.
    Connection socket("host=" + cluster.socket_directory().string() +
                      " port=" + std::to_string(cluster.port()) + " user=postgres dbname=postgres");
    EXPECT_EQ(socket.execute("SELECT 1").get_int64(0, 0), 1);

    // The spaces and double quotes make the name fail unless it is quoted as an SQL identifier and
    // escaped in the returned URL.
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

  // Opened before the kill, so that an established session sees the server vanish.
  Connection open(cluster.url());
  cluster.kill();
  EXPECT_FALSE(cluster.running());
  try {
    open.execute("SELECT 1");
    // Records a failure without throwing, so the handler below cannot swallow it. EXPECT_THROW
    // would not give access to connection_lost().
    ADD_FAILURE() << "a query on a killed server succeeded";
  } catch (const PgError& e) {
    EXPECT_TRUE(e.connection_lost()) << e.what();
  }
  EXPECT_THROW(Connection(cluster.url(), std::chrono::seconds(2)), PgError);
  // Both rows survive even with fsync off, since SIGKILL ends the processes but not the kernel
  // that holds their written pages.
  cluster.start();  // crash recovery
  EXPECT_EQ(count_rows(cluster.url()), 2);
}

// A frozen cluster keeps its connections and accepts new ones but answers none of them, until
// it is thawed; stopping it, deleting it with its object or removing it by its directory does
// not wait for it (pg_ctl alone would, for a minute, on a postmaster that cannot take a signal).
TEST_F(TestClusterTest, AFrozenClusterAnswersNothingUntilThawedAndStillGoesAtOnce) {
  const platform::postgres::ConnectionOptions quick{.connect_timeout = std::chrono::seconds(2),
                                                    .statement_timeout = std::chrono::seconds(1)};
  // The time is checked only after the step returns, so a slow step fails the test but is not
  // interrupted. Twenty seconds is well under the minute that pg_ctl would wait.
  const auto quickly = [](const std::function<void()>& step) {
    const auto start = std::chrono::steady_clock::now();
    step();
    return std::chrono::steady_clock::now() - start < std::chrono::seconds(20);
  };
  // Held by pointer so that reset() can run the destructor inside a timed step.
  auto cluster = std::make_unique<TestCluster>();
  Connection open(cluster->url(), quick);
  open.execute_script("CREATE TABLE kept (n int8); INSERT INTO kept VALUES (1)");
  cluster->freeze();
  EXPECT_TRUE(cluster->frozen());
  EXPECT_TRUE(cluster->running());
  EXPECT_THROW(open.execute("SELECT 1"), PgError);
  EXPECT_THROW(Connection(cluster->url(), quick), PgError);
  cluster->thaw();
  EXPECT_FALSE(cluster->frozen());
  EXPECT_EQ(count_rows(cluster->url()), 1);

  cluster->freeze();
  EXPECT_TRUE(quickly([&] { cluster->stop(); }));
  cluster->start();
  EXPECT_EQ(count_rows(cluster->url()), 1);

  cluster->freeze();
  // A copy, because directory() returns a reference into the object that reset() destroys.
  const std::filesystem::path dir = cluster->directory();
  EXPECT_TRUE(quickly([&] { cluster.reset(); }));
  EXPECT_FALSE(std::filesystem::exists(dir));

  TestCluster detached;
  const std::filesystem::path detached_dir = detached.directory();
  detached.freeze();
  detached.detach();
  // remove() is static and gets only the path, so it cannot use the process list that freeze()
  // stored in the object.
  EXPECT_TRUE(quickly([&] { TestCluster::remove(detached_dir); }));
  EXPECT_FALSE(std::filesystem::exists(detached_dir));
}

TEST_F(TestClusterTest, DetachedClusterRunsOnUntilRemovedByItsDirectory) {
  std::filesystem::path dir;
  std::string url;
  {
    TestCluster cluster;
    url = cluster.url();
    dir = cluster.detach();
  }
  EXPECT_EQ(Connection(url).execute("SELECT 1").get_int64(0, 0), 1);
  create_database_if_missing(url, "made once");
  create_database_if_missing(url, "made once");  // already there: nothing to do
  // Keeps the URL up to its last slash and swaps the database name, so ".../postgres" becomes
  // ".../made%20once".
  EXPECT_EQ(Connection(url.substr(0, url.rfind('/') + 1) + "made%20once")
                .execute("SELECT current_database()")
                .get_text(0, 0),
            "made once");

  TestCluster::remove(dir);
  EXPECT_FALSE(std::filesystem::exists(dir));
  EXPECT_THROW(Connection(url, std::chrono::seconds(2)), PgError);
  EXPECT_NO_THROW(TestCluster::remove(dir));  // gone already
  EXPECT_THROW(TestCluster::remove(std::filesystem::temp_directory_path() / "someone-elses"),
               std::invalid_argument);
}

// What a killed test process leaves is found through the registry; what ends normally is not.
TEST_F(TestClusterTest, RegistryKeepsClustersUntilTheyAreDeleted) {
  std::string pattern = (std::filesystem::temp_directory_path() / "verquill-registry-XXXXXX");
  // mkdtemp() overwrites the X characters in place, so from here on pattern holds the real
  // directory name.
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const std::filesystem::path registry = std::filesystem::path(pattern) / "clusters";
  const char* outer = std::getenv("VERQUILL_PG_TEST_REGISTRY");
  // Copied because the setenv() below may invalidate the pointer from getenv().
  const std::string outer_registry = outer != nullptr ? outer : "";
  ::setenv("VERQUILL_PG_TEST_REGISTRY", registry.c_str(), 1);
  std::filesystem::path left;
  { TestCluster ended; }
  // is_empty() throws on a missing path, so this also needs the cluster to have created the
  // registry directory, which the test does not do.
  EXPECT_TRUE(std::filesystem::is_empty(registry));
  {
    TestCluster killed;
    left = killed.detach();  // as if its process had been killed
  }
  if (outer_registry.empty()) {
    ::unsetenv("VERQUILL_PG_TEST_REGISTRY");
  } else {
    ::setenv("VERQUILL_PG_TEST_REGISTRY", outer_registry.c_str(), 1);
  }
  // One, not two: the first cluster's record went with its object, and only the detached one is
  // left.
  EXPECT_EQ(TestCluster::remove_registered(registry), 1);
  EXPECT_FALSE(std::filesystem::exists(left));
  EXPECT_TRUE(std::filesystem::is_empty(registry));
  std::filesystem::remove_all(pattern);
}

}  // namespace
}  // namespace testsupport
