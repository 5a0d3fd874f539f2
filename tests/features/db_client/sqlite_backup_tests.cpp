// Backups of SQLite connections and their restore: names, events and the catalogue, damaged
// backups and damaged databases refused, another program's lock waited for a bounded time.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "db/connection.hpp"
#include "tests/features/db_client/sqlite_transfer_fixture.hpp"
#include "tests/support/leaving_call.hpp"
#include "tests/support/temp_dir.hpp"
#include "util/files.hpp"

namespace halcyra::db_client {
namespace {

namespace fs = std::filesystem;

TEST_F(SqliteTransfer, BackupNamesEventsListAndRestore) {
  auto backup = [&](const std::string& name, const std::string& comment = "") {
    return t.call("db_client_create_backup", {{"connectionId", id},
                                              {"dbName", "main"},
                                              {"backupName", name},
                                              {"outputDir", out.string()},
                                              {"comment", comment}});
  };
  // Names that would leave the folder, or name no file, write nothing.
  for (const std::string& bad :
       std::vector<std::string>{"../escape", "a/b", "a\\b", "..", ".", std::string("a\0b", 3)}) {
    json::Json reply = backup(bad);
    EXPECT_EQ(reply["error"], "备份名称无效") << bad;
  }
  EXPECT_EQ(backup("   ")["error"], "备份名称不能为空");
  EXPECT_FALSE(fs::exists(out));
  EXPECT_FALSE(fs::exists(dir.path() / "escape.db"));
  auto failures = events("dbClient:backupProgress");
  ASSERT_EQ(failures.size(), 7u);
  EXPECT_EQ(json::dump(failures.back()),
            R"({"current":0,"total":0,"tableName":"","phase":"error","error":"备份名称不能为空"})");

  json::Json first = backup("  nightly ", "  keep me ");
  ASSERT_EQ(first["success"], true) << json::dump(first);
  json::Json record = first["data"];
  EXPECT_EQ(record["backup_name"], "nightly");
  EXPECT_EQ(record["comment"], "keep me");
  EXPECT_EQ(record["mode"], "structure_data");
  EXPECT_EQ(record["file_path"], (out / "nightly.db").string());
  // A taken name gets a number instead of overwriting the first file.
  json::Json second = backup("nightly")["data"];
  EXPECT_EQ(second["file_path"], (out / "nightly (1).db").string());
  EXPECT_TRUE(second["comment"].is_null());
  auto all = events("dbClient:backupProgress");
  std::vector<std::string> last3;
  for (std::size_t i = all.size() - 3; i < all.size(); ++i) last3.push_back(json::dump(all[i]));
  EXPECT_EQ(last3, (std::vector<std::string>{
                       R"({"current":0,"total":1,"tableName":"","phase":"copy"})",
                       R"({"current":1,"total":1,"tableName":"","phase":"copy"})",
                       R"({"current":1,"total":1,"tableName":"","phase":"complete"})"}));

  json::Json listed = t.data("db_client_list_backups", {{"connectionId", id}, {"dbName", "main"}});
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["id"], second["id"]);
  EXPECT_EQ(t.data("db_client_list_backups", {{"connectionId", id}, {"dbName", "Main"}}).size(),
            0u);

  // Change the database, then put the first backup back.
  {
    db::Connection c = db::Connection::open(file);
    c.execute_batch("DELETE FROM a; INSERT INTO b VALUES ('later');");
  }
  std::size_t before = t.app.events().events().size();
  json::Json restored = t.data("db_client_restore_backup", {{"backupId", record["id"]}});
  EXPECT_EQ(json::dump(restored), R"({"total":1,"success":1,"errors":[]})");
  int copies = 0;
  auto after = t.app.events().events();
  for (std::size_t i = before; i < after.size(); ++i)
    if (after[i].name == "dbClient:restoreProgress") ++copies;
  EXPECT_EQ(copies, 4);
  // The copy taken before the restore is gone with its scratch folder.
  for (const auto& entry : fs::directory_iterator(fs::path(file).parent_path()))
    EXPECT_EQ(entry.path().filename().string().find(".restore_tmp"), std::string::npos)
        << entry.path();
  {
    db::Connection c = db::Connection::open(file);
    EXPECT_EQ(c.query_value<std::int64_t>("SELECT count(*) FROM a"), 2);
    EXPECT_EQ(c.query_value<std::int64_t>("SELECT count(*) FROM b"), 0);
  }

