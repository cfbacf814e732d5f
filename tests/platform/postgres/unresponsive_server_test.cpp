// A server that stops answering (every process of its cluster stopped with SIGSTOP, as a stuck
// server or a network partition looks to a client): every call fails within the connection's
// timeouts as an unavailable server, the connection is never used again, and a pool serves
// again once the server answers. Also the two halves of the statement timeout on a server that
// does answer: the server cancels a statement that runs too long, while a COPY may run for as
// long as its data moves.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <libpq-fe.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "postgres/connection.h"
#include "postgres/copy_binary.h"
#include "postgres/pool.h"
#include "postgres/test_cluster.h"

namespace platform::postgres {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr milliseconds STATEMENT_TIMEOUT = seconds(1);
constexpr milliseconds CONNECT_TIMEOUT = seconds(2);  // libpq's shortest
const ConnectionOptions OPTIONS{.connect_timeout = CONNECT_TIMEOUT,
                                .statement_timeout = STATEMENT_TIMEOUT};
// What a failing call may take beyond its timeout: the client's grace for the server's own
// answer, and a loaded test machine.
constexpr milliseconds SLACK{2000};
constexpr milliseconds WATCHDOG = seconds(20);

milliseconds since(Clock::time_point start) {
  return std::chrono::duration_cast<milliseconds>(Clock::now() - start);
}

bool within(milliseconds limit, const std::function<bool()>& condition) {
  const auto give_up = Clock::now() + limit;
  while (!condition()) {
    if (Clock::now() > give_up) return false;
    std::this_thread::sleep_for(milliseconds(20));
  }
  return true;
}

// A cluster of the test's own (freezing the one other tests share would stop them too), with a
// table for COPY.
class UnresponsiveServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const auto reason = testsupport::TestCluster::unavailable_reason()) GTEST_SKIP() << *reason;
    cluster_ = std::make_unique<testsupport::TestCluster>();
    url_ = cluster_->create_database("frozen");
    Connection(url_).execute("CREATE TABLE items (n int8 PRIMARY KEY, body text)");
  }

  std::int64_t count_items() {
    return Connection(url_).execute("SELECT count(*) FROM items").get_int64(0, 0);
  }

  // Freezes the cluster. Should a call wait without a bound, a watchdog thaws the cluster after
  // a while, so that the call ends and the test fails on the time it took instead of hanging.
  void freeze() {
    cluster_->freeze();
    watchdog_ = std::jthread([this](std::stop_token stop) {
      std::mutex mutex;
      std::condition_variable_any never;
      std::unique_lock lock(mutex);
      never.wait_for(lock, stop, WATCHDOG, [] { return false; });
      if (!stop.stop_requested()) cluster_->thaw();
    });
  }
  void thaw() {
    watchdog_ = {};  // stopped and joined
    cluster_->thaw();
  }

  std::unique_ptr<testsupport::TestCluster> cluster_;
  std::string url_;
  std::jthread watchdog_;  // after the cluster: ends before it
};

void write_item(CopyWriter& out, std::int64_t n, std::string_view body) {
  out.begin_row(2);
  out.add_int64(n);
  out.add_text(body);
}

