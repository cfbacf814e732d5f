/*
 * Exercises Connection, Result, Transaction and quote_identifier against a real PostgreSQL server.
 * Tests built on PostgresTest get a database of their own, so they can create tables freely and
 * count rows exactly. Most open a Connection on url(), run statements and read the effect back
 * through the same or a second connection. The ConnectFailure tests need no cluster: they use a
 * refusing local port or malformed connection strings and inspect the error text.
 */
#include "postgres/connection.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "cluster_fixture.h"

namespace platform::postgres {
namespace {

class ConnectionTest : public PostgresTest {};

// Values that would change the statement if they were spliced into its text.
const std::vector<std::string> HOSTILE_TEXTS = {
    "it's",
    "'; DROP TABLE notes; --",
    "Robert'); DROP TABLE notes;--",
    "\"double\" \\backslash\\ $1 $$dollar$$",
    "line\nbreak\ttab",
    "",
    "zażółć gęślą jaźń ✓",
};

TEST_F(ConnectionTest, ParametersStayDataWhateverTheyContain) {
  Connection conn(url());
  conn.execute("CREATE TABLE notes (id int8 PRIMARY KEY, body text)");
  conn.prepare("insert_note", "INSERT INTO notes (id, body) VALUES ($1, $2)");
  for (std::size_t i = 0; i < HOSTILE_TEXTS.size(); ++i) {
    const std::string& text = HOSTILE_TEXTS[i];
    SCOPED_TRACE(text);
    // Every value goes in twice: once through an unnamed statement, once through a prepared one.
    const std::int64_t id = static_cast<std::int64_t>(i) * 2;
    // Text number i gets the ids 2i and 2i + 1, so text 3 is stored as rows 6 and 7 and no two
    // inserts collide on the primary key.
    EXPECT_EQ(
        conn.execute("INSERT INTO notes (id, body) VALUES ($1, $2)", {id, text}).affected_rows(),
        1);
    conn.execute_prepared("insert_note", {id + 1, text});

    // Searching by value must find both copies. For the empty text this also proves that it was
    // stored as an empty string and not as NULL, because NULL equals nothing.
    const Result found = conn.execute("SELECT id FROM notes WHERE body = $1 ORDER BY id", {text});
    ASSERT_EQ(found.rows(), 2);
    EXPECT_EQ(found.get_int64(0, 0), id);
    // Reads the odd id, the row written by the prepared statement; the row of the unnamed one was
    // matched by the search above.
    EXPECT_EQ(conn.execute("SELECT body FROM notes WHERE id = $1", {id + 1}).get_text(0, 0), text);
  }
  // The table still exists and holds exactly two rows per text, so none of the values ran as SQL.
  EXPECT_EQ(conn.execute("SELECT count(*) FROM notes").get_int64(0, 0),
            static_cast<std::int64_t>(2 * HOSTILE_TEXTS.size()));
}

TEST_F(ConnectionTest, TextWithANulCharacterIsRefusedRatherThanCut) {
  Connection conn(url());
  // The explicit length of 12 (6 + 1 + 5) keeps the NUL and what follows; built from the literal
  // alone, the string would end at "before".
  const std::string text("before\0after", 12);
  EXPECT_THROW(conn.execute("SELECT $1::text", {text}), PgError);
  // The refusal must leave the connection fit for the next statement.
  EXPECT_EQ(conn.execute("SELECT 1").get_int64(0, 0), 1);
}

TEST_F(ConnectionTest, GettersReadTextAndBinaryResultsAlike) {
  Connection conn(url());
  const char* sql =
      "SELECT 9007199254740993::int8 AS big, (-7)::int4 AS four, 3::int2 AS two, "
      "NULL::int8 AS nothing, 'żółw'::text AS word, '\\x00ff5c27'::bytea AS raw, "
      "''::bytea AS empty";
  for (const ResultFormat format : {ResultFormat::text, ResultFormat::binary}) {
    SCOPED_TRACE(format == ResultFormat::text ? "text" : "binary");
    const Result r = conn.execute(sql, {}, format);
    ASSERT_EQ(r.rows(), 1);
    // This is 2^53 + 1, which a double cannot represent, so a getter that went through floating
    // point would return a neighbouring number.
    EXPECT_EQ(r.get_int64(0, r.column("big")), 9007199254740993);
    EXPECT_EQ(r.get_int64(0, r.column("four")), -7);
    EXPECT_EQ(r.get_int64(0, r.column("two")), 3);
    EXPECT_TRUE(r.is_null(0, r.column("nothing")));
    EXPECT_EQ(r.get_optional_int64(0, r.column("nothing")), std::nullopt);
    // A NULL throws here instead of passing for 0; get_optional_int64 is the getter for columns
    // that may be NULL.
    EXPECT_THROW(r.get_int64(0, r.column("nothing")), PgError);
    EXPECT_EQ(r.get_text(0, r.column("word")), "żółw");
    EXPECT_THROW(r.get_int64(0, r.column("word")), PgError);
    // The bytes include a zero, a backslash (5c) and a quote (27), which break first when escaping
    // or C string handling goes wrong.
    EXPECT_EQ(r.get_bytes(0, r.column("raw")),
              (std::vector<std::byte>{std::byte{0x00}, std::byte{0xff}, std::byte{0x5c},
                                      std::byte{0x27}}));
    EXPECT_TRUE(r.get_bytes(0, r.column("empty")).empty());
    EXPECT_THROW(r.column("absent"), PgError);
    // The result has one row, so row index 1 is already out of range.
    EXPECT_THROW(r.get_text(1, 0), PgError);
  }
  EXPECT_EQ(conn.execute("SELECT $1::int8 + 1, $2::bool", {std::int64_t{-5}, true}).get_text(0, 0),
            "-4");
  // A nullptr parameter arrives as SQL NULL, not as an empty text.
  EXPECT_TRUE(conn.execute("SELECT $1::text", {nullptr}).is_null(0, 0));
}

// An embedding as stored: float32 values, little-endian, one after the other.
std::vector<std::byte> to_little_endian(const std::vector<float>& values) {
  std::vector<std::byte> bytes;
  for (float v : values) {
    const auto bits = std::bit_cast<std::uint32_t>(v);
    // Shifting the integer puts the lowest byte first whatever the byte order of the host. For
    // example 1.0f has the bits 0x3f800000 and becomes 00 00 80 3f.
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::byte>(bits >> (8 * i)));
  }
  return bytes;
}

TEST_F(ConnectionTest, Float32VectorsRoundTripThroughByteaBitForBit) {
  constexpr std::size_t DIMENSIONS = 1536;
  // A fixed seed keeps the values the same from run to run, so a failure can be repeated.
  std::mt19937 rng(42);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  std::vector<float> vector(DIMENSIONS);
  for (float& x : vector) x = uniform(rng);
  // Values whose bytes are zero, quotes or backslashes, and the odd floats.
  const float odd[] = {0.0f,
                       -0.0f,
                       std::numeric_limits<float>::denorm_min(),
                       std::numeric_limits<float>::infinity(),
                       std::numeric_limits<float>::quiet_NaN(),
                       std::bit_cast<float>(0x5c275c27u),
                       std::bit_cast<float>(0x00000100u)};
  // Replaces the first seven random values, so odd[5] lands at bytes 20 to 23.
  std::copy(std::begin(odd), std::end(odd), vector.begin());
  const std::vector<std::byte> bytes = to_little_endian(vector);

  Connection conn(url());
  conn.execute("CREATE TABLE embeddings (id text PRIMARY KEY, vec bytea NOT NULL)");
  conn.execute("INSERT INTO embeddings VALUES ($1, $2)", {"a", Param::bytes(bytes)});
  // Row a was written by an unnamed statement and row b goes through a prepared one, so both ways
  // of sending bytes are covered.
  conn.prepare("put", "INSERT INTO embeddings VALUES ($1, $2)");
  conn.execute_prepared("put", {"b", Param::bytes(bytes)});

  // The server holds the raw bytes, not an escaped form of them.
  EXPECT_EQ(conn.execute("SELECT min(octet_length(vec)), max(octet_length(vec)) FROM embeddings")
                .get_int64(0, 1),
            static_cast<std::int64_t>(4 * DIMENSIONS));
  // Byte 20 is the lowest byte of 0x5c275c27, that is 0x27, a quote. The server has to hold it as
  // that single byte.
  EXPECT_EQ(conn.execute("SELECT get_byte(vec, 20) FROM embeddings WHERE id = 'a'").get_int64(0, 0),
            static_cast<std::int64_t>(bytes[20]));
  for (const ResultFormat format : {ResultFormat::text, ResultFormat::binary}) {
    const Result r = conn.execute("SELECT vec FROM embeddings ORDER BY id", {}, format);
    ASSERT_EQ(r.rows(), 2);
    // Bytes are compared and not floats: a NaN is unequal to itself, and -0.0 equals 0.0, so
    // comparing floats would fail on one and miss a change in the other.
    EXPECT_EQ(r.get_bytes(0, 0), bytes);
    EXPECT_EQ(r.get_bytes(1, 0), bytes);
  }
  // The same bytes used as a search value must match both rows, which checks the parameter in a
  // comparison and not only in an insert.
  EXPECT_EQ(conn.execute("SELECT count(*) FROM embeddings WHERE vec = $1", {Param::bytes(bytes)})
                .get_int64(0, 0),
            2);
}

TEST_F(ConnectionTest, ServerErrorsCarryTheirSqlstateAndLeaveTheConnectionUsable) {
  Connection conn(url());
  conn.execute("CREATE TABLE once (id int8 PRIMARY KEY)");
  conn.execute("INSERT INTO once VALUES (1)");
  struct Case {
    const char* sql;
    const char* sqlstate;
  };
  // In order: a duplicate key, a syntax error, an unknown table and a division by zero. The first
  // three are refused for what the statement says or stores, the last while computing.
  const Case cases[] = {
      {"INSERT INTO once VALUES (1)", "23505"},
      {"SELEKT 1", "42601"},
      {"SELECT * FROM missing_table", "42P01"},
      {"SELECT 1 / 0", "22012"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    try {
      conn.execute(c.sql);
      ADD_FAILURE() << "no error";
    } catch (const PgError& e) {
      EXPECT_EQ(e.sqlstate(), c.sqlstate) << e.what();
      // The code must also appear in the message, so that a log line with only what() still
      // identifies the error.
      EXPECT_NE(std::string(e.what()).find(c.sqlstate), std::string::npos) << e.what();
      EXPECT_FALSE(e.connection_lost());
    }
    // Runs on the same connection after each failure. The count stays at 1 because the duplicate
    // insert left nothing behind.
    EXPECT_EQ(conn.execute("SELECT count(*) FROM once").get_int64(0, 0), 1);
  }
}

TEST_F(ConnectionTest, PreparingIsOncePerNameAndSql) {
  Connection conn(url());
  conn.prepare("add", "SELECT $1::int8 + $2::int8");
  // Repeating the same name with the same SQL is accepted. The same name with other SQL throws
  // below, since callers would otherwise run a statement they did not mean.
  conn.prepare("add", "SELECT $1::int8 + $2::int8");
  EXPECT_TRUE(conn.is_prepared("add"));
  EXPECT_EQ(conn.execute_prepared("add", {2, 3}).get_int64(0, 0), 5);
  EXPECT_THROW(conn.prepare("add", "SELECT $1::int8 - $2::int8"), std::invalid_argument);
  EXPECT_THROW(conn.execute_prepared("never_prepared", {}), std::invalid_argument);
  // SQL that the server rejects raises PgError, while misuse of a name raises
  // std::invalid_argument. The failed name must not count as prepared afterwards.
  EXPECT_THROW(conn.prepare("broken", "SELEKT"), PgError);
  EXPECT_FALSE(conn.is_prepared("broken"));
}

TEST_F(ConnectionTest, ScriptsRunSeveralStatements) {
  Connection conn(url());
  conn.execute_script(
      "CREATE TABLE a (n int8); INSERT INTO a VALUES (1); INSERT INTO a VALUES (2)");
  EXPECT_EQ(conn.execute("SELECT sum(n) FROM a").get_int64(0, 0), 3);
  // A failure anywhere undoes the whole script (it runs as one implicit transaction).
  EXPECT_THROW(conn.execute_script("INSERT INTO a VALUES (3); SELEKT"), PgError);
  // The insert of 3 came before the syntax error and is still gone, so only the rows 1 and 2
  // remain.
  EXPECT_EQ(conn.execute("SELECT count(*) FROM a").get_int64(0, 0), 2);
}

// --- transactions ---------------------------------------------------------------------------

class TransactionTest : public PostgresTest {
 protected:
  void SetUp() override {
    PostgresTest::SetUp();
    // A skip in the base SetUp does not stop this one. Without the return it would try to connect
    // although no database was made for the test.
    if (IsSkipped()) return;
    conn_ = std::make_unique<Connection>(url());
    conn_->execute("CREATE TABLE items (n int8)");
  }
  std::int64_t count() { return conn_->execute("SELECT count(*) FROM items").get_int64(0, 0); }
  // A pointer, because the URL is known only once SetUp has run.
  std::unique_ptr<Connection> conn_;
};

TEST_F(TransactionTest, CommitKeepsAndAnExceptionRollsBack) {
  {
    // The inner block makes the destructor of tx run before the count, which shows that it does
    // not undo a committed transaction.
    Transaction tx(*conn_);
    conn_->execute("INSERT INTO items VALUES (1)");
    tx.commit();
  }
  EXPECT_EQ(count(), 1);

  // Unwinding destroys tx before EXPECT_THROW catches the exception, so the rollback is done by
  // the time the next line looks.
  EXPECT_THROW(
      {
        Transaction tx(*conn_);
        conn_->execute("INSERT INTO items VALUES (2)");
        throw std::runtime_error("the caller gives up");
      },
      std::runtime_error);
  EXPECT_FALSE(conn_->in_transaction());
  EXPECT_EQ(count(), 1);

  {
    Transaction tx(*conn_);
    conn_->execute("INSERT INTO items VALUES (3)");
    tx.rollback();
    // Checked while tx is still alive: rollback() ends the transaction at once and does not leave
    // it to the destructor.
    EXPECT_FALSE(conn_->in_transaction());
  }
  EXPECT_EQ(count(), 1);
}

TEST_F(TransactionTest, CommitAfterAFailedStatementThrowsAndKeepsNothing) {
  Transaction tx(*conn_);
  conn_->execute("INSERT INTO items VALUES (1)");
  // From this error on, PostgreSQL treats the transaction as failed and answers a COMMIT with a
  // rollback instead of an error. commit() therefore has to throw, or the caller would believe
  // that the first insert was kept.
  EXPECT_THROW(conn_->execute("SELECT 1 / 0"), PgError);
  try {
    tx.commit();
    ADD_FAILURE() << "commit of a failed transaction succeeded";
  } catch (const PgError& e) {
    EXPECT_EQ(e.sqlstate(), "25P02");
  }
  // Although commit() threw, the transaction is over, so count() runs as an ordinary statement and
  // finds no rows.
  EXPECT_FALSE(conn_->in_transaction());
  EXPECT_EQ(count(), 0);
}

TEST_F(TransactionTest, IsolationLevelDecidesWhetherOthersCommitsShowUp) {
  struct Case {
    std::optional<Isolation> isolation;
    const char* shown;
    bool sees_later_commit;
  };
  // With no level given, the transaction uses the server's default, which is read committed here.
  const Case cases[] = {
      {std::nullopt, "read committed", true},
      {Isolation::read_committed, "read committed", true},
      {Isolation::repeatable_read, "repeatable read", false},
      {Isolation::serializable, "serializable", false},
  };
  Connection other(url());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    Transaction tx(*conn_, c.isolation);
    EXPECT_EQ(conn_->execute("SHOW transaction_isolation").get_text(0, 0), c.shown);
    // This count has to come before the other connection's insert. Repeatable read and
    // serializable keep the snapshot of their first query, so counting only afterwards would
    // include the new row.
    const std::int64_t before = count();
    other.execute("INSERT INTO items VALUES (1)");
    // Each case leaves one more committed row in the table, so the expectation is relative: before
    // is 0 in the first case and 3 in the last.
    EXPECT_EQ(count(), c.sees_later_commit ? before + 1 : before);
    tx.commit();
  }
}

TEST_F(TransactionTest, ATransactionWhoseConnectionIsLostEndsQuietly) {
  {
    Transaction tx(*conn_);
    conn_->execute("INSERT INTO items VALUES (1)");
    Connection admin(url());
    // The second argument makes the server wait up to 30000 ms for the backend to exit. Without it
    // the call returns once the signal is sent, and the next insert might still succeed.
    admin.execute("SELECT pg_terminate_backend($1::int4, 30000)", {conn_->server_pid()});
    try {
      conn_->execute("INSERT INTO items VALUES (2)");
      ADD_FAILURE() << "a query on a terminated connection succeeded";
    } catch (const PgError& e) {
      EXPECT_TRUE(e.connection_lost()) << e.what();
    }
    EXPECT_FALSE(conn_->is_open());
  }  // the rollback is the server's; nothing throws here
  // A lost connection is not reopened behind the caller's back; a new Connection is needed.
  EXPECT_THROW(conn_->execute("SELECT 1"), PgError);
  Connection fresh(url());
  // The first insert was never committed, so it vanished together with its backend.
  EXPECT_EQ(fresh.execute("SELECT count(*) FROM items").get_int64(0, 0), 0);
}

// --- connecting -----------------------------------------------------------------------------

// A loopback port that refuses connections while the object lives: bound, never listening.
class ClosedPort {
 public:
  // The port in addr stays 0, which lets the system choose a free one; getsockname then reads back
  // which it was. Keeping the socket open holds the port, so no other program can start listening
  // on it during the test.
  ClosedPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t length = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &length);
    // The socket calls store the port in network byte order.
    port_ = ntohs(addr.sin_port);
  }
  ~ClosedPort() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_;
  int port_;
};

