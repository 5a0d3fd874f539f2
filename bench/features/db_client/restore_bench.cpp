// A restore through the script executor beside the servers' own clients playing the same file:
// the program's own dump (structure and data) of one table of 100,000 rows x 5 columns (and
// pg_dump's default output of it, its rows one COPY block), played
// into a freshly made empty database by db_client_execute_sql_file's work and by
// `psql -X -q -v ON_ERROR_STOP=1 -f FILE` / `mariadb DB < FILE`, interleaved, each copy checked to
// hold every row; and, asked for alone, the peak memory of 1,000,000 failing statements.
// Passwords reach the clients through the environment (PostgreSQL) or an owner-only option file
// (MariaDB). Needs scripts/test-services start; the run's folder and
// databases are removed at the end.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "app/app.hpp"
#include "bench/support/interleaved_main.hpp"
#include "db/database.hpp"
#include "features/db_client/credentials.hpp"
#include "features/db_client/transfer.hpp"
#include "platform/process/child_process.hpp"
#include "tests/support/test_services_env.hpp"
#include "util/files.hpp"

namespace {

using namespace halcyra;
namespace fs = std::filesystem;

constexpr const char* kSource = "hal_restore_bench_src";
constexpr const char* kTarget = "hal_restore_bench_dst";
constexpr int kRows = 100000;

struct Setup {
  fs::path folder = fs::temp_directory_path() / ("db_restore_bench_" + std::to_string(getpid()));
  std::map<std::string, std::string> env =
      halcyra::testing::read_test_services(HALCYRA_TEST_SERVICES_ENV);
  std::unique_ptr<app::App> app;
  db_client::DbSecretStore secrets{folder / "key"};
  db_client::DbCredentialState credentials;
  std::map<std::string, std::int64_t> ids;
  std::map<std::string, std::string> files;
  fs::path mysql_options = folder / "client.cnf";

  db_client::DbClientContext context() { return {secrets, credentials}; }

  json::Json query(const std::string& type, std::optional<std::string> db, const std::string& sql) {
    db_client::DbClientContext c = context();
    json::Json reply = db_client::db_run_query(c, ids[type], db, sql);
    if (reply["success"] != true) throw std::runtime_error(json::dump(reply));
    return reply["data"];
  }
  void fresh(const std::string& type) {
    query(type, std::nullopt, std::string("DROP DATABASE IF EXISTS ") + kTarget);
    query(type, std::nullopt, std::string("CREATE DATABASE ") + kTarget);
  }
  std::string rows_in_target(const std::string& type) {
    json::Json data = query(type, kTarget, "SELECT COUNT(*) AS n FROM t");
    if (data.contains("results")) data = data["results"].back();
    // The rows come as the reply's own text.
    const json::Json rows = json::parse(json::dump(data["rows"]));
    const json::Json& cell = rows.at(0).at("n");
    return cell.is_string() ? cell.get<std::string>() : json::dump(cell);
  }

