#include "postgres/replication.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "cluster_fixture.h"

namespace platform::postgres {
namespace {

using std::chrono::milliseconds;
constexpr milliseconds PATIENCE{60'000};

TEST(Lsn, ParsesAndPrintsTheServersForm) {
  struct Case {
    const char* text;
    std::uint64_t value;
  };
  const Case cases[] = {
      {"0/0", 0},
      {"0/1", 1},
      {"16/B374D848", 0x16B374D848},
      {"1/0", 0x100000000},
      {"FFFFFFFF/FFFFFFFF", 0xFFFFFFFFFFFFFFFF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Lsn::parse(c.text).value(), c.value);
    EXPECT_EQ(Lsn::parse(c.text).to_string(), c.text);
  }
  EXPECT_EQ(Lsn::parse("16/b374d848").value(), 0x16B374D848u);
  // The halves compare as one number: 1/0 comes after 0/FFFFFFFF.
  EXPECT_LT(Lsn::parse("0/FFFFFFFF"), Lsn::parse("1/0"));
  EXPECT_LT(Lsn::parse("0/A"), Lsn::parse("0/10"));
  for (const char* bad : {"", "16", "16/", "/1", "G/1", "1/2/3", "123456789/0", "-1/0", " 1/0"}) {
    EXPECT_THROW(Lsn::parse(bad), std::invalid_argument) << bad;
  }
}

class ReplicationTest : public PostgresTest {
 protected:
  void SetUp() override {
    PostgresTest::SetUp();
    if (IsSkipped()) return;
    primary_ = std::make_unique<Connection>(url());
    primary_->execute("CREATE TABLE facts (id int8 PRIMARY KEY, body text)");
    replica_cluster_ = shared_cluster().start_replica();
    // The same database on the replica.
    replica_url_ = replica_cluster_->url(url().substr(url().rfind('/') + 1));
    replica_ = std::make_unique<Connection>(replica_url_);
  }
  void TearDown() override {
    replica_.reset();
    replica_cluster_.reset();
  }

  std::unique_ptr<Connection> primary_;
  std::unique_ptr<testsupport::TestCluster> replica_cluster_;
  std::string replica_url_;
  std::unique_ptr<Connection> replica_;
};

TEST_F(ReplicationTest, AReplicaShowsACommittedRowOnceItHasReplayedThePrimarysPosition) {
  EXPECT_FALSE(is_in_recovery(*primary_));
  EXPECT_TRUE(is_in_recovery(*replica_));
  EXPECT_EQ(last_replay_lsn(*primary_), std::nullopt);
  EXPECT_THROW(current_wal_lsn(*replica_), PgError);  // a standby writes no log of its own

  for (std::int64_t id = 1; id <= 3; ++id) {
    SCOPED_TRACE(id);
    primary_->execute("INSERT INTO facts VALUES ($1, $2)", {id, "fact " + std::to_string(id)});
    const Lsn written = current_wal_lsn(*primary_);
    ASSERT_TRUE(wait_for_replay(*replica_, written, PATIENCE));
    const auto replayed = last_replay_lsn(*replica_);
    ASSERT_TRUE(replayed.has_value());
    EXPECT_GE(*replayed, written);
    const Result row = replica_->execute("SELECT body FROM facts WHERE id = $1", {id});
    ASSERT_EQ(row.rows(), 1);
    EXPECT_EQ(row.get_text(0, 0), "fact " + std::to_string(id));
  }

  try {
    replica_->execute("INSERT INTO facts VALUES (100, 'on a standby')");
    ADD_FAILURE() << "a standby accepted a write";
  } catch (const PgError& e) {
    EXPECT_EQ(e.sqlstate(), "25006");  // read-only transaction
  }
}

TEST_F(ReplicationTest, WaitingForAPositionNotYetWrittenGivesUp) {
  const Lsn beyond(current_wal_lsn(*primary_).value() + (std::uint64_t{1} << 40));
  EXPECT_FALSE(wait_for_replay(*replica_, beyond, milliseconds(100)));
  EXPECT_TRUE(wait_for_replay(*replica_, Lsn(0), milliseconds(0)));
}

TEST_F(ReplicationTest, PromotionMakesTheReplicaAWritablePrimaryOfItsOwn) {
  primary_->execute("INSERT INTO facts VALUES (1, 'before promotion')");
  ASSERT_TRUE(wait_for_replay(*replica_, current_wal_lsn(*primary_), PATIENCE));

  replica_cluster_->promote();
  EXPECT_FALSE(is_in_recovery(*replica_));
  replica_->execute("INSERT INTO facts VALUES (2, 'after promotion')");
  const Lsn own = current_wal_lsn(*replica_);
  EXPECT_TRUE(wait_for_replay(*replica_, own, milliseconds(0)));

  EXPECT_EQ(replica_->execute("SELECT count(*) FROM facts").get_int64(0, 0), 2);
  // The old primary goes its own way: it never sees the new primary's writes.
  EXPECT_EQ(primary_->execute("SELECT count(*) FROM facts").get_int64(0, 0), 1);
}

}  // namespace
}  // namespace platform::postgres
