// Large PostgreSQL results read as they arrive: the rows' text, counts and errors are those of
// the same statement run inside a transaction, at and around a thousand rows and past them; a
// failure, a cancel and the read time limit in the middle of a read end it and leave the
// connection usable where the server allows it.
#include <gtest/gtest.h>

#include <libpq-fe.h>

#include <chrono>
#include <string>
#include <thread>

#include "features/db_client/servers.hpp"
#include "tests/features/db_client/test_services.hpp"
#include "util/error.hpp"

namespace halcyra::db_client {
namespace {

PostgresConnection connect_postgres() {
  return postgres_connect(test::postgres_server_params(), std::string("postgres"));
}

// The statement run as it is: inside a transaction the reader leaves it to the server whole.
RowSet unbatched(pg_conn* c, const std::string& sql) {
  postgres_rows_to_json(c, "BEGIN");
  RowSet set = postgres_rows_to_json(c, sql);
  postgres_rows_to_json(c, "ROLLBACK");
  return set;
}

std::string failure_of(pg_conn* c, const std::string& sql,
                       std::chrono::milliseconds limit = kPostgresReadLimit) {
  try {
    postgres_rows_to_json(c, sql, limit);
  } catch (const util::Error& e) {
    return e.what();
  }
  return "(no failure)";
}

std::string series(int rows) {
  // Every kind of cell the batches cut between: integers, texts with escapes and non-ASCII,
  // numerics, bytes, nulls, timestamps and arrays.
  return "SELECT g AS id, 'name-' || g || E'\\t\"é' AS name, g / 3.0 AS third, "
         "CASE WHEN g % 7 = 0 THEN NULL ELSE g END AS sometimes, decode(to_hex(g), 'escape') AS b, "
         "TIMESTAMPTZ '2024-02-29 13:45:00+00' + g * INTERVAL '1 s' AS ts, ARRAY[g, -g] AS arr "
         "FROM generate_series(1, " +
         std::to_string(rows) + ") g";
}

TEST(BatchedRows, RowsAtTheBatchEdgesAreThoseOfTheStatementRunWhole) {
  ASSERT_TRUE(test::services_ready("POSTGRES")) << "PostgreSQL test server not running";
  auto c = connect_postgres();
  constexpr int first = 1024;
  for (int rows : {0, 1, first - 1, first, first + 1, 2 * first, 60000}) {
    SCOPED_TRACE(rows);
    RowSet batched = postgres_rows_to_json(c.get(), series(rows));
    RowSet whole = unbatched(c.get(), series(rows));
    EXPECT_EQ(batched.row_count, static_cast<std::size_t>(rows));
    EXPECT_EQ(batched.completion_count, static_cast<std::uint64_t>(rows));
    EXPECT_EQ(batched.columns, whole.columns);
    EXPECT_EQ(batched.completion_count, whole.completion_count);
    EXPECT_EQ(batched.rows_text.joined(), whole.rows_text.joined());
    EXPECT_EQ(PQtransactionStatus(c.get()), PQTRANS_IDLE);
  }
}

TEST(BatchedRows, TextsTheCursorRefusesRunAsTheyAre) {
  ASSERT_TRUE(test::services_ready("POSTGRES")) << "PostgreSQL test server not running";
  auto c = connect_postgres();
  postgres_rows_to_json(c.get(), "DROP TABLE IF EXISTS batched_rows_into");
  // Two statements in one text: both results, under the first one's names.
  RowSet two = postgres_rows_to_json(c.get(), "SELECT 1 AS a; SELECT 2 AS b");
  EXPECT_EQ(two.rows_text.joined(), R"([{"a":"1"},{"a":"2"}])");
  // A SELECT that writes: it runs once.
  postgres_rows_to_json(c.get(), "SELECT 5 AS v INTO batched_rows_into");
  EXPECT_EQ(postgres_rows_to_json(c.get(), "SELECT count(*) AS n FROM batched_rows_into")
                .rows_text.joined(),
            R"([{"n":"1"}])");
  postgres_rows_to_json(c.get(), "DROP TABLE batched_rows_into");
  // Errors of the statement itself, with its own position in the text.
  for (const char* sql : {"SELECT 1 +", "SELECT no_such_column FROM pg_class",
                          "WITH x AS (SELECT 1) SELECT y FROM x"}) {
    const std::string batched = failure_of(c.get(), sql);
    postgres_rows_to_json(c.get(), "BEGIN");
    EXPECT_EQ(batched, failure_of(c.get(), sql)) << sql;
    postgres_rows_to_json(c.get(), "ROLLBACK");
    EXPECT_NE(batched.find("LINE 1: " + std::string(sql)), std::string::npos) << batched;
    EXPECT_EQ(PQtransactionStatus(c.get()), PQTRANS_IDLE);
  }
}

TEST(BatchedRows, AnErrorInALaterBatchFailsTheReadAndLeavesTheConnectionUsable) {
  ASSERT_TRUE(test::services_ready("POSTGRES")) << "PostgreSQL test server not running";
  auto c = connect_postgres();
  const std::string sql = "SELECT g, 1 / (g - 5000) AS q FROM generate_series(1, 10000) g";
  const std::string batched = failure_of(c.get(), sql);
  EXPECT_EQ(batched, "ERROR:  division by zero");
  EXPECT_EQ(PQtransactionStatus(c.get()), PQTRANS_IDLE);
  EXPECT_EQ(postgres_rows_to_json(c.get(), "SELECT 3 AS x").rows_text.joined(), R"([{"x":"3"}])");
}

// A reader that stops past its first batch, at row 3000, until the test lets it go: the row
// waits for an advisory lock another connection holds.
struct HeldRead {
  PostgresConnection holder = connect_postgres();
  PostgresConnection reader = connect_postgres();
  std::string pid = postgres_rows_to_json(reader.get(), "SELECT pg_backend_pid() AS pid")
                        .rows_json()[0]["pid"]
                        .get<std::string>();
  static constexpr const char* kSql =
      "SELECT g, CASE WHEN g = 3000 THEN pg_advisory_lock(913606) END AS waited "
      "FROM generate_series(1, 6000) g";

