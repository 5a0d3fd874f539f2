// Queries, catalogue and preview against SQLite files of saved connections.
#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "db/connection.hpp"
#include "tests/features/db_client/db_client_fixture.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/special_files.hpp"

namespace halcyra::db_client {
namespace {

using test::DbClientApp;

struct SqliteConnection : ::testing::Test {
  DbClientApp t;
  halcyra::testing::TempDir dir;
  std::string file = (dir.path() / "shop.db").string();
  std::int64_t id = 0;

  void SetUp() override {
    auto db = db::Connection::open(file);
    db.execute_batch(
        "CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT NOT NULL DEFAULT 'x', price REAL, "
        "raw BLOB, untyped);");
    db.close();
  }
  void TearDown() override {}
  std::int64_t save(const std::string& name, const std::string& host) {
    return t.create({{"name", name}, {"type", "sqlite"}, {"host", host}});
  }
};

TEST_F(SqliteConnection, RunsStatementsInOrderWithRecordsAndHistory) {
  id = save("shop", file);
  json::Json one = t.run(id, "  SELECT 1  ");
  EXPECT_EQ(one["success"], true);
  EXPECT_EQ(one["data"]["kind"], "result");
  EXPECT_EQ(one["data"]["sql"], "SELECT 1");
  EXPECT_EQ(json::dump(one["data"]["columns"]), R"(["1"])");

  json::Json multi = t.run(id,
                           "INSERT INTO items(name, price) VALUES ('a', 1.5), ('b', 2);\n"
                           "SELECT id, name, price FROM items ORDER BY id; "
                           "CREATE TABLE u (x)");
  ASSERT_EQ(multi["success"], true) << json::dump(multi);
  json::Json results = multi["data"]["results"];
  EXPECT_EQ(multi["data"]["kind"], "multi");
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0]["kind"], "exec");
  EXPECT_EQ(results[0]["changes"], 2);
  EXPECT_EQ(results[0]["lastID"], 2);
  EXPECT_EQ(json::dump(results[1]["rows"]),
            R"([{"id":1,"name":"a","price":1.5},{"id":2,"name":"b","price":2.0}])");
  EXPECT_EQ(results[2]["changes"], 2);  // CREATE keeps the latest change count
  std::vector<std::string> keys;
  for (auto it = results[0].begin(); it != results[0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"kind", "sql", "changes", "lastID", "duration_ms"}));

  json::Json history = t.history(id);
  ASSERT_EQ(history.size(), 4u);
  EXPECT_EQ(history[0]["sql_text"], "CREATE TABLE u (x)");
  EXPECT_EQ(history[0]["row_count"], 2);
  EXPECT_EQ(history[1]["row_count"], 2);
  EXPECT_EQ(history[3]["db_name"], nullptr);

  // A failing SELECT writes a failure row; a failing change statement writes none.
  EXPECT_EQ(t.run(id, "SELECT nope FROM items")["error"], "no such column: nope");
  EXPECT_EQ(t.history(id)[0]["success"], false);
  EXPECT_EQ(t.history(id)[0]["row_count"], nullptr);
  EXPECT_EQ(t.run(id, "CREATE TABLE items (x)")["error"], "table items already exists");
  EXPECT_EQ(t.history(id).size(), 5u);

  // The change road refuses statements that yield rows and rolls them back.
  EXPECT_EQ(t.run(id, "-- totals\nSELECT 1")["error"],
            "Execute returned results - did you mean to call query?");
  EXPECT_EQ(t.run(id, "INSERT INTO items(name) VALUES ('c') RETURNING id")["error"],
            "Execute returned results - did you mean to call query?");
  EXPECT_EQ(t.run(id, "SELECT count(*) AS n FROM items")["data"]["rows"][0]["n"], 2);
  EXPECT_EQ(t.run(id, "INSERT INTO items(name) VALUES (?)")["error"],
            "Wrong number of parameters passed to query. Got 0, needed 1");
  EXPECT_EQ(t.run(id, "BEGIN")["error"], "cannot start a transaction within a transaction");

  // Empty texts, and a second statement after a DELIMITER line runs only the first.
  EXPECT_EQ(t.run(id, " \n ")["error"], "SQL 不能为空");
  EXPECT_EQ(t.run(id, ";")["error"], "SQL 不能为空");
  json::Json delimited = t.run(
      id,
      "DELIMITER //\nINSERT INTO items(name) VALUES ('d'); INSERT INTO items(name) VALUES ('e')");
  EXPECT_EQ(delimited["data"]["changes"], 1);
  EXPECT_EQ(t.run(id, "SELECT 1; -- done")["success"], false);
}

