// The text of db_client_run_query replies, byte for byte, on a table of value kinds from each
// server: NULL, integers, floats, text with escapes and non-ASCII, binary, dates, repeated
// column names, empty results and multi-statement runs. The expected texts were taken from
// the replies as the front end has always received them; rows are written straight from the
// drivers, so any drift in that writing shows here.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>

#include "db/connection.hpp"
#include "tests/features/db_client/db_client_fixture.hpp"
#include "tests/features/db_client/test_services.hpp"

namespace halcyra::db_client {
namespace {

// The reply body as the front end receives it, durations set to 0.
std::string reply_text(DbClientApp& t, std::int64_t id, const std::string& sql,
                       json::Json db_name = nullptr) {
  ipc::Request request;
  request.command = "db_client_run_query";
  request.payload = ipc::Payload::from_json(
      {{"connectionId", id}, {"dbName", db_name}, {"sqlText", sql}});
  ipc::Reply reply = t.app.invoker().invoke_and_wait(std::move(request));
  EXPECT_TRUE(reply.ok) << reply.text();
  static const std::regex duration(R"("duration_ms":\d+)");
  return std::regex_replace(reply.text(), duration, R"("duration_ms":0)");
}

struct Case {
  std::string sql;
  std::string expected;
};

void check_cases(DbClientApp& t, std::int64_t id, const std::vector<Case>& cases,
                 json::Json db_name = nullptr) {
  for (const auto& c : cases) {
    std::string got = reply_text(t, id, c.sql, db_name);
    if (const char* path = std::getenv("HALCYRA_PRINT_REPLIES"))
      std::ofstream(path, std::ios::app) << "R\"JSON(" << got << ")JSON\"\n";
    EXPECT_EQ(got, c.expected) << c.sql;
  }
}

TEST(ReplyText, SqliteValueKinds) {
  DbClientApp t;
  auto file = std::filesystem::temp_directory_path() / (unique("reply_text") + ".db");
  db::Connection::open(file.string()).close();
  std::int64_t id = t.create({{"name", "kinds"}, {"type", "sqlite"}, {"host", file.string()}});
  check_cases(
      t, id,
      {{"SELECT NULL AS n, 42 AS i, -9223372036854775808 AS lo, 1.5 AS f, 0.1 AS tenth, "
        "1e300 * 1e300 AS inf, 1e16 AS big, -0.0 AS negzero, "
        "'a\"b\\c' || char(10) || char(9) || char(1) || '/é中' AS t, "
        "CAST(x'ff61' AS TEXT) AS bad_utf8, x'00ff41' AS b, x'' AS empty_blob, "
        "date('2024-02-29') AS d, datetime('2024-02-29 13:45:00') AS ts, "
        "'first' AS dup, 7 AS other, 'last' AS dup "
        "UNION ALL SELECT 0, 9223372036854775807, 1, 2.0, 1e-7, NULL, 3, 4, '', '', NULL, "
        "x'68c3a9', NULL, NULL, NULL, NULL, NULL",
        R"JSON({"success":true,"data":{"kind":"result","sql":"SELECT NULL AS n, 42 AS i, -9223372036854775808 AS lo, 1.5 AS f, 0.1 AS tenth, 1e300 * 1e300 AS inf, 1e16 AS big, -0.0 AS negzero, 'a\"b\\c' || char(10) || char(9) || char(1) || '/é中' AS t, CAST(x'ff61' AS TEXT) AS bad_utf8, x'00ff41' AS b, x'' AS empty_blob, date('2024-02-29') AS d, datetime('2024-02-29 13:45:00') AS ts, 'first' AS dup, 7 AS other, 'last' AS dup UNION ALL SELECT 0, 9223372036854775807, 1, 2.0, 1e-7, NULL, 3, 4, '', '', NULL, x'68c3a9', NULL, NULL, NULL, NULL, NULL","columns":["n","i","lo","f","tenth","inf","big","negzero","t","bad_utf8","b","empty_blob","d","ts","dup","other","dup (2)"],"rows":[{"n":null,"i":42,"lo":-9223372036854775808,"f":1.5,"tenth":0.1,"inf":null,"big":1e16,"negzero":-0.0,"t":"a\"b\\c\n\t\u0001/é中","bad_utf8":"�a","b":"AP9B","empty_blob":"","d":"2024-02-29","ts":"2024-02-29 13:45:00","dup":"first","other":7,"dup (2)":"last"},{"n":0,"i":9223372036854775807,"lo":1,"f":2.0,"tenth":1e-7,"inf":null,"big":3,"negzero":4,"t":"","bad_utf8":"","b":null,"empty_blob":"aMOp","d":null,"ts":null,"dup":null,"other":null,"dup (2)":null}],"duration_ms":0}})JSON"},
       {"SELECT 1 AS a WHERE 0", R"JSON({"success":true,"data":{"kind":"result","sql":"SELECT 1 AS a WHERE 0","columns":["a"],"rows":[],"duration_ms":0}})JSON"},
       {"CREATE TABLE IF NOT EXISTS k(v); INSERT INTO k VALUES ('x'); SELECT v, v AS \"a\"\"b\" "
        "FROM k",
        R"JSON({"success":true,"data":{"kind":"multi","results":[{"kind":"exec","sql":"CREATE TABLE IF NOT EXISTS k(v)","changes":0,"lastID":0,"duration_ms":0},{"kind":"exec","sql":"INSERT INTO k VALUES ('x')","changes":1,"lastID":1,"duration_ms":0},{"kind":"result","sql":"SELECT v, v AS \"a\"\"b\" FROM k","columns":["v","a\"b"],"rows":[{"v":"x","a\"b":"x"}],"duration_ms":0}],"duration_ms":0}})JSON"}});
  std::filesystem::remove(file);
}