TEST(ConnectFailure, NamesTheServerAndNeverThePassword) {
  const ClosedPort closed;
  const std::string port = std::to_string(closed.port());
  const std::string password = "s3cr3t-Pa55";
  // Covers both URI schemes and the keyword form with a plain and a quoted password, since the
  // password sits in a different place in each.
  const std::string conninfos[] = {
      "postgresql://verquill:" + password + "@127.0.0.1:" + port + "/vectors",
      "postgres://verquill:" + password + "@127.0.0.1:" + port + "/vectors?sslmode=disable",
      "host=127.0.0.1 port=" + port + " dbname=vectors user=verquill password=" + password,
      "host=127.0.0.1 port=" + port + " dbname=vectors password='" + password + "'",
  };
  for (const std::string& conninfo : conninfos) {
    SCOPED_TRACE(conninfo);
    try {
      Connection conn(conninfo, std::chrono::seconds(2));
      ADD_FAILURE() << "connected to a closed port";
    } catch (const PgError& e) {
      const std::string message = e.what();
      // The message has to name host, port and database, so that the failing server can be told
      // from the error alone.
      EXPECT_NE(message.find("127.0.0.1:" + port + "/vectors"), std::string::npos) << message;
      EXPECT_NE(message.find("refused"), std::string::npos) << message;
      EXPECT_EQ(message.find(password), std::string::npos) << message;
      // A connection that was never established is reported as lost too, so callers can treat both
      // cases alike.
      EXPECT_TRUE(e.connection_lost());
    }
  }
}

