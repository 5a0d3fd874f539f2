// The one column step of the table migrations, on the requirements table's later columns.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "db/connection.hpp"

namespace halcyra::db {
namespace {

class RequirementsColumns : public ::testing::Test {
 protected:
  void exec(const std::string& sql) {
    char* message = nullptr;
    int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message);
    ASSERT_EQ(rc, SQLITE_OK) << (message ? message : "");
  }

  std::vector<std::string> columns() {
    std::vector<std::string> names;
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db_, "SELECT name FROM pragma_table_info('requirements')", -1, &statement,
                       nullptr);
    while (sqlite3_step(statement) == SQLITE_ROW)
      names.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
    sqlite3_finalize(statement);
    return names;
  }

  // The SQLite message the migration step failed with, or nothing.
  std::optional<std::string> add(std::string_view column, std::string_view definition) {
    try {
      add_column_if_missing(connection_, "requirements", column, definition);
      return std::nullopt;
    } catch (const SqliteError& error) {
      return error.what();
    }
  }

  Connection connection_ = Connection::open(":memory:");
  sqlite3* db_ = connection_.handle();
};

TEST_F(RequirementsColumns, AddsEachMissingColumnOnceInCallOrder) {
  exec("CREATE TABLE requirements (id TEXT PRIMARY KEY, title TEXT NOT NULL)");
  exec("INSERT INTO requirements (id, title) VALUES ('r1', 'old row')");

  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(add("is_draft", "INTEGER NOT NULL DEFAULT 0"), std::nullopt) << round;
    EXPECT_EQ(add("archived_at", "TEXT"), std::nullopt) << round;
  }
  EXPECT_EQ(columns(), (std::vector<std::string>{"id", "title", "is_draft", "archived_at"}));

  // The definition is applied as given: existing rows take the default.
  sqlite3_stmt* statement = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db_, "SELECT is_draft, archived_at IS NULL FROM requirements", -1,
                               &statement, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(statement, 0), 0);
  EXPECT_EQ(sqlite3_column_int(statement, 1), 1);
  sqlite3_finalize(statement);
}

// A present column is never altered: an ALTER TABLE here would fail as a duplicate, and a
// definition that cannot even be parsed is not looked at.
TEST_F(RequirementsColumns, PresentColumnRunsNoAlterTable) {
  exec("CREATE TABLE requirements (id TEXT PRIMARY KEY, is_draft INTEGER)");
  EXPECT_EQ(add("is_draft", "INTEGER NOT NULL DEFAULT 0"), std::nullopt);
  EXPECT_EQ(add("id", "this is not sql"), std::nullopt);
  EXPECT_EQ(columns(), (std::vector<std::string>{"id", "is_draft"}));
}

TEST_F(RequirementsColumns, ReportsSqliteMessagesUnchanged) {
  // Names are compared byte for byte, so a column differing in letter case reaches SQLite.
  exec("CREATE TABLE other (x)");
  EXPECT_EQ(add("is_draft", "INTEGER"), "no such table: requirements");

  exec("CREATE TABLE requirements (id TEXT, Is_Draft INTEGER)");
  exec("INSERT INTO requirements (id) VALUES ('r1')");
  EXPECT_EQ(add("is_draft", "INTEGER"), "duplicate column name: is_draft");
  EXPECT_EQ(add("archived_at", "TEXT NOT NULL"),
            "Cannot add a NOT NULL column with default value NULL");
  EXPECT_EQ(columns(), (std::vector<std::string>{"id", "Is_Draft"}));
}

}  // namespace
}  // namespace halcyra::db
