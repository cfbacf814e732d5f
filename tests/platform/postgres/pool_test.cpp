#include "postgres/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "cluster_fixture.h"

namespace platform::postgres {
namespace {

using std::chrono::milliseconds;
constexpr milliseconds PATIENCE{30'000};

class PoolTest : public PostgresTest {
 protected:
  // Ends a server process from another connection and waits until it is gone.
  void terminate(int pid) {
    Connection admin(url());
    ASSERT_EQ(admin.execute("SELECT pg_terminate_backend($1::int4, 30000)", {pid}).get_text(0, 0),
              "t");
  }
};

TEST_F(PoolTest, ConnectionsOpenLazilyAndAreReused) {
  ConnectionPool pool(url(), 3);
  EXPECT_EQ(pool.open_connections(), 0u);
  int first_pid = 0;
  {
    auto lease = pool.acquire(PATIENCE);
    first_pid = lease->server_pid();
    EXPECT_EQ(pool.open_connections(), 1u);
    EXPECT_EQ(pool.idle_connections(), 0u);
  }
  EXPECT_EQ(pool.idle_connections(), 1u);
  {
    auto lease = pool.acquire(PATIENCE);
    EXPECT_EQ(lease->server_pid(), first_pid);
    auto second = pool.acquire(PATIENCE);
    EXPECT_NE(second->server_pid(), first_pid);
    EXPECT_EQ(pool.open_connections(), 2u);
  }
  EXPECT_EQ(pool.idle_connections(), 2u);
}

TEST_F(PoolTest, AnIdleConnectionClosedByTheServerIsReplaced) {
  ConnectionPool pool(url(), 1);
  int old_pid = 0;
  {
    auto lease = pool.acquire(PATIENCE);
    lease->prepare("one", "SELECT 1");
    old_pid = lease->server_pid();
  }
  terminate(old_pid);
  auto lease = pool.acquire(PATIENCE);
  EXPECT_NE(lease->server_pid(), old_pid);
  EXPECT_EQ(lease->execute("SELECT 2").get_int64(0, 0), 2);
  EXPECT_FALSE(lease->is_prepared("one"));  // a new connection, not the old object
  EXPECT_EQ(pool.open_connections(), 1u);
}

TEST_F(PoolTest, AConnectionLostDuringALeaseIsDroppedOnReturn) {
  ConnectionPool pool(url(), 1);
  int old_pid = 0;
  {
    auto lease = pool.acquire(PATIENCE);
    old_pid = lease->server_pid();
    terminate(old_pid);
    try {
      lease->execute("SELECT 1");
      ADD_FAILURE() << "a query on a terminated connection succeeded";
    } catch (const PgError& e) {
      EXPECT_TRUE(e.connection_lost()) << e.what();
    }
  }
  EXPECT_EQ(pool.open_connections(), 0u);
  auto lease = pool.acquire(PATIENCE);
  EXPECT_NE(lease->server_pid(), old_pid);
  EXPECT_EQ(lease->execute("SELECT 1").get_int64(0, 0), 1);
}

TEST_F(PoolTest, ATransactionLeftOpenIsRolledBackBeforeReuse) {
  ConnectionPool pool(url(), 1);
  pool.acquire(PATIENCE)->execute("CREATE TABLE t (n int8)");
  {
    auto lease = pool.acquire(PATIENCE);
    lease->execute_script("BEGIN; INSERT INTO t VALUES (1)");
  }
  auto lease = pool.acquire(PATIENCE);
  EXPECT_FALSE(lease->in_transaction());
  EXPECT_EQ(lease->execute("SELECT count(*) FROM t").get_int64(0, 0), 0);
}

TEST_F(PoolTest, AcquireWaitsForAReturnAndTimesOutWhenNoneComes) {
  ConnectionPool pool(url(), 1);
  // A unique_ptr rather than an optional: GCC 12 warns (-Wmaybe-uninitialized, a false
  // positive) on an optional Lease.
  auto held = std::make_unique<ConnectionPool::Lease>(pool.acquire(PATIENCE));
  const int pid = (*held)->server_pid();
  EXPECT_THROW(pool.acquire(milliseconds(50)), PoolTimeout);

  std::atomic<int> waiter_pid{0};
  std::thread waiter([&] { waiter_pid = pool.acquire(PATIENCE)->server_pid(); });
  // Usually the waiter is blocked by now; either way it must end up with the connection.
  std::this_thread::sleep_for(milliseconds(50));
  held.reset();
  waiter.join();
  EXPECT_EQ(waiter_pid, pid);
  EXPECT_EQ(pool.open_connections(), 1u);
}

TEST_F(PoolTest, ManyThreadsShareFewConnections) {
  constexpr std::size_t MAX = 3;
  constexpr int THREADS = 8;
  constexpr int ROUNDS = 40;
  ConnectionPool pool(url(), MAX);
  pool.acquire(PATIENCE)->execute("CREATE TABLE hits (n int8)");
  std::atomic<int> leased{0};
  std::atomic<int> most_leased{0};
  std::mutex pids_mutex;
  std::set<int> pids;
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < ROUNDS; ++r) {
        auto lease = pool.acquire(PATIENCE);
        const int now = ++leased;
        for (int seen = most_leased; now > seen && !most_leased.compare_exchange_weak(seen, now);) {
        }
        lease->execute("INSERT INTO hits VALUES ($1)", {t * ROUNDS + r});
        {
          std::lock_guard lock(pids_mutex);
          pids.insert(lease->server_pid());
        }
        --leased;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_LE(most_leased.load(), static_cast<int>(MAX));
  EXPECT_LE(pids.size(), MAX);
  EXPECT_LE(pool.open_connections(), MAX);
  const Result r = pool.acquire(PATIENCE)->execute("SELECT count(DISTINCT n) FROM hits");
  EXPECT_EQ(r.get_int64(0, 0), THREADS * ROUNDS);
}

TEST(PoolWithoutServer, AFailedConnectGivesItsPlaceBack) {
  // Port 1 on loopback: nothing listens there.
  ConnectionPool pool("postgresql://nobody:hunter2@127.0.0.1:1/none", 1, std::chrono::seconds(2));
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      pool.acquire(milliseconds(100));
      ADD_FAILURE() << "connected to a closed port";
    } catch (const PoolTimeout& e) {
      ADD_FAILURE() << "the failed connection kept its place: " << e.what();
    } catch (const PgError& e) {
      EXPECT_EQ(std::string(e.what()).find("hunter2"), std::string::npos);
    }
    EXPECT_EQ(pool.open_connections(), 0u);
  }
}

}  // namespace
}  // namespace platform::postgres
