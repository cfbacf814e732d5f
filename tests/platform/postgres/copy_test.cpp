/*
 * Runs COPY in both directions against a real PostgreSQL server through Connection. Producers
 * write rows with CopyWriter inside copy_in, and copy_out hands each stored row to a callback as a
 * CopyRow. The bulk test derives every field from the row number, so the reader can recompute what
 * it expects instead of keeping the data. The other tests cover large fields, empty copies and
 * failures on either side, and use the same connection afterwards to show that it still works.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "cluster_fixture.h"
#include "postgres/connection.h"
#include "postgres/copy_binary.h"

namespace platform::postgres {
namespace {

constexpr std::int64_t ROWS = 100'000;
constexpr const char* COPY_IN = "COPY chunks (id, name, vec, note) FROM STDIN (FORMAT binary)";
constexpr const char* COPY_OUT =
    "COPY (SELECT id, name, vec, note FROM chunks ORDER BY id) TO STDOUT (FORMAT binary)";

// Row i of the bulk data: every field derived from i, so a reader can check each row alone.
std::string name_of(std::int64_t i) {
  std::string name = "chunk-" + std::to_string(i);
  // Rows 0, 7, 14 and so on carry characters that the text format of COPY would have to escape;
  // the binary format must bring them back unchanged.
  if (i % 7 == 0) name += " with 'quotes', \\backslashes\\ and\ttabs";
  return name;
}
std::vector<std::byte> vec_of(std::int64_t i) {
  std::vector<std::byte> bytes(32);
  for (std::size_t b = 0; b < bytes.size(); ++b) {
    // For i = 9 and b = 1 this is 279 + 7 = 286, of which the low byte, 30, is kept. Neighbouring
    // rows and positions differ, so a shifted or swapped field shows.
    bytes[b] = static_cast<std::byte>((i * 31 + static_cast<std::int64_t>(b) * 7) & 0xff);
  }
  return bytes;
}
bool has_note(std::int64_t i) {
  return i % 3 != 0;  // the others are NULL
}

class CopyTest : public PostgresTest {
 protected:
  void SetUp() override {
    PostgresTest::SetUp();
    // A skip in the base SetUp only returns from that function, so it must be checked here before
    // connecting; no database was created in that case.
    if (IsSkipped()) return;
    conn_ = std::make_unique<Connection>(url());
    conn_->execute(
        "CREATE TABLE chunks (id int8 PRIMARY KEY, name text NOT NULL, vec bytea NOT NULL, "
        "note text)");
  }
  std::int64_t count() { return conn_->execute("SELECT count(*) FROM chunks").get_int64(0, 0); }
  std::unique_ptr<Connection> conn_;
};

TEST_F(CopyTest, HundredThousandRowsGoInAndComeBackIntact) {
  const std::int64_t stored = conn_->copy_in(COPY_IN, [](CopyWriter& w) {
    for (std::int64_t i = 0; i < ROWS; ++i) {
      w.begin_row(4);
      w.add_int64(i - ROWS / 2);  // negative ids too
      w.add_text(name_of(i));
      w.add_bytes(vec_of(i));
      if (has_note(i)) {
        w.add_text("note " + std::to_string(i));
      } else {
        w.add_null();
      }
    }
  });
  EXPECT_EQ(stored, ROWS);

  // What the server stored, seen through ordinary queries.
  const Result sums =
      conn_->execute("SELECT count(*), sum(id), sum(octet_length(vec)), count(note) FROM chunks");
  EXPECT_EQ(sums.get_int64(0, 0), ROWS);
  EXPECT_EQ(sums.get_int64(0, 1), -ROWS / 2);  // the sum of -N/2 .. N/2-1
  EXPECT_EQ(sums.get_int64(0, 2), 32 * ROWS);
  // The NULL notes are at i = 0, 3, ..., 99999, which is (100000 + 2) / 3 = 33334 rows, leaving
  // 66666 that count(note) counts.
  EXPECT_EQ(sums.get_int64(0, 3), ROWS - (ROWS + 2) / 3);
  // Row 7 has id 7 - 50000 = -49993 and is one of those with quotes, backslashes and a tab in the
  // name.
  const Result one = conn_->execute("SELECT name, vec FROM chunks WHERE id = $1", {7 - ROWS / 2});
  EXPECT_EQ(one.get_text(0, 0), name_of(7));
  EXPECT_EQ(one.get_bytes(0, 1), vec_of(7));

  std::int64_t next = 0;
  std::int64_t mismatches = 0;
  const std::int64_t read = conn_->copy_out(COPY_OUT, [&](const CopyRow& row) {
    // COPY_OUT sorts by id and ids rise with i, so the n-th row received must be row n of the
    // generated data.
    const std::int64_t i = next++;
    const std::vector<std::byte> vec = vec_of(i);
    const auto got = row.get_bytes(2);
    // The order of the tests matters: the sizes are compared before memcmp reads the bytes, and
    // the note's text is read only when it is not NULL, since get_text throws on NULL.
    const bool same = row.size() == 4 && row.get_int64(0) == i - ROWS / 2 &&
                      row.get_text(1) == name_of(i) && got.size() == vec.size() &&
                      std::memcmp(got.data(), vec.data(), vec.size()) == 0 &&
                      row.is_null(3) == !has_note(i) &&
                      (row.is_null(3) || row.get_text(3) == "note " + std::to_string(i));
    // Only the first three differing rows are reported, though all are counted, so a systematic
    // error does not flood the output.
    if (!same && ++mismatches <= 3) ADD_FAILURE() << "row " << i << " differs";
  });
  EXPECT_EQ(read, ROWS);
  EXPECT_EQ(next, ROWS);
  EXPECT_EQ(mismatches, 0);
}

TEST_F(CopyTest, FieldsLargerThanOneSendBufferRoundTrip) {
  std::vector<std::byte> big(3 * 1024 * 1024 + 17);
  // The pattern repeats every 251 bytes, which does not divide a power-of-two buffer size, so
  // losing or repeating one such buffer would change the bytes that follow.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::byte>(i * 131 % 251);
  conn_->copy_in(COPY_IN, [&](CopyWriter& w) {
    for (std::int64_t id : {1, 2}) {
      w.begin_row(4);
      w.add_int64(id);
      w.add_text(std::string(300'000, 'x'));
      w.add_bytes(big);
      w.add_null();
    }
  });
  int rows = 0;
  conn_->copy_out(COPY_OUT, [&](const CopyRow& row) {
    ++rows;
    const auto got = row.get_bytes(2);
    // A failed ASSERT leaves only this callback, not the test; it keeps memcmp from reading beyond
    // a shorter field.
    ASSERT_EQ(got.size(), big.size());
    EXPECT_EQ(std::memcmp(got.data(), big.data(), big.size()), 0);
    EXPECT_EQ(row.get_text(1).size(), 300'000u);
  });
  EXPECT_EQ(rows, 2);
}

TEST_F(CopyTest, EmptyCopiesWorkBothWays) {
  // A producer that writes no rows still makes a valid COPY; the table stays empty for the
  // copy_out below.
  EXPECT_EQ(conn_->copy_in(COPY_IN, [](CopyWriter&) {}), 0);
  int rows = 0;
  EXPECT_EQ(conn_->copy_out(COPY_OUT, [&](const CopyRow&) { ++rows; }), 0);
  EXPECT_EQ(rows, 0);
}

// Every way a COPY in can go wrong: the error reaches the caller, nothing is stored, and the
// connection serves the next statement.
TEST_F(CopyTest, AFailedCopyInStoresNothingAndLeavesTheConnectionUsable) {
  struct Case {
    const char* name;
    std::function<void(CopyWriter&)> produce;
    std::function<void(const std::exception&)> check;
  };
  // Each case writes this valid row before its fault, so an empty table afterwards shows that rows
  // already written were discarded too.
  const auto one_good_row = [](CopyWriter& w) {
    w.begin_row(4);
    w.add_int64(1);
    w.add_text("a");
    w.add_bytes({});
    w.add_null();
  };
  const Case cases[] = {
      {"the producer throws",
       [&](CopyWriter& w) {
         one_good_row(w);
         throw std::runtime_error("producer gave up");
       },
       [](const std::exception& e) { EXPECT_STREQ(e.what(), "producer gave up"); }},
      {"a row misses a field",
       [&](CopyWriter& w) {
         one_good_row(w);
         w.begin_row(4);
         w.add_int64(2);
         // Row 2 has one of its four fields when the next row begins, which the writer reports as
         // a logic_error.
         w.begin_row(4);
       },
       [](const std::exception& e) {
         EXPECT_NE(dynamic_cast<const std::logic_error*>(&e), nullptr);
       }},
      {"the last row is incomplete",
       [&](CopyWriter& w) {
         one_good_row(w);
         w.begin_row(4);
         // No further row begins, so the three missing fields can be noticed only once the
         // producer has returned.
         w.add_int64(2);
       },
       [](const std::exception& e) {
         EXPECT_NE(dynamic_cast<const std::logic_error*>(&e), nullptr);
       }},
      {"a field's type does not match its column",
       [&](CopyWriter& w) {
         one_good_row(w);
         w.begin_row(4);
         // These 11 bytes go to an int8 column, whose binary form is 8 bytes. The writer does not
         // know the column types, so the error comes from the server.
         w.add_text("not an int8");
         w.add_text("b");
         w.add_bytes({});
         w.add_null();
       },
       [](const std::exception& e) {
         const auto* pg = dynamic_cast<const PgError*>(&e);
         ASSERT_NE(pg, nullptr) << e.what();
         EXPECT_EQ(pg->sqlstate(), "22P03") << e.what();  // invalid binary representation
       }},
      {"a row breaks a constraint",
       [&](CopyWriter& w) {
         one_good_row(w);
         // Both rows have id 1, so the second violates the primary key; 23505 is the SQLSTATE for
         // a unique violation.
         one_good_row(w);
       },
       [](const std::exception& e) {
         const auto* pg = dynamic_cast<const PgError*>(&e);
         ASSERT_NE(pg, nullptr) << e.what();
         EXPECT_EQ(pg->sqlstate(), "23505") << e.what();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      conn_->copy_in(COPY_IN, c.produce);
      ADD_FAILURE() << "the COPY succeeded";
    } catch (const std::exception& e) {
      c.check(e);
    }
    // All cases share one connection, so each also starts from the state the previous failure left
    // behind.
    EXPECT_FALSE(conn_->in_transaction());
    EXPECT_EQ(count(), 0);
  }
}

TEST_F(CopyTest, AnExceptionFromTheRowCallbackEndsTheCopyOutCleanly) {
  // With 5000 rows, nearly all of the result is still to come when the callback throws at the
  // tenth.
  conn_->execute("INSERT INTO chunks SELECT g, 'n', '\\x00', NULL FROM generate_series(1, 5000) g");
  int seen = 0;
  EXPECT_THROW(conn_->copy_out(COPY_OUT,
                               [&](const CopyRow&) {
                                 if (++seen == 10) throw std::runtime_error("enough");
                               }),
               std::runtime_error);
  // The callback is not called again after it has thrown, even though more rows were on their way.
  EXPECT_EQ(seen, 10);
  EXPECT_EQ(count(), 5000);  // the connection answers again
}

TEST_F(CopyTest, ReadingAFieldAsTheWrongKindThrows) {
  conn_->execute("INSERT INTO chunks VALUES (1, 'abc', '\\x01', NULL)");
  conn_->copy_out(COPY_OUT, [](const CopyRow& row) {
    EXPECT_THROW(row.get_int64(1), PgError);  // 3 bytes of text
    EXPECT_THROW(row.get_text(3), PgError);   // NULL
    EXPECT_THROW(row.get_text(4), PgError);   // no such field
  });
}

TEST_F(CopyTest, ACopyRunAsAnOrdinaryStatementIsRefusedAndTheConnectionGoesOn) {
  conn_->execute("INSERT INTO chunks VALUES (1, 'abc', '\\x01', NULL)");
  // execute has no callback to supply or take the rows, so it must refuse COPY in either direction
  // and leave the COPY state. The count after each refusal shows that the connection answers and
  // that nothing was added.
  EXPECT_THROW(conn_->execute(COPY_OUT), PgError);
  EXPECT_EQ(count(), 1);
  EXPECT_THROW(conn_->execute(COPY_IN), PgError);
  EXPECT_THROW(conn_->execute_script("COPY chunks FROM STDIN"), PgError);
  EXPECT_EQ(count(), 1);
  EXPECT_FALSE(conn_->in_transaction());
}

TEST_F(CopyTest, CopyOfAnUnknownTableFailsWithTheServersReason) {
  try {
    conn_->copy_in("COPY missing FROM STDIN (FORMAT binary)", [](CopyWriter&) {});
    ADD_FAILURE() << "no error";
  } catch (const PgError& e) {
    // 42P01 is PostgreSQL's code for an undefined table; the server's own reason must reach the
    // caller although the producer wrote nothing.
    EXPECT_EQ(e.sqlstate(), "42P01");
  }
  EXPECT_THROW(conn_->copy_out("COPY missing TO STDOUT (FORMAT binary)", [](const CopyRow&) {}),
               PgError);
  EXPECT_EQ(count(), 0);
}

}  // namespace
}  // namespace platform::postgres
