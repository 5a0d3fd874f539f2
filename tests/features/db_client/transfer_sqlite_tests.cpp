// Dumps and script runs of SQLite connections, and the literal forms of the dump dialects
// (their backups and restores are in sqlite_backup_tests.cpp).
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <regex>
#include <thread>

#include "db/connection.hpp"
#include "features/db_client/transfer.hpp"
#include "platform/process/child_process.hpp"
#include "tests/features/db_client/sqlite_transfer_fixture.hpp"
#include "tests/support/temp_dir.hpp"
#include "util/files.hpp"

namespace halcyra::db_client {
namespace {

namespace fs = std::filesystem;

TEST(DumpLiterals, ValueAndTokenForms) {
  json::Json text = "it's a\\b";
  EXPECT_EQ(sql_value_literal(text, true), "'it''s a\\b'");
  EXPECT_EQ(sql_value_literal(text, false), "'it\\'s a\\\\b'");
  EXPECT_EQ(sql_value_literal(false, true), "FALSE");
  EXPECT_EQ(sql_value_literal(false, false), "0");
  EXPECT_EQ(sql_value_literal(json::parse("[1,2]"), true), "'[1,2]'");
  EXPECT_EQ(sql_value_literal(nullptr, false), "NULL");
  EXPECT_EQ(sql_value_literal(1.5, false), "1.5");

  struct Case {
    double value;
    const char* text;
  };
  for (const Case& c : std::vector<Case>{{3.0, "3"}, {0.1, "0.1"}, {2.5, "2.5"},
                                          {1e21, "1000000000000000000000"}, {-0.5, "-0.5"}})
    EXPECT_EQ(shortest_decimal(c.value), c.text);
  EXPECT_EQ(shortest_decimal(HUGE_VAL), "inf");
  // SQLite's REALs keep a decimal point or an exponent, so they read back as REALs.
  for (const Case& c : std::vector<Case>{{2.0, "2.0"}, {-0.0, "-0.0"}, {0.0, "0.0"}, {0.1, "0.1"},
                                          {-2.5, "-2.5"}, {1e300, "1e+300"}, {1e21, "1e+21"},
                                          {HUGE_VAL, "9e999"}, {-HUGE_VAL, "-9e999"}})
    EXPECT_EQ(sqlite_real_literal(c.value), c.text);

  EXPECT_EQ(redis_quote_token(""), "\"\"");
  EXPECT_EQ(redis_quote_token("user:1_a-b.c"), "user:1_a-b.c");
  EXPECT_EQ(redis_quote_token("a b\"c\\d\ne\rf"), "\"a b\\\"c\\\\d\\ne\\rf\"");
  // What the dump writes, the script reader reads back.
  for (std::string value : {"", "a b", "q\"uo\\te", "line\nbreak\r", "名字 'x'"}) {
    auto words = redis_split_command_line("SET " + redis_quote_token(value) + " " +
                                          redis_quote_token(value));
    ASSERT_EQ(words.size(), 3u) << value;
    EXPECT_EQ(words[1], value);
    EXPECT_EQ(words[2], value);
  }
  EXPECT_THROW(redis_split_command_line("SET k \"open"), util::Error);
  EXPECT_THROW(redis_split_command_line("SET k a\\"), util::Error);

  EXPECT_EQ(redis_script_lines("-- header\n# Redis dump\r\n  SET a 1  \n\nGET a"),
            (std::vector<std::string>{"SET a 1", "GET a"}));
  EXPECT_EQ(dump_file_name("a/b\\c:d", true, "mysql", "2024-05-01T13-45-07"),
            "a_b_c_d_structure_data_2024-05-01T13-45-07.sql");
  EXPECT_EQ(dump_file_name("0", false, "redis", "T"), "0_structure_only_T.redis");
}

// A dump takes the place of an earlier file at its path only once it is written whole: a dump
// that fails (or a process killed while it dumps) leaves the earlier dump byte for byte.
TEST(DumpOutput, AnEarlierDumpStaysUntilTheNewOneIsWhole) {
  halcyra::testing::TempDir dir;
  const fs::path path = dir.path() / "shop.sql";
  util::write_file(path, "-- the earlier dump\n");
  {
    DumpOutput out(path.string());
    out.line("-- Ferrowind database dump");
    for (int i = 0; i < 40'000; ++i) out.line("INSERT INTO a VALUES (" + std::to_string(i) + ");");
    EXPECT_EQ(util::read_file(path), "-- the earlier dump\n");
    // The dump fails here: the writer goes without being closed.
  }
  EXPECT_EQ(util::read_file(path), "-- the earlier dump\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

  DumpOutput out(path.string());
  out.line("-- Ferrowind database dump");
  out.close();
  EXPECT_EQ(util::read_file(path), "-- Ferrowind database dump\n");
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST_F(SqliteTransfer, DumpFileHeaderLiteralsAndEvents) {
  json::Json data = t.data("db_client_dump_database", {{"connectionId", id},
                                                       {"dbName", "main/x"},
                                                       {"outputDir", out.string() + " "},
                                                       {"mode", ""}});
  std::string path = data["filePath"];
  // The folder as given: "nested " is made and written, "nested" is not.
  EXPECT_EQ(fs::path(path).parent_path(), fs::path(out.string() + " "));
  EXPECT_FALSE(fs::exists(out));
  EXPECT_TRUE(std::regex_match(fs::path(path).filename().string(),
                               std::regex(R"(main_x_structure_data_\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.sql)")))
      << path;
  auto lines = lines_of(util::read_file(path));
  std::vector<std::string> expected = {
      "-- Ferrowind database dump",
      "-- connection_id: " + std::to_string(id),
      "-- database: main/x",
      "-- mode: structure_data",
      "PRAGMA foreign_keys=OFF;",
      "BEGIN TRANSACTION;",
      "DROP TABLE IF EXISTS \"a\";",
      "CREATE TABLE a (id INTEGER PRIMARY KEY, r REAL, t TEXT, b BLOB);",
      "DROP TABLE IF EXISTS \"b\";",
      "CREATE TABLE b (x TEXT);",
      "INSERT INTO \"a\" (\"id\", \"r\", \"t\", \"b\") VALUES (-2, 2.5, NULL, X'');",
      "INSERT INTO \"a\" (\"id\", \"r\", \"t\", \"b\") VALUES (1, 2.0, 'It''s', X'0AFF');",
      "CREATE INDEX a_t ON a(t);",
      "COMMIT;"};
  EXPECT_EQ(lines, expected);
  std::vector<std::string> seen;
  for (const auto& e : events("dbClient:dumpProgress"))
    seen.push_back(json::dump(e));
  EXPECT_EQ(seen, (std::vector<std::string>{
                      R"({"current":0,"total":4,"tableName":"a","phase":"structure"})",
                      R"({"current":1,"total":4,"tableName":"b","phase":"structure"})",
                      R"({"current":2,"total":4,"tableName":"a","phase":"data"})",
                      R"({"current":3,"total":4,"tableName":"b","phase":"data"})"}));

  json::Json structure = t.data("db_client_dump_database", {{"connectionId", id},
                                                            {"dbName", "main"},
                                                            {"outputDir", out.string()},
                                                            {"mode", " structure "}});
  std::string text = util::read_file(structure["filePath"].get<std::string>());
  EXPECT_NE(text.find("-- mode: structure_only\n"), std::string::npos);
  EXPECT_EQ(text.find("INSERT"), std::string::npos);

  EXPECT_EQ(t.error("db_client_dump_database",
                    {{"connectionId", 999}, {"dbName", "m"}, {"outputDir", out.string()}, {"mode", ""}}),
            "Connection not found");
  EXPECT_EQ(t.error("db_client_dump_database",
                    {{"connectionId", id}, {"dbName", "m"}, {"outputDir", "  "}, {"mode", ""}}),
            "输出目录不能为空");
}

TEST_F(SqliteTransfer, DumpPlaysBackIntoAnEmptyDatabase) {
  json::Json data = t.data("db_client_dump_database", {{"connectionId", id},
                                                       {"dbName", "main"},
                                                       {"outputDir", out.string()},
                                                       {"mode", "data"}});
  std::string copy = (dir.path() / "copy.sqlite3").string();
  db::Connection::open(copy).close();
  std::int64_t copy_id = t.create({{"name", "copy"}, {"type", "sqlite"}, {"host", copy}});
  // The script as named: white space around its name names another file, which is not there.
  for (const std::string& padded : {" " + data["filePath"].get<std::string>(),
                                    data["filePath"].get<std::string>() + "\t"})
    EXPECT_EQ(t.error("db_client_execute_sql_file",
                      {{"connectionId", copy_id}, {"dbName", "ignored"}, {"filePath", padded}}),
              "SQL 文件不存在")
        << padded;
  json::Json summary = t.data("db_client_execute_sql_file", {{"connectionId", copy_id},
                                                             {"dbName", "ignored"},
                                                             {"filePath", data["filePath"].get<std::string>()}});
  EXPECT_EQ(json::dump(summary), R"({"total":10,"success":10,"errors":[]})");
  db::Connection c = db::Connection::open(copy);
  auto rows = c.prepare("SELECT id, typeof(r), r, t, hex(b) FROM a ORDER BY id")
                  .query_map([](const db::Row& r) {
                    return std::to_string(r.get<std::int64_t>(0)) + "|" + r.get<std::string>(1) +
                           "|" + std::to_string(r.get<double>(2)) + "|" +
                           r.get<std::optional<std::string>>(3).value_or("NULL") + "|" +
                           r.get<std::string>(4);
                  });
  EXPECT_EQ(rows, (std::vector<std::string>{"-2|real|2.500000|NULL|", "1|real|2.000000|It's|0AFF"}));
  EXPECT_EQ(events("dbClient:executeSqlProgress").size(), 10u);
}

// A database with a trigger, a view and indexes played back into an empty file: the same
// schema and the same rows (the trigger does not fire again on the rows played back).
TEST_F(SqliteTransfer, TriggersViewsAndIndexesSurviveTheRoundTrip) {
  {
    db::Connection c = db::Connection::open(file);
    c.execute_batch(
        "CREATE TABLE log (n INTEGER, note TEXT);"
        "CREATE UNIQUE INDEX b_x ON b(x);"
        "CREATE TRIGGER b_ai AFTER INSERT ON b BEGIN INSERT INTO log VALUES (new.rowid, "
        "CASE WHEN new.x = 'end' THEN 'a;b' ELSE new.x END); UPDATE a SET r = r + 1; END;"
        "CREATE VIEW totals AS SELECT count(*) AS n FROM log;"
        "INSERT INTO b VALUES ('end'), ('two');");
    c.close();
  }
  auto snapshot = [](const std::string& path) {
    db::Connection c = db::Connection::open(path);
    auto texts = [&](const std::string& sql) {
      return c.prepare(sql).query_map([](const db::Row& r) {
        std::string line;
        for (int i = 0; i < 3; ++i) line += r.get<std::optional<std::string>>(i).value_or("NULL") + "|";
        return line;
      });
    };
    auto all = texts("SELECT type, name, sql FROM sqlite_master ORDER BY type, name");
    for (const char* sql : {"SELECT quote(id), quote(r), quote(t) FROM a ORDER BY id",
                            "SELECT quote(x), '', '' FROM b ORDER BY x",
                            "SELECT quote(n), quote(note), '' FROM log ORDER BY n",
                            "SELECT quote(n), '', '' FROM totals"})
      for (auto& line : texts(sql)) all.push_back(line);
    return all;
  };
  auto before = snapshot(file);
  json::Json data = t.data("db_client_dump_database", {{"connectionId", id},
                                                       {"dbName", "main"},
                                                       {"outputDir", out.string()},
                                                       {"mode", "structure_data"}});
  std::string copy = (dir.path() / "copy.sqlite3").string();
  db::Connection::open(copy).close();
  std::int64_t copy_id = t.create({{"name", "copy"}, {"type", "sqlite"}, {"host", copy}});
  json::Json summary = t.data("db_client_execute_sql_file",
                              {{"connectionId", copy_id},
                               {"dbName", "main"},
                               {"filePath", data["filePath"].get<std::string>()}});
  EXPECT_EQ(summary["errors"], json::Json::array()) << json::dump(summary);
  EXPECT_EQ(summary["total"], summary["success"]);
  EXPECT_EQ(snapshot(copy), before);
}

// An INSTEAD OF trigger needs its view, and a text holding NUL (or bytes that are not UTF-8)
// cannot stand raw inside an SQL text: the dump restores to the same schema and the same
// bytes through the project's executor and through the sqlite3 program alike.
TEST_F(SqliteTransfer, ViewTriggersAndNulTextsRestoreByTheExecutorAndTheCli) {
  {
    db::Connection c = db::Connection::open(file);
    c.execute_batch(
        "CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT, price REAL);"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 500) "
        "INSERT INTO items SELECT i, 'item ' || i, i % 20 FROM n;"
        "UPDATE items SET name = CAST(X'6C65667400726967687400' AS TEXT) WHERE id = 7;"
        "UPDATE items SET name = CAST(X'FF0041FE' AS TEXT) WHERE id = 8;"
        "UPDATE items SET name = 'it''s; END' WHERE id = 9;"
        "CREATE INDEX items_name ON items(name);"
        "CREATE VIEW cheap AS SELECT id, name FROM items WHERE price < 5;"
        "CREATE TRIGGER cheap_insert INSTEAD OF INSERT ON cheap BEGIN "
        "INSERT INTO items (id, name, price) VALUES (new.id, new.name, 0); END;");
  }
  auto snapshot = [](const std::string& path) {
    db::Connection c = db::Connection::open(path);
    auto lines = c.prepare("SELECT type || '|' || name || '|' || sql FROM sqlite_master "
                           "ORDER BY type, name")
                     .query_map([](const db::Row& r) { return r.get<std::string>(0); });
    auto rows = c.prepare("SELECT id || '|' || typeof(name) || '|' || hex(name) || '|' || "
                          "quote(price) FROM items ORDER BY id")
                    .query_map([](const db::Row& r) { return r.get<std::string>(0); });
    lines.insert(lines.end(), rows.begin(), rows.end());
    return lines;
  };
  auto before = snapshot(file);
  ASSERT_EQ(before.size(), 7u + 500u);
  ASSERT_EQ(before[7 + 6], "7|text|6C65667400726967687400|7.0");

  json::Json data = t.data("db_client_dump_database", {{"connectionId", id},
                                                       {"dbName", "main"},
                                                       {"outputDir", out.string()},
                                                       {"mode", "structure_data"}});
  std::string dump = data["filePath"];
  std::string text = util::read_file(dump);
  EXPECT_EQ(text.find('\0'), std::string::npos);
  EXPECT_NE(text.find("CAST(X'6C65667400726967687400' AS TEXT)"), std::string::npos);
  EXPECT_LT(text.find("CREATE VIEW cheap"), text.find("CREATE TRIGGER cheap_insert"));
  EXPECT_LT(text.rfind("INSERT INTO \"items\""), text.find("CREATE TRIGGER"));

  // The project's executor.
  std::string by_executor = (dir.path() / "executor.sqlite3").string();
  db::Connection::open(by_executor).close();
  std::int64_t copy_id = t.create({{"name", "copy"}, {"type", "sqlite"}, {"host", by_executor}});
  json::Json summary = t.data("db_client_execute_sql_file",
                              {{"connectionId", copy_id}, {"dbName", "main"}, {"filePath", dump}});
  EXPECT_EQ(summary["errors"], json::Json::array()) << json::dump(summary);
  EXPECT_EQ(summary["total"], summary["success"]);
  EXPECT_EQ(snapshot(by_executor), before);

  // The sqlite3 program, stopping at the first failing statement.
  std::string by_cli = (dir.path() / "cli.sqlite3").string();
  platform::ChildOptions cli;
  cli.argv = {"sqlite3", "-bail", by_cli};
  platform::ChildResult run = platform::run_child_to_end(cli, text, std::chrono::minutes(2));
  EXPECT_EQ(run.exit_code, 0) << run.stderr_bytes;
  EXPECT_EQ(run.stderr_bytes, "");
  EXPECT_EQ(snapshot(by_cli), before);

  // The trigger on the view works in both copies.
  for (const std::string& copy : {by_executor, by_cli}) {
    db::Connection c = db::Connection::open(copy);
    c.execute_batch("INSERT INTO cheap (id, name) VALUES (501, 'through the view')");
    EXPECT_EQ(c.query_value<std::string>("SELECT name FROM cheap WHERE id = 501"),
              "through the view")
        << copy;
  }
}

// What a database holds, as text to compare: every object as SQLite stored it (its counters
// included), and every table's rows, each value with its storage class and, for a REAL, the
// bits of the double (so -0.0 and 0.0 differ), the rows of a table sorted.
std::vector<std::string> database_contents(const std::string& path) {
  db::Connection c = db::Connection::open(path);
  sqlite3* db = c.handle();
  std::vector<std::string> out;
  auto each_row = [&](const std::string& sql, const std::function<void(sqlite3_stmt*)>& f) {
    sqlite3_stmt* s = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr), SQLITE_OK) << sql;
    while (s && sqlite3_step(s) == SQLITE_ROW) f(s);
    sqlite3_finalize(s);
  };
  std::vector<std::string> tables;
  each_row("SELECT type, name, sql FROM sqlite_master ORDER BY type, name", [&](sqlite3_stmt* s) {
    std::string line;
    for (int i = 0; i < 3; ++i) {
      auto text = sqlite3_column_text(s, i);
      line += (text ? reinterpret_cast<const char*>(text) : "NULL") + std::string("|");
    }
    out.push_back(line);
    if (std::string(reinterpret_cast<const char*>(sqlite3_column_text(s, 0))) == "table")
      tables.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(s, 1)));
  });
  for (const std::string& table : tables) {
    std::vector<std::string> rows;
    each_row("SELECT * FROM \"" + table + "\"", [&](sqlite3_stmt* s) {
      std::string row = table + ":";
      for (int i = 0; i < sqlite3_column_count(s); ++i) {
        switch (sqlite3_column_type(s, i)) {
          case SQLITE_FLOAT: {
            double v = sqlite3_column_double(s, i);
            std::uint64_t bits;
            std::memcpy(&bits, &v, sizeof bits);
            row += "real " + std::to_string(bits);
            break;
          }
          case SQLITE_INTEGER:
            row += "integer " + std::to_string(sqlite3_column_int64(s, i));
            break;
          case SQLITE_NULL:
            row += "null";
            break;
          default:
            row += std::to_string(sqlite3_column_type(s, i)) + " " +
                   std::string(static_cast<const char*>(sqlite3_column_blob(s, i)),
                               sqlite3_column_bytes(s, i));
        }
        row += "|";
      }
      rows.push_back(row);
    });
    std::sort(rows.begin(), rows.end());
    out.insert(out.end(), rows.begin(), rows.end());
  }
  return out;
}