TEST(ConnectFailure, MalformedConnectionStringsDoNotEchoThePassword) {
  const std::string password = "s3cr3t-Pa55";
  // These fail while the string is parsed, before any server is contacted: a port that is not a
  // number, an unknown option and a quote that is never closed. Parser errors tend to quote their
  // input, which is how a password could end up in a message.
  const std::string conninfos[] = {
      "postgresql://verquill:" + password + "@127.0.0.1:notaport/vectors",
      "postgresql://verquill:" + password + "@127.0.0.1/vectors?nonsense=1",
      "host=127.0.0.1 password=" + password + " dbname='unterminated",
  };
  for (const std::string& conninfo : conninfos) {
    SCOPED_TRACE(conninfo);
    try {
      Connection conn(conninfo, std::chrono::seconds(2));
      ADD_FAILURE() << "connected with a malformed connection string";
    } catch (const PgError& e) {
      EXPECT_EQ(std::string(e.what()).find(password), std::string::npos) << e.what();
    }
  }
}

TEST(QuoteIdentifier, DoublesQuotesInside) {
  EXPECT_EQ(quote_identifier("plain"), "\"plain\"");
  // Each inner quote is doubled and the whole is wrapped in quotes, so a "b" c stays one
  // identifier.
  EXPECT_EQ(quote_identifier("a \"b\" c"), "\"a \"\"b\"\" c\"");
  // The length of 3 keeps the NUL in the string. PostgreSQL names cannot contain one, so it is
  // refused and not cut off at "a".
  EXPECT_THROW(quote_identifier(std::string("a\0b", 3)), std::invalid_argument);
}

}  // namespace
}  // namespace platform::postgres