// A result of several megabytes, whose rows' text grows past its first room many times over.
TEST(ReplyText, SqliteLargeResult) {
  DbClientApp t;
  auto file = std::filesystem::temp_directory_path() / (unique("reply_large") + ".db");
  db::Connection::open(file.string()).close();
  std::int64_t id = t.create({{"name", "large"}, {"type", "sqlite"}, {"host", file.string()}});
  const std::string sql =
      "WITH RECURSIVE s(g) AS (SELECT 1 UNION ALL SELECT g + 1 FROM s WHERE g < 300000) "
      "SELECT g, 'v-' || g AS t, g / 4.0 AS q FROM s";
  std::string rows;
  for (int g = 1; g <= 300000; ++g) {
    if (g > 1) rows += ',';
    std::string quarter = std::to_string(g / 4) + (g % 4 == 0 ? ".0" : g % 4 == 1 ? ".25" : g % 4 == 2 ? ".5" : ".75");
    rows += "{\"g\":" + std::to_string(g) + ",\"t\":\"v-" + std::to_string(g) + "\",\"q\":" +
            quarter + "}";
  }
  check_cases(t, id,
              {{sql, R"JSON({"success":true,"data":{"kind":"result","sql":")JSON" + sql +
                         R"JSON(","columns":["g","t","q"],"rows":[)JSON" + rows +
                         R"JSON(],"duration_ms":0}})JSON"}});
  std::filesystem::remove(file);
}

// Cells longer than the rows' direct road takes (a few KiB): escapes, non-ASCII text, an
// invalid byte before control characters, a long blob, and a repeated name holding a long cell.
TEST(ReplyText, SqliteLongCells) {
  DbClientApp t;
  auto file = std::filesystem::temp_directory_path() / (unique("reply_long") + ".db");
  db::Connection::open(file.string()).close();
  std::int64_t id = t.create({{"name", "long"}, {"type", "sqlite"}, {"host", file.string()}});
  const std::string sql =
      "SELECT replace(hex(zeroblob(3000)), '00', 'a\"') AS quotes, "
      "replace(hex(zeroblob(2500)), '00', 'é') AS accents, "
      "CAST(x'ff' || zeroblob(5000) AS TEXT) AS controls, zeroblob(4000) AS zeros, "
      "replace(hex(zeroblob(4500)), '00', 'x') AS d, 1 AS n, "
      "replace(hex(zeroblob(5000)), '00', '\\') AS d";
  auto repeat = [](const std::string& piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
  };
  std::string escaped_sql;
  json::write_string(escaped_sql, sql);
  const std::string expected =
      R"JSON({"success":true,"data":{"kind":"result","sql":)JSON" + escaped_sql +
      R"JSON(,"columns":["quotes","accents","controls","zeros","d","n","d (2)"],"rows":[{"quotes":")JSON" +
      repeat("a\\\"", 3000) + R"JSON(","accents":")JSON" + repeat("é", 2500) +
      R"JSON(","controls":")JSON" "\xEF\xBF\xBD" + repeat("\\u0000", 5000) +
      R"JSON(","zeros":")JSON" + repeat("A", 5334) + R"JSON(==","d":")JSON" +
      repeat("x", 4500) + R"JSON(","n":1,"d (2)":")JSON" + repeat("\\\\", 5000) +
      R"JSON("}],"duration_ms":0}})JSON";
  check_cases(t, id, {{sql, expected}});
  std::filesystem::remove(file);
}