// A full-text table restores with its index whole (its shadow tables are not made again as
// ordinary ones), texts with backslashes and semicolons keep their rows, and a database name
// holding a line break and a statement stays a comment: by the executor, twice, and by the
// sqlite3 program.
TEST_F(SqliteTransfer, FullTextTablesWindowsPathsAndAHostileNameRestoreAsTheSource) {
  {
    db::Connection c = db::Connection::open(file);
    c.execute_batch(
        "CREATE VIRTUAL TABLE docs USING fts5(title, body);"
        "INSERT INTO docs VALUES ('quick fox', 'jumps; over'), ('lazy dog', 'C:\\temp\\'), "
        "('quick cat', 'it''s');"
        "DELETE FROM docs WHERE title = 'lazy dog';"
        "CREATE TABLE paths (id INTEGER PRIMARY KEY, p TEXT, q TEXT);"
        "INSERT INTO paths VALUES (1, 'C:\\temp\\', 'a;b'), (2, 'D:\\', 'x'), (3, '\\', ';');");
  }
  auto snapshot = [](const std::string& path) {
    db::Connection c = db::Connection::open(path);
    std::vector<std::string> lines =
        c.prepare(
             "SELECT rowid || '|' || title || '|' || body FROM docs WHERE docs MATCH 'quick' ORDER "
             "BY "
             "rowid")
            .query_map([](const db::Row& r) { return r.get<std::string>(0); });
    for (const std::string& row :
         c.prepare("SELECT id || '|' || p || '|' || q FROM paths ORDER BY id")
             .query_map([](const db::Row& r) { return r.get<std::string>(0); }))
      lines.push_back(row);
    for (const std::string& row :
         c.prepare("SELECT type || '|' || name FROM sqlite_master ORDER BY name")
             .query_map([](const db::Row& r) { return r.get<std::string>(0); }))
      lines.push_back(row);
    // The index agrees with the content.
    c.execute_batch("INSERT INTO docs (docs) VALUES ('integrity-check')");
    return lines;
  };
  const auto before = snapshot(file);
  ASSERT_EQ(before[0], "1|quick fox|jumps; over");

  const std::string hostile = "main\nCREATE TABLE pwned (x int);--";
  json::Json data = t.data("db_client_dump_database", {{"connectionId", id},
                                                       {"dbName", hostile},
                                                       {"outputDir", out.string()},
                                                       {"mode", "structure_data"}});
  const std::string dump = data["filePath"];
  const std::string text = util::read_file(dump);
  EXPECT_NE(text.find("-- database: main\\nCREATE TABLE pwned (x int);--\n"), std::string::npos);
  EXPECT_EQ(text.find("CREATE TABLE \"docs_data\""), std::string::npos) << text;
  EXPECT_EQ(text.find("CREATE TABLE 'docs_data'"), std::string::npos) << text;

  std::string by_executor = (dir.path() / "executor.sqlite3").string();
  db::Connection::open(by_executor).close();
  std::int64_t copy_id = t.create({{"name", "copy"}, {"type", "sqlite"}, {"host", by_executor}});
  for (int round = 0; round < 2; ++round) {
    json::Json summary =
        t.data("db_client_execute_sql_file",
               {{"connectionId", copy_id}, {"dbName", "main"}, {"filePath", dump}});
    EXPECT_EQ(summary["errors"], json::Json::array()) << json::dump(summary);
  }
  EXPECT_EQ(snapshot(by_executor), before);

  std::string by_cli = (dir.path() / "cli.sqlite3").string();
  platform::ChildOptions cli;
  cli.argv = {"sqlite3", "-bail", by_cli};
  platform::ChildResult run = platform::run_child_to_end(cli, text, std::chrono::minutes(2));
  EXPECT_EQ(run.exit_code, 0) << run.stderr_bytes;
  EXPECT_EQ(run.stderr_bytes, "");
  EXPECT_EQ(snapshot(by_cli), before);
}

