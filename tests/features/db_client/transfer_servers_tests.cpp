// Dump -> restore round trips and backups against the MariaDB, PostgreSQL and Redis servers
// that scripts/test-services starts.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include <hiredis/hiredis.h>

#include "db/connection.hpp"
#include "features/db_client/servers.hpp"
#include "tests/features/db_client/db_client_fixture.hpp"
#include "tests/features/db_client/test_services.hpp"
#include "tests/support/file_fixture.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/util/simulated_file_systems.hpp"
#include "util/base64.hpp"
#include "util/files.hpp"

namespace halcyra::db_client {
namespace {

namespace fs = std::filesystem;

struct Transfer {
  DbClientApp t;
  halcyra::testing::TempDir dir;

  // Runs the statements and answers the rows of the last result.
  json::Json rows(std::int64_t id, const std::string& sql, const json::Json& db) {
    json::Json reply = t.run(id, sql, db);
    EXPECT_EQ(reply["success"], true) << sql << ": " << json::dump(reply);
    json::Json data = reply["data"];
    if (data.contains("results")) data = data["results"].back();
    return data.contains("rows") ? data["rows"] : json::Json::array();
  }
  std::string dump(std::int64_t id, const std::string& db) {
    json::Json data = t.data("db_client_dump_database", {{"connectionId", id},
                                                         {"dbName", db},
                                                         {"outputDir", dir.path().string()},
                                                         {"mode", "structure_data"}});
    return data.value("filePath", std::string());
  }
  json::Json execute(std::int64_t id, const std::string& db, const std::string& file) {
    return t.data("db_client_execute_sql_file",
                  {{"connectionId", id}, {"dbName", db}, {"filePath", file}});
  }
};

// ---- MySQL -------------------------------------------------------------------------------

struct MysqlTransfer : ::testing::Test, Transfer {
  std::string db = unique("hal_dump");
  std::int64_t id = 0;
  void SetUp() override {
    ASSERT_TRUE(test::services_ready("MYSQL")) << "MariaDB test server not running";
    id = t.create(server_form("MYSQL", "mysql"));
    recreate();
  }
  void recreate() { t.fresh_databases(id, "mysql", {db}); }
  void TearDown() override { t.drop_databases(id, "mysql", {db}); }