TEST(ReplyText, MysqlValueKinds) {
  ASSERT_TRUE(test::services_ready("MYSQL")) << "MariaDB test server not running";
  DbClientApp t;
  std::int64_t id = t.create(server_form("MYSQL", "mysql"));
  check_cases(
      t, id,
      {{"SELECT NULL AS n, 42 AS i, -9223372036854775808 AS lo, 1.5 AS f, 1e16 AS big, "
        "CONCAT('a\"b\\\\c', CHAR(10), CHAR(9), CHAR(1), '/é中') AS t, X'00FF41' AS b, "
        "X'68C3A9' AS b_utf8, DATE '2024-02-29' AS d, TIMESTAMP '2024-02-29 13:45:00' AS ts, "
        "'first' AS dup, 7 AS other, 'last' AS dup "
        "UNION ALL SELECT 0, 1, 2, 2.25, 3, '', X'', NULL, NULL, NULL, NULL, NULL, NULL",
        R"JSON({"success":true,"data":{"kind":"result","sql":"SELECT NULL AS n, 42 AS i, -9223372036854775808 AS lo, 1.5 AS f, 1e16 AS big, CONCAT('a\"b\\\\c', CHAR(10), CHAR(9), CHAR(1), '/é中') AS t, X'00FF41' AS b, X'68C3A9' AS b_utf8, DATE '2024-02-29' AS d, TIMESTAMP '2024-02-29 13:45:00' AS ts, 'first' AS dup, 7 AS other, 'last' AS dup UNION ALL SELECT 0, 1, 2, 2.25, 3, '', X'', NULL, NULL, NULL, NULL, NULL, NULL","columns":["n","i","lo","f","big","t","b","b_utf8","d","ts","dup","other","dup (2)"],"rows":[{"n":null,"i":"42","lo":"-9223372036854775808","f":"1.50","big":"1e16","t":"a\"b\\c\n\t\u0001/é中","b":"AP9B","b_utf8":"hé","d":"2024-02-29","ts":"2024-02-29 13:45:00","dup":"first","other":"7","dup (2)":"last"},{"n":"0","i":"1","lo":"2","f":"2.25","big":"3","t":"","b":"","b_utf8":null,"d":null,"ts":null,"dup":null,"other":null,"dup (2)":null}],"duration_ms":0}})JSON"},
       {"SELECT 1 AS a FROM DUAL WHERE 0", R"JSON({"success":true,"data":{"kind":"result","sql":"SELECT 1 AS a FROM DUAL WHERE 0","columns":["a"],"rows":[],"duration_ms":0}})JSON"},
       {"SELECT 1 AS a; SELECT 'x' AS b, NULL AS c", R"JSON({"success":true,"data":{"kind":"multi","results":[{"kind":"result","sql":"SELECT 1 AS a","columns":["a"],"rows":[{"a":"1"}],"duration_ms":0},{"kind":"result","sql":"SELECT 'x' AS b, NULL AS c","columns":["b","c"],"rows":[{"b":"x","c":null}],"duration_ms":0}],"duration_ms":0}})JSON"}},
      "mysql");
}