// Schemas real applications have, each dumped and played back by the project's executor and
// by the sqlite3 program, and played twice: tables whose names start with "sqlite" but are not
// SQLite's own, generated columns, REALs that look like integers (and -0.0) in untyped and ANY
// columns, AUTOINCREMENT counters past the last key, a table without a key, a view.
TEST_F(SqliteTransfer, SchemasOfApplicationsRestoreAsTheirSource) {
  {
    db::Connection c = db::Connection::open(file);
    c.execute_batch(
        "CREATE TABLE SqliteLogs (at TEXT, line TEXT);"
        "CREATE TABLE sqlite1 (v);"
        "CREATE TABLE shapes (w REAL, h REAL, area REAL GENERATED ALWAYS AS (w * h) VIRTUAL, "
        "label TEXT GENERATED ALWAYS AS ('shape ' || w || 'x' || h) STORED, note TEXT);"
        "CREATE TABLE loose (v);"
        "CREATE TABLE strict_any (v ANY) STRICT;"
        "CREATE TABLE tickets (id INTEGER PRIMARY KEY AUTOINCREMENT, what TEXT);"
        "CREATE TABLE nokey (x, y);"
        "CREATE VIEW big_shapes AS SELECT label, area FROM shapes WHERE area > 2;"
        "INSERT INTO SqliteLogs VALUES ('2024-01-01', 'started'), ('2024-01-02', 'stopped');"
        "INSERT INTO sqlite1 VALUES (1), ('one');"
        "INSERT INTO shapes (w, h, note) VALUES (1.5, 2, 'a'), (3, 4, NULL);"
        "INSERT INTO loose VALUES (2.0), (-0.0), (0.0), (0.1), (1e300), (-1.5e-300), "
        "(123456789012345678.0), (9e999), (-9e999), (2), ('2.0');"
        "INSERT INTO strict_any VALUES (2.0), (-0.0), (7);"
        "INSERT INTO tickets (what) VALUES ('a'), ('b'), ('c'), ('d');"
        "DELETE FROM tickets WHERE id = 4;"
        "INSERT INTO nokey VALUES (1, 'x'), (1, 'x'), (2, NULL);");
  }
  auto before = database_contents(file);
  ASSERT_NE(std::find(before.begin(), before.end(), "sqlite_sequence:3 tickets|integer 4|"),
            before.end());

  json::Json data = t.data("db_client_dump_database", {{"connectionId", id},
                                                       {"dbName", "main"},
                                                       {"outputDir", out.string()},
                                                       {"mode", "structure_data"}});
  const std::string dump = data["filePath"];
  const std::string text = util::read_file(dump);
  for (const char* line :
       {"INSERT INTO \"loose\" (\"v\") VALUES (2.0);", "INSERT INTO \"loose\" (\"v\") VALUES (-0.0);",
        "INSERT INTO \"loose\" (\"v\") VALUES (1e+300);",
        "INSERT INTO \"shapes\" (\"w\", \"h\", \"note\") VALUES (3.0, 4.0, NULL);",
        "INSERT INTO sqlite_sequence (name, seq) VALUES ('tickets', 4);"})
    EXPECT_NE(text.find(std::string("\n") + line + "\n"), std::string::npos) << line;
  auto progress = events("dbClient:dumpProgress");
  ASSERT_EQ(progress.size(), 18u);  // nine tables, structure and data
  EXPECT_EQ(progress.back()["total"], 18);

  struct Restore {
    const char* how;
    std::string path;
    int plays;
  };
  const Restore restores[] = {{"executor", (dir.path() / "executor.sqlite3").string(), 1},
                              {"executor, twice", (dir.path() / "twice.sqlite3").string(), 2},
                              {"sqlite3", (dir.path() / "cli.sqlite3").string(), 1},
                              {"sqlite3, twice", (dir.path() / "cli_twice.sqlite3").string(), 2}};
  for (const Restore& r : restores) {
    SCOPED_TRACE(r.how);
    db::Connection::open(r.path).close();
    std::int64_t copy_id = t.create({{"name", r.how}, {"type", "sqlite"}, {"host", r.path}});
    for (int play = 0; play < r.plays; ++play) {
      if (std::string(r.how).rfind("executor", 0) == 0) {
        json::Json summary = t.data("db_client_execute_sql_file",
                                    {{"connectionId", copy_id}, {"dbName", "main"}, {"filePath", dump}});
        EXPECT_EQ(summary["errors"], json::Json::array()) << json::dump(summary);
        EXPECT_EQ(summary["total"], summary["success"]);
      } else {
        platform::ChildOptions cli;
        cli.argv = {"sqlite3", "-bail", r.path};
        platform::ChildResult run = platform::run_child_to_end(cli, text, std::chrono::minutes(2));
        EXPECT_EQ(run.exit_code, 0) << run.stderr_bytes;
        EXPECT_EQ(run.stderr_bytes, "");
      }
    }
    EXPECT_EQ(database_contents(r.path), before);
    // The counter goes on from the source's: a deleted key is not handed out again.
    db::Connection c = db::Connection::open(r.path);
    c.execute_batch("INSERT INTO tickets (what) VALUES ('e')");
    EXPECT_EQ(c.query_value<std::int64_t>("SELECT max(id) FROM tickets"), 5);
  }
}