  Setup() {
    fs::create_directories(folder);
    app = std::make_unique<app::App>(folder / "data");
    db::init_database(folder.string());
    for (const auto& [type, prefix] : {std::pair<std::string, std::string>{"mysql", "HALCYRA_TEST_MYSQL_"},
                                       {"postgresql", "HALCYRA_TEST_POSTGRES_"}}) {
      db::with_database([&](db::Connection& c) {
        c.execute(
            "INSERT INTO connections(name, type, host, port, username, password) "
            "VALUES (?1, ?1, ?2, ?3, ?4, ?5)",
            type, env[prefix + "HOST"], std::atoi(env[prefix + "PORT"].c_str()),
            env[prefix + "USER"], env[prefix + "PASSWORD"]);
        ids[type] = c.last_insert_rowid();
        return 0;
      });
    }
    util::write_file(mysql_options,
                     "[client]\npassword=" + env["HALCYRA_TEST_MYSQL_PASSWORD"] + "\n", true);
    const std::string n = std::to_string(kRows);
    for (const char* type : {"mysql", "postgresql"}) {
      query(type, std::nullopt, std::string("DROP DATABASE IF EXISTS ") + kSource);
      query(type, std::nullopt, std::string("CREATE DATABASE ") + kSource);
    }
    query("mysql", kSource,
          "CREATE TABLE t (id INT PRIMARY KEY, doubled INT, name VARCHAR(40), third "
          "DECIMAL(20,6), note VARCHAR(40)); INSERT INTO t SELECT seq, seq * 2, CONCAT('name-', "
          "seq), seq / 3.0, 'constant text' FROM seq_1_to_" + n);
    query("postgresql", kSource,
          "CREATE TABLE t AS SELECT g AS id, g * 2 AS doubled, 'name-' || g AS name, g / 3.0 AS "
          "third, 'constant text' AS note FROM generate_series(1, " + n + ") g");
    for (const char* type : {"mysql", "postgresql"}) {
      db_client::DbClientContext c = context();
      files[type] = db_client::db_dump_write(
          *app, c,
          {"dbClient:dumpProgress", ids[type], kSource, (folder / (std::string(type) + ".sql")).string(),
           true});
      (void)util::read_file(files[type]);  // into the page cache
    }
    // pg_dump's default output of the same table: its rows as one COPY block.
    platform::ChildOptions dump;
    dump.argv = {"pg_dump", "-h", env["HALCYRA_TEST_POSTGRES_HOST"], "-p",
                 env["HALCYRA_TEST_POSTGRES_PORT"], "-U", env["HALCYRA_TEST_POSTGRES_USER"],
                 "--no-owner", kSource};
    dump.env = {{"PGPASSWORD", env["HALCYRA_TEST_POSTGRES_PASSWORD"]}};
    files["pg_dump"] = (folder / "pg_dump.sql").string();
    util::write_file(files["pg_dump"], platform::run_child_to_end(dump, std::nullopt).stdout_bytes);
  }
  ~Setup() {
    for (const char* type : {"mysql", "postgresql"})
      for (const char* db : {kSource, kTarget}) try {
          query(type, std::nullopt, std::string("DROP DATABASE IF EXISTS ") + db);
        } catch (const std::exception&) {
        }
    db::testing::reset_database();
    app.reset();
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }
};

std::optional<Setup>& setup_slot() {
  static std::optional<Setup> slot;
  return slot;
}
Setup& setup() {
  if (!setup_slot()) setup_slot().emplace();
  return *setup_slot();
}

// One run: a fresh target (not timed), the play (timed), the count (not timed).
template <typename Play>
void restore(benchmark::State& state, const std::string& type, Play&& play) {
  auto& s = setup();
  for (auto _ : state) {
    state.PauseTiming();
    s.fresh(type);
    state.ResumeTiming();
    try {
      play(s);
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      return;
    }
    state.PauseTiming();
    if (s.rows_in_target(type) != std::to_string(kRows)) {
      state.SkipWithError("the copy does not hold every row");
      return;
    }
    state.ResumeTiming();
  }
}

void ours(Setup& s, const std::string& type, const std::string& file = {}) {
  db_client::DbClientContext c = s.context();
  json::Json reply = db_client::execute_sql_file_work(*s.app, c, s.ids[type], kTarget,
                                                      s.files[file.empty() ? type : file]);
  if (reply["success"] != true || !reply["data"]["errors"].empty())
    throw std::runtime_error(json::dump(reply).substr(0, 500));
}

void client(const std::vector<std::string>& argv,
            std::vector<std::pair<std::string, std::optional<std::string>>> env = {}) {
  platform::ChildOptions options;
  options.argv = argv;
  options.env = std::move(env);
  options.discard_output = true;
  if (platform::run_child_to_end(options, std::nullopt).exit_code != 0)
    throw std::runtime_error(argv[0] + " failed");
}

void BM_Restore_PostgreSQL(benchmark::State& state) {
  restore(state, "postgresql", [](Setup& s) { ours(s, "postgresql"); });
}
void psql(Setup& s, const std::string& file) {
  client({"psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-h", s.env["HALCYRA_TEST_POSTGRES_HOST"],
          "-p", s.env["HALCYRA_TEST_POSTGRES_PORT"], "-U", s.env["HALCYRA_TEST_POSTGRES_USER"],
          "-f", s.files[file], kTarget},
         {{"PGPASSWORD", s.env["HALCYRA_TEST_POSTGRES_PASSWORD"]}});
}
void BM_Psql_PostgreSQL(benchmark::State& state) {
  restore(state, "postgresql", [](Setup& s) { psql(s, "postgresql"); });
}
// pg_dump's default (COPY) output, through the program and through psql.
void BM_Restore_PgDumpCopy(benchmark::State& state) {
  restore(state, "postgresql", [](Setup& s) { ours(s, "postgresql", "pg_dump"); });
}
void BM_Psql_PgDumpCopy(benchmark::State& state) {
  restore(state, "postgresql", [](Setup& s) { psql(s, "pg_dump"); });
}
void BM_Restore_MySQL(benchmark::State& state) {
  restore(state, "mysql", [](Setup& s) { ours(s, "mysql"); });
}
void BM_Mariadb_MySQL(benchmark::State& state) {
  restore(state, "mysql", [](Setup& s) {
    client({"sh", "-c", "exec mariadb --defaults-extra-file=\"$1\" -h\"$2\" -P\"$3\" -u\"$4\" "
                        "--skip-ssl \"$5\" < \"$6\"",
            "sh", s.mysql_options.string(), s.env["HALCYRA_TEST_MYSQL_HOST"],
            s.env["HALCYRA_TEST_MYSQL_PORT"], s.env["HALCYRA_TEST_MYSQL_USER"], kTarget,
            s.files["mysql"]});
  });
}

// Peak memory of a script of 1,000,000 failing statements (INSERT INTO a table that does not
// exist) played in this process as `ferrowind invoke db_client_execute_sql_file` plays it: the
// peak resident size above the size before the call (`peak_growth_mb`), against the goal of at
// most 64 MiB (`goal_met`). Alone in its run (--benchmark_filter=PeakMemory); the summary keeps
// 1,000 entries and counts the rest.
constexpr int kFailingStatements = 1'000'000;

double status_mb(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key + ":", 0) == 0) return std::atof(line.c_str() + key.size() + 1) / 1024.0;
  return 0;
}