TEST(ReplyText, PostgresValueKinds) {
  ASSERT_TRUE(test::services_ready("POSTGRES")) << "PostgreSQL test server not running";
  DbClientApp t;
  std::int64_t id = t.create(server_form("POSTGRES", "postgresql"));
  check_cases(t, id,
              {{"SELECT NULL AS n, 42 AS i, 1.5::float8 AS f, 0.1::numeric AS num, true AS yes, "
                "E'a\"b\\\\c\\n\\t\\x01/é中' AS t, '\\x00ff41'::bytea AS b, "
                "DATE '2024-02-29' AS d, TIMESTAMPTZ '2024-02-29 13:45:00+00' AS ts, "
                "'{1,2}'::int[] AS arr, '{\"k\": [1, null]}'::jsonb AS doc, "
                "'first' AS dup, 7 AS other, 'last' AS dup "
                "UNION ALL SELECT 0, 1, 'NaN', 2, false, '', '\\x', NULL, NULL, NULL, NULL, "
                "NULL, NULL, NULL",
                R"JSON({"success":true,"data":{"kind":"result","sql":"SELECT NULL AS n, 42 AS i, 1.5::float8 AS f, 0.1::numeric AS num, true AS yes, E'a\"b\\\\c\\n\\t\\x01/é中' AS t, '\\x00ff41'::bytea AS b, DATE '2024-02-29' AS d, TIMESTAMPTZ '2024-02-29 13:45:00+00' AS ts, '{1,2}'::int[] AS arr, '{\"k\": [1, null]}'::jsonb AS doc, 'first' AS dup, 7 AS other, 'last' AS dup UNION ALL SELECT 0, 1, 'NaN', 2, false, '', '\\x', NULL, NULL, NULL, NULL, NULL, NULL, NULL","columns":["n","i","f","num","yes","t","b","d","ts","arr","doc","dup","other","dup (2)"],"rows":[{"n":null,"i":"42","f":"1.5","num":"0.1","yes":"t","t":"a\"b\\c\n\t\u0001/é中","b":"\\x00ff41","d":"2024-02-29","ts":"2024-02-29 13:45:00+00","arr":"{1,2}","doc":"{\"k\": [1, null]}","dup":"first","other":"7","dup (2)":"last"},{"n":"0","i":"1","f":"NaN","num":"2","yes":"f","t":"","b":"\\x","d":null,"ts":null,"arr":null,"doc":null,"dup":null,"other":null,"dup (2)":null}],"duration_ms":0}})JSON"},
               {"SELECT 1 AS a WHERE false", R"JSON({"success":true,"data":{"kind":"result","sql":"SELECT 1 AS a WHERE false","columns":[],"rows":[],"duration_ms":0}})JSON"},
               {"SELECT 1 AS a; SELECT 'x' AS b", R"JSON({"success":true,"data":{"kind":"multi","results":[{"kind":"result","sql":"SELECT 1 AS a","columns":["a"],"rows":[{"a":"1"}],"duration_ms":0},{"kind":"result","sql":"SELECT 'x' AS b","columns":["b"],"rows":[{"b":"x"}],"duration_ms":0}],"duration_ms":0}})JSON"}});
}

