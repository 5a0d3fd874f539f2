// SQL files other tools wrote, played by the SQL-file command and by the server's own client
// (psql, mariadb) side by side against the test servers: each leaves the same database. The
// files are pg_dump's and mariadb-dump's outputs of databases made here, and scripts holding
// the clients' own command lines, comments, a byte-order mark and LATIN1 bytes.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "platform/process/child_process.hpp"
#include "db/connection.hpp"
#include "tests/features/db_client/db_client_fixture.hpp"
#include "tests/features/db_client/leaving_caller.hpp"
#include "tests/features/db_client/test_services.hpp"
#include "tests/support/real_material.hpp"
#include "tests/support/temp_dir.hpp"
#include "util/files.hpp"

namespace halcyra::db_client {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct ClientsRun : ::testing::Test {
  DbClientApp t;
  halcyra::testing::TempDir dir;
  std::string type;
  const char* prefix = "";
  std::vector<std::string> dbs;
  std::int64_t id = 0;

  bool open(const char* server, const std::string& kind, std::vector<std::string> names) {
    if (!test::services_ready(server)) return false;
    prefix = server;
    type = kind;
    for (std::string& n : names) n = unique(n);
    dbs = names;
    id = t.create(server_form(server, kind));
    t.fresh_databases(id, type, dbs);
    return true;
  }
  void TearDown() override {
    if (id) t.drop_databases(id, type, dbs);
  }
  std::string env(const std::string& key) {
    return service(std::string("HALCYRA_TEST_") + prefix + "_" + key);
  }

