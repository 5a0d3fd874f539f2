// The statement layer on a real SQLite file: values in and out, the failures callers show,
// transactions, and the statement cache.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>

#include "db/connection.hpp"
#include "tests/support/temp_dir.hpp"
#include "util/error_texts.hpp"

namespace halcyra::db {
namespace {

class StatementTest : public ::testing::Test {
 protected:
  StatementTest() : db_(Connection::open((dir_.path() / "test.db").string())) {
    db_.execute_batch(
        "PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON;"
        "CREATE TABLE item (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL UNIQUE,"
        " size REAL, note TEXT);"
        "INSERT INTO item (name, size, note) VALUES ('a', 1.5, NULL), ('b', 2, 'x');");
  }

  // What SQLite stored for one bound value: its storage class and its text form.
  std::pair<std::string, std::string> stored(const auto& value) {
    Statement statement = db_.prepare("SELECT typeof(?1), quote(?1)");
    statement.bind(1, value);
    return statement.query_row(
        [](const Row& row) { return std::pair(row.get<std::string>(0), row.get<std::string>(1)); });
  }

  halcyra::testing::TempDir dir_;
  Connection db_;
};

TEST_F(StatementTest, BindsEachKindOfValueToItsStorageClass) {
  using Stored = std::pair<std::string, std::string>;
  EXPECT_EQ(stored(std::numeric_limits<std::int64_t>::max()),
            Stored("integer", "9223372036854775807"));
  EXPECT_EQ(stored(-7), Stored("integer", "-7"));
  EXPECT_EQ(stored(true), Stored("integer", "1"));
  EXPECT_EQ(stored(42u), Stored("integer", "42"));
  EXPECT_EQ(stored(0.25), Stored("real", "0.25"));
  EXPECT_EQ(stored(std::string("中文 'q'")), Stored("text", "'中文 ''q'''"));
  EXPECT_EQ(stored(std::string_view("")), Stored("text", "''"));
  EXPECT_EQ(stored("plain"), Stored("text", "'plain'"));
  EXPECT_EQ(stored(Blob{0x00, 0xff}), Stored("blob", "X'00FF'"));
  EXPECT_EQ(stored(nullptr), Stored("null", "NULL"));
  EXPECT_EQ(stored(std::nullopt), Stored("null", "NULL"));
  EXPECT_EQ(stored(std::optional<int>()), Stored("null", "NULL"));
  EXPECT_EQ(stored(std::optional<int>(3)), Stored("integer", "3"));
  EXPECT_EQ(stored(Value(std::string("v"))), Stored("text", "'v'"));
  // A text with a NUL inside keeps its full length.
  EXPECT_EQ(stored(std::string("a\0b", 3)).first, "text");
  EXPECT_EQ(
      db_.query_value<std::int64_t>("SELECT length(CAST(?1 AS BLOB))", std::string("a\0b", 3)), 3);
  // SQLite integers are signed: a larger unsigned value is refused, not wrapped.
  EXPECT_THROW(stored(std::numeric_limits<std::uint64_t>::max()), SqliteError);
}

TEST_F(StatementTest, BindsByNameWithEveryPrefix) {
  Statement statement = db_.prepare("SELECT :a || @b || $c || ?4");
  statement.bind(":a", "1").bind("@b", 2).bind("$c", 3.5).bind(4, "!");
  EXPECT_EQ(statement.query_row([](const Row& row) { return row.get<std::string>(0); }), "123.5!");
  try {
    statement.bind(":missing", 1);
    FAIL() << "an unknown name was accepted";
  } catch (const SqliteError& e) {
    EXPECT_STREQ(e.what(), "Invalid parameter name: :missing");
  }
}

TEST_F(StatementTest, TypedReadsRefuseOtherStorageClassesAndReadNullAsNothing) {
  Statement statement = db_.prepare("SELECT id, name, size, note FROM item WHERE name = 'a'");
  statement.query_row([](const Row& row) {
    EXPECT_EQ(row.get<std::int64_t>("id"), 1);
    EXPECT_EQ(row.get<std::string>(1), "a");
    EXPECT_EQ(row.get<double>(2), 1.5);
    EXPECT_EQ(row.get<std::optional<std::string>>(3), std::nullopt);
    EXPECT_EQ(std::get<std::nullptr_t>(row.get<Value>(3)), nullptr);

    struct Case {
      std::function<void()> read;
      const char* text;
    };
    const Case cases[] = {
        {[&] { row.get<std::string>(3); }, "Invalid column type Null at index: 3, name: note"},
        {[&] { row.get<std::int64_t>(1); }, "Invalid column type Text at index: 1, name: name"},
        {[&] { row.get<int>(2); }, "Invalid column type Real at index: 2, name: size"},
        {[&] { row.get<std::optional<std::int64_t>>(1); },
         "Invalid column type Text at index: 1, name: name"},
        {[&] { row.get<std::string>(4); }, "Invalid column index: 4"},
        {[&] { row.get<std::string>("nope"); }, "Invalid column name: nope"},
    };
    for (const Case& c : cases) {
      try {
        c.read();
        ADD_FAILURE() << "no failure for: " << c.text;
      } catch (const SqliteError& e) {
        EXPECT_STREQ(e.what(), c.text);
      }
    }
    return 0;
  });
  // Integers widen to double; a 64-bit value too large for int is refused.
  EXPECT_EQ(db_.query_value<double>("SELECT 2"), 2.0);
  EXPECT_THROW(db_.query_value<int>("SELECT 4294967296"), SqliteError);
}

TEST_F(StatementTest, FailuresCarryTheTextsCallersShow) {
  struct Case {
    std::function<void()> run;
    std::string text;
    int code;
  };
  const Case cases[] = {
      {[&] { db_.execute("INSERT INTO item (name) VALUES ('a')"); },
       "UNIQUE constraint failed: item.name", SQLITE_CONSTRAINT_UNIQUE},
      {[&] { db_.execute("INSERT INTO item (name) VALUES (NULL)"); },
       "NOT NULL constraint failed: item.name", SQLITE_CONSTRAINT_NOTNULL},
      {[&] { db_.execute("SELECT * FROM item"); }, util::kExecuteReturnedResults, SQLITE_MISUSE},
      {[&] { db_.query_value<std::int64_t>("SELECT id FROM item WHERE name = 'zz'"); },
       util::kQueryReturnedNoRows, SQLITE_DONE},
      {[&] { db_.execute("UPDATE item SET note = ?1 WHERE id = ?2", "x"); },
       "Wrong number of parameters passed to query. Got 1, needed 2", SQLITE_RANGE},
      {[&] { db_.execute("DELETE FROM item; DELETE FROM item"); }, "Multiple statements provided",
       SQLITE_MISUSE},
      {[&] { db_.prepare("SELEC 1"); }, "near \"SELEC\": syntax error", SQLITE_ERROR},
      {[&] { db_.execute_batch("UPDATE item SET note = 'y'; SELECT * FROM missing"); },
       "no such table: missing", SQLITE_ERROR},
  };
  for (const Case& c : cases) {
    try {
      c.run();
      ADD_FAILURE() << "no failure for: " << c.text;
    } catch (const SqliteError& e) {
      EXPECT_EQ(e.what(), c.text);
      EXPECT_EQ(e.code(), c.code) << c.text;
    }
  }
  // The statements of a batch before its failing one stay done; the multi-statement refusal
  // ran nothing.
  EXPECT_EQ(db_.query_value<std::int64_t>("SELECT COUNT(*) FROM item WHERE note = 'y'"), 2);
  // A missing row can be asked for without a failure.
  EXPECT_EQ(db_.query_optional_value<std::int64_t>("SELECT id FROM item WHERE name = 'zz'"),
            std::nullopt);
}

TEST_F(StatementTest, InsertIdsAndChangedRowCounts) {
  EXPECT_EQ(db_.execute("INSERT INTO item (name) VALUES (?1)", "c"), 1);
  EXPECT_EQ(db_.last_insert_rowid(), 3);
  EXPECT_EQ(db_.execute("UPDATE item SET note = 'n'"), 3);
  EXPECT_EQ(db_.changes(), 3);
  EXPECT_EQ(db_.execute("DELETE FROM item WHERE id > 100"), 0);
}

TEST_F(StatementTest, TransactionsCommitOrRollBackAsAWhole) {
  EXPECT_THROW(db_.transaction([&] {
    db_.execute("INSERT INTO item (name) VALUES ('t1')");
    db_.execute("INSERT INTO item (name) VALUES ('a')");  // UNIQUE failure
  }),
               SqliteError);
  EXPECT_THROW(db_.transaction([&] {
    db_.execute("INSERT INTO item (name) VALUES ('t2')");
    throw std::runtime_error("gave up");
  }),
               std::runtime_error);
  {
    Transaction abandoned(db_, TransactionBehavior::Immediate);
    db_.execute("INSERT INTO item (name) VALUES ('t3')");
  }
  EXPECT_TRUE(db_.autocommit());
  EXPECT_EQ(db_.query_value<std::int64_t>("SELECT COUNT(*) FROM item"), 2);

  std::int64_t id = db_.transaction([&] {
    db_.execute("INSERT INTO item (name) VALUES ('kept')");
    return db_.last_insert_rowid();
  });
  EXPECT_TRUE(db_.autocommit());
  Connection other = Connection::open((dir_.path() / "test.db").string());
  EXPECT_EQ(other.query_value<std::string>("SELECT name FROM item WHERE id = ?1", id), "kept");
}

TEST_F(StatementTest, CachedStatementsAreReusedWithBindingsClearedAndNoReadLeftOpen) {
  sqlite3_stmt* first_handle = nullptr;
  {
    CachedStatement statement =
        db_.prepare_cached("SELECT name FROM item WHERE id >= ?1 ORDER BY id");
    first_handle = statement->handle();
    statement->bind_all(1);
    // Only the first of two rows is read; the statement must not stay busy afterwards.
    EXPECT_EQ(statement->query_row([](const Row& row) { return row.get<std::string>(0); }), "a");
    EXPECT_FALSE(sqlite3_stmt_busy(statement->handle()));
  }
  CachedStatement again = db_.prepare_cached("SELECT name FROM item WHERE id >= ?1 ORDER BY id");
  EXPECT_EQ(again->handle(), first_handle);
  // The earlier binding is gone: NULL matches no row.
  EXPECT_EQ(again->query_optional([](const Row& row) { return row.get<std::string>(0); }),
            std::nullopt);
}

}  // namespace
}  // namespace halcyra::db