// A name the result gives again is answered under a name of its own, in "columns" and in the
// rows alike, so every value is there in column order (a join's two ids and names included);
// a result without repeated names is answered as it always was.
TEST(ReplyText, RepeatedColumnNamesAnswerEveryValueOnEachServer) {
  DbClientApp t;
  auto file = std::filesystem::temp_directory_path() / (unique("reply_repeat") + ".db");
  db::Connection::open(file.string()).close();
  const std::string left = unique("rep_left"), right = unique("rep_right");
  const std::string mysql_db = unique("hal_repeat");
  struct Server {
    const char* what;
    bool ready;
    std::function<json::Json()> form;
    json::Json db;
    const char* before;  // what makes the database, run without one
    bool text_values;
  };
  const Server servers[] = {
      {"sqlite", true,
       [&] { return json::Json{{"name", "repeat"}, {"type", "sqlite"}, {"host", file.string()}}; },
       nullptr, nullptr, false},
      {"mysql", test::services_ready("MYSQL"),
       [] { return server_form("MYSQL", "mysql"); }, mysql_db, "", true},
      {"postgresql", test::services_ready("POSTGRES"),
       [] { return server_form("POSTGRES", "postgresql"); }, nullptr, nullptr, true},
  };
  for (const Server& server : servers) {
    SCOPED_TRACE(server.what);
    ASSERT_TRUE(server.ready) << server.what << " test server not running";
    std::int64_t id = t.create(server.form());
    if (server.before) {
      json::Json made = t.run(id, "DROP DATABASE IF EXISTS `" + mysql_db + "`; CREATE DATABASE `" +
                                      mysql_db + "`");
      ASSERT_EQ(made["success"], true) << json::dump(made);
    }
    for (const std::string& sql :
         {"DROP TABLE IF EXISTS " + left, "DROP TABLE IF EXISTS " + right,
          "CREATE TABLE " + left + " (id INT, name VARCHAR(10))",
          "CREATE TABLE " + right + " (id INT, name VARCHAR(10))",
          "INSERT INTO " + left + " VALUES (1, 'left one')",
          "INSERT INTO " + right + " VALUES (1, 'right one')"}) {
      json::Json done = t.run(id, sql, server.db);
      ASSERT_EQ(done["success"], true) << sql << ": " << json::dump(done);
    }
    auto v = [&](int n) { return server.text_values ? "\"" + std::to_string(n) + "\"" : std::to_string(n); };
    struct Query {
      std::string sql, columns, rows;
    };
    const Query queries[] = {
        {"SELECT 1 AS a, 2 AS a, 3 AS b", R"x(["a","a (2)","b"])x",
         "[{\"a\":" + v(1) + ",\"a (2)\":" + v(2) + ",\"b\":" + v(3) + "}]"},
        {"SELECT * FROM " + left + " JOIN " + right + " ON " + left + ".id = " + right + ".id",
         R"x(["id","name","id (2)","name (2)"])x",
         "[{\"id\":" + v(1) + ",\"name\":\"left one\",\"id (2)\":" + v(1) +
             ",\"name (2)\":\"right one\"}]"},
        // A made name never takes one the query gave.
        {"SELECT 1 AS a, 2 AS a, 3 AS \"a (2)\"", R"x(["a","a (3)","a (2)"])x",
         "[{\"a\":" + v(1) + ",\"a (3)\":" + v(2) + ",\"a (2)\":" + v(3) + "}]"},
        {"SELECT 1 AS a, 2 AS b", R"(["a","b"])", "[{\"a\":" + v(1) + ",\"b\":" + v(2) + "}]"},
    };
    for (const Query& q : queries) {
      const std::string& sql = q.sql;
      json::Json reply = t.run(id, sql, server.db);
      ASSERT_EQ(reply["success"], true) << sql << ": " << json::dump(reply);
      EXPECT_EQ(json::dump(reply["data"]["columns"]), q.columns) << sql;
      EXPECT_EQ(json::dump(reply["data"]["rows"]), q.rows) << sql;
    }
    t.run(id, "DROP TABLE " + left, server.db);
    t.run(id, "DROP TABLE " + right, server.db);
    if (server.before) t.run(id, "DROP DATABASE IF EXISTS `" + mysql_db + "`");
  }
  std::filesystem::remove(file);
}

TEST(ReplyText, RedisValueKinds) {
  ASSERT_TRUE(test::services_ready("REDIS")) << "Redis test server not running";
  DbClientApp t;
  std::int64_t id = t.create(server_form("REDIS", "redis"));
  t.run(id, "DEL rt", "db10");
  check_cases(t, id,
              {{"RPUSH rt plain \"q\\\"uote\" \"\" \"é中\"; LRANGE rt 0 -1; GET rt_missing; "
                "LRANGE rt_missing 0 -1; EXISTS rt",
                R"JSON({"success":true,"data":{"kind":"multi","results":[{"kind":"result","sql":"RPUSH rt plain \"q\\\"uote\" \"\" \"é中\"","columns":["result"],"rows":[{"result":3}],"duration_ms":0},{"kind":"result","sql":"LRANGE rt 0 -1","columns":["result"],"rows":[{"result":"plain"},{"result":"q\"uote"},{"result":"é中"}],"duration_ms":0},{"kind":"result","sql":"GET rt_missing","columns":["result"],"rows":[{"result":null}],"duration_ms":0},{"kind":"result","sql":"LRANGE rt_missing 0 -1","columns":["result"],"rows":[],"duration_ms":0},{"kind":"result","sql":"EXISTS rt","columns":["result"],"rows":[{"result":1}],"duration_ms":0}],"duration_ms":0}})JSON"}},
              "db10");
}

}  // namespace
}  // namespace halcyra::db_client
