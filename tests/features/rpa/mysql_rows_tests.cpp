// Result rows of the MySQL database nodes as JSON objects: the value rules, and text queries
// against the MariaDB server scripts/test-services starts.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <limits>
#include <string>


#include "features/db_client/servers.hpp"
#include "tests/features/db_client/test_services.hpp"
#include "features/rpa/mysql_rows.hpp"
#include "util/error.hpp"

namespace halcyra::rpa {
namespace {

std::string text_of(MysqlValue value) { return json::dump(mysql_value_to_json(std::move(value))); }

TEST(MysqlRowsValues, EachKindOfValue) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::pair<MysqlValue, const char*> cases[] = {
      {MysqlNull{}, "null"},
      {std::string("42"), "\"42\""},
      {std::string("a\xff" "b"), "\"a\xEF\xBF\xBD" "b\""},
      {std::int64_t{-7}, "-7"},
      {std::uint64_t{18446744073709551615ull}, "18446744073709551615"},
      {3.0, "3"},
      {-3.0, "-3"},
      {2.5, "2.5"},
      {1e16, "1e16"},
      {8.9e15, "8900000000000000"},
      {nan, "null"},
      {-inf, "null"},
      {2.5f, "2.5"},
      {4.0f, "4"},
      {MysqlDateTime{2024, 5, 6, 0, 0, 0, 0}, "\"2024-05-06\""},
      {MysqlDateTime{2024, 5, 6, 7, 8, 9, 0}, "\"2024-05-06 07:08:09\""},
      {MysqlDateTime{2024, 5, 6, 0, 0, 0, 12}, "\"2024-05-06 00:00:00.000012\""},
      {MysqlDuration{true, 1, 2, 3, 4, 0}, "\"-026:03:04\""},
      {MysqlDuration{false, 0, 5, 6, 7, 500000}, "\"005:06:07.500000\""},
      {MysqlDuration{false, 50, 0, 0, 0, 0}, "\"1200:00:00\""},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(text_of(value), expected) << expected;
}

TEST(MysqlRowsValues, RowsKeepColumnOrderAndRepeatedNames) {
  MysqlResultRows rows;
  rows.columns = {"x", "y", "x", "bad\xfe"};
  rows.rows.push_back({std::string("1"), MysqlNull{}, std::string("2"), std::int64_t{3}});
  rows.rows.push_back({std::string("only x")});  // a short row: the rest counts as NULL
  auto out = mysql_rows_to_json(std::move(rows));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(json::dump(out[0]), "{\"x\":\"2\",\"y\":null,\"bad\xEF\xBF\xBD\":3}");
  EXPECT_EQ(json::dump(out[1]), "{\"x\":null,\"y\":null,\"bad\xEF\xBF\xBD\":null}");
  EXPECT_TRUE(mysql_rows_to_json(MysqlResultRows{{"a"}, {}}).empty());
}

// ---- against the real server -------------------------------------------------------------

struct MysqlServer : ::testing::Test {
  db_client::MysqlConnection connection;

  void SetUp() override {
    using db_client::test::service;
    ASSERT_TRUE(db_client::test::services_ready("MYSQL")) << "MariaDB test server not running";
    db_client::MysqlConnectParams params;
    params.host = service("HALCYRA_TEST_MYSQL_HOST");
    params.port = static_cast<std::uint16_t>(std::stoi(service("HALCYRA_TEST_MYSQL_PORT")));
    params.username = service("HALCYRA_TEST_MYSQL_USER");
    params.password = service("HALCYRA_TEST_MYSQL_PASSWORD");
    params.ssl_mode = "disabled";
    params.connection_timeout = 5;
    connection = db_client::mysql_connect(params, std::nullopt);
  }

  std::vector<json::Json> query(const std::string& sql) {
    return mysql_rows_to_json(mysql_text_query_rows(connection.get(), sql));
  }
};

TEST_F(MysqlServer, TextQueryGivesStringsAndNulls) {
  auto rows = query("SELECT 1 AS a, NULL AS b");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(json::dump(rows[0]), R"({"a":"1","b":null})");

  rows = query("SELECT 1 AS x, 2 AS x");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(json::dump(rows[0]), R"({"x":"2"})");

  rows = query(
      "SELECT 42 AS n, 2.50 AS d, CAST('2024-05-06 07:08:09' AS DATETIME) AS t, "
      "CAST('-26:03:04' AS TIME) AS span, X'61FF62' AS raw, _utf8mb4'中文' AS zh");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(json::dump(rows[0]),
            "{\"n\":\"42\",\"d\":\"2.50\",\"t\":\"2024-05-06 07:08:09\",\"span\":\"-26:03:04\","
            "\"raw\":\"a\xEF\xBF\xBD" "b\",\"zh\":\"中文\"}");
}

TEST_F(MysqlServer, EmptyResultsAndManyRows) {
  EXPECT_TRUE(query("SELECT 1 AS a FROM DUAL WHERE 1 = 0").empty());
  auto rows = query(
      "WITH RECURSIVE seq(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM seq WHERE n < 500) "
      "SELECT n, IF(n % 2 = 0, NULL, n * 2) AS twice FROM seq");
  ASSERT_EQ(rows.size(), 500u);
  EXPECT_EQ(json::dump(rows[0]), R"({"n":"1","twice":"2"})");
  EXPECT_EQ(json::dump(rows[499]), R"({"n":"500","twice":null})");
}

TEST_F(MysqlServer, FailuresCarryTheServerTextAndLeaveTheConnectionUsable) {
  std::string failure;
  try {
    query("SELECT * FROM no_such_table_anywhere");
  } catch (const util::Error& e) {
    failure = e.what();
  }
  EXPECT_NE(failure.find("No database selected"), std::string::npos) << failure;
  // A statement without rows gives no rows, and the connection goes on.
  EXPECT_TRUE(query("SET @halcyra_probe = 1").empty());
  EXPECT_EQ(json::dump(query("SELECT @halcyra_probe AS p")[0]), R"({"p":"1"})");
}

}  // namespace
}  // namespace halcyra::rpa