// A dump while another connection moves 1 from one account to another in each transaction:
// the dump reads every table at one moment, so the balances it holds add up, and the writer
// goes on committing while the dump reads (a WAL database is never held up by a reader).
TEST_F(SqliteTransfer, ADumpWhileAWriterCommitsIsOneSnapshot) {
  {
    db::Connection c = db::Connection::open(file);
    c.execute_batch(
        "PRAGMA journal_mode=WAL;"
        "CREATE TABLE acct_a (id INTEGER PRIMARY KEY, balance INTEGER);"
        "CREATE TABLE acct_b (id INTEGER PRIMARY KEY, balance INTEGER);"
        "CREATE TABLE m_filler (id INTEGER PRIMARY KEY, text TEXT);"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10) "
        "INSERT INTO acct_a SELECT i, 1000 FROM n;"
        "INSERT INTO acct_b SELECT id, 0 FROM acct_a;"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 60000) "
        "INSERT INTO m_filler SELECT i, printf('%.100c', 'x') FROM n;");
  }
  std::atomic<bool> stop{false};
  std::atomic<std::int64_t> commits{0};
  std::atomic<bool> failed{false};
  std::thread writer([&] {
    try {
      db::Connection c = db::Connection::open(file);
      c.execute_batch("PRAGMA synchronous=OFF");
      for (std::int64_t k = 0; !stop.load(); ++k) {
        std::string id = std::to_string(k % 10 + 1), other = std::to_string((k + 3) % 10 + 1);
        bool forth = (k / 10) % 2 == 0;
        c.execute_batch("BEGIN IMMEDIATE; UPDATE acct_a SET balance = balance " +
                        std::string(forth ? "- 1" : "+ 1") + " WHERE id = " + id +
                        "; UPDATE acct_b SET balance = balance " + (forth ? "+ 1" : "- 1") +
                        " WHERE id = " + other + "; COMMIT;");
        commits.fetch_add(1);
      }
    } catch (const std::exception& e) {
      ADD_FAILURE() << "writer: " << e.what();
      failed = true;
    }
  });
  while (commits.load() == 0 && !failed.load()) std::this_thread::yield();
  // A dump that met no commit proves nothing; a few tries find one that did.
  bool overlapped = false;
  for (int attempt = 0; attempt < 5 && !overlapped; ++attempt) {
    std::int64_t at_start = commits.load();
    json::Json data = t.data("db_client_dump_database", {{"connectionId", id},
                                                         {"dbName", "main"},
                                                         {"outputDir", out.string()},
                                                         {"mode", "structure_data"}});
    overlapped = commits.load() > at_start;
    std::string copy = (dir.path() / ("copy" + std::to_string(attempt) + ".sqlite3")).string();
    platform::ChildOptions cli;
    cli.argv = {"sqlite3", "-bail", copy};
    platform::ChildResult run = platform::run_child_to_end(
        cli, util::read_file(data["filePath"].get<std::string>()), std::chrono::minutes(2));
    ASSERT_EQ(run.exit_code, 0) << run.stderr_bytes;
    db::Connection c = db::Connection::open(copy);
    EXPECT_EQ(c.query_value<std::int64_t>(
                  "SELECT (SELECT sum(balance) FROM acct_a) + (SELECT sum(balance) FROM acct_b)"),
              10000);
    EXPECT_EQ(c.query_value<std::int64_t>("SELECT count(*) FROM m_filler"), 60000);
  }
  stop = true;
  writer.join();
  EXPECT_TRUE(overlapped) << "the writer committed nothing while a dump read";
}