  json::Json snapshot() {
    json::Json out = json::Json::object();
    out["blobs"] = rows(id, "SELECT id, HEX(b) AS b, HEX(v) AS v, HEX(bits) AS bits, t FROM blobs ORDER BY id", db);
    out["parent"] = rows(id, "SELECT * FROM parent ORDER BY id", db);
    out["child"] = rows(id, "SELECT * FROM child ORDER BY id", db);
    out["view"] = rows(id, "SELECT * FROM pv ORDER BY id", db);
    out["objects"] = rows(
        id,
        "SELECT (SELECT COUNT(*) FROM information_schema.triggers WHERE trigger_schema = "
        "DATABASE()) AS triggers, (SELECT COUNT(*) FROM information_schema.routines WHERE "
        "routine_schema = DATABASE()) AS routines",
        db);
    out["indexes"] = rows(id,
                          "SELECT table_name, index_name, column_name, non_unique FROM "
                          "information_schema.statistics WHERE table_schema = DATABASE() ORDER BY "
                          "table_name, index_name, seq_in_index",
                          db);
    out["trigger_bodies"] = rows(id,
                                 "SELECT trigger_name, action_statement FROM "
                                 "information_schema.triggers WHERE trigger_schema = DATABASE() "
                                 "ORDER BY trigger_name",
                                 db);
    return out;
  }
};

TEST_F(MysqlTransfer, DumpRestoresTheSameBytesAndObjects) {
  rows(id,
       "CREATE TABLE parent (id INT PRIMARY KEY, name VARCHAR(20));"
       "CREATE TABLE child (id INT PRIMARY KEY, parent_id INT, note VARCHAR(10), "
       "FOREIGN KEY (parent_id) REFERENCES parent(id));"
       "CREATE TABLE blobs (id INT PRIMARY KEY, b BLOB, v VARBINARY(8), bits BIT(8), t TEXT, "
       "g INT AS (id * 2) VIRTUAL);"
       "INSERT INTO parent VALUES (1, 'p''1\\\\x'), (2, '名字');"
       "INSERT INTO child (id, parent_id) VALUES (10, 1);"
       "INSERT INTO blobs (id, b, v, bits, t) VALUES (1, 0x00FF275C0A22, 0x00, b'10100101', "
       "'O''Neil\\\\x'), (2, '', NULL, NULL, NULL), (3, NULL, NULL, NULL, CONCAT('a', CHAR(0), 'b'));"
       "CREATE VIEW pv AS SELECT id, name FROM parent;"
       "CREATE TRIGGER child_bi BEFORE INSERT ON child FOR EACH ROW SET NEW.note = 'trig';"
       "CREATE TRIGGER parent_bu BEFORE UPDATE ON parent FOR EACH ROW BEGIN "
       "IF NEW.name IS NULL THEN SET NEW.name = 'none;'; END IF; SET NEW.id = NEW.id; END;"
       "CREATE INDEX child_note ON child(note, parent_id);"
       "CREATE UNIQUE INDEX parent_name ON parent(name);"
       "CREATE PROCEDURE p1() SELECT 1;",
       db);
  json::Json before = snapshot();
  ASSERT_EQ(before["blobs"][0]["b"], "00FF275C0A22");
  std::string file = dump(id, db);
  std::string text = util::read_file(file);
  EXPECT_NE(text.find("-- mode: structure_data\nSET NAMES utf8mb4;\n"), std::string::npos);
  EXPECT_NE(text.find("\nSET FOREIGN_KEY_CHECKS=0;\n"), std::string::npos);
  EXPECT_NE(text.find("0x00FF275C0A22"), std::string::npos);
  EXPECT_NE(text.find("'O\\'Neil\\\\x'"), std::string::npos);
  EXPECT_NE(text.find("'a\\0b'"), std::string::npos);
  EXPECT_NE(text.find("DELIMITER $$"), std::string::npos);

  recreate();
  json::Json summary = execute(id, db, file);
  EXPECT_EQ(summary["errors"], json::Json::array()) << json::dump(summary);
  EXPECT_EQ(json::dump(snapshot()), json::dump(before));
}

// A dump played on another database recreates its objects there and leaves the source's
// table, view and trigger as they were.
TEST_F(MysqlTransfer, DumpRestoredIntoAnotherDatabaseLeavesTheSource) {
  const std::string other = unique("hal_dump_other");
  t.fresh_databases(id, "mysql", {other});
  rows(id,
       "CREATE TABLE t (id INT PRIMARY KEY, note VARCHAR(10));"
       "CREATE VIEW v AS SELECT id, note FROM t;"
       "CREATE TRIGGER t_bi BEFORE INSERT ON t FOR EACH ROW SET NEW.note = CONCAT(NEW.note, '!');"
       "CREATE PROCEDURE p() SELECT 1;"
       "INSERT INTO t VALUES (1, 'a'), (2, 'b');",
       db);
  const std::string file = dump(id, db);
  const std::string text = util::read_file(file);
  for (const char* line : {"DROP TABLE IF EXISTS `t`;", "DROP VIEW IF EXISTS `v`;",
                           "DROP TRIGGER IF EXISTS `t_bi`;", "DROP PROCEDURE IF EXISTS `p`;"})
    EXPECT_NE(text.find(std::string("\n") + line + "\n"), std::string::npos) << line;
  EXPECT_EQ(text.find("`" + db + "`."), std::string::npos) << "no name qualified by the source";

  json::Json summary = execute(id, other, file);
  EXPECT_EQ(summary["errors"], json::Json::array()) << json::dump(summary);
  const json::Json source = json::Json::parse(R"([{"id":"1","note":"a!"},{"id":"2","note":"b!"}])");
  EXPECT_EQ(rows(id, "SELECT id, note FROM t ORDER BY id", db), source);
  EXPECT_EQ(rows(id, "SELECT id, note FROM v ORDER BY id", db), source);
  EXPECT_EQ(rows(id, "SELECT id, note FROM t ORDER BY id", other), source);
  // The copy's view and trigger are the copy's own: a row added there shows in its view only,
  // through its trigger.
  rows(id, "INSERT INTO t VALUES (3, 'c')", other);
  EXPECT_EQ(rows(id, "SELECT note FROM v WHERE id = 3", other),
            json::Json::parse(R"([{"note":"c!"}])"));
  EXPECT_EQ(rows(id, "SELECT COUNT(*) AS n FROM v", db), json::Json::parse(R"([{"n":"2"}])"));
  EXPECT_EQ(rows(id,
                 "SELECT COUNT(*) AS n FROM information_schema.triggers WHERE trigger_schema = "
                 "DATABASE()",
                 db),
            json::Json::parse(R"([{"n":"1"}])"));
  t.drop_databases(id, "mysql", {other});
}

// ---- PostgreSQL --------------------------------------------------------------------------

struct PostgresTransfer : ::testing::Test, Transfer {
  std::string db = unique("hal_pg_dump");
  std::string fresh = unique("hal_pg_fresh");
  std::int64_t id = 0;
  void SetUp() override {
    ASSERT_TRUE(test::services_ready("POSTGRES")) << "PostgreSQL test server not running";
    id = t.create(server_form("POSTGRES", "postgresql"));
    t.fresh_databases(id, "postgresql", {db, fresh});
  }
  void TearDown() override { t.drop_databases(id, "postgresql", {db, fresh}); }
  json::Json snapshot(const std::string& name) {
    json::Json out = json::Json::object();
    out["items"] = rows(id, "SELECT id, price, data, mood, tags FROM items ORDER BY id", name);
    out["child"] = rows(id, "SELECT * FROM s.child ORDER BY id", name);
    out["view"] = rows(id, "SELECT * FROM priced ORDER BY id", name);
    out["types"] = rows(id,
                        "SELECT column_name, data_type, numeric_precision, numeric_scale FROM "
                        "information_schema.columns WHERE table_name = 'items' ORDER BY "
                        "ordinal_position",
                        name);
    out["fk"] = rows(id,
                     "SELECT conname FROM pg_constraint WHERE contype IN ('f', 'p') ORDER BY 1",
                     name);
    out["indexes"] = rows(id,
                          "SELECT schemaname, tablename, indexname, indexdef FROM pg_indexes "
                          "WHERE schemaname NOT IN ('pg_catalog') ORDER BY 1, 2, 3",
                          name);
    out["triggers"] = rows(id,
                           "SELECT tgname, pg_get_triggerdef(oid) AS def FROM pg_trigger WHERE "
                           "NOT tgisinternal ORDER BY 1",
                           name);
    out["audit"] = rows(id, "SELECT item_id, note FROM audit ORDER BY item_id", name);
    return out;
  }
};

TEST_F(PostgresTransfer, DumpRestoresIntoAFreshDatabase) {
  rows(id,
       "CREATE TYPE mood AS ENUM ('sad', 'ok');"
       "CREATE TABLE items (id serial PRIMARY KEY, price numeric(10,2) NOT NULL DEFAULT 0, "
       "data bytea, mood mood, tags int[]);"
       "CREATE SCHEMA s;"
       "CREATE TABLE s.child (id int PRIMARY KEY, item_id int REFERENCES items(id));"
       "CREATE INDEX items_price ON items(price);"
       "CREATE FUNCTION with_tax(p numeric) RETURNS numeric LANGUAGE sql IMMUTABLE AS "
       "$$ SELECT round(p * 1.2, 2) $$;"
       "CREATE VIEW priced AS SELECT id, with_tax(price) AS gross FROM items;"
       "CREATE TABLE audit (item_id int, note text);"
       "CREATE FUNCTION note_item() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
       "INSERT INTO audit VALUES (NEW.id, 'added; once'); RETURN NEW; END $$;"
       "CREATE TRIGGER items_ai AFTER INSERT ON items FOR EACH ROW EXECUTE FUNCTION note_item();"
       "INSERT INTO items (price, data, mood, tags) VALUES (12.50, '\\x00ff275c', 'ok', "
       "'{1,2}'), (3.10, NULL, NULL, NULL);"
       "INSERT INTO s.child VALUES (1, 2);",
       db);
  json::Json before = snapshot(db);
  std::string file = dump(id, db);
  std::string text = util::read_file(file);
  EXPECT_NE(text.find("numeric(10,2)"), std::string::npos);
  EXPECT_NE(text.find("pg_catalog.setval('\"public\".\"items_id_seq\"'::regclass, 2, true);"),
            std::string::npos);
  // Foreign keys come after the rows, the view after its function.
  EXPECT_LT(text.find("INSERT INTO \"s\".\"child\""), text.find("FOREIGN KEY"));
  EXPECT_LT(text.find("FUNCTION public.with_tax"), text.find("CREATE VIEW"));
  EXPECT_EQ(text.find("pg_toast"), std::string::npos);

  json::Json summary = execute(id, fresh, file);
  EXPECT_EQ(summary["errors"], json::Json::array()) << json::dump(summary);
  EXPECT_EQ(json::dump(snapshot(fresh)), json::dump(before));
  // The sequence goes on where it stood.
  EXPECT_EQ(json::dump(rows(id, "INSERT INTO items (price) VALUES (1) RETURNING id", fresh)),
            R"([{"id":"3"}])");
}

// ---- Redis -------------------------------------------------------------------------------

struct RedisTransfer : ::testing::Test, Transfer {
  // A database of each test's own, so that tests running side by side never flush each other's.
  std::uint8_t index =
      std::string(::testing::UnitTest::GetInstance()->current_test_info()->name())
              .rfind("Every", 0) == 0
          ? 7
          : 8;
  std::string db = "db" + std::to_string(index);
  std::int64_t id = 0;
  RedisConnection direct;
  void SetUp() override {
    ASSERT_TRUE(test::services_ready("REDIS")) << "Redis test server not running";
    json::Json form = server_form("REDIS", "redis");
    id = t.create(form);
    direct = redis_connect(redis_connect_params(form), true, index);
    redis_command(direct.get(), {"FLUSHDB"});
  }
  void TearDown() override {
    if (direct) redis_command(direct.get(), {"FLUSHDB"});
  }
  // Every key with its type, TTL presence and serialised value.
  std::vector<std::string> state() {
    std::vector<std::string> out;
    for (const auto& key : redis_scan_keys(direct.get(), 1000)) {
      auto type = redis_reply_text(redis_command(direct.get(), {"TYPE", key}).get());
      auto ttl = redis_command(direct.get(), {"TTL", key})->integer;
      std::string value;
      if (type == "string")
        value = redis_reply_text(redis_command(direct.get(), {"GET", key}).get());
      else {
        std::vector<std::string> read = {"HGETALL", key};
        if (type == "list" || type == "zset") read = {type == "list" ? "LRANGE" : "ZRANGE", key, "0", "-1"};
        if (type == "set") read = {"SMEMBERS", key};
        if (type == "stream") read = {"XRANGE", key, "-", "+"};
        value = json::dump(redis_value_to_json(redis_command(direct.get(), read).get()));
      }
      if (type == "set") value = std::to_string(value.size());
      out.push_back(key + "|" + type + "|" + (ttl > 0 ? "ttl" : "none") + "|" + value);
    }
    return out;
  }
};

TEST_F(RedisTransfer, EveryTypeTtlAndBytesSurviveABackupAndRestore) {
  auto* c = direct.get();
  redis_command(c, {"SET", "plain", ""});
  redis_command(c, {"SET", "spaced key", "line\nbreak \"q\" \\"});
  redis_command(c, {"SET", "binary", std::string("\xff\x00\x01", 3)});
  redis_command(c, {"HSET", "h", "f1", "", "f2", "v 2"});
  redis_command(c, {"RPUSH", "l", "a", "b", "c"});
  redis_command(c, {"SADD", "s", "x", "y"});
  redis_command(c, {"ZADD", "z", "1", "a", "2.5", "b"});
  redis_command(c, {"XADD", "st", "1-1", "f", "v"});
  redis_command(c, {"XADD", "st", "2-1", "g", "w"});
  redis_command(c, {"SET", "temp", "soon", "EX", "1000"});
  std::vector<std::string> before = state();

  json::Json backup = t.data("db_client_create_backup", {{"connectionId", id},
                                                         {"dbName", db},
                                                         {"backupName", "cache"},
                                                         {"outputDir", dir.path().string()},
                                                         {"comment", ""}});
  std::string file = backup["file_path"];
  EXPECT_EQ(fs::path(file).filename(), "cache.redis");
  std::string text = util::read_file(file);
  EXPECT_NE(text.find("\n# Redis dump\nSELECT 7\n"), std::string::npos);
  EXPECT_NE(text.find("SET plain \"\"\n"), std::string::npos);
  EXPECT_NE(text.find("ZADD z 1 a 2.5 b\n"), std::string::npos);
  EXPECT_NE(text.find("EXPIRE temp "), std::string::npos);
  EXPECT_NE(text.find("FERROWIND_RESTORE binary 0 "), std::string::npos);
  EXPECT_EQ(text.find("\xef\xbf\xbd"), std::string::npos);  // no replacement characters

  redis_command(c, {"FLUSHDB"});
  redis_command(c, {"SET", "plain", "changed"});
  json::Json summary = t.data("db_client_restore_backup", {{"backupId", backup["id"]}});
  EXPECT_EQ(summary["errors"], json::Json::array()) << json::dump(summary);
  EXPECT_EQ(state(), before);

  // A structure-only dump is the header and the preamble.
  json::Json only = t.data("db_client_dump_database", {{"connectionId", id},
                                                       {"dbName", db},
                                                       {"outputDir", dir.path().string()},
                                                       {"mode", "structure"}});
  EXPECT_EQ(util::read_file(only["filePath"].get<std::string>()),
            "-- Ferrowind database dump\n-- connection_id: " + std::to_string(id) +
                "\n-- database: db7\n-- mode: structure_only\n# Redis dump\nSELECT 7\n");
}

TEST_F(RedisTransfer, RestoreLinesAreCheckedBeforeAnythingIsSent) {
  redis_command(direct.get(), {"SET", "k", "v"});
  auto serialised = redis_command(direct.get(), {"DUMP", "k"});
  std::string payload = util::base64_encode(std::string(serialised->str, serialised->len));
  fs::path script = dir.path() / "lines.redis";
  util::write_file(script, "ferrowind_restore copy +05000 " + payload +
                               "\nFERROWIND_RESTORE a 1\nFERROWIND_RESTORE a -1 " + payload +
                               "\nFERROWIND_RESTORE a 0 " + payload.substr(0, payload.size() - 1) +
                               "\nSET x \"open\nSET after 1\n");
  json::Json summary = execute(id, db, script.string());
  EXPECT_EQ(summary["total"], 6);
  EXPECT_EQ(summary["success"], 2);
  std::vector<std::string> errors;
  for (const auto& e : summary["errors"]) errors.push_back(e["error"]);
  ASSERT_EQ(errors.size(), 4u);
  EXPECT_EQ(errors[0], "FERROWIND_RESTORE 格式应为 key ttl_ms base64");
  EXPECT_EQ(errors[1], "FERROWIND_RESTORE TTL 无效");
  EXPECT_EQ(errors[2].rfind("FERROWIND_RESTORE Base64 无效：", 0), 0u) << errors[2];
  EXPECT_EQ(errors[3], "Redis 命令中的引号或转义符未闭合");
  EXPECT_EQ(redis_reply_text(redis_command(direct.get(), {"GET", "copy"}).get()), "v");
  EXPECT_EQ(redis_reply_text(redis_command(direct.get(), {"GET", "after"}).get()), "1");
}

// A backup that fails leaves nothing under its name (no empty or partial "nightly.sql" that
// reads as a backup), as a dump does; one that succeeds keeps its file.
TEST(ServerBackups, AFailedBackupLeavesNothingAndAGoodOneKeepsItsFile) {
  struct Case {
    const char* prefix;
    std::string type;
    std::string good_db;    // made for the test, with one table and a row
    std::string bad_db;     // a database the server does not have
    std::string made_with;  // the statements that make the good one
    std::string dropped_with;
  };
  std::string my = unique("hal_backup"), pg = unique("hal_backup");
  std::vector<Case> cases = {
      {"MYSQL", "mysql", my, unique("hal_no_such_db"),
       "CREATE DATABASE IF NOT EXISTS `" + my + "`", "DROP DATABASE IF EXISTS `" + my + "`"},
      {"POSTGRES", "postgresql", pg, unique("hal_no_such_db"), "CREATE DATABASE " + pg,
       "DROP DATABASE IF EXISTS " + pg},
      {"REDIS", "redis", "db6", "db300", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    ASSERT_TRUE(test::services_ready(c.prefix)) << c.type << " test server not running";
    DbClientApp t;
    halcyra::testing::TempDir dir;
    std::int64_t id = t.create(server_form(c.prefix, c.type));
    if (!c.made_with.empty()) {
      t.run(id, c.dropped_with);
      ASSERT_EQ(t.run(id, c.made_with)["success"], true);
      ASSERT_EQ(t.run(id, "CREATE TABLE kept (id INT PRIMARY KEY); INSERT INTO kept VALUES (1)",
                      c.good_db)["success"],
                true);
    }
    auto backup = [&](const std::string& db) {
      return t.call("db_client_create_backup", {{"connectionId", id},
                                                {"dbName", db},
                                                {"backupName", "nightly"},
                                                {"outputDir", dir.path().string()},
                                                {"comment", ""}});
    };
    json::Json failed = backup(c.bad_db);
    EXPECT_EQ(failed.value("success", true), false) << json::dump(failed);
    EXPECT_TRUE(fs::is_empty(dir.path())) << json::dump(failed);
    EXPECT_EQ(t.data("db_client_list_backups", {{"connectionId", id}, {"dbName", c.bad_db}}),
              json::Json::array());

    json::Json good = backup(c.good_db);
    ASSERT_EQ(good.value("success", false), true) << json::dump(good);
    std::string file = good["data"]["file_path"];
    EXPECT_EQ(fs::path(file).stem(), "nightly");
    EXPECT_NE(util::read_file(file).find("-- Ferrowind database dump"), std::string::npos);
    // A second failure beside it takes nothing of the good one, and leaves no "nightly (1)".
    EXPECT_EQ(backup(c.bad_db).value("success", true), false);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path()))
      names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{fs::path(file).filename().string()});
    if (!c.dropped_with.empty()) t.run(id, c.dropped_with);
  }
}

