// Helpers of the database tests: a data folder whose process-wide connection is reset around
// each test, and databases in older layouts written with plain SQL before start-up opens them.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection.hpp"
#include "db/database.hpp"
#include "tests/support/temp_dir.hpp"

namespace halcyra::db::test {

// A fresh data folder, with no published connection before or after the test.
class DatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override { db::testing::reset_database(); }
  void TearDown() override { db::testing::reset_database(); }

  std::string data_dir() const { return dir_.path().string(); }
  std::string file() const { return database_file(data_dir()); }

  // Writes the database file as an older version left it: sql runs on a plain connection
  // (foreign keys off, no table steps) in the folder start-up will open.
  void write_legacy_database(std::string_view sql) const;
  void write_legacy_database(std::string_view sql, const std::string& data_dir) const;

  // A second connection to the file, as another process would open it.
  Connection open_plain() const { return Connection::open(file()); }

 private:
  halcyra::testing::TempDir dir_;
};

// The values of the first column of every row, as text (NULL as "NULL").
std::vector<std::string> column_texts(Connection& db, std::string_view sql);
// The names in sqlite_master of one type ("table" or "index"), without SQLite's own.
std::set<std::string> schema_names(Connection& db, std::string_view type);

}  // namespace halcyra::db::test
