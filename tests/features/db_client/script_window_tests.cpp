// The script executor against the MariaDB and PostgreSQL test servers: scripts whose statements
// fail in the middle (a duplicate key, a syntax error, statements depending on earlier ones, a
// transaction aborted midway) answer the same summary, events and rows however many statements
// are on the wire at once; statements that cannot share the wire (several statements in one
// piece, parameters, row-returning ones) keep their own results among the others.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "features/db_client/transfer.hpp"
#include "tests/features/db_client/db_client_fixture.hpp"
#include "tests/features/db_client/leaving_caller.hpp"
#include "tests/features/db_client/test_services.hpp"
#include "tests/support/temp_dir.hpp"
#include "util/files.hpp"

namespace halcyra::db_client {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Expected {
  std::int64_t index;
  std::string error;
};

struct ScriptRun : ::testing::Test {
  DbClientApp t;
  halcyra::testing::TempDir dir;
  std::string type;
  std::string db;
  std::int64_t id = 0;

  void open(const char* prefix, const std::string& kind) {
    ASSERT_TRUE(test::services_ready(prefix)) << prefix << " test server not running";
    type = kind;
    db = unique(kind == "mysql" ? "hal_window_my" : "hal_window_pg");
    id = t.create(server_form(prefix, kind));
    t.fresh_databases(id, type, {db});
  }
  void TearDown() override {
    if (id) t.drop_databases(id, type, {db});
  }

  // Plays the statements as one file; checks the summary against the expected failures (their
  // indexes, texts and errors) and the events (one per statement, in order, before the reply).
  json::Json play(const std::vector<std::string>& statements, const std::vector<Expected>& failed,
                  bool slashes = false) {
    // Cut by "//" (a DELIMITER line), a piece may hold several statements.
    const std::string separator = slashes ? "\n//\n" : ";\n";
    std::string text = slashes ? "DELIMITER //\n" : "";
    for (const std::string& s : statements) text += s + separator;
    const fs::path file = dir.path() / "script.sql";
    util::write_file(file, text);
    const std::size_t events_before = t.app.events().events().size();
    json::Json summary = t.data("db_client_execute_sql_file",
                                {{"connectionId", id}, {"dbName", db}, {"filePath", file.string()}});
    EXPECT_EQ(summary["total"], statements.size());
    EXPECT_EQ(summary["success"], statements.size() - failed.size());
    EXPECT_EQ(summary["errors"].size(), failed.size()) << json::dump(summary["errors"]);
    for (std::size_t i = 0; i < failed.size() && i < summary["errors"].size(); ++i) {
      const json::Json& entry = summary["errors"][i];
      EXPECT_EQ(entry["index"], failed[i].index) << json::dump(entry);
      EXPECT_EQ(entry["sql"], statements[static_cast<std::size_t>(failed[i].index)]);
      EXPECT_EQ(entry["error"], failed[i].error) << json::dump(entry);
      EXPECT_EQ(json::dump(entry),
                json::dump(json::Json{{"index", failed[i].index},
                                      {"sql", statements[static_cast<std::size_t>(failed[i].index)]},
                                      {"error", failed[i].error}}));
    }
    std::vector<json::Json> progress;
    const auto& all = t.app.events().events();
    for (std::size_t i = events_before; i < all.size(); ++i)
      if (all[i].name == "dbClient:executeSqlProgress") progress.push_back(json::parse(all[i].payload));
    EXPECT_EQ(progress.size(), statements.size());
    for (std::size_t i = 0; i < progress.size() && i < statements.size(); ++i)
      EXPECT_EQ(json::dump(progress[i]),
                json::dump(json::Json{{"current", i + 1},
                                      {"total", statements.size()},
                                      {"sql", statements[i]},
                                      {"phase", "executing"}}));
    return summary;
  }