// A STRICT table's generated columns (stored and virtual) are in its column list, each marked
// with its kind; an ordinary column keeps its five keys alone.
TEST_F(SqliteConnection, ColumnListHoldsGeneratedColumnsMarked) {
  id = save("shop", file);
  t.run(id,
        "CREATE TABLE ledger (debit INTEGER NOT NULL, credit INTEGER NOT NULL, "
        "amount INTEGER GENERATED ALWAYS AS (debit - credit) STORED, "
        "doubled INTEGER AS (amount * 2) VIRTUAL) STRICT");
  json::Json columns = t.data("db_client_get_table_columns",
                              {{"connectionId", id}, {"dbName", ""}, {"tableName", "ledger"}});
  ASSERT_EQ(columns.size(), 4u) << json::dump(columns);
  EXPECT_EQ(json::dump(columns[0]),
            R"({"name":"debit","type":"INTEGER","nullable":false,"default":null,"pk":false})");
  EXPECT_EQ(json::dump(columns[2]),
            R"({"name":"amount","type":"INTEGER","nullable":true,"default":null,"pk":false,)"
            R"("generated":"stored"})");
  EXPECT_EQ(columns[3]["name"], "doubled");
  EXPECT_EQ(columns[3]["generated"], "virtual");
  // What the preview shows, the column list names.
  json::Json preview = t.data("db_client_get_table_preview",
                              {{"connectionId", id}, {"dbName", ""}, {"tableName", "ledger"}});
  EXPECT_EQ(preview["columns"].size(), columns.size());
}

TEST_F(SqliteConnection, CatalogueColumnsAndPreview) {
  id = save("shop", file);
  t.run(id,
        "INSERT INTO items(name, raw) VALUES ('a', x'FF00'); CREATE VIEW v AS SELECT 1;"
        "CREATE TABLE \"we\"\"ird\" (a, b, PRIMARY KEY (a, b))");
  EXPECT_EQ(json::dump(t.data("db_client_get_databases", {{"connectionId", id}})), R"(["shop"])");
  EXPECT_EQ(json::dump(t.data("db_client_get_tables", {{"connectionId", id}, {"dbName", "x"}})),
            R"([{"name":"items"},{"name":"we\"ird"}])");
  EXPECT_EQ(json::dump(t.data("db_client_get_db_objects", {{"connectionId", id}, {"dbName", "x"}})),
            R"([{"name":"items","type":"table"},{"name":"we\"ird","type":"table"}])");

  json::Json columns = t.data("db_client_get_table_columns",
                              {{"connectionId", id}, {"dbName", ""}, {"tableName", "items"}});
  ASSERT_GE(columns.size(), 5u);
  EXPECT_EQ(json::dump(columns[0]),
            R"({"name":"id","type":"INTEGER","nullable":true,"default":null,"pk":true})");
  EXPECT_EQ(json::dump(columns[1]),
            R"({"name":"name","type":"TEXT","nullable":false,"default":"'x'","pk":false})");
  EXPECT_EQ(columns[4]["type"], "");
  json::Json weird = t.data("db_client_get_table_columns",
                            {{"connectionId", id}, {"dbName", ""}, {"tableName", "we\"ird"}});
  EXPECT_EQ(weird[0]["pk"], true);
  EXPECT_EQ(weird[1]["pk"], true);
  EXPECT_EQ(t.data("db_client_get_table_columns",
                   {{"connectionId", id}, {"dbName", ""}, {"tableName", "none"}}),
            json::Json::array());

  json::Json preview =
      t.data("db_client_get_table_preview",
             {{"connectionId", id}, {"dbName", ""}, {"tableName", "items"}, {"limit", 0}});
  EXPECT_EQ(preview["columns"].size(), 5u);
  ASSERT_EQ(preview["rows"].size(), 1u);
  EXPECT_EQ(preview["rows"][0]["raw"], "/wA=");
  json::Json empty = t.data("db_client_get_table_preview",
                            {{"connectionId", id}, {"dbName", ""}, {"tableName", "we\"ird"}});
  EXPECT_EQ(json::dump(empty), R"({"columns":["a","b"],"rows":[]})");
}