TEST_F(SqliteTransfer, ExecutorSummaryAndFileTexts) {
  fs::path script = dir.path() / "run.sql";
  util::write_file(script,
                   "CREATE TABLE z (v);\nINSERT INTO z VALUES (1);\nINSERT INTO nope VALUES (1);\n"
                   "SELECT 1;\nINSERT INTO z VALUES (2); INSERT INTO z VALUES (3);\n-- trailing");
  json::Json summary = t.data("db_client_execute_sql_file",
                              {{"connectionId", id}, {"dbName", ""}, {"filePath", script.string()}});
  EXPECT_EQ(summary["total"], 7);
  // A statement that answers rows runs to its end, as the sqlite3 shell runs it.
  EXPECT_EQ(summary["success"], 5);
  ASSERT_EQ(summary["errors"].size(), 2u);
  EXPECT_EQ(json::dump(summary["errors"][0]),
            R"x({"index":2,"sql":"INSERT INTO nope VALUES (1)","error":"no such table: nope"})x");
  // A comment after the last statement counts, and holds no statement for SQLite.
  EXPECT_EQ(summary["errors"][1]["index"], 6);
  EXPECT_EQ(summary["errors"][1]["sql"], "-- trailing");
  auto progress = events("dbClient:executeSqlProgress");
  ASSERT_EQ(progress.size(), 7u);
  EXPECT_EQ(json::dump(progress[2]),
            R"x({"current":3,"total":7,"sql":"INSERT INTO nope VALUES (1)","phase":"executing"})x");

  auto run = [&](const std::string& path, std::int64_t connection) {
    return t.error("db_client_execute_sql_file",
                   {{"connectionId", connection}, {"dbName", ""}, {"filePath", path}});
  };
  EXPECT_EQ(run(dir.path().string(), id), "SQL 文件不存在");
  EXPECT_EQ(run((dir.path() / "missing.sql").string(), id), "SQL 文件不存在");
  // A file is its bytes, whatever their encoding: read as the session's client reads it.
  util::write_file(dir.path() / "bad.sql", std::string("SELECT '\xff';"));
  EXPECT_EQ(run((dir.path() / "bad.sql").string(), 999), "Connection not found");
  EXPECT_EQ(run(script.string(), 999), "Connection not found");
}