// The backups of each kind of connection: a MariaDB and a PostgreSQL database with a row, and
// an SQLite file.
struct BackupCase {
  const char* type;
  std::string db;
  std::function<json::Json()> form;
};

// Each server's database of the test, made once per test binary.
std::vector<BackupCase> backup_cases(const fs::path& sqlite_file) {
  static const std::string db = [] {
    const std::string name = unique("hal_backup_kill");
    DbClientApp t;
    for (const char* prefix : {"MYSQL", "POSTGRES"}) {
      const std::int64_t id = t.create(server_form(prefix, prefix == std::string("MYSQL")
                                                               ? "mysql" : "postgresql"));
      t.run(id, "DROP DATABASE IF EXISTS " + name);
      EXPECT_EQ(t.run(id, "CREATE DATABASE " + name)["success"], true) << prefix;
      t.run(id, "CREATE TABLE kept (id INT PRIMARY KEY); INSERT INTO kept VALUES (1)", name);
    }
    return name;
  }();
  return {
      {"mysql", db, [] { return server_form("MYSQL", "mysql"); }},
      {"postgresql", db, [] { return server_form("POSTGRES", "postgresql"); }},
      {"sqlite", "main",
       [sqlite_file] {
         return json::Json{{"name", "lite"}, {"type", "sqlite"}, {"host", sqlite_file.string()}};
       }},
  };
}