void failing_peak(benchmark::State& state, const std::string& type) {
  auto& s = setup();
  const std::string file = (s.folder / "failing.sql").string();
  if (!fs::exists(file)) {
    std::ofstream out(file);
    for (int i = 0; i < kFailingStatements; ++i)
      out << "INSERT INTO hal_no_such_table VALUES (" << i << ", 'a failing row');\n";
  }
  double growth = 0;
  for (auto _ : state) {
    // The peak counts from here: the kernel's high-water mark starts again at the present size.
    std::ofstream("/proc/self/clear_refs") << "5";
    const double before = status_mb("VmRSS");
    db_client::DbClientContext c = s.context();
    json::Json reply = db_client::execute_sql_file_work(*s.app, c, s.ids[type], kSource, file);
    growth = status_mb("VmHWM") - before;
    if (reply["data"]["total"] != kFailingStatements ||
        reply["data"]["errorsOmitted"] != kFailingStatements - 1000) {
      state.SkipWithError(json::dump(reply).substr(0, 300).c_str());
      return;
    }
  }
  state.counters["peak_growth_mb"] = growth;
  state.counters["goal_met"] = growth <= 64 ? 1 : 0;
}

void BM_PeakMemory_Script1MFailing_PostgreSQL(benchmark::State& state) {
  failing_peak(state, "postgresql");
}
void BM_PeakMemory_Script1MFailing_MySQL(benchmark::State& state) {
  failing_peak(state, "mysql");
}
BENCHMARK(BM_PeakMemory_Script1MFailing_PostgreSQL)
    ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_PeakMemory_Script1MFailing_MySQL)
    ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

BENCHMARK(BM_Restore_PostgreSQL)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_Psql_PostgreSQL)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_Restore_PgDumpCopy)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_Psql_PgDumpCopy)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_Restore_MySQL)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_Mariadb_MySQL)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  // The peak-memory cases run only when asked for (--benchmark_filter=PeakMemory): their
  // 1,000,000 statements would hide the restores' times.
  std::string skip_peaks = "--benchmark_filter=-PeakMemory";
  std::vector<char*> args{argv[0], skip_peaks.data()};
  args.insert(args.end(), argv + 1, argv + argc);
  argc = static_cast<int>(args.size());
  args.push_back(nullptr);
  argv = args.data();
  int status = halcyra::bench::run_interleaved(
      argc, argv, 5,
      {{"BM_Restore_PostgreSQL", "BM_Psql_PostgreSQL"},
       {"BM_Restore_PgDumpCopy", "BM_Psql_PgDumpCopy"},
       {"BM_Restore_MySQL", "BM_Mariadb_MySQL"}});
  std::fflush(stdout);
  setup_slot().reset();
  return status;
}