TEST_F(UnresponsiveServerTest, EveryCallOnAnOpenConnectionFailsWithinTheTimeoutAndDropsIt) {
  struct Case {
    const char* name;
    // Runs the call, freezing the server (through `freeze`) where the case says.
    std::function<void(Connection&, const std::function<void()>& freeze)> run;
  };
  const std::string big(1 << 20, 'x');
  const Case cases[] = {
      {"a statement",
       [](Connection& c, auto& freeze) {
         freeze();
         c.execute("SELECT count(*) FROM items");
       }},
      {"a prepared statement",
       [](Connection& c, auto& freeze) {
         c.prepare("count_items", "SELECT count(*) FROM items");
         freeze();
         c.execute_prepared("count_items");
       }},
      {"preparing",
       [](Connection& c, auto& freeze) {
         freeze();
         c.prepare("count_items", "SELECT count(*) FROM items");
       }},
      {"a script",
       [](Connection& c, auto& freeze) {
         freeze();
         c.execute_script("SELECT 1; SELECT 2");
       }},
      {"BEGIN",
       [](Connection& c, auto& freeze) {
         freeze();
         Transaction transaction(c);
       }},
      {"a statement in a transaction",
       [](Connection& c, auto& freeze) {
         Transaction transaction(c);
         c.execute("INSERT INTO items VALUES (1, 'one')");
         freeze();
         c.execute("INSERT INTO items VALUES (2, 'two')");
       }},
      {"starting a COPY",
       [](Connection& c, auto& freeze) {
         freeze();
         c.copy_out("COPY items TO STDOUT (FORMAT binary)", [](const CopyRow&) {});
       }},
      {"a COPY in that the server stops taking",
       [&](Connection& c, auto& freeze) {
         c.copy_in("COPY items FROM STDIN (FORMAT binary)", [&](CopyWriter& out) {
           write_item(out, 0, "first");
           freeze();
           // Far more than the sockets hold: the writer must wait for the server at some point.
           for (int n = 1; n <= 1024; ++n) write_item(out, n, big);
         });
       }},
      {"a COPY out that the server stops sending",
       [](Connection& c, auto& freeze) {
         bool frozen = false;
         c.copy_out(
             "COPY (SELECT g::int8, repeat('x', 1000) FROM generate_series(1, 200000) g) TO "
             "STDOUT (FORMAT binary)",
             [&](const CopyRow&) {
               if (!frozen) freeze();
               frozen = true;
             });
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Connection conn(url_, OPTIONS);
    std::optional<Clock::time_point> frozen_at;
    const auto freeze = [&] {
      this->freeze();
      frozen_at = Clock::now();
    };
    try {
      c.run(conn, freeze);
      ADD_FAILURE() << "the call succeeded";
    } catch (const PgError& e) {
      ASSERT_TRUE(frozen_at);
      const milliseconds took = since(*frozen_at);
      EXPECT_GE(took, STATEMENT_TIMEOUT) << e.what();
      EXPECT_LT(took, STATEMENT_TIMEOUT + SLACK) << e.what();
      EXPECT_TRUE(is_unavailable(e)) << e.what();
      EXPECT_TRUE(e.connection_lost()) << e.what();
    }
    EXPECT_FALSE(conn.is_open());
    EXPECT_FALSE(conn.is_healthy_idle());
    // Never used again: the next call fails at once, whatever the server does now.
    const auto again = Clock::now();
    try {
      conn.execute("SELECT 1");
      ADD_FAILURE() << "a given-up connection ran a statement";
    } catch (const PgError& e) {
      EXPECT_TRUE(e.connection_lost()) << e.what();
    }
    EXPECT_LT(since(again), milliseconds(100));
    thaw();
  }
  EXPECT_EQ(count_items(), 0);
}

TEST_F(UnresponsiveServerTest, ACommitThatGetsNoAnswerIsReportedAsNotConfirmed) {
  Connection conn(url_, OPTIONS);
  std::optional<Transaction> transaction;
  transaction.emplace(conn);
  conn.execute("INSERT INTO items VALUES (1, 'kept?')");
  freeze();
  const auto start = Clock::now();
  try {
    transaction->commit();
    ADD_FAILURE() << "a commit the server never answered succeeded";
  } catch (const PgError& e) {
    EXPECT_LT(since(start), STATEMENT_TIMEOUT + SLACK);
    EXPECT_EQ(e.sqlstate(), "08007") << e.what();
    EXPECT_NE(std::string(e.what()).find("may or may not have been committed"), std::string::npos)
        << e.what();
    EXPECT_TRUE(is_unavailable(e)) << e.what();
    EXPECT_TRUE(e.connection_lost());
  }
  transaction.reset();  // nothing more is sent
  thaw();
  // The COMMIT had reached the server, which carries it out once it runs again: not knowing
  // was the truth.
  EXPECT_TRUE(within(seconds(10), [&] { return count_items() == 1; }));
}

TEST_F(UnresponsiveServerTest, AConnectToAFrozenServerFailsWithinTheConnectTimeout) {
  freeze();
  const auto start = Clock::now();
  try {
    Connection conn(url_, OPTIONS);
    ADD_FAILURE() << "connected to a frozen server";
  } catch (const PgError& e) {
    EXPECT_LT(since(start), CONNECT_TIMEOUT + SLACK);
    EXPECT_EQ(e.sqlstate(), "08001") << e.what();
    EXPECT_TRUE(is_unavailable(e)) << e.what();
  }
}

TEST_F(UnresponsiveServerTest, APoolDropsAConnectionGivenUpAndServesAgainOnceTheServerAnswers) {
  ConnectionPool pool(url_, 2, OPTIONS);
  EXPECT_EQ(pool.acquire(seconds(5))->execute("SELECT 1").get_int64(0, 0), 1);
  ASSERT_EQ(pool.idle_connections(), 1u);
  freeze();

  // The idle connection looks healthy (nothing tells it apart without a round trip) and is
  // handed out; its first statement gets no answer.
  auto start = Clock::now();
  try {
    auto lease = pool.acquire(seconds(5));
    lease->execute("SELECT 1");
    ADD_FAILURE() << "a frozen server answered";
  } catch (const PgError& e) {
    EXPECT_LT(since(start), STATEMENT_TIMEOUT + SLACK);
    EXPECT_TRUE(is_unavailable(e)) << e.what();
  }
  EXPECT_EQ(pool.open_connections(), 0u);  // dropped, not given back

  // A new connection cannot be made either, and its place is given back.
  start = Clock::now();
  try {
    pool.acquire(seconds(5));
    ADD_FAILURE() << "connected to a frozen server";
  } catch (const PgError& e) {
    EXPECT_LT(since(start), CONNECT_TIMEOUT + SLACK);
    EXPECT_TRUE(is_unavailable(e)) << e.what();
  }
  EXPECT_EQ(pool.open_connections(), 0u);

  thaw();
  auto lease = pool.acquire(seconds(5));
  EXPECT_EQ(lease->execute("SELECT 2").get_int64(0, 0), 2);
}

TEST_F(UnresponsiveServerTest, TheServerCancelsAStatementRunningTooLongAndTheConnectionGoesOn) {
  Connection conn(url_, OPTIONS);
  const auto start = Clock::now();
  try {
    conn.execute("SELECT pg_sleep(10)");
    ADD_FAILURE() << "a statement ran past the statement timeout";
  } catch (const PgError& e) {
    EXPECT_LT(since(start), STATEMENT_TIMEOUT + SLACK);
    EXPECT_EQ(e.sqlstate(), "57014") << e.what();
    EXPECT_TRUE(is_unavailable(e)) << e.what();
    EXPECT_FALSE(e.connection_lost()) << e.what();
  }
  EXPECT_TRUE(conn.is_open());
  EXPECT_EQ(conn.execute("SELECT 3").get_int64(0, 0), 3);
}

TEST_F(UnresponsiveServerTest, ACopyRunsLongerThanTheStatementTimeoutWhileItsDataMoves) {
  struct Case {
    const char* name;
    std::function<void(Connection&)> run;
  };
  const auto slow_rows = [](CopyWriter& out) {
    for (int n = 1; n <= 6; ++n) {
      std::this_thread::sleep_for(milliseconds(300));
      write_item(out, n, "slow");
    }
  };
  const Case cases[] = {
      {"a COPY in written slowly",
       [&](Connection& c) {
         EXPECT_EQ(c.copy_in("COPY items FROM STDIN (FORMAT binary)", slow_rows), 6);
         c.execute("DELETE FROM items");
       }},
      {"a COPY out sent slowly",
       [](Connection& c) {
         // Rows wider than the server's send buffer: each one goes out as it is made.
         int rows = 0;
         c.copy_out(
             "COPY (SELECT g::int8, repeat('x', 20000) || pg_sleep(0.3)::text FROM "
             "generate_series(1, 6) g) TO STDOUT (FORMAT binary)",
             [&](const CopyRow&) { ++rows; });
         EXPECT_EQ(rows, 6);
       }},
      {"a COPY in written slowly in a transaction",
       [&](Connection& c) {
         Transaction transaction(c);
         c.copy_in("COPY items FROM STDIN (FORMAT binary)", slow_rows);
         c.execute("DELETE FROM items");
         transaction.commit();
       }},
      {"a COPY that failed",
       [](Connection& c) {
         EXPECT_THROW(c.copy_in("COPY items FROM STDIN (FORMAT binary)",
                                [](CopyWriter& out) {
                                  write_item(out, 1, "twice");
                                  write_item(out, 1, "twice");
                                }),
                      PgError);
       }},
      {"a COPY that failed in a transaction rolled back",
       [](Connection& c) {
         Transaction transaction(c);
         EXPECT_THROW(c.copy_out("COPY missing TO STDOUT (FORMAT binary)", [](const CopyRow&) {}),
                      PgError);
         transaction.rollback();
       }},
  };
  Connection conn(url_, OPTIONS);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.run(conn);
    // The statements after it are bounded by the server again.
    EXPECT_EQ(conn.execute("SHOW statement_timeout").get_text(0, 0), "1s");
    EXPECT_FALSE(conn.in_transaction());
  }
  try {
    conn.execute("SELECT pg_sleep(10)");
    ADD_FAILURE() << "a statement ran past the statement timeout";
  } catch (const PgError& e) {
    EXPECT_EQ(e.sqlstate(), "57014") << e.what();
  }
}

TEST_F(UnresponsiveServerTest, TcpConnectionsGiveUpOnAPeerThatAcknowledgesNothing) {
  struct Case {
    const char* name;
    std::string conninfo;
    int keepalive_idle;  // seconds
  };
  const Case cases[] = {
      {"from the statement timeout", url_, 1},
      {"as the connection string sets it", url_ + "?keepalives_idle=7", 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Connection conn(c.conninfo, OPTIONS);
    const int fd = PQsocket(conn.native());
    const auto option = [&](int level, int name) {
      int value = -1;
      socklen_t length = sizeof value;
      EXPECT_EQ(::getsockopt(fd, level, name, &value, &length), 0);
      return value;
    };
    EXPECT_EQ(option(SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPIDLE), c.keepalive_idle);
    EXPECT_EQ(option(IPPROTO_TCP, TCP_USER_TIMEOUT), STATEMENT_TIMEOUT.count());
  }
}

}  // namespace
}  // namespace platform::postgres