  HeldRead() { postgres_rows_to_json(holder.get(), "SELECT pg_advisory_lock(913606)"); }
  ~HeldRead() { postgres_rows_to_json(holder.get(), "SELECT pg_advisory_unlock_all()"); }

  // Until the reader's backend waits for the lock (bounded: about 30 s).
  bool reader_waits() {
    const std::string q = "SELECT count(*) AS n FROM pg_stat_activity WHERE pid = " + pid +
                          " AND wait_event_type = 'Lock'";
    for (int i = 0; i < 3000; ++i) {
      if (postgres_rows_to_json(holder.get(), q).rows_text.joined() == R"([{"n":"1"}])")
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
};

TEST(BatchedRows, ACancelInTheMiddleOfTheBatchesEndsTheRead) {
  ASSERT_TRUE(test::services_ready("POSTGRES")) << "PostgreSQL test server not running";
  HeldRead held;
  const ServerCancel canceller = ServerCancel::of(held.reader.get());
  ASSERT_TRUE(canceller.possible()) << "the connection's cancel key could not be read";
  std::string failure;
  std::thread read([&] { failure = failure_of(held.reader.get(), HeldRead::kSql); });
  const bool waited = held.reader_waits();
  EXPECT_TRUE(canceller.cancel());
  read.join();
  ASSERT_TRUE(waited);
  EXPECT_EQ(failure, "ERROR:  canceling statement due to user request");
  EXPECT_EQ(PQtransactionStatus(held.reader.get()), PQTRANS_IDLE);
  EXPECT_EQ(postgres_rows_to_json(held.reader.get(), "SELECT 4 AS x").rows_text.joined(),
            R"([{"x":"4"}])");
}

TEST(BatchedRows, TheReadTimeLimitHoldsInTheMiddleOfTheBatches) {
  ASSERT_TRUE(test::services_ready("POSTGRES")) << "PostgreSQL test server not running";
  HeldRead held;
  EXPECT_EQ(failure_of(held.reader.get(), HeldRead::kSql, std::chrono::seconds(1)),
            "PostgreSQL server sent nothing for 1 s");
}

}  // namespace
}  // namespace halcyra::db_client
