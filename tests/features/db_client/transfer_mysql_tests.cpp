// MariaDB dumps of schemas real applications have, played back into another database by the
// project's executor and by the server's own client (at another session time zone, and
// twice), and compared with the source; and a dump taken while writers commit.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "features/db_client/servers.hpp"
#include "features/db_client/transfer.hpp"
#include "platform/process/child_process.hpp"
#include "tests/features/db_client/db_client_fixture.hpp"
#include "tests/features/db_client/test_services.hpp"
#include "tests/support/temp_dir.hpp"
#include "util/files.hpp"

namespace halcyra::db_client {
namespace {

struct MysqlDumps : ::testing::Test {
  DbClientApp t;
  halcyra::testing::TempDir dir;
  std::string db = unique("hal_mdump");
  std::string dst = unique("hal_mdump_dst");
  std::int64_t id = 0;

  void SetUp() override {
    ASSERT_TRUE(test::services_ready("MYSQL")) << "MariaDB test server not running";
    id = t.create(server_form("MYSQL", "mysql"));
    t.fresh_databases(id, "mysql", {db, dst});
  }
  void TearDown() override { t.drop_databases(id, "mysql", {db, dst}); }
  // Runs the statements on one connection and answers the rows of the last result.
  json::Json rows(const std::string& sql, const std::string& in) {
    json::Json reply = t.run(id, sql, in);
    EXPECT_EQ(reply["success"], true) << sql << ": " << json::dump(reply);
    json::Json data = reply["data"];
    if (data.contains("results")) data = data["results"].back();
    return data.contains("rows") ? data["rows"] : json::Json::array();
  }
  std::string dump() {
    json::Json data = t.data("db_client_dump_database", {{"connectionId", id},
                                                         {"dbName", db},
                                                         {"outputDir", dir.path().string()},
                                                         {"mode", "structure_data"}});
    return data.value("filePath", std::string());
  }
  // The file played by the mariadb program, its session at the zone (and SQL mode) given.
  platform::ChildResult play_with_client(const std::string& file, const std::string& into,
                                         const std::string& zone,
                                         const std::string& sql_mode = {}) {
    const std::string k = "HALCYRA_TEST_MYSQL_";
    platform::ChildOptions cli;
    cli.argv = {"mariadb",
                "--host=" + service(k + "HOST"),
                "--port=" + service(k + "PORT"),
                "--user=" + service(k + "USER"),
                "--password=" + service(k + "PASSWORD"),
                "--init-command=SET time_zone='" + zone + "'" +
                    (sql_mode.empty() ? "" : ", sql_mode='" + sql_mode + "'"),
                into};
    return platform::run_child_to_end(cli, util::read_file(file), std::chrono::minutes(2));
  }
  // The file played into dst by the executor, or by the mariadb program (client) at the zone
  // and SQL mode given.
  void play(const std::string& file, bool client, const std::string& zone = "+00:00",
            const std::string& sql_mode = {}) {
    if (client) {
      platform::ChildResult run = play_with_client(file, dst, zone, sql_mode);
      EXPECT_EQ(run.exit_code, 0) << run.stderr_bytes;
      EXPECT_EQ(run.stderr_bytes, "");
    } else {
      json::Json summary = t.data("db_client_execute_sql_file",
                                  {{"connectionId", id}, {"dbName", dst}, {"filePath", file}});
      EXPECT_EQ(summary["errors"], json::Json::array()) << json::dump(summary);
    }
  }
  // What a database holds as the server describes it: each table's definition and the
  // checksum of its rows, each view's columns and rows, and the instants of the TIMESTAMPs.
  json::Json contents(const std::string& in) {
    json::Json out = json::Json::object();
    for (const auto& row :
         rows("SELECT table_name AS name, table_type AS kind FROM information_schema.tables "
              "WHERE table_schema = DATABASE() ORDER BY table_name",
              in)) {
      std::string name = row["name"];
      json::Json& entry = out[name];
      if (row["kind"] == "VIEW") {
        entry["columns"] = rows("SELECT column_name, ordinal_position FROM "
                                "information_schema.columns WHERE table_schema = DATABASE() AND "
                                "table_name = '" + name + "' ORDER BY ordinal_position",
                                in);
        entry["rows"] = rows("SELECT * FROM `" + name + "` ORDER BY 1", in);
      } else {
        entry["create"] = rows("SHOW CREATE TABLE `" + name + "`", in)[0]["Create Table"];
        entry["checksum"] = rows("CHECKSUM TABLE `" + name + "`", in)[0]["Checksum"];
      }
    }
    out["instants"] = rows("SELECT id, UNIX_TIMESTAMP(at) AS at FROM stamps ORDER BY id", in);
    return out;
  }
};

// A view over a view whose name sorts first, a key of 0, 4-byte UTF-8 text before other
// tables, TIMESTAMPs: restored by the executor, by the mariadb program at +05:00, and twice.
TEST_F(MysqlDumps, ApplicationSchemasRestoreAsTheirSource) {
  rows("CREATE TABLE base (id INT PRIMARY KEY, name VARCHAR(20));"
       "INSERT INTO base VALUES (1, 'one'), (2, 'two'), (3, 'three');"
       "CREATE VIEW v_base AS SELECT id, name FROM base;"
       "CREATE VIEW a_over AS SELECT id, name FROM v_base WHERE id > 1;"
       "CREATE TABLE emoji (id INT PRIMARY KEY, t VARCHAR(20)) CHARACTER SET utf8mb4;"
       "INSERT INTO emoji VALUES (1, '😀 smile'), (2, '𝄞 clef');"
       "CREATE TABLE keys0 (id INT AUTO_INCREMENT PRIMARY KEY, n VARCHAR(10));"
       "SET SESSION sql_mode = CONCAT(@@sql_mode, ',NO_AUTO_VALUE_ON_ZERO');"
       "INSERT INTO keys0 VALUES (0, 'zero'), (1, 'one'), (5, 'five');"
       "SET SESSION time_zone = '+00:00';"
       "CREATE TABLE stamps (id INT PRIMARY KEY, at TIMESTAMP NULL DEFAULT NULL, dt DATETIME);"
       "INSERT INTO stamps VALUES (1, '2024-02-29 13:45:00', '2024-02-29 13:45:00'), "
       "(2, '1999-12-31 23:59:59', NULL), (3, NULL, NULL);"
       "CREATE TABLE zz_after (id INT PRIMARY KEY, note TEXT);"
       "INSERT INTO zz_after VALUES (1, 'after the 4-byte text');",
       db);
  const json::Json before = contents(db);
  ASSERT_EQ(before["instants"][0]["at"], "1709214300");
  ASSERT_EQ(before["a_over"]["rows"].size(), 2u);
  const std::string file = dump();
  const std::string text = util::read_file(file);
  EXPECT_LT(text.find("SET NAMES utf8mb4;"), text.find("CREATE TABLE"));
  EXPECT_LT(text.find("SET TIME_ZONE='+00:00';"), text.find("CREATE TABLE"));
  EXPECT_LT(text.find("NO_AUTO_VALUE_ON_ZERO"), text.find("CREATE TABLE"));

  struct Restore {
    const char* how;
    bool client;
    int plays;
  };
  for (const Restore& r : {Restore{"executor", false, 1}, Restore{"executor, twice", false, 2},
                           Restore{"mariadb at +05:00", true, 1},
                           Restore{"mariadb at -08:00, twice", true, 2}}) {
    SCOPED_TRACE(r.how);
    t.fresh_databases(id, "mysql", {dst});
    for (int round = 0; round < r.plays; ++round)
      play(file, r.client,
           std::string(r.how).find("+05:00") != std::string::npos ? "+05:00" : "-08:00");
    EXPECT_EQ(json::dump(contents(dst)), json::dump(before));
    // The key of 0 is the row's own, and the counter goes on past the source's last key.
    EXPECT_EQ(rows("INSERT INTO keys0 (n) VALUES ('next'); SELECT id FROM keys0 WHERE n = 'next'",
                   dst),
              json::Json::parse(R"([{"id":"6"}])"));
  }
}

// Triggers, routines and events keep the SQL mode they were made in (here one where || joins
// texts) and an event its time zone, whatever the restoring session's, which is put back
// after them; a view that calls a routine finds it: by the executor and by the mariadb
// program at +05:00 in another mode.
TEST_F(MysqlDumps, RoutinesTriggersEventsAndViewsThatCallThemRestoreAsMade) {
  rows(
      "CREATE TABLE notes (id INT PRIMARY KEY, note VARCHAR(20));"
      "SET SESSION sql_mode = 'PIPES_AS_CONCAT,STRICT_TRANS_TABLES';"
      "CREATE FUNCTION glue(a TEXT, b TEXT) RETURNS TEXT DETERMINISTIC RETURN a || b;"
      "CREATE PROCEDURE glued() SELECT 'p' || 'q' AS pq;"
      "CREATE VIEW a_glued AS SELECT glue('v', 'w') AS g;"
      "CREATE TRIGGER notes_in BEFORE INSERT ON notes FOR EACH ROW SET NEW.note = 'x' || 'y';"
      "SET SESSION time_zone = '+03:00';"
      "CREATE EVENT tick ON SCHEDULE EVERY 1 DAY STARTS '2031-06-01 08:00:00' DISABLE DO "
      "DELETE FROM notes;",
      db);
  const std::string file = dump();
  const std::string text = util::read_file(file);
  const std::string put_back = "SET TIME_ZONE=@OLD_TIME_ZONE;\nSET SQL_MODE=@OLD_SQL_MODE;\n";
  ASSERT_GE(text.size(), put_back.size());
  EXPECT_EQ(text.substr(text.size() - put_back.size()), put_back);

  auto described = [&](const std::string& in) {
    json::Json out = json::Json::object();
    out["glue"] = rows("SELECT glue('a', 'b') AS g", in);
    out["glued"] = rows("CALL glued()", in);
    out["view"] = rows("SELECT g FROM a_glued", in);
    out["trigger"] = rows(
        "DELETE FROM notes; INSERT INTO notes (id) VALUES (1); SELECT note "
        "FROM notes",
        in);
    out["modes"] = rows(
        "SELECT routine_name AS name, sql_mode FROM information_schema.routines "
        "WHERE routine_schema = DATABASE() UNION ALL SELECT trigger_name, "
        "sql_mode FROM information_schema.triggers WHERE trigger_schema = "
        "DATABASE() ORDER BY 1",
        in);
    out["event"] = rows(
        "SELECT time_zone, starts, sql_mode FROM information_schema.events "
        "WHERE event_schema = DATABASE()",
        in);
    return out;
  };
  const json::Json before = described(db);
  ASSERT_EQ(before["glue"], json::Json::parse(R"([{"g":"ab"}])"));
  ASSERT_EQ(before["view"], json::Json::parse(R"([{"g":"vw"}])"));
  for (bool client : {false, true}) {
    SCOPED_TRACE(client ? "mariadb at +05:00" : "executor");
    t.fresh_databases(id, "mysql", {dst});
    play(file, client, "+05:00", "ANSI_QUOTES");
    EXPECT_EQ(json::dump(described(dst)), json::dump(before));
  }
}

// A dump taken by a session in ANSI mode with NO_BACKSLASH_ESCAPES (as a server set so starts
// it), played back by the executor and by the mariadb program in a default session and one of
// that mode: the
// file reads in its own mode, so quotes and backslashes in names and rows, triggers in the
// order they fire and a system-versioned table's rows come back as at the source.
TEST_F(MysqlDumps, AFileReadsInItsOwnModeWhateverTheServersMode) {
  rows(
      "CREATE TABLE artist (id INT PRIMARY KEY, name VARCHAR(50));"
      "INSERT INTO artist VALUES (1, 'Guns N\\' Roses'), (2, 'C:\\\\temp\\\\'), (3, 'a;b\\\\');"
      "CREATE TABLE acc (id INT PRIMARY KEY, n INT);"
      "CREATE TRIGGER t_b BEFORE INSERT ON acc FOR EACH ROW SET NEW.n = NEW.n * 10;"
      "CREATE TRIGGER t_a BEFORE INSERT ON acc FOR EACH ROW FOLLOWS t_b SET NEW.n = NEW.n - 9;"
      "CREATE TABLE hist (id INT PRIMARY KEY, v INT) WITH SYSTEM VERSIONING;"
      "INSERT INTO hist VALUES (1, 10), (2, 20); UPDATE hist SET v = 11 WHERE id = 1;"
      "CREATE TABLE stamps (id INT PRIMARY KEY, at TIMESTAMP NULL);",
      db);
  auto described = [&](const std::string& in) {
    json::Json out = json::Json::object();
    out["artist"] = rows("SELECT id, name FROM artist ORDER BY id", in);
    out["hist"] = rows("SELECT id, v FROM hist ORDER BY id", in);
    out["create"] = rows("SET SESSION sql_mode = ''; SHOW CREATE TABLE hist", in);
    out["triggers"] = rows(
        "SELECT trigger_name, action_order FROM information_schema.triggers "
        "WHERE trigger_schema = DATABASE() ORDER BY action_order",
        in);
    out["fired"] = rows("DELETE FROM acc; INSERT INTO acc VALUES (1, 1); SELECT n FROM acc", in);
    return out;
  };
  const json::Json before = described(db);
  ASSERT_EQ(before["fired"], json::Json::parse(R"([{"n":"1"}])"));
  ASSERT_EQ(before["artist"][0]["name"], "Guns N' Roses");

  // The dump's reading session as a server in ANSI mode with NO_BACKSLASH_ESCAPES starts it.
  const std::string file = (dir.path() / "ansi.sql").string();
  {
    MysqlConnection c = mysql_connect(mysql_connect_options(server_form("MYSQL", "mysql")), db);
    mysql_execute_discard(c.get(), "SET SESSION sql_mode = 'ANSI,NO_BACKSLASH_ESCAPES'");
    DumpOutput out(file);
    db_dump_mysql(c.get(), db, out, true, DumpProgress{&t.app.app(), kDumpProgressEvent});
    out.close();
  }
  const std::string text = util::read_file(file);
  EXPECT_NE(text.find("CREATE TABLE `artist`"), std::string::npos) << text;
  // The history of the versioned table is not written, and the progress says so.
  bool told = false;
  for (const auto& e : t.app.events().events())
    told = told || json::parse(e.payload).value("tableName", "") == "hist (history rows)";
  EXPECT_TRUE(told);
  EXPECT_NE(text.find("SET SQL_MODE='NO_AUTO_VALUE_ON_ZERO';"), std::string::npos);

  struct Play {
    const char* how;
    bool client;
    const char* session_mode;
  };
  for (const Play& p : {Play{"executor", false, ""}, Play{"mariadb", true, ""},
                        Play{"mariadb, ANSI session", true, "ANSI,NO_BACKSLASH_ESCAPES"}}) {
    SCOPED_TRACE(p.how);
    t.fresh_databases(id, "mysql", {dst});
    play(file, p.client, "+00:00", p.session_mode);
    EXPECT_EQ(json::dump(described(dst)), json::dump(before));
  }
  // The query console's splitting follows a session's own SET of the mode.
  EXPECT_EQ(
      rows("SET SESSION sql_mode = 'NO_BACKSLASH_ESCAPES'; SELECT 'C:\\' AS p, 'x;y' AS q", dst),
      json::Json::parse(R"([{"p":"C:\\","q":"x;y"}])"));
}

// A sequence is restored at the value it hands out next, and a default that takes its values
// uses the copy's sequence, not the source's: by the executor and by the mariadb program,
// twice.
TEST_F(MysqlDumps, SequencesRestoreInTheCopyAndLeaveTheSource) {
  rows("CREATE SEQUENCE ids START WITH 100 NOCACHE;"
       "CREATE TABLE items (id INT DEFAULT (NEXT VALUE FOR ids), n INT);"
       "INSERT INTO items (n) VALUES (1), (2);",
       db);
  const std::string file = dump();
  for (bool client : {false, true}) {
    SCOPED_TRACE(client ? "mariadb" : "executor");
    t.fresh_databases(id, "mysql", {dst});
    play(file, client);
    play(file, client);
    EXPECT_EQ(rows("INSERT INTO items (n) VALUES (3); SELECT id, n FROM items ORDER BY id", dst),
              json::Json::parse(
                  R"([{"id":"100","n":"1"},{"id":"101","n":"2"},{"id":"102","n":"3"}])"));
    const std::string create = rows("SHOW CREATE TABLE items", dst)[0]["Create Table"];
    EXPECT_EQ(create.find(db), std::string::npos) << create;
  }
  EXPECT_EQ(rows("SELECT NEXTVAL(ids) AS next", db), json::Json::parse(R"([{"next":"102"}])"));
}

// A dump while writers move 1 from an account in one table to an account in another in each
// transaction: every table is read in one snapshot, so the balances the dump holds add up,
// and the writers go on committing while the dump reads.
TEST_F(MysqlDumps, ADumpWhileWritersCommitIsOneSnapshot) {
  rows("CREATE TABLE acct_a (id INT PRIMARY KEY, balance INT) ENGINE=InnoDB;"
       "CREATE TABLE acct_b (id INT PRIMARY KEY, balance INT) ENGINE=InnoDB;"
       // Few rows (a restore commits each) but long ones: the dump reads for a while.
       "CREATE TABLE m_filler (id INT PRIMARY KEY, text TEXT) ENGINE=InnoDB;"
       "INSERT INTO acct_a SELECT seq, 1000 FROM seq_1_to_10;"
       "INSERT INTO acct_b SELECT seq, 0 FROM seq_1_to_10;"
       "INSERT INTO m_filler SELECT seq, REPEAT('x''y', 20000) FROM seq_1_to_400;",
       db);
  std::atomic<bool> stop{false};
  std::atomic<bool> failed{false};
  std::atomic<std::int64_t> commits{0};
  auto writer = [&](int which) {
    try {
      MysqlConnection c = mysql_connect(mysql_connect_options(server_form("MYSQL", "mysql")), db);
      for (std::int64_t k = which; !stop.load(); k += 2) {
        std::string from = std::to_string(k % 10 + 1), to = std::to_string((k + 3) % 10 + 1);
        mysql_execute_discard(c.get(), "START TRANSACTION");
        mysql_execute_discard(c.get(),
                              "UPDATE acct_a SET balance = balance - 1 WHERE id = " + from);
        mysql_execute_discard(c.get(), "UPDATE acct_b SET balance = balance + 1 WHERE id = " + to);
        mysql_execute_discard(c.get(), "COMMIT");
        commits.fetch_add(1);
      }
    } catch (const std::exception& e) {
      ADD_FAILURE() << "writer: " << e.what();
      failed = true;
    }
  };
  std::thread first(writer, 0), second(writer, 1);
  while (commits.load() == 0 && !failed.load()) std::this_thread::yield();
  // A dump that met no commit proves nothing; a few tries find one that did.
  bool overlapped = false;
  for (int attempt = 0; attempt < 5 && !overlapped && !failed.load(); ++attempt) {
    std::int64_t at_start = commits.load();
    const std::string file = dump();
    overlapped = commits.load() > at_start;
    t.fresh_databases(id, "mysql", {dst});
    platform::ChildResult run = play_with_client(file, dst, "+00:00");
    ASSERT_EQ(run.exit_code, 0) << run.stderr_bytes;
    EXPECT_EQ(rows("SELECT (SELECT SUM(balance) FROM acct_a) + (SELECT SUM(balance) FROM acct_b) "
                   "AS total, (SELECT COUNT(*) FROM m_filler) AS filler",
                   dst),
              json::Json::parse(R"([{"total":"10000","filler":"400"}])"));
  }
  stop = true;
  first.join();
  second.join();
  EXPECT_TRUE(overlapped) << "the writers committed nothing while a dump read";
}

// Values a plain text copy loses: FLOAT and DOUBLE columns holding the values of the server's
// own float tests (a FLOAT reads as 6 digits), rows stored outside a CHECK while the checks were
// off, a date the calendar lacks stored under ALLOW_INVALID_DATES, an ENUM's error value beside
// a member ''. Restored by the executor and by the mariadb program, each table's definition
// and checksum as at the source.
TEST_F(MysqlDumps, FloatsChecksInvalidDatesAndEnumErrorValuesRestoreEqual) {
  rows(
      "CREATE TABLE t_float (id INT PRIMARY KEY, f1 FLOAT(24), f2 FLOAT(52), f3 FLOAT(6,2), "
      "fu FLOAT UNSIGNED);"
      "INSERT INTO t_float VALUES (1, 10, 10, 1.5, 0), (2, 1e+5, 1e+5, 2.25, 1), "
      "(3, 1234567890, 1234567890, 3, 2), (4, 1e+10, 1e+10, 4, 3), (5, 1e+15, 1e+15, 5, 4), "
      "(6, 1e+20, 1e+20, 6, 5), (7, -10, -10, -7.5, 6), (8, 1e-5, 1e-5, 0.01, 7), "
      "(9, 1e-10, 1e-10, 0, 8), (10, 1e-15, 1e-15, 0, 9), (11, 1e-20, 1e-20, 0, 10), "
      "(12, 123.4567, 123.4567, 123.46, 123.4567), (13, 3.4028234e38, 1.7976931348623157e308, "
      "9999.99, 3.4028234e38), (14, 1.17549435e-38, 2.2250738585072014e-308, -9999.99, "
      "1.17549435e-38), (15, 0.1, 0.1e0 + 0.2e0, 0.1, 0.1), (16, NULL, NULL, NULL, NULL);"
      "CREATE TABLE t_check (id INT PRIMARY KEY, n INT CHECK (n > 0), m INT, "
      "CONSTRAINT m_small CHECK (m < 10));"
      "INSERT INTO t_check VALUES (1, 5, 5);"
      "SET SESSION check_constraint_checks = 0;"
      "INSERT INTO t_check VALUES (2, -1, 50), (3, 0, 10);"
      "SET SESSION check_constraint_checks = 1;"
      "CREATE TABLE t_dates (id INT PRIMARY KEY, d DATE, dt DATETIME(3));"
      "INSERT INTO t_dates VALUES (1, '2024-02-29', '2024-02-29 10:00:00.125');"
      "SET SESSION sql_mode = 'ALLOW_INVALID_DATES';"
      "INSERT INTO t_dates VALUES (2, '2001-02-29', '2001-02-30 23:59:59.5'), "
      "(3, '2001-04-31', NULL);"
      "SET SESSION sql_mode = DEFAULT;"
      "CREATE TABLE t_enum (id INT PRIMARY KEY, e ENUM('', 'a', '0'), s ENUM('x', 'y'));"
      "INSERT INTO t_enum VALUES (1, '', 'x'), (2, 'a', 'y'), (3, '0', NULL);"
      "SET SESSION sql_mode = '';"
      "INSERT INTO t_enum VALUES (4, 0, 0), (5, 'nope', 'nope');",
      db);
  auto described = [&](const std::string& in) {
    json::Json out = json::Json::object();
    for (const char* table : {"t_float", "t_check", "t_dates", "t_enum"}) {
      out[table]["create"] = rows(std::string("SHOW CREATE TABLE ") + table, in)[0]["Create Table"];
      out[table]["checksum"] = rows(std::string("CHECKSUM TABLE ") + table, in)[0]["Checksum"];
    }
    out["floats"] =
        rows("SELECT id, CAST(f1 AS DOUBLE) AS f1, f2, f3 FROM t_float ORDER BY id", in);
    out["enums"] = rows("SELECT id, e + 0 AS e, s + 0 AS s FROM t_enum ORDER BY id", in);
    out["dates"] = rows("SELECT id, d, dt FROM t_dates ORDER BY id", in);
    out["checks"] = rows("SELECT id, n, m FROM t_check ORDER BY id", in);
    return out;
  };
  const json::Json before = described(db);
  ASSERT_EQ(before["floats"][11]["f1"], "123.45670318603516");
  ASSERT_EQ(before["enums"][3]["e"], "0");
  ASSERT_EQ(before["dates"][1]["d"], "2001-02-29");
  const std::string file = dump();
  const std::string text = util::read_file(file);
  EXPECT_NE(text.find("('12', 123.4567, '123.4567', 123.46, 123.4567)"), std::string::npos);
  EXPECT_LT(text.find("CHECK_CONSTRAINT_CHECKS=0"), text.find("INSERT INTO"));
  // The restoring session's checks are put back once the rows are in.
  EXPECT_LT(text.rfind("INSERT INTO"),
            text.find("SET CHECK_CONSTRAINT_CHECKS=@OLD_CHECK_CONSTRAINT_CHECKS;"));
  EXPECT_LT(text.find("ALLOW_INVALID_DATES"), text.find("'2001-02-29'"));
  for (bool client : {false, true}) {
    SCOPED_TRACE(client ? "mariadb" : "executor");
    t.fresh_databases(id, "mysql", {dst});
    play(file, client);
    EXPECT_EQ(json::dump(described(dst)), json::dump(before));
  }
}

// A table the server cannot read (a MERGE table whose underlying table is gone) fails the dump
// with its name, the server's own words saying only what went wrong.
TEST_F(MysqlDumps, ATableThatCannotBeReadIsNamed) {
  rows(
      "CREATE TABLE parts (a INT) ENGINE=MyISAM;"
      "CREATE TABLE whole_m (a INT) ENGINE=MERGE UNION=(parts);"
      "DROP TABLE parts;",
      db);
  const std::string error = t.error("db_client_dump_database", {{"connectionId", id},
                                                                {"dbName", db},
                                                                {"outputDir", dir.path().string()},
                                                                {"mode", "structure_data"}});
  EXPECT_NE(error.find("`whole_m`"), std::string::npos) << error;
  EXPECT_NE(error.find("Unable to open underlying table"), std::string::npos) << error;
}

}  // namespace
}  // namespace halcyra::db_client
