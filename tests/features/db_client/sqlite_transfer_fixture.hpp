// A saved SQLite connection over a small database of two tables, for the transfer tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "db/connection.hpp"
#include "tests/features/db_client/db_client_fixture.hpp"
#include "tests/support/temp_dir.hpp"

namespace halcyra::db_client::test {

struct SqliteTransfer : ::testing::Test {
  DbClientApp t;
  halcyra::testing::TempDir dir;
  std::string file = (dir.path() / "shop.db").string();
  std::filesystem::path out = dir.path() / "out dir" / "nested";
  std::int64_t id = 0;

  void SetUp() override {
    db::Connection c = db::Connection::open(file);
    c.execute_batch(
        "CREATE TABLE a (id INTEGER PRIMARY KEY, r REAL, t TEXT, b BLOB);"
        "CREATE TABLE b (x TEXT);"
        "CREATE INDEX a_t ON a(t);"
        "INSERT INTO a VALUES (1, 2.0, 'It''s', X'0AFF');"
        "INSERT INTO a VALUES (-2, 2.5, NULL, X'');");
    c.close();
    id = t.create({{"name", "lite"}, {"type", "sqlite"}, {"host", file}});
  }

  std::vector<json::Json> events(const std::string& name) {
    std::vector<json::Json> out;
    for (const auto& e : t.app.events().events())
      if (e.name == name) out.push_back(json::parse(e.payload));
    return out;
  }
};

}  // namespace halcyra::db_client::test

namespace halcyra::db_client {
using test::SqliteTransfer;
}  // namespace halcyra::db_client