  // The server's own client or dump program; its standard output.
  std::string tool(std::vector<std::string> argv, const std::string& input = {}) {
    platform::ChildOptions child;
    const bool pg = type == "postgresql";
    if (pg) {
      child.env.emplace_back("PGPASSWORD", env("PASSWORD"));
      child.env.emplace_back("PGCLIENTENCODING", std::nullopt);
      argv.insert(argv.begin() + 1, {"-h", env("HOST"), "-p", env("PORT"), "-U", env("USER")});
    } else {
      argv.insert(argv.begin() + 1, {"--host=" + env("HOST"), "--port=" + env("PORT"),
                                     "--user=" + env("USER"), "--password=" + env("PASSWORD"),
                                     "--skip-ssl"});
    }
    child.argv = argv;
    platform::ChildResult run = platform::run_child_to_end(child, input, std::chrono::minutes(2));
    EXPECT_FALSE(run.timed_out) << argv[0];
    return run.stdout_bytes;
  }
  json::Json play(const fs::path& file, const std::string& db) {
    return t.data("db_client_execute_sql_file",
                  {{"connectionId", id}, {"dbName", db}, {"filePath", file.string()}});
  }
  // The database as pg_dump or mariadb-dump writes it, its run-dependent lines left out.
  std::string snapshot(const std::string& db) {
    std::string text = type == "postgresql"
                           ? tool({"pg_dump", "--no-owner", "-d", db})
                           : tool({"mariadb-dump", "--skip-dump-date", "--routines",
                                   "--skip-comments", db});
    text = std::regex_replace(text, std::regex("\\\\(un)?restrict [^\n]*\n"), "");
    return text;
  }
};

std::string count_of(const json::Json& summary) {
  return json::dump(summary["total"]) + "/" + json::dump(summary["success"]) + " " +
         json::dump(summary["errors"]);
}

// pg_dump's plain (COPY), --inserts and -E LATIN1 outputs restore through the program as
// through psql; COPY's rows with tabs, backslashes, line feeds and NULLs included.
TEST_F(ClientsRun, PgDumpOutputsRestoreAsPsqlRestoresThem) {
  if (!open("POSTGRES", "postgresql", {"hal_src", "hal_prog", "hal_psql"}))
    GTEST_SKIP() << "PostgreSQL test server not running";
  const std::string source =
      "CREATE TABLE t (id int PRIMARY KEY, v text, b bytea, n numeric);\n"
      "INSERT INTO t VALUES (1, E'tab\\there\\nline \\\\ back', '\\x00ff', 1.5),"
      " (2, NULL, NULL, NULL), (3, 'café ; -- not a comment', '\\x', -2),"
      " (4, '\\.', NULL, 0);\n"
      "CREATE INDEX t_v ON t (v);\n"
      "CREATE FUNCTION f(x int) RETURNS int AS $$ BEGIN RETURN x + 1; END; $$ LANGUAGE plpgsql;\n"
      "CREATE VIEW w AS SELECT id, f(id) AS g FROM t;\n"
      "INSERT INTO t SELECT g, repeat('x', g % 50), NULL, g FROM generate_series(10, 3000) g;\n";
  tool({"psql", "-X", "-q", "-d", dbs[0]}, source);
  const std::string expected = snapshot(dbs[0]);
  ASSERT_NE(expected.find("COPY public.t"), std::string::npos);
  for (const std::vector<std::string>& flags :
       {std::vector<std::string>{}, {"--inserts"}, {"-E", "LATIN1"}}) {
    std::vector<std::string> argv{"pg_dump", "--no-owner", "-d", dbs[0]};
    argv.insert(argv.end(), flags.begin(), flags.end());
    const fs::path file = dir.path() / "dump.sql";
    util::write_file(file, tool(argv));
    SCOPED_TRACE(flags.empty() ? "plain" : flags[0]);
    t.fresh_databases(id, type, {dbs[1], dbs[2]});
    json::Json summary = play(file, dbs[1]);
    EXPECT_TRUE(summary["errors"].empty()) << count_of(summary);
    tool({"psql", "-X", "-q", "-v", "ON_ERROR_STOP=0", "-d", dbs[2], "-f", file.string()});
    EXPECT_EQ(snapshot(dbs[1]), snapshot(dbs[2]));
    EXPECT_EQ(snapshot(dbs[1]), expected);
  }
}

// psql's command lines run as psql runs them (variables, \gset, \if, \quit, \i beside the
// script) or are listed as not run, never glued to the statement after them; a byte-order
// mark costs nothing; a COPY block ends at "\.".
TEST_F(ClientsRun, PsqlCommandLinesAndAByteOrderMarkLeaveWhatPsqlLeaves) {
  if (!open("POSTGRES", "postgresql", {"hal_prog", "hal_psql"}))
    GTEST_SKIP() << "PostgreSQL test server not running";
  util::write_file(dir.path() / "more.sql", "INSERT INTO t VALUES (:v + 100, 'included');\n");
  const std::string script =
      "\xEF\xBB\xBF" "CREATE TABLE t (id int, v text);\n"
      "\\set v 5\n"
      "INSERT INTO t VALUES (:v, :'v');\n"
      "\\d t\n"
      "SET statement_timeout = 0;\n"
      "COPY t (id, v) FROM stdin;\n"
      "6\tsix\n"
      "7\t\\N\n"
      "\\.\n"
      "\\ir more.sql\n"
      "SELECT count(*) > 0 AS n FROM t \\gset\n"
      "\\if :n\n"
      "INSERT INTO t VALUES (50, 'ran');\n"
      "\\else\n"
      "INSERT INTO t VALUES (51, 'not run');\n"
      "\\endif\n"
      "SELECT 1 AS skip \\gset\n"
      "\\if :skip\n"
      "\\quit\n"
      "\\endif\n"
      "INSERT INTO t VALUES (99, 'after quit');\n";
  const fs::path file = dir.path() / "script.sql";
  util::write_file(file, script);
  json::Json summary = play(file, dbs[0]);
  tool({"psql", "-X", "-q", "-d", dbs[1], "-f", file.string()});
  const std::string query = "SELECT id || ':' || coalesce(v, 'null') FROM t ORDER BY id";
  const std::string by_psql = tool({"psql", "-X", "-At", "-d", dbs[1], "-c", query});
  EXPECT_EQ(tool({"psql", "-X", "-At", "-d", dbs[0], "-c", query}), by_psql);
  EXPECT_EQ(by_psql, "5:5\n6:six\n7:null\n50:ran\n105:included\n");
  // Only \d is not run: listed alone, with its own text.
  ASSERT_EQ(summary["errors"].size(), 1u) << count_of(summary);
  EXPECT_EQ(summary["errors"][0]["sql"], "\\d t");
  EXPECT_EQ(summary["total"], summary["success"].get<std::int64_t>() + 1);
}

// A COPY in the console answers at once: its rows for TO STDOUT, a refusal naming the
// statement for FROM STDIN; the console's failure says how many statements before it ran.
TEST_F(ClientsRun, ACopyInTheConsoleAnswersAtOnce) {
  if (!open("POSTGRES", "postgresql", {"hal_console"}))
    GTEST_SKIP() << "PostgreSQL test server not running";
  json::Json rows = t.run(id, "COPY (SELECT 1, 'a') TO STDOUT", dbs[0]);
  ASSERT_EQ(rows["success"], true) << json::dump(rows);
  EXPECT_EQ(json::dump(rows["data"]["rows"]), R"([{"COPY":"1\ta"}])");
  EXPECT_EQ(json::dump(t.run(id, "SELECT 1; COPY (SELECT 2) TO STDOUT", dbs[0])["data"]["results"][1]["rows"]),
            R"([{"COPY":"2"}])");
  json::Json refused = t.run(id, "CREATE TABLE c (a int); COPY c FROM STDIN;", dbs[0]);
  ASSERT_EQ(refused["success"], false);
  const std::string text = refused["error"];
  EXPECT_NE(text.find("COPY c FROM STDIN"), std::string::npos) << text;
  EXPECT_NE(text.find("1 条语句已执行并提交"), std::string::npos) << text;
  // The connection is usable after it: the next run answers.
  EXPECT_EQ(t.run(id, "SELECT count(*) AS n FROM c", dbs[0])["data"]["rows"][0]["n"], "0");
}

// MariaDB's "#" comment runs to the line's end and "--" needs a blank after it: the file
// leaves the table as the mariadb client leaves it; a dumped procedure whose body holds such a
// comment restores whole; raw BLOB bytes (the default dump) and --hex-blob restore alike;
// `source` finds its file beside the script.
TEST_F(ClientsRun, MariadbCommentsCommandsAndRawBlobsLeaveWhatMariadbLeaves) {
  if (!open("MYSQL", "mysql", {"hal_src", "hal_prog", "hal_cli"}))
    GTEST_SKIP() << "MariaDB test server not running";
  util::write_file(dir.path() / "part.sql", "INSERT INTO notes VALUES (3, 'sourced');\n");
  const std::string script =
      "\xEF\xBB\xBF" "CREATE TABLE notes (id INT, v TEXT);\n"
      "INSERT INTO notes VALUES (1, 'older');\n"
      "# don't touch the older rows\n"
      "INSERT INTO notes VALUES (2, 'keep; DELETE FROM notes; end');\n"
      "source part.sql\n"
      "INSERT INTO notes VALUES (5--1, 'five minus minus one');\n";
  const fs::path file = dir.path() / "notes.sql";
  util::write_file(file, script);
  json::Json summary = play(file, dbs[1]);
  EXPECT_TRUE(summary["errors"].empty()) << count_of(summary);
  // The client reads `source` beside its working folder: run it from the script's.
  {
    platform::ChildOptions child;
    child.argv = {"mariadb", "--host=" + env("HOST"), "--port=" + env("PORT"),
                  "--user=" + env("USER"), "--password=" + env("PASSWORD"), "--skip-ssl",
                  "--force", dbs[2]};
    child.cwd = dir.path();
    platform::run_child_to_end(child, script, std::chrono::minutes(1));
  }
  const std::string query = "SELECT id, v FROM notes ORDER BY id";
  const std::string by_client = tool({"mariadb", "-N", "-B", dbs[2], "-e", query});
  EXPECT_EQ(tool({"mariadb", "-N", "-B", dbs[1], "-e", query}), by_client);
  EXPECT_EQ(by_client, "1\tolder\n2\tkeep; DELETE FROM notes; end\n3\tsourced\n6\tfive minus minus one\n");

  // A procedure with a "#" comment in its body, and raw BLOB bytes.
  std::string all_bytes;
  for (int b = 0; b < 256; ++b) all_bytes.push_back(static_cast<char>(b));
  tool({"mariadb", "--comments", dbs[0]},
       "CREATE TABLE blobs (id INT PRIMARY KEY, b LONGBLOB);\n"
       "INSERT INTO blobs VALUES (1, UNHEX(REPEAT('00FF5C27223B0A0D1A', 40)));\n"
       "DELIMITER //\n"
       "CREATE PROCEDURE p() BEGIN\n  # don't stop here; keep going\n  SELECT 1; SELECT 2;\nEND//\n"
       "DELIMITER ;\n");
  for (const std::vector<std::string>& flags :
       {std::vector<std::string>{}, std::vector<std::string>{"--hex-blob"}}) {
    SCOPED_TRACE(flags.empty() ? "default" : flags[0]);
    std::vector<std::string> argv{"mariadb-dump", "--routines", "--skip-dump-date"};
    argv.insert(argv.end(), flags.begin(), flags.end());
    argv.push_back(dbs[0]);
    const fs::path dump = dir.path() / "dump.sql";
    util::write_file(dump, tool(argv));
    t.fresh_databases(id, type, {dbs[1], dbs[2]});
    json::Json restored = play(dump, dbs[1]);
    EXPECT_TRUE(restored["errors"].empty()) << count_of(restored);
    // The client keeps a body's comments only when told to; the program keeps them always.
    tool({"mariadb", "--comments", "--force", dbs[2]}, util::read_file(dump));
    const std::string blobs = "SELECT id, HEX(b) FROM blobs";
    EXPECT_EQ(tool({"mariadb", "-N", "-B", dbs[1], "-e", blobs}),
              tool({"mariadb", "-N", "-B", dbs[2], "-e", blobs}));
    const std::string body =
        "SELECT ROUTINE_DEFINITION FROM information_schema.ROUTINES WHERE ROUTINE_SCHEMA = "
        "DATABASE()";
    const std::string by_program = tool({"mariadb", "-N", "-B", dbs[1], "-e", body});
    EXPECT_EQ(by_program, tool({"mariadb", "-N", "-B", dbs[2], "-e", body}));
    EXPECT_NE(by_program.find("SELECT 2"), std::string::npos) << by_program;
  }
  // The console reads "5--1" as MariaDB does, and the comment alone is no statement of its own.
  json::Json run = t.run(id, "# don't stop here\nSELECT 5--1 AS n;\nSELECT 2 AS m", dbs[1]);
  ASSERT_EQ(run["success"], true) << json::dump(run);
  EXPECT_EQ(run["data"]["results"][0]["rows"][0]["n"], "6");
}

// A file in LATIN1 that says so plays as psql plays it.
TEST_F(ClientsRun, ALatin1FileThatSaysSoPlaysAsPsqlPlaysIt) {
  if (!open("POSTGRES", "postgresql", {"hal_prog", "hal_psql"}))
    GTEST_SKIP() << "PostgreSQL test server not running";
  const std::string script =
      "SET client_encoding = 'LATIN1';\nCREATE TABLE l (v text);\n"
      "INSERT INTO l VALUES ('caf\xE9'), ('na\xEFve''s');\n";
  const fs::path file = dir.path() / "latin1.sql";
  util::write_file(file, script);
  json::Json summary = play(file, dbs[0]);
  EXPECT_TRUE(summary["errors"].empty()) << count_of(summary);
  tool({"psql", "-X", "-q", "-d", dbs[1], "-f", file.string()});
  const std::string query = "SELECT string_agg(v, ',' ORDER BY v) FROM l";
  EXPECT_EQ(tool({"psql", "-X", "-At", "-d", dbs[0], "-c", query}),
            tool({"psql", "-X", "-At", "-d", dbs[1], "-c", query}));
  EXPECT_EQ(tool({"psql", "-X", "-At", "-d", dbs[0], "-c", query}), "café,naïve's\n");
  // Without the declaration the same bytes are not UTF-8: not sent, the place named.
  util::write_file(file, "CREATE TABLE m (v text);\nINSERT INTO m VALUES ('caf\xE9');\n");
  summary = play(file, dbs[0]);
  ASSERT_EQ(summary["errors"].size(), 1u) << count_of(summary);
  EXPECT_NE(summary["errors"][0]["error"].get<std::string>().find("第 2 行（文件的第 51 字节）"),
            std::string::npos)
      << count_of(summary);
}

// Files of PostgreSQL's own regression suite holding psql's command lines (\d, \gset, \if,
// \quit, COPY … FROM stdin blocks), played by psql and by the program: the same database, and
// as many statements refused by the server; the database they made, dumped by pg_dump, then
// restores through the program as through psql.
TEST_F(ClientsRun, RegressionFilesWithPsqlCommandsLeaveWhatPsqlLeaves) {
  REAL_MATERIAL_OR_SKIP(material, "postgresql-15");
  if (!open("POSTGRES", "postgresql", {"hal_rprog", "hal_rpsql", "hal_rdprog", "hal_rdpsql"}))
    GTEST_SKIP() << "PostgreSQL test server not running";
  const fs::path sql = material / "src/test/regress/sql";
  std::size_t files = 0, statements = 0, compared = 0;
  for (const char* name : {"typed_table.sql", "collate.linux.utf8.sql", "copy2.sql",
                           "copyselect.sql", "domain.sql"}) {
    SCOPED_TRACE(name);
    const fs::path file = sql / name;
    if (!fs::exists(file)) continue;
    t.fresh_databases(id, type, dbs);
    json::Json summary = play(file, dbs[0]);
    platform::ChildOptions child;
    child.env = {{"PGPASSWORD", env("PASSWORD")}, {"PGCLIENTENCODING", std::nullopt}};
    child.argv = {"psql", "-X", "-q", "-h", env("HOST"), "-p", env("PORT"), "-U", env("USER"),
                  "-v", "ON_ERROR_STOP=0", "-d", dbs[1], "-f", file.string()};
    child.cwd = sql;
    platform::ChildResult by_psql = platform::run_child_to_end(child, {}, std::chrono::minutes(2));
    // The server's refusals: psql prints each as "…: ERROR:  …".
    std::size_t psql_errors = 0;
    for (std::size_t at = by_psql.stderr_bytes.find("ERROR:  "); at != std::string::npos;
         at = by_psql.stderr_bytes.find("ERROR:  ", at + 1))
      ++psql_errors;
    std::size_t refused = 0;
    for (const json::Json& e : summary["errors"])
      if (e["error"].get<std::string>().rfind("ERROR:  ", 0) == 0) ++refused;
    EXPECT_EQ(refused, psql_errors) << count_of(summary) << "\n" << by_psql.stderr_bytes;
    const std::string expected = snapshot(dbs[1]);
    EXPECT_EQ(snapshot(dbs[0]), expected);
    // The database they made, through pg_dump's default output.
    const fs::path dump = dir.path() / "regress.sql";
    util::write_file(dump, tool({"pg_dump", "-d", dbs[1]}));
    json::Json restored = play(dump, dbs[2]);
    tool({"psql", "-X", "-q", "-d", dbs[3], "-f", dump.string()});
    EXPECT_EQ(snapshot(dbs[2]), snapshot(dbs[3])) << count_of(restored);
    EXPECT_EQ(snapshot(dbs[2]), expected);
    ++files;
    statements += summary["total"].get<std::size_t>() + restored["total"].get<std::size_t>();
    compared += 2;
  }
  std::printf("regression files: %zu, statements played: %zu, databases compared: %zu\n", files,
              statements, compared);
}

// A COPY block whose caller leaves is ended like any statement: the call answers within the
// leaving's bound and none of its rows commit.
TEST_F(ClientsRun, ACopyBlockWhoseCallerLeftEndsAndCommitsNothing) {
  if (!open("POSTGRES", "postgresql", {"hal_leave"}))
    GTEST_SKIP() << "PostgreSQL test server not running";
  std::string script = "CREATE TABLE big (id int, v text);\nCOPY big FROM stdin;\n";
  for (int i = 0; i < 3'000'000; ++i) script += std::to_string(i) + "\tsome text of a row\n";
  script += "\\.\n";
  const fs::path file = dir.path() / "big.sql";
  util::write_file(file, script);
  test::call_and_leave(t, "db_client_execute_sql_file",
                       {{"connectionId", id}, {"dbName", dbs[0]}, {"filePath", file.string()}},
                       400ms);
  EXPECT_EQ(tool({"psql", "-X", "-At", "-d", dbs[0], "-c", "SELECT count(*) FROM big"}), "0\n");
}

// A session the server ended mid-script says so, and how many statements committed before it.
TEST_F(ClientsRun, ASessionTheServerEndedSaysSoAndCountsWhatCommitted) {
  if (!open("MYSQL", "mysql", {"hal_killed"})) GTEST_SKIP() << "MariaDB test server not running";
  const fs::path file = dir.path() / "killed.sql";
  util::write_file(file,
                   "CREATE TABLE k (id INT);\nINSERT INTO k VALUES (1);\nINSERT INTO k VALUES (2);\n"
                   "KILL CONNECTION_ID();\nINSERT INTO k VALUES (3);\n");
  const std::string text = t.error("db_client_execute_sql_file",
                                   {{"connectionId", id}, {"dbName", dbs[0]}, {"filePath", file.string()}});
  EXPECT_NE(text.find("服务器结束了会话"), std::string::npos) << text;
  EXPECT_NE(text.find("已提交 3 条语句"), std::string::npos) << text;
  EXPECT_EQ(tool({"mariadb", "-N", "-B", dbs[0], "-e", "SELECT count(*) FROM k"}), "2\n");
}

// SQLite statements that answer rows (RETURNING, a PRAGMA, a SELECT) run to their end and
// count as succeeded, leaving what the sqlite3 shell leaves.
TEST(SqliteScript, StatementsThatAnswerRowsRunAsTheShellRunsThem) {
  DbClientApp t;
  halcyra::testing::TempDir dir;
  const std::string script =
      "PRAGMA journal_mode = WAL;\nCREATE TABLE r (id INTEGER PRIMARY KEY, v TEXT);\n"
      "INSERT INTO r (v) VALUES ('a'), ('b') RETURNING id;\nSELECT * FROM r;\n"
      "UPDATE r SET v = 'c' WHERE id = 2 RETURNING v;\n";
  const fs::path file = dir.path() / "rows.sql";
  util::write_file(file, script);
  const std::string by_program = (dir.path() / "program.db").string();
  const std::string by_shell = (dir.path() / "shell.db").string();
  db::Connection::open(by_program).close();
  const std::int64_t id = t.create({{"name", "rows"}, {"type", "sqlite"}, {"host", by_program}});
  json::Json summary = t.data("db_client_execute_sql_file",
                              {{"connectionId", id}, {"dbName", ""}, {"filePath", file.string()}});
  EXPECT_EQ(count_of(summary), "5/5 []");
  platform::ChildOptions shell;
  shell.argv = {"sqlite3", by_shell};
  platform::run_child_to_end(shell, script, std::chrono::minutes(1));
  for (const std::string& path : {by_program, by_shell}) {
    db::Connection c = db::Connection::open(path);
    EXPECT_EQ(c.query_value<std::string>("SELECT group_concat(id || v, ',') FROM r"), "1a,2c")
        << path;
    EXPECT_EQ(c.query_value<std::string>("PRAGMA journal_mode"), "wal") << path;
  }
}

}  // namespace
}  // namespace halcyra::db_client