// Plays a dump into a new file by the project's executor and by the sqlite3 program (stopping
// at its first failing statement); answers the two files.
struct Restored {
  std::string by_executor, by_cli;
};

Restored restore_both_ways(SqliteTransfer& f, const std::string& dump, const std::string& tag) {
  Restored out{(f.dir.path() / (tag + "-executor.sqlite3")).string(),
               (f.dir.path() / (tag + "-cli.sqlite3")).string()};
  db::Connection::open(out.by_executor).close();
  std::int64_t copy_id = f.t.create({{"name", tag}, {"type", "sqlite"}, {"host", out.by_executor}});
  json::Json summary =
      f.t.data("db_client_execute_sql_file",
               {{"connectionId", copy_id}, {"dbName", "main"}, {"filePath", dump}});
  EXPECT_EQ(summary["errors"], json::Json::array()) << json::dump(summary);
  EXPECT_EQ(summary["total"], summary["success"]);
  platform::ChildOptions cli;
  cli.argv = {"sqlite3", "-bail", out.by_cli};
  platform::ChildResult run =
      platform::run_child_to_end(cli, util::read_file(dump), std::chrono::minutes(2));
  EXPECT_EQ(run.exit_code, 0) << run.stderr_bytes;
  EXPECT_EQ(run.stderr_bytes, "");
  return out;
}