  json::Json rows(const std::string& sql) {
    json::Json reply = t.run(id, sql, db);
    EXPECT_EQ(reply["success"], true) << sql << ": " << json::dump(reply);
    json::Json data = reply["data"];
    if (data.contains("results")) data = data["results"].back();
    return data.contains("rows") ? data["rows"] : json::Json::array();
  }
  // The rows' values as text: a row's values joined by " ", rows by "|".
  std::string values(const std::string& sql) {
    std::string out;
    for (const json::Json& row : rows(sql)) {
      if (!out.empty()) out += "|";
      std::string line;
      for (const auto& [key, v] : row.items()) {
        if (!line.empty()) line += " ";
        line += v.is_string() ? v.get<std::string>() : json::dump(v);
      }
      out += line;
    }
    return out;
  }
};

// A script of many statements with failures spread through it: every 37th a duplicate key.
std::vector<std::string> inserts_with_duplicates(std::vector<Expected>& failed,
                                                 const std::string& duplicate_error_of_7) {
  std::vector<std::string> out{"CREATE TABLE many (id INT PRIMARY KEY)"};
  for (int i = 1; i <= 600; ++i) {
    if (i % 37 == 0) {
      out.push_back("INSERT INTO many VALUES (7)");
      failed.push_back({static_cast<std::int64_t>(out.size() - 1), duplicate_error_of_7});
    }
    out.push_back("INSERT INTO many VALUES (" + std::to_string(i) + ")");
  }
  return out;
}

// Which statements go out ahead of the answers before them: only those answered by an OK or
// an error; the others wait for the window to empty and run alone.
TEST(ScriptWindow, StatementsThatShareTheWire) {
  struct Case {
    const char* type;
    const char* statement;
    bool shares;
  };
  const Case cases[] = {
      {"mysql", "INSERT INTO `t` (`a`) VALUES (1)", true},
      {"mysql", "/*!40101 SET NAMES utf8mb4 */", true},
      {"mysql", "-- a note\n# another\nDROP TABLE IF EXISTS t", true},
      {"mysql", "CREATE PROCEDURE p() BEGIN SELECT 1; END", true},
      {"mysql", "SELECT * FROM t", false},
      {"mysql", "SHOW TABLES", false},
      {"mysql", "CALL p()", false},
      {"mysql", "BEGIN NOT ATOMIC SELECT 1; END", false},
      {"mysql", "DELETE FROM t RETURNING id", false},
      {"mysql", "LOAD DATA LOCAL INFILE 'x' INTO TABLE t", false},
      {"mysql", "/* only a comment */", false},
      {"postgresql", "INSERT INTO \"t\" VALUES (1, 'a;b', E'c\\'d;')", true},
      {"postgresql", "SET standard_conforming_strings = off", true},
      {"postgresql", "CREATE FUNCTION f() RETURNS int LANGUAGE sql AS $$ SELECT 1 $$", true},
      {"postgresql", "VACUUM t", true},
      {"postgresql", "SELECT pg_catalog.setval('s', 2, true)", false},
      {"postgresql", "WITH x AS (SELECT 1) INSERT INTO t SELECT * FROM x", false},
      {"postgresql", "INSERT INTO t VALUES (1) RETURNING id", false},
      {"postgresql", "INSERT INTO t VALUES ($1)", false},
      {"postgresql", "INSERT INTO t VALUES (1); INSERT INTO t VALUES (2)", false},
      {"postgresql", "COPY t FROM STDIN", false},
      {"postgresql", "-- only a comment", false},
      {"sqlite", "INSERT INTO t VALUES (1)", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(statement_shares_wire(c.type, c.statement), c.shares) << c.type << ": " << c.statement;
}

struct PostgresScript : ScriptRun {
  void SetUp() override { open("POSTGRES", "postgresql"); }
};

TEST_F(PostgresScript, FailuresInTheMiddleKeepTheirSummaryAndRows) {
  const std::string duplicate =
      "ERROR:  duplicate key value violates unique constraint \"a_pkey\"\n"
      "DETAIL:  Key (id)=(1) already exists.";
  play({"CREATE TABLE a (id int PRIMARY KEY, v text)",
        "INSERT INTO a VALUES (1, 'one')",
        "INSERT INTO a VALUES (1, 'again')",
        "INSERT INTO a VALUES (2, 'two') garbage",
        "CREATE TABLE b AS SELECT id, v FROM a",
        "INSERT INTO b SELECT id + 10, v FROM a",
        "INSERT INTO missing VALUES (1)",
        "CREATE SCHEMA side",
        "SET search_path TO side, public",
        "CREATE TABLE c AS SELECT count(*) AS n FROM b"},
       {{2, duplicate},
        {3,
         "ERROR:  syntax error at or near \"garbage\"\n"
         "LINE 1: INSERT INTO a VALUES (2, 'two') garbage\n"
         "                                        ^"},
        {6,
         "ERROR:  relation \"missing\" does not exist\n"
         "LINE 1: INSERT INTO missing VALUES (1)\n"
         "                    ^"}});
  EXPECT_EQ(values("SELECT id, v FROM a ORDER BY id"), "1 one");
  EXPECT_EQ(values("SELECT id FROM b ORDER BY id"), "1|11");
  // The SET held for the statement after it: the table went into its schema.
  EXPECT_EQ(values("SELECT n FROM side.c"), "2");
}

TEST_F(PostgresScript, ATransactionAbortedMidwayAndPiecesThatRunAlone) {
  play({"CREATE TABLE a (id int PRIMARY KEY)",
        "BEGIN",
        "INSERT INTO a VALUES (1)",
        "INSERT INTO a VALUES (1)",
        "INSERT INTO a VALUES (2)",
        "COMMIT",
        "INSERT INTO a VALUES (3)",
        // Several statements in one piece (a DELIMITER block) run together, as a simple query.
        "INSERT INTO a VALUES (4); INSERT INTO a VALUES (5)",
        "SELECT $1",
        "SELECT id FROM a ORDER BY id",
        "SELECT * FROM generate_series(1, 50000)",
        "INSERT INTO a VALUES (6)",
        "-- only a comment",
        "VACUUM a",
        "INSERT INTO a VALUES (3)"},
       {{3,
         "ERROR:  duplicate key value violates unique constraint \"a_pkey\"\n"
         "DETAIL:  Key (id)=(1) already exists."},
        {4, "ERROR:  current transaction is aborted, commands ignored until end of transaction block"},
        {8,
         "ERROR:  there is no parameter $1\n"
         "LINE 1: SELECT $1\n"
         "               ^"},
        {14,
         "ERROR:  duplicate key value violates unique constraint \"a_pkey\"\n"
         "DETAIL:  Key (id)=(3) already exists."}},
       true);
  EXPECT_EQ(values("SELECT id FROM a ORDER BY id"), "3|4|5|6");
}

TEST_F(PostgresScript, ManyStatementsWithFailuresAllThroughThem) {
  std::vector<Expected> failed;
  const auto statements = inserts_with_duplicates(
      failed,
      "ERROR:  duplicate key value violates unique constraint \"many_pkey\"\n"
      "DETAIL:  Key (id)=(7) already exists.");
  play(statements, failed);
  EXPECT_EQ(values("SELECT count(*), sum(id) FROM many"), "600 180300");
}

struct MysqlScript : ScriptRun {
  void SetUp() override { open("MYSQL", "mysql"); }
};

TEST_F(MysqlScript, FailuresInTheMiddleKeepTheirSummaryAndRows) {
  play({"CREATE TABLE a (id INT PRIMARY KEY, v VARCHAR(20))",
        "INSERT INTO a VALUES (1, 'one')",
        "INSERT INTO a VALUES (1, 'again')",
        "INSERT INTO a VALUES (2, 'two') garbage",
        "CREATE TABLE b AS SELECT id, v FROM a",
        "INSERT INTO b SELECT id + 10, v FROM a",
        "INSERT INTO missing VALUES (1)",
        "SET @five = 5",
        "INSERT INTO a VALUES (@five, 'five')",
        "SELECT * FROM a"},
       {{2, "Duplicate entry '1' for key 'PRIMARY'"},
        {3,
         "You have an error in your SQL syntax; check the manual that corresponds to your "
         "MariaDB server version for the right syntax to use near 'garbage' at line 1"},
        {6, "Table '" + db + ".missing' doesn't exist"}});
  EXPECT_EQ(values("SELECT id, v FROM a ORDER BY id"), "1 one|5 five");
  EXPECT_EQ(values("SELECT id FROM b ORDER BY id"), "1|11");
}

TEST_F(MysqlScript, ATransactionRolledBackRoutinesAndSessionModes) {
  play({"CREATE TABLE a (id INT PRIMARY KEY, t VARCHAR(20))",
        "START TRANSACTION",
        "INSERT INTO a VALUES (1, 'x')",
        "INSERT INTO a VALUES (1, 'y')",
        "ROLLBACK",
        "INSERT INTO a VALUES (2, 'a\\\\b')",
        "CREATE PROCEDURE twice() BEGIN SELECT 1; SELECT 2; INSERT INTO a VALUES (3, 'p'); END",
        "CALL twice()",
        "INSERT INTO a VALUES (3, 'again')",
        // Two statements in one piece are one query, which the server refuses as before.
        "INSERT INTO a VALUES (8, 'x'); INSERT INTO a VALUES (9, 'y')",
        "SET SESSION sql_mode = CONCAT(@@sql_mode, ',NO_BACKSLASH_ESCAPES')",
        "INSERT INTO a VALUES (4, 'c:\\d')",
        "INSERT INTO a VALUES (5, 'five')"},
       {{3, "Duplicate entry '1' for key 'PRIMARY'"},
        {8, "Duplicate entry '3' for key 'PRIMARY'"},
        {9,
         "You have an error in your SQL syntax; check the manual that corresponds to your "
         "MariaDB server version for the right syntax to use near 'INSERT INTO a VALUES (9, "
         "'y')' at line 1"}},
       true);
  EXPECT_EQ(values("SELECT id, t FROM a ORDER BY id"), "2 a\\b|3 p|4 c:\\d|5 five");
}

TEST_F(MysqlScript, ManyStatementsWithFailuresAllThroughThem) {
  std::vector<Expected> failed;
  const auto statements =
      inserts_with_duplicates(failed, "Duplicate entry '7' for key 'PRIMARY'");
  play(statements, failed);
  EXPECT_EQ(values("SELECT COUNT(*), SUM(id) FROM many"), "600 180300");
}

// A caller leaving while a statement sleeps at its server, with the statements after it already
// on the wire: the sleeping one is ended and none after it runs, on either server, so what the
// script left is what came before the leaving.
TEST(ScriptLeaving, NoStatementAfterTheEndedOneRuns) {
  struct Case {
    const char* prefix;
    std::string type;
    std::string sleeper;
  };
  const std::vector<Case> cases = {
      {"POSTGRES", "postgresql", "INSERT INTO a SELECT 2 FROM pg_sleep(600) AS "},
      {"MYSQL", "mysql", "INSERT INTO a SELECT 2 FROM (SELECT SLEEP(600)) AS "}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    ASSERT_TRUE(test::services_ready(c.prefix)) << c.prefix << " test server not running";
    DbClientApp t;
    halcyra::testing::TempDir dir;
    const std::string db = unique("hal_window_leave");
    const std::int64_t id = t.create(server_form(c.prefix, c.type));
    t.fresh_databases(id, c.type, {db});
    test::ServerList server = c.type == "mysql" ? test::mysql_list() : test::postgres_list();
    const std::string m = test::marker("window");
    std::string text = "CREATE TABLE a (id INT);\nINSERT INTO a VALUES (1);\n" + c.sleeper + m + ";\n";
    for (int i = 3; i < 60; ++i) text += "INSERT INTO a VALUES (" + std::to_string(i) + ");\n";
    const fs::path file = dir.path() / "leave.sql";
    util::write_file(file, text);
    test::call_and_leave(t, "db_client_execute_sql_file",
                         {{"connectionId", id}, {"dbName", db}, {"filePath", file.string()}},
                         1500ms);
    EXPECT_TRUE(test::within(20s, [&] { return server.count(m) == 0; }))
        << "still running at the server";
    // Time for any statement queued behind it to have run, had it been left to.
    std::this_thread::sleep_for(500ms);
    json::Json reply = t.run(id, "SELECT id FROM a ORDER BY id", db);
    ASSERT_EQ(reply["success"], true) << json::dump(reply);
    EXPECT_EQ(json::dump(reply["data"]["rows"]), R"([{"id":"1"}])");
    t.drop_databases(id, c.type, {db});
  }
}

// The end of a session with statements queued behind the one under way, on a connection of the
// test's own that never reads again: the whole session ended, none of the queued statements runs;
// the statement alone ended (the cancel request, KILL QUERY), the server goes on to the queued
// ones, which is why a run with statements in flight ends its session.
TEST(ScriptLeaving, EndingTheWholeSessionRunsNothingQueuedBehind) {
  ASSERT_TRUE(test::services_ready("POSTGRES")) << "PostgreSQL test server not running";
  ASSERT_TRUE(test::services_ready("MYSQL")) << "MariaDB test server not running";
  for (const bool whole : {true, false}) {
    SCOPED_TRACE(whole ? "the whole session" : "the statement alone");
    const std::string db = unique(whole ? "hal_window_end" : "hal_window_cancel");
    {
      SCOPED_TRACE("PostgreSQL");
      test::ServerList server = test::postgres_list();
      server.run("DROP DATABASE IF EXISTS " + db);
      server.run("CREATE DATABASE " + db);
      const PostgresConnectParams params = test::postgres_server_params();
      PostgresConnection c = postgres_connect(params, db);
      postgres_rows_to_json(c.get(), "CREATE TABLE t (id int)");
      ServerCancel cancel = ServerCancel::of(c.get());
      if (whole) cancel.end_whole_session(params, db);
      const std::string m = test::marker("queued");
      postgres_queue_statement(c.get(), "INSERT INTO t SELECT 0 FROM pg_sleep(600) AS " + m);
      for (int i = 1; i <= 20; ++i)
        postgres_queue_statement(c.get(), "INSERT INTO t VALUES (" + std::to_string(i) + ")");
      ASSERT_TRUE(test::within(10s, [&] { return server.count(m) == 1; }));
      EXPECT_TRUE(cancel.cancel());
      EXPECT_TRUE(test::within(20s, [&] { return server.count(m) == 0; }));
      std::this_thread::sleep_for(500ms);
      PostgresConnection look = postgres_connect(params, db);
      EXPECT_EQ(test::first_value(postgres_rows_to_json(look.get(), "SELECT count(*) FROM t")),
                whole ? "0" : "20");
      look.reset();
      c.reset();
      server.run("DROP DATABASE IF EXISTS " + db);
    }
    {
      SCOPED_TRACE("MariaDB");
      test::ServerList server = test::mysql_list();
      server.run("DROP DATABASE IF EXISTS " + db);
      server.run("CREATE DATABASE " + db);
      const MysqlConnectParams params = mysql_connect_options(server_form("MYSQL", "mysql"));
      MysqlConnection c = mysql_connect(params, db);
      mysql_execute_discard(c.get(), "CREATE TABLE t (id INT)");
      ServerCancel cancel = ServerCancel::of(c.get(), params);
      if (whole) cancel.end_whole_session();
      const std::string m = test::marker("queued");
      mysql_queue_statement(c.get(), "INSERT INTO t SELECT 0 FROM (SELECT SLEEP(600)) AS " + m);
      for (int i = 1; i <= 20; ++i)
        mysql_queue_statement(c.get(), "INSERT INTO t VALUES (" + std::to_string(i) + ")");
      ASSERT_TRUE(test::within(10s, [&] { return server.count(m) == 1; }));
      EXPECT_TRUE(cancel.cancel());
      EXPECT_TRUE(test::within(20s, [&] { return server.count(m) == 0; }));
      std::this_thread::sleep_for(500ms);
      EXPECT_EQ(server.first("SELECT COUNT(*) FROM " + db + ".t WHERE id > 0"), whole ? "0" : "20");
      c.reset();
      server.run("DROP DATABASE IF EXISTS " + db);
    }
  }
}

}  // namespace
}  // namespace halcyra::db_client