// The connection's file is the one named: "t.db " is another file than "t.db", so a command on
// a connection to the one never reads or writes the other. A name ending in a blank has no
// ".db" extension and is refused as such; one with a blank elsewhere opens its own file.
TEST_F(SqliteConnection, TheFileIsTakenAsNamedAndItsBlankLessTwinIsNeverTouched) {
  const std::string kExtension = "SQLite 仅允许选择 .db / .sqlite / .sqlite3 文件";
  struct Twin {
    std::string plain, given;
    bool opens;  // else refused for its extension
  };
  const Twin twins[] = {{"t.db", " t.db", true},
                        {"x/t.db", "x /t.db", true},
                        {"t.db", "t.db ", false},
                        {"t.db", "t.db\n", false}};
  int n = 0;
  for (const auto& tw : twins) {
    SCOPED_TRACE("[" + tw.given + "]");
    const std::filesystem::path plain = dir.path() / tw.plain, given = dir.path() / tw.given;
    for (const auto& p : {plain, given}) {
      std::filesystem::remove(p);
      std::filesystem::create_directories(p.parent_path());
    }
    db::Connection::open(plain.string()).execute_batch("CREATE TABLE plain_only (a);");
    db::Connection::open(given.string()).execute_batch("CREATE TABLE given_only (a);");
    const std::int64_t twin = save("twin" + std::to_string(n++), given.string());
    const json::Json on_twin = {{"connectionId", twin}, {"dbName", ""}};
    json::Json columns_args = on_twin;
    columns_args["tableName"] = "given_only";
    const json::Json probe = {{"payload", {{"type", "sqlite"}, {"host", given.string()}}}};
    if (tw.opens) {
      EXPECT_EQ(t.run(twin, "CREATE TABLE made (x)")["success"], true);
      EXPECT_EQ(json::dump(t.data("db_client_get_tables", on_twin)),
                R"([{"name":"given_only"},{"name":"made"}])");
      EXPECT_EQ(json::dump(t.data("db_client_get_db_objects", on_twin)),
                R"([{"name":"given_only","type":"table"},{"name":"made","type":"table"}])");
      EXPECT_EQ(t.data("db_client_get_table_columns", columns_args).size(), 1u);
      EXPECT_EQ(t.data("db_client_get_table_preview", columns_args)["rows"], json::Json::array());
      EXPECT_EQ(json::dump(t.call("db_client_test_connection", probe)),
                R"({"success":true,"data":{"success":true}})");
    } else {
      EXPECT_EQ(t.run(twin, "CREATE TABLE made (x)")["error"], kExtension);
      EXPECT_EQ(t.error("db_client_get_tables", on_twin), kExtension);
      EXPECT_EQ(t.error("db_client_get_db_objects", on_twin), kExtension);
      EXPECT_EQ(t.error("db_client_test_connection", probe), kExtension);
    }
    // The blank-less twin is as it was.
    auto db = db::Connection::open(plain.string());
    EXPECT_EQ(db.query_value<std::int64_t>("SELECT count(*) FROM sqlite_master"), 1);
    EXPECT_EQ(db.query_value<std::string>("SELECT name FROM sqlite_master"), "plain_only");
    db.close();
    // A name whose file exists only trimmed names no file, and no file is made for it.
    std::filesystem::remove(given);
    EXPECT_EQ(t.run(twin, "CREATE TABLE made (x)")["error"], "SQLite 文件不存在");
    EXPECT_FALSE(std::filesystem::exists(given));
  }
  // White space alone is still no file.
  std::int64_t blank = save("blank", "   ");
  EXPECT_EQ(t.run(blank, "SELECT 1")["error"], "SQLite 需要选择数据库文件");
}