std::string dump_of(SqliteTransfer& f, const std::string& mode = "structure_data") {
  json::Json data = f.t.data(
      "db_client_dump_database",
      {{"connectionId", f.id}, {"dbName", "main"}, {"outputDir", f.out.string()}, {"mode", mode}});
  return data.value("filePath", std::string());
}

// An FTS4 table over a content table whose name sorts after it, an FTS5 table over a rowid
// table with rows deleted (its index points at rows by their rowids), a plain table with gaps
// in its rowids, ANALYZE's statistics and the header's numbers: each restores as its source
// through the executor and through the sqlite3 program, every full-text query answering alike
// and each index agreeing with its content.
TEST_F(SqliteTransfer, ContentTablesRowidsStatisticsAndHeaderNumbersRestoreAsTheSource) {
  {
    db::Connection c = db::Connection::open(file);
    c.execute_batch(
        "CREATE TABLE zt2 (a, b);"
        "INSERT INTO zt2 VALUES ('alpha beta', 'one'), ('gamma', 'two beta'), ('delta', 'three');"
        "CREATE VIRTUAL TABLE ft2 USING fts4(content=zt2);"
        "INSERT INTO ft2(ft2) VALUES ('rebuild');"
        "DELETE FROM ft2 WHERE docid = 1;"
        "DELETE FROM zt2 WHERE rowid = 1;"
        "INSERT INTO zt2 VALUES ('epsilon beta', 'four');"
        "INSERT INTO ft2(docid, a, b) SELECT rowid, a, b FROM zt2 WHERE rowid = 4;"
        "CREATE TABLE doc (body TEXT);"
        "INSERT INTO doc VALUES ('alpha'), ('beta gamma'), ('delta'), ('beta end');"
        "CREATE VIRTUAL TABLE a_idx USING fts5(body, content='doc');"
        "INSERT INTO a_idx(a_idx) VALUES ('rebuild');"
        "INSERT INTO a_idx(a_idx, rowid, body) VALUES ('delete', 2, 'beta gamma');"
        "DELETE FROM doc WHERE rowid = 2;"
        "CREATE TABLE notes (body TEXT);"
        "INSERT INTO notes VALUES ('first'), ('second'), ('third');"
        "DELETE FROM notes WHERE body = 'first';"
        "CREATE TABLE tracks (id INTEGER PRIMARY KEY, album INTEGER, name TEXT);"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 60) "
        "INSERT INTO tracks SELECT i, i % 7, 'track ' || i FROM n;"
        "CREATE INDEX tracks_album ON tracks(album);"
        "ANALYZE;"
        "PRAGMA user_version = 7;"
        "PRAGMA application_id = 1280266059;");
  }
  auto snapshot = [](const std::string& path) {
    db::Connection c = db::Connection::open(path);
    auto texts = [&](const std::string& sql) {
      return c.prepare(sql).query_map([](const db::Row& r) { return r.get<std::string>(0); });
    };
    std::vector<std::string> lines;
    for (const char* sql :
         {"SELECT 'ft2 ' || docid || '|' || a || '|' || b FROM ft2 WHERE ft2 MATCH 'beta' "
          "ORDER BY docid",
          "SELECT 'ft2 ' || docid FROM ft2 WHERE ft2 MATCH 'delta OR gamma' ORDER BY docid",
          "SELECT 'a_idx ' || rowid || '|' || body FROM a_idx WHERE a_idx MATCH 'beta' "
          "ORDER BY rowid",
          "SELECT 'a_idx ' || rowid || '|' || body FROM a_idx WHERE a_idx MATCH 'delta' ",
          "SELECT 'notes ' || rowid || '|' || body FROM notes ORDER BY rowid",
          "SELECT 'stat1 ' || tbl || '|' || quote(idx) || '|' || stat FROM sqlite_stat1 ORDER BY 1",
          "SELECT 'user_version ' || user_version FROM pragma_user_version",
          "SELECT 'application_id ' || application_id FROM pragma_application_id",
          "PRAGMA integrity_check"})
      for (std::string& line : texts(sql)) lines.push_back(std::move(line));
    // Each full-text index agrees with its content table.
    c.execute_batch(
        "INSERT INTO a_idx(a_idx) VALUES ('integrity-check');"
        "INSERT INTO ft2(ft2) VALUES ('integrity-check');");
    return lines;
  };
  const auto before = snapshot(file);
  ASSERT_EQ(before[0], "ft2 2|gamma|two beta");
  ASSERT_EQ(before[1], "ft2 4|epsilon beta|four");
  ASSERT_EQ(before[4], "a_idx 4|beta end");
  ASSERT_EQ(before[6], "notes 2|second");

  const std::string dump = dump_of(*this);
  const std::string text = util::read_file(dump);
  EXPECT_LT(text.find("CREATE TABLE zt2"), text.find("CREATE VIRTUAL TABLE ft2")) << text;
  EXPECT_NE(text.find("PRAGMA user_version=7;"), std::string::npos);
  // A table whose rowids a replay gives again keeps its lines as they were.
  EXPECT_NE(text.find("INSERT INTO \"tracks\" (\"id\", \"album\", \"name\") VALUES (1, 1, "),
            std::string::npos);
  EXPECT_NE(text.find("INSERT INTO \"notes\" (\"body\", rowid) VALUES ('second', 2);"),
            std::string::npos);
  const Restored copies = restore_both_ways(*this, dump, "content");
  EXPECT_EQ(snapshot(copies.by_executor), before);
  EXPECT_EQ(snapshot(copies.by_cli), before);
  // Played twice, the statistics and the rows are there once.
  std::int64_t again_id =
      t.create({{"name", "again"}, {"type", "sqlite"}, {"host", copies.by_executor}});
  json::Json summary = t.data("db_client_execute_sql_file",
                              {{"connectionId", again_id}, {"dbName", "main"}, {"filePath", dump}});
  EXPECT_EQ(summary["errors"], json::Json::array()) << json::dump(summary);
  EXPECT_EQ(snapshot(copies.by_executor), before);
}

// A table of the user's own under the name SQLite keeps for its counters (made with the schema
// writable, as SQLite's own tests make one) cannot be made again by a script: the dump says so,
// naming it, instead of failing on a query of its columns.
TEST_F(SqliteTransfer, AUserTableUnderAnInternalNameIsNamed) {
  platform::ChildOptions cli;
  cli.argv = {"sqlite3", file};
  platform::ChildResult made = platform::run_child_to_end(
      cli,
      "CREATE TABLE own (x);"
      "PRAGMA writable_schema = ON;"
      "UPDATE sqlite_master SET name = 'sqlite_sequence', tbl_name = 'sqlite_sequence', "
      "sql = 'CREATE TABLE sqlite_sequence(x)' WHERE name = 'own';",
      std::chrono::minutes(1));
  ASSERT_EQ(made.exit_code, 0) << made.stderr_bytes;
  const std::string error = t.error("db_client_dump_database", {{"connectionId", id},
                                                                {"dbName", "main"},
                                                                {"outputDir", out.string()},
                                                                {"mode", "structure_data"}});
  EXPECT_NE(error.find("sqlite_sequence"), std::string::npos) << error;
}


}  // namespace
}  // namespace halcyra::db_client
