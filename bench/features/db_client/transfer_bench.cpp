// The dump writer on 1,000,000 rows x 5 columns from MariaDB, PostgreSQL and SQLite, beside
// the servers' own dump tools on the same tables (mariadb-dump, pg_dump, sqlite3 .dump), each
// writing its script to a file. The tools run twice: in the form that writes what ours writes,
// one INSERT per row with its column list (`mariadb-dump --skip-extended-insert
// --complete-insert`, `pg_dump --column-inserts`: the equal work), and in their default form
// (multi-row INSERTs, COPY blocks) for reference; and SQLite's online copy of a 1 GiB database beside
// sqlite3 .backup. Peak resident memory of this process is reported as a counter (the tools
// run as children). Passwords reach the tools through the environment (PostgreSQL) or an
// owner-only option file (MariaDB), never the command line. Needs scripts/test-services start;
// the run's folder and databases are removed at the end.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "app/app.hpp"
#include "bench/support/interleaved_main.hpp"
#include "tests/support/test_services_env.hpp"
#include "db/database.hpp"
#include "features/db_client/credentials.hpp"
#include "features/db_client/transfer.hpp"
#include "platform/process/child_process.hpp"
#include "util/files.hpp"

namespace {

using namespace halcyra;
namespace fs = std::filesystem;

constexpr const char* kDatabase = "hal_dump_bench";

std::map<std::string, std::string> services() {
  return halcyra::testing::read_test_services(HALCYRA_TEST_SERVICES_ENV);
}

struct Setup {
  fs::path folder = fs::temp_directory_path() / ("db_transfer_bench_" + std::to_string(getpid()));
  std::map<std::string, std::string> env = services();
  std::unique_ptr<app::App> app;
  db_client::DbSecretStore secrets{folder / "key"};
  db_client::DbCredentialState credentials;
  std::map<std::string, std::int64_t> ids;
  fs::path sqlite_file = folder / "rows.db";
  fs::path big_file = folder / "big.db";
  fs::path mysql_options = folder / "client.cnf";

  Setup() {
    fs::create_directories(folder);
    app = std::make_unique<app::App>(folder / "data");
    db::init_database(folder.string());
    auto add = [&](const std::string& type, const std::string& prefix, const std::string& host) {
      db::with_database([&](db::Connection& c) {
        c.execute(
            "INSERT INTO connections(name, type, host, port, username, password) "
            "VALUES (?1, ?1, ?2, ?3, ?4, ?5)",
            type, host, prefix.empty() ? 0 : std::atoi(env[prefix + "PORT"].c_str()),
            prefix.empty() ? "" : env[prefix + "USER"],
            prefix.empty() ? "" : env[prefix + "PASSWORD"]);
        ids[type] = c.last_insert_rowid();
        return 0;
      });
    };
    add("mysql", "HALCYRA_TEST_MYSQL_", "127.0.0.1");
    add("postgresql", "HALCYRA_TEST_POSTGRES_", "127.0.0.1");
    add("sqlite", "", sqlite_file.string());
    util::write_file(mysql_options,
                     "[client]\npassword=" + env["HALCYRA_TEST_MYSQL_PASSWORD"] + "\n", true);

    db_client::DbClientContext context{secrets, credentials};
    auto query = [&](const std::string& type, std::optional<std::string> db,
                     const std::string& sql) {
      json::Json reply = db_client::db_run_query(context, ids[type], db, sql);
      if (reply["success"] != true) throw std::runtime_error(json::dump(reply));
    };
    query("mysql", std::nullopt,
          std::string("DROP DATABASE IF EXISTS ") + kDatabase + "; CREATE DATABASE " + kDatabase);
    query("mysql", kDatabase,
          "CREATE TABLE t (id INT PRIMARY KEY, doubled BIGINT, name VARCHAR(32), third "
          "DECIMAL(14,4), note VARCHAR(32)); INSERT INTO t SELECT seq, seq * 2, CONCAT('name-', "
          "seq), seq / 3, 'it''s text' FROM seq_1_to_1000000");
    query("postgresql", std::nullopt, std::string("DROP DATABASE IF EXISTS ") + kDatabase);
    query("postgresql", std::nullopt, std::string("CREATE DATABASE ") + kDatabase);
    query("postgresql", kDatabase,
          "CREATE TABLE t (id int PRIMARY KEY, doubled bigint, name varchar(32), third "
          "numeric(14,4), note text); INSERT INTO t SELECT g, g * 2, 'name-' || g, g / 3.0, "
          "'it''s text' FROM generate_series(1, 1000000) g");
    {
      db::Connection c = db::Connection::open(sqlite_file.string());
      c.execute_batch(
          "CREATE TABLE t (id INTEGER PRIMARY KEY, doubled INTEGER, name TEXT, third REAL, note "
          "TEXT); WITH RECURSIVE s(g) AS (SELECT 1 UNION ALL SELECT g + 1 FROM s WHERE g < "
          "1000000) INSERT INTO t SELECT g, g * 2, 'name-' || g, g / 3.0, 'it''s text' FROM s");
    }
  }
  ~Setup() {
    db_client::DbClientContext context{secrets, credentials};
    try {
      db_client::db_run_query(context, ids["mysql"], std::nullopt,
                              std::string("DROP DATABASE IF EXISTS ") + kDatabase);
      db_client::db_run_query(context, ids["postgresql"], std::nullopt,
                              std::string("DROP DATABASE IF EXISTS ") + kDatabase);
    } catch (const std::exception&) {
    }
    db::testing::reset_database();
    app.reset();
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }

  // A 1 GiB database of 4 KiB pages, made once.
  void make_big_file() {
    if (fs::exists(big_file)) return;
    db::Connection c = db::Connection::open(big_file.string());
    c.execute_batch(
        "PRAGMA page_size = 4096; PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF;"
        "CREATE TABLE blobs (b BLOB); WITH RECURSIVE s(g) AS (SELECT 1 UNION ALL SELECT g + 1 "
        "FROM s WHERE g < 262144) INSERT INTO blobs SELECT randomblob(3900) FROM s");
  }
};

// Made on first use, ended in main while the process is still whole (an application torn
// down among the static destructors would outlive what its threads use).
std::optional<Setup>& setup_slot() {
  static std::optional<Setup> slot;
  return slot;
}

Setup& setup() {
  if (!setup_slot()) setup_slot().emplace();
  return *setup_slot();
}

void report_peak(benchmark::State& state) {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_mb"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void dump(benchmark::State& state, const std::string& type, const std::string& db) {
  auto& s = setup();
  db_client::DbClientContext context{s.secrets, s.credentials};
  std::string target = (s.folder / ("ours_" + type + ".sql")).string();
  for (auto _ : state) {
    try {
      db_client::db_dump_write(*s.app, context,
                               {"dbClient:dumpProgress", s.ids[type], db, target, true});
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      return;
    }
  }
  state.counters["file_mb"] = static_cast<double>(fs::file_size(target)) / (1024.0 * 1024.0);
  report_peak(state);
}

void tool(benchmark::State& state, std::vector<std::string> argv,
          std::vector<std::pair<std::string, std::optional<std::string>>> env = {}) {
  platform::ChildOptions options;
  options.argv = std::move(argv);
  options.env = std::move(env);
  options.discard_output = true;
  for (auto _ : state) {
    try {
      auto result = platform::run_child_to_end(options, std::nullopt);
      if (result.exit_code != 0) {
        state.SkipWithError((options.argv[0] + " failed").c_str());
        return;
      }
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      return;
    }
  }
}

void BM_Dump_MySQL(benchmark::State& state) {
  dump(state, "mysql", kDatabase);
}
void BM_Tool_MySQL(benchmark::State& state) {
  auto& s = setup();
  tool(state, {"mariadb-dump", "--defaults-extra-file=" + s.mysql_options.string(),
               "-h127.0.0.1", "-P" + s.env["HALCYRA_TEST_MYSQL_PORT"],
               "-u" + s.env["HALCYRA_TEST_MYSQL_USER"],
               "--result-file=" + (s.folder / "tool_mysql.sql").string(), kDatabase});
}
// One INSERT per row with its column list, as ours writes.
void BM_ToolRowInserts_MySQL(benchmark::State& state) {
  auto& s = setup();
  tool(state, {"mariadb-dump", "--defaults-extra-file=" + s.mysql_options.string(),
               "-h127.0.0.1", "-P" + s.env["HALCYRA_TEST_MYSQL_PORT"],
               "-u" + s.env["HALCYRA_TEST_MYSQL_USER"], "--skip-extended-insert",
               "--complete-insert", "--result-file=" + (s.folder / "tool_mysql_rows.sql").string(),
               kDatabase});
}
void BM_Dump_PostgreSQL(benchmark::State& state) {
  dump(state, "postgresql", kDatabase);
}
void BM_Tool_PostgreSQL(benchmark::State& state) {
  auto& s = setup();
  tool(state,
       {"pg_dump", "-h", "127.0.0.1", "-p", s.env["HALCYRA_TEST_POSTGRES_PORT"], "-U",
        s.env["HALCYRA_TEST_POSTGRES_USER"], "-f", (s.folder / "tool_pg.sql").string(),
        kDatabase},
       {{"PGPASSWORD", s.env["HALCYRA_TEST_POSTGRES_PASSWORD"]}});
}
// One INSERT per row with its column list, as ours writes.
void BM_ToolColumnInserts_PostgreSQL(benchmark::State& state) {
  auto& s = setup();
  tool(state,
       {"pg_dump", "-h", "127.0.0.1", "-p", s.env["HALCYRA_TEST_POSTGRES_PORT"], "-U",
        s.env["HALCYRA_TEST_POSTGRES_USER"], "--column-inserts", "-f",
        (s.folder / "tool_pg_rows.sql").string(), kDatabase},
       {{"PGPASSWORD", s.env["HALCYRA_TEST_POSTGRES_PASSWORD"]}});
}
void BM_Dump_SQLite(benchmark::State& state) {
  dump(state, "sqlite", "main");
}
void BM_Tool_SQLite(benchmark::State& state) {
  auto& s = setup();
  tool(state, {"sqlite3", "-cmd", ".output " + (s.folder / "tool_sqlite.sql").string(),
               s.sqlite_file.string(), ".dump"});
}
void BM_Copy_SQLite1GiB(benchmark::State& state) {
  auto& s = setup();
  s.make_big_file();
  std::string target = (s.folder / "copy_ours.db").string();
  for (auto _ : state) {
    fs::remove(target);
    db_client::copy_sqlite_database(*s.app, "dbClient:backupProgress", s.big_file.string(),
                                    target);
  }
  report_peak(state);
}
void BM_Tool_SQLiteBackup1GiB(benchmark::State& state) {
  auto& s = setup();
  s.make_big_file();
  std::string target = (s.folder / "copy_tool.db").string();
  for (auto _ : state) {
    fs::remove(target);
    platform::ChildOptions options;
    options.argv = {"sqlite3", s.big_file.string(), ".backup " + target};
    options.discard_output = true;
    if (platform::run_child_to_end(options, std::nullopt).exit_code != 0) {
      state.SkipWithError("sqlite3 .backup failed");
      return;
    }
  }
}

BENCHMARK(BM_Dump_MySQL)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_ToolRowInserts_MySQL)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_Tool_MySQL)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_Dump_PostgreSQL)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_ToolColumnInserts_PostgreSQL)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_Tool_PostgreSQL)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_Dump_SQLite)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_Tool_SQLite)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_Copy_SQLite1GiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_Tool_SQLiteBackup1GiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  int status = halcyra::bench::run_interleaved(argc, argv, 7,
                                               {{"BM_Dump_MySQL", "BM_ToolRowInserts_MySQL"},
                                                {"BM_Dump_MySQL", "BM_Tool_MySQL"},
                                                {"BM_Dump_PostgreSQL", "BM_ToolColumnInserts_PostgreSQL"},
                                                {"BM_Dump_PostgreSQL", "BM_Tool_PostgreSQL"},
                                                {"BM_Dump_SQLite", "BM_Tool_SQLite"},
                                                {"BM_Copy_SQLite1GiB", "BM_Tool_SQLiteBackup1GiB"}});
  std::fflush(stdout);
  setup_slot().reset();
  return status;
}
