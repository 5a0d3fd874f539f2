// A SQLite restore leaves nothing beside the database: killed at random moments in a process of
// its own (then the next start's sweep), or failing on a full disk, the database's folder holds
// the database alone, whole (but for a journal SQLite itself leaves until the next write, when
// killed before the journal's first sync), and the next restore succeeds.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "db/connection.hpp"
#include "tests/features/db_client/db_client_fixture.hpp"
#include "tests/support/file_fixture.hpp"
#include "tests/support/full_disk.hpp"
#include "tests/support/temp_dir.hpp"
#include "util/files.hpp"

namespace halcyra::db_client {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A database of about `megabytes` MiB: one table of random blobs.
void make_database(const fs::path& file, int megabytes, const std::string& mark) {
  db::Connection c = db::Connection::open(file.string());
  c.execute_batch("CREATE TABLE blobs (id INTEGER PRIMARY KEY, bytes BLOB); CREATE TABLE mark (v);"
                  "INSERT INTO mark VALUES ('" + mark + "');"
                  "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                  std::to_string(megabytes * 256) +
                  ") INSERT INTO blobs (bytes) SELECT randomblob(4000) FROM n;");
}

std::string mark_of(const fs::path& file) {
  db::Connection c = db::Connection::open(file.string());
  EXPECT_EQ(c.query_value<std::string>("PRAGMA integrity_check"), "ok");
  return c.query_value<std::string>("SELECT v FROM mark");
}

// A backup of the database and the means to restore it, in one application.
struct Restorer {
  DbClientApp t;
  std::int64_t backup_id = -1;
  Restorer(const fs::path& database, const fs::path& out) {
    const std::int64_t id =
        t.create({{"name", "lite"}, {"type", "sqlite"}, {"host", database.string()}});
    json::Json made = t.data("db_client_create_backup", {{"connectionId", id},
                                                          {"dbName", "main"},
                                                          {"backupName", "nightly"},
                                                          {"outputDir", out.string()},
                                                          {"comment", ""}});
    backup_id = made.value("id", std::int64_t{-1});
  }
  json::Json restore() { return t.call("db_client_restore_backup", {{"backupId", backup_id}}); }
};

TEST(SqliteRestoreLeftovers, AKilledRestoreLeavesTheDatabaseAloneAfterTheNextStart) {
  testing::TempDir dir, records;
  util::set_older_copies_folder(records.path());
  const fs::path folder = dir.path() / "db", out = dir.path() / "backups";
  fs::create_directories(folder);
  const fs::path database = folder / "app.db";
  make_database(database, 24, "backed up");
  std::mt19937 random(158);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    {
      db::Connection c = db::Connection::open(database.string());
      c.execute_batch("UPDATE mark SET v = 'changed'");
    }
    const pid_t back_end = ::fork();
    if (back_end == 0) {
      // Its data folder inside the test's own, which goes with the test: a killed process
      // removes nothing it made.
      testing::keep_temporaries_in(dir.path());
      Restorer restorer(database, out);
      restorer.restore();
      ::_exit(0);
    }
    // Killed while the restore's copy stands beside the database, a random moment later.
    bool copying = false;
    for (int i = 0; i < 20000 && !copying; ++i) {
      copying = testing::names_in(folder).size() > 1;
      if (!copying) std::this_thread::sleep_for(500us);
    }
    EXPECT_TRUE(copying) << "the restore never began";
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 300));
    ::kill(back_end, SIGKILL);
    ::waitpid(back_end, nullptr, 0);

    // The next start: what the kill left goes; the database opens whole (its journal, if the
    // kill came inside the restore's own copy, rolled back by SQLite as it opens).
    util::remove_recorded_temporaries();
    const std::string mark = mark_of(database);
    EXPECT_TRUE(mark == "backed up" || mark == "changed") << mark;
    std::vector<std::string> left = testing::names_in(folder);
    if (left == std::vector<std::string>{"app.db", "app.db-journal"}) {
      // SQLite's own, as its sqlite3 program's .restore leaves it when killed as early: a journal
      // cut off before its first sync, whose header SQLite writes only after that sync (its
      // first bytes still zero), so it belongs to no transaction and nothing of the database had
      // been written yet. SQLite leaves it on opening and its next write takes it away (a
      // write that changes a page: one leaving the row as it was writes nothing).
      const std::string journal = util::read_file((folder / "app.db-journal").string());
      EXPECT_EQ(journal.substr(0, 8), std::string(8, '\0')) << "a journal SQLite did not roll back";
      EXPECT_EQ(mark, "changed");
      db::Connection c = db::Connection::open(database.string());
      c.execute_batch("UPDATE mark SET v = 'written since'");
      c.close();
      left = testing::names_in(folder);
    }
    EXPECT_EQ(left, std::vector<std::string>{"app.db"});
    fs::remove_all(out);
  }
  Restorer next(database, out);
  EXPECT_EQ(json::dump(next.restore()["data"]), R"({"total":1,"success":1,"errors":[]})");
  EXPECT_EQ(testing::names_in(folder), std::vector<std::string>{"app.db"});
  halcyra::testing::use_own_recovery_folder();
}

TEST(SqliteRestoreLeftovers, ARestoreOnAFullDiskFailsAndLeavesTheDatabaseAlone) {
  testing::TempDir dir, records;
  const fs::path folder = dir.path() / "small";
  fs::create_directories(folder);
  std::string report = testing::run_on_own_tmpfs(folder, "24m", [&] {
    util::set_older_copies_folder(records.path());
    const fs::path database = folder / "app.db";
    make_database(database, 8, "backed up");
    // The backups elsewhere; the disk then filled but for a little, so the restore's copy of
    // the database cannot be whole.
    Restorer restorer(database, dir.path() / "backups");
    testing::fill_disk(folder);
    ::truncate((folder / "filler").c_str(),
               static_cast<off_t>(fs::file_size(folder / "filler") - (1u << 20)));
    json::Json reply = restorer.restore();
    std::string out;
    if (reply.value("error", std::string()).find("full") == std::string::npos)
      out += "answered " + json::dump(reply) + "\n";
    fs::remove(folder / "filler");
    const std::vector<std::string> left = testing::names_in(folder);
    if (left != std::vector<std::string>{"app.db"})
      for (const std::string& name : left) out += "left " + name + "\n";
    if (mark_of(database) != "backed up") out += "the database changed\n";
    return out.empty() ? std::string("ok") : out;
  });
  if (report.starts_with(testing::kNoPrivateMount)) GTEST_SKIP() << report;
  EXPECT_EQ(report, "ok");
}

}  // namespace
}  // namespace halcyra::db_client