// A named pipe or a device at the connection's name is refused, said as what it is, and is
// never opened.
TEST_F(SqliteConnection, APipeOrADeviceIsNoDatabaseFile) {
  const std::filesystem::path pipe = dir.path() / "p.db", device = dir.path() / "n.db";
  const std::vector<testing::SpecialFile> cases = testing::make_pipe_and_device(pipe, device);
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry.string());
    std::int64_t special = save(c.entry.filename().string(), c.entry.string());
    EXPECT_EQ(t.run(special, "CREATE TABLE made (x)")["error"], c.kind);
    EXPECT_EQ(t.error("db_client_test_connection",
                      {{"payload", {{"type", "sqlite"}, {"host", c.entry.string()}}}}),
              c.kind);
    ASSERT_TRUE(testing::kept_as_made(c));
  }
}

TEST_F(SqliteConnection, FileProblemsAndUnknownConnections) {
  std::int64_t folder = save("folder", dir.path().string());
  std::int64_t gone = save("gone", (dir.path() / "gone.db").string());
  EXPECT_EQ(t.run(folder, "SELECT 1")["error"], "SQLite 仅允许选择数据库文件（不能选择目录）");
  EXPECT_EQ(t.error("db_client_get_tables", {{"connectionId", gone}, {"dbName", ""}}),
            "SQLite 文件不存在");
  EXPECT_EQ(t.error("db_client_get_db_objects", {{"connectionId", gone}, {"dbName", ""}}),
            "SQLite 文件不存在");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "gone.db"));
  EXPECT_EQ(json::dump(t.data("db_client_get_databases", {{"connectionId", gone}})), R"(["gone"])");
  EXPECT_EQ(t.run(999, "SELECT 1")["error"], "Connection not found");
  EXPECT_EQ(t.error("db_client_get_db_objects", {{"connectionId", 999}, {"dbName", ""}}),
            "Connection not found");
  EXPECT_EQ(t.error("db_client_get_table_columns",
                    {{"connectionId", 999}, {"dbName", ""}, {"tableName", "t"}}),
            "Connection not found");

  auto dir_payload = json::Json{{"type", "sqlite"}, {"host", (dir.path() / "x.db").string()}};
  EXPECT_EQ(t.error("db_client_test_connection", {{"payload", dir_payload}}), "SQLite 文件不存在");
  EXPECT_EQ(json::dump(t.call("db_client_test_connection",
                              {{"payload", {{"type", "sqlite"}, {"host", file}}}})),
            R"({"success":true,"data":{"success":true}})");
  EXPECT_EQ(t.error("db_client_test_connection", {{"payload", {{"type", "MySQL"}}}}),
            "不支持的数据库类型：MySQL；当前支持 SQLite / MySQL / PostgreSQL / Redis");
  // A form without a type (a payload that is no form is refused: book_tests).
  EXPECT_EQ(t.error("db_client_test_connection", {{"payload", json::Json::object()}}),
            "不支持的数据库类型：；当前支持 SQLite / MySQL / PostgreSQL / Redis");
}

}  // namespace
}  // namespace halcyra::db_client