json::Json create_backup(DbClientApp& t, std::int64_t id, const std::string& db,
                         const fs::path& folder) {
  return t.call("db_client_create_backup", {{"connectionId", id},
                                            {"dbName", db},
                                            {"backupName", "nightly"},
                                            {"outputDir", folder.string()},
                                            {"comment", ""}});
}

util::detail::CommitStep backup_kill_step = util::detail::CommitStep::link;
void kill_backup_at(util::detail::CommitStep step) {
  if (step == backup_kill_step) ::kill(::getpid(), SIGKILL);
}

// A backup killed as it names its file (whole by then, so the last step a kill can meet before
// the name is taken), in a process of its own, on each file system: nothing of it stands under
// a backup's name, and the next backup into the folder leaves only itself there.
TEST(ServerBackups, AKilledBackupLeavesNoFileOfABackupsNameAfterTheNextBackup) {
  halcyra::testing::TempDir dir;
  const fs::path lite = dir.path() / "lite.db";
  {
    db::Connection c = db::Connection::open(lite.string());
    c.execute_batch("CREATE TABLE kept (id INTEGER PRIMARY KEY); INSERT INTO kept VALUES (1);");
  }
  for (const BackupCase& c : backup_cases(lite)) {
    for (const util::testing::FileSystem& system : util::testing::kFileSystems) {
      for (auto step : {util::detail::CommitStep::link, util::detail::CommitStep::rename}) {
        // Where a backup has no unnamed file, or is written by name (SQLite's), its only step is
        // the rename; with an unnamed one, the link.
        const bool named = system.named() || std::string(c.type) == "sqlite";
        if ((step == util::detail::CommitStep::rename) != named) continue;
        SCOPED_TRACE(std::string(c.type) + ", " + system.name);
        util::testing::Simulated simulated(system);
        const fs::path folder = dir.path() / (std::string(c.type) + "-" + system.name);
        fs::create_directories(folder);
        const pid_t child = ::fork();
        if (child == 0) {
          // A process of its own, as a back end killed mid-backup is; its data folder inside
          // the test's own, which goes with the test.
          halcyra::testing::keep_temporaries_in(dir.path());
          DbClientApp killed;
          const std::int64_t id = killed.create(c.form());
          backup_kill_step = step;
          util::detail::set_commit_hook_for_tests(kill_backup_at);
          create_backup(killed, id, c.db, folder);
          ::_exit(1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
        for (const std::string& name : halcyra::testing::names_in(folder))
          EXPECT_TRUE(util::hide_replacement_temporary(folder / name)) << name;
        DbClientApp t;
        const std::int64_t id = t.create(c.form());
        json::Json next = create_backup(t, id, c.db, folder);
        ASSERT_EQ(next.value("success", false), true) << json::dump(next);
        const std::string file = next["data"]["file_path"];
        EXPECT_EQ(fs::path(file).stem(), "nightly");
        EXPECT_EQ(halcyra::testing::names_in(folder),
                  std::vector<std::string>{fs::path(file).filename().string()});
      }
    }
  }
}

// Two backups of one name at the same moment: each whole under a name of its own, "nightly.ext"
// and "nightly (1).ext", and each catalogued under its file.
TEST(ServerBackups, TwoBackupsAtOnceGetTheNameAndItsFirstNumber) {
  halcyra::testing::TempDir dir;
  const fs::path lite = dir.path() / "lite.db";
  {
    db::Connection c = db::Connection::open(lite.string());
    c.execute_batch("CREATE TABLE kept (id INTEGER PRIMARY KEY); INSERT INTO kept VALUES (1);");
  }
  for (const BackupCase& c : backup_cases(lite)) {
    SCOPED_TRACE(c.type);
    DbClientApp t;
    const std::int64_t id = t.create(c.form());
    const fs::path folder = dir.path() / c.type;
    json::Json replies[2];
    std::thread other([&] { replies[1] = create_backup(t, id, c.db, folder); });
    replies[0] = create_backup(t, id, c.db, folder);
    other.join();
    std::vector<std::string> files;
    for (const json::Json& reply : replies) {
      ASSERT_EQ(reply.value("success", false), true) << json::dump(reply);
      files.push_back(fs::path(reply["data"]["file_path"].get<std::string>()).filename().string());
    }
    std::sort(files.begin(), files.end());
    const std::string extension = std::string(c.type) == "sqlite" ? ".db" : ".sql";
    EXPECT_EQ(files, (std::vector<std::string>{"nightly (1)" + extension, "nightly" + extension}));
    EXPECT_EQ(halcyra::testing::names_in(folder), files);
    for (const std::string& name : files) {
      const std::string bytes = util::read_file(folder / name);
      if (extension == ".sql") { EXPECT_NE(bytes.find("-- Ferrowind database dump"), std::string::npos); }
      else EXPECT_EQ(bytes.rfind("SQLite format 3", 0), 0u) << name;
    }
  }
}

}  // namespace
}  // namespace halcyra::db_client