  EXPECT_EQ(json::dump(t.data("db_client_delete_backup", {{"backupId", record["id"]}})),
            R"({"success":true})");
  EXPECT_FALSE(fs::exists(out / "nightly.db"));
  EXPECT_EQ(t.error("db_client_delete_backup", {{"backupId", record["id"]}}), "备份记录不存在");
  fs::remove(out / "nightly (1).db");
  EXPECT_EQ(t.error("db_client_restore_backup", {{"backupId", second["id"]}}), "备份文件不存在");

  std::string folder = t.data("db_client_get_default_backup_dir");
  EXPECT_EQ(folder, (t.app.data_dir() / "database" / "backup").string());
  EXPECT_TRUE(fs::is_directory(folder));
}

// The bytes of a file, to compare a database with itself before.
std::string bytes_of(const std::string& path) {
  return util::read_file(path);
}

void fill_pages(const std::string& path) {
  db::Connection c = db::Connection::open(path);
  c.execute_batch(
      "CREATE TABLE big (id INTEGER PRIMARY KEY, t TEXT);"
      "CREATE INDEX big_t ON big(t);"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
      "INSERT INTO big SELECT i, printf('%0100d', i) FROM n;");
}

void overwrite_page(const std::string& path, std::size_t page) {
  std::string bytes = util::read_file(path);
  const std::size_t size = 4096;
  ASSERT_GE(bytes.size(), (page + 1) * size);
  std::fill(bytes.begin() + static_cast<std::ptrdiff_t>((page - 1) * size),
            bytes.begin() + static_cast<std::ptrdiff_t>(page * size), '\x5a');
  util::write_file(path, bytes);
}

// A backup file damaged after it was taken (a page overwritten, cut to nothing or to half, its
// header gone) is refused before the database is touched, naming why; the database stays byte
// for byte as it was. A damaged database gives no backup: refused in SQLite's words, nothing
// listed, no file left.
TEST_F(SqliteTransfer, DamagedBackupsAndDamagedSourcesAreRefused) {
  fill_pages(file);
  json::Json record = t.data("db_client_create_backup", {{"connectionId", id},
                                                         {"dbName", "main"},
                                                         {"backupName", "sound"},
                                                         {"outputDir", out.string()},
                                                         {"comment", ""}});
  const std::string backup = record["file_path"];
  const std::string sound = bytes_of(backup);
  ASSERT_GT(sound.size(), 60u * 4096u);
  {
    db::Connection c = db::Connection::open(file);
    c.execute_batch("DELETE FROM big WHERE id > 10; INSERT INTO b VALUES ('after the backup');");
  }
  const std::string target = bytes_of(file);

  struct Damage {
    const char* what;
    std::function<void()> apply;
    const char* said;
  };
  const std::vector<Damage> damages = {
      {"a page overwritten", [&] { overwrite_page(backup, 30); }, "备份文件无法恢复："},
      {"emptied", [&] { util::write_file(backup, ""); }, "文件为空"},
      {"cut to half", [&] { util::write_file(backup, sound.substr(0, sound.size() / 2)); },
       "备份文件无法恢复："},
      {"its header overwritten", [&] { overwrite_page(backup, 1); }, "备份文件无法恢复："},
  };
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.what);
    util::write_file(backup, sound);
    d.apply();
    const std::string error = t.error("db_client_restore_backup", {{"backupId", record["id"]}});
    EXPECT_NE(error.find(d.said), std::string::npos) << error;
    EXPECT_TRUE(bytes_of(file) == target) << "the database changed";
  }
  // The sound file still restores.
  util::write_file(backup, sound);
  EXPECT_EQ(json::dump(t.data("db_client_restore_backup", {{"backupId", record["id"]}})),
            R"({"total":1,"success":1,"errors":[]})");
  {
    db::Connection c = db::Connection::open(file);
    EXPECT_EQ(c.query_value<std::int64_t>("SELECT count(*) FROM big"), 3000);
  }

  // A damaged database.
  const std::string broken = (dir.path() / "broken.db").string();
  fill_pages(broken);
  overwrite_page(broken, 20);
  std::int64_t broken_id = t.create({{"name", "broken"}, {"type", "sqlite"}, {"host", broken}});
  const fs::path folder = dir.path() / "broken backups";
  const std::string error = t.error("db_client_create_backup", {{"connectionId", broken_id},
                                                                {"dbName", "main"},
                                                                {"backupName", "nightly"},
                                                                {"outputDir", folder.string()},
                                                                {"comment", ""}});
  EXPECT_NE(error.find("数据库已损坏"), std::string::npos) << error;
  EXPECT_EQ(t.data("db_client_list_backups", {{"connectionId", broken_id}, {"dbName", "main"}}),
            json::Json::array());
  for (const auto& entry : fs::directory_iterator(folder)) ADD_FAILURE() << entry.path();
}

// A restore while another connection holds a write transaction (either journal mode) waits a
// few seconds for the lock, then is refused naming it; the writer's row is kept once it
// commits, and the database is sound.
TEST_F(SqliteTransfer, ARestoreWhileAnotherProgramWritesIsRefusedInBoundedTime) {
  struct Holder {
    const char* mode;
    const char* holds;  // what the other connection keeps open
    std::int64_t rows_after;
  };
  for (const Holder& h :
       {Holder{"DELETE", "BEGIN IMMEDIATE; INSERT INTO b VALUES ('the writer''s row')", 1},
        Holder{"WAL", "BEGIN IMMEDIATE; INSERT INTO b VALUES ('the writer''s row')", 1},
        // A reader of a rollback-journal database holds off every writer too.
        Holder{"DELETE", "BEGIN; SELECT count(*) FROM b", 0}}) {
    const char* mode = h.mode;
    SCOPED_TRACE(std::string(mode) + ": " + h.holds);
    {
      db::Connection c = db::Connection::open(file);
      c.execute_batch(std::string("PRAGMA journal_mode = ") + mode);
    }
    json::Json record = t.data("db_client_create_backup",
                               {{"connectionId", id},
                                {"dbName", "main"},
                                {"backupName", std::string(mode) + std::to_string(h.rows_after)},
                                {"outputDir", out.string()},
                                {"comment", ""}});
    ASSERT_TRUE(record.contains("id"));
    sqlite3* writer = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &writer), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(writer, h.holds, nullptr, nullptr, nullptr), SQLITE_OK);
    const auto began = std::chrono::steady_clock::now();
    const std::string error = t.error("db_client_restore_backup", {{"backupId", record["id"]}});
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(30));
    EXPECT_EQ(error, "the database is in use by another program");
    EXPECT_EQ(sqlite3_exec(writer, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(writer);
    db::Connection c = db::Connection::open(file);
    EXPECT_EQ(c.query_value<std::int64_t>("SELECT count(*) FROM b WHERE x = 'the writer''s row'"),
              h.rows_after);
    EXPECT_EQ(c.query_value<std::string>("PRAGMA quick_check"), "ok");
    c.execute_batch("DELETE FROM b");
  }
  // The caller's leaving ends the wait at once, the database as it was.
  json::Json record = t.data("db_client_create_backup", {{"connectionId", id},
                                                         {"dbName", "main"},
                                                         {"backupName", "left"},
                                                         {"outputDir", out.string()},
                                                         {"comment", ""}});
  db::Connection writer = db::Connection::open(file);
  writer.execute_batch("BEGIN IMMEDIATE; INSERT INTO b VALUES ('kept')");
  {
    halcyra::testing::LeavingCall call(t.app.invoker(), "db_client_restore_backup",
                                       {{"backupId", record["id"]}});
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    call.leave();
    EXPECT_LT(call.answered_after_leaving(), std::chrono::seconds(2));
  }
  writer.execute_batch("COMMIT");
  EXPECT_EQ(writer.query_value<std::int64_t>("SELECT count(*) FROM b WHERE x = 'kept'"), 1);
}

}  // namespace
}  // namespace halcyra::db_client
