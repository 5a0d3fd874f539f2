// db_client_run_query's work on a 1,000,000-row, 5-column result from MariaDB, PostgreSQL
// and SQLite, and a 1,000,000-element Redis list, with the peak resident memory of the
// process as a counter; beside them, interleaved in the same run, the servers' own clients
// (mariadb, psql, sqlite3, redis-cli) on the same queries, output to the null device. The
// ratios ours / theirs are printed at the end; each client's own CPU time per run is a counter
// (client_cpu_ms) beside its wall time. The servers come from build/test-services.env;
// the run's folder (its database and SQLite file) is removed at the end.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "bench/support/interleaved_main.hpp"
#include "tests/support/test_services_env.hpp"
#include "db/database.hpp"
#include "features/db_client/credentials.hpp"
#include "features/db_client/work.hpp"

namespace {

using namespace halcyra;

std::map<std::string, std::string> services() {
  return halcyra::testing::read_test_services(HALCYRA_TEST_SERVICES_ENV);
}

struct Setup {
  std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("db_client_bench_" + std::to_string(getpid()));
  db_client::DbSecretStore secrets{folder / "key"};
  db_client::DbCredentialState credentials;
  std::map<std::string, std::int64_t> ids;

  Setup() {
    std::filesystem::create_directories(folder);
    db::init_database(folder.string());
    auto env = services();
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
    add("redis", "HALCYRA_TEST_REDIS_", "127.0.0.1");
    add("sqlite", "", (folder / "bench.db").string());
    db::Connection::open((folder / "bench.db").string()).close();
  }
  ~Setup() {
    db::testing::reset_database();
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

void run(benchmark::State& state, const std::string& type, const std::optional<std::string>& db,
         const std::string& sql) {
  auto& s = setup();
  db_client::DbClientContext context{s.secrets, s.credentials};
  for (auto _ : state) {
    json::Json reply;
    try {
      reply = db_client::db_run_query(context, s.ids[type], db, sql);
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      return;
    }
    if (reply["success"] != true) {
      state.SkipWithError(json::dump(reply).c_str());
      return;
    }
    // The front end receives the reply as JSON text.
    std::string text = json::dump(reply);
    benchmark::DoNotOptimize(text);
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_mb"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}

const std::string kMysqlQuery =
    "SELECT seq AS id, seq * 2 AS doubled, CONCAT('name-', seq) AS name, seq / 3 AS third, "
    "'constant text' AS note FROM seq_1_to_1000000";
const std::string kPostgresQuery =
    "SELECT g AS id, g * 2 AS doubled, 'name-' || g AS name, g / 3.0 AS third, 'constant text' "
    "AS note FROM generate_series(1, 1000000) g";
const std::string kSqliteQuery =
    "WITH RECURSIVE s(g) AS (SELECT 1 UNION ALL SELECT g + 1 FROM s WHERE g < 1000000) "
    "SELECT g AS id, g * 2 AS doubled, 'name-' || g AS name, g / 3.0 AS third, 'constant text' "
    "AS note FROM s";

// The Redis list of 1,000,000 elements, made once.
void fill_redis_list() {
  static const bool filled = [] {
    auto& s = setup();
    db_client::DbClientContext context{s.secrets, s.credentials};
    db_client::db_run_query(
        context, s.ids["redis"], "db9",
        "DEL big; EVAL \"for i=1,1000000,1000 do local t={} for j=i,i+999 do "
        "t[#t+1]='element-'..j end redis.call('RPUSH', KEYS[1], unpack(t)) end\" 1 big");
    return true;
  }();
  (void)filled;
}

// Runs a program with its output to the null device and waits for it; extra_env: NAME=value.
void run_client(benchmark::State& state, std::vector<std::string> args,
                const std::vector<std::string>& extra_env = {}) {
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text(extra_env);
  for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  rusage before{};
  getrusage(RUSAGE_CHILDREN, &before);
  for (auto _ : state) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int failed = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (failed) {
      state.SkipWithError(("cannot start " + args[0]).c_str());
      return;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError((args[0] + " failed").c_str());
      return;
    }
  }
  // The client's own CPU time (user + system) per run, beside the wall time.
  rusage after{};
  getrusage(RUSAGE_CHILDREN, &after);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  double cpu = seconds(after.ru_utime) + seconds(after.ru_stime) - seconds(before.ru_utime) -
               seconds(before.ru_stime);
  state.counters["client_cpu_ms"] = cpu * 1000.0 / static_cast<double>(state.iterations());
}

void BM_RunQuery_MySQL(benchmark::State& state) {
  run(state, "mysql", "mysql", kMysqlQuery);
}
void BM_Client_MySQL(benchmark::State& state) {
  auto env = services();
  run_client(state, {"mariadb", "--no-defaults", "-h127.0.0.1",
                     "-P" + env["HALCYRA_TEST_MYSQL_PORT"], "-u" + env["HALCYRA_TEST_MYSQL_USER"],
                     "-p" + env["HALCYRA_TEST_MYSQL_PASSWORD"], "mysql", "-e", kMysqlQuery});
}
void BM_RunQuery_PostgreSQL(benchmark::State& state) {
  run(state, "postgresql", std::nullopt, kPostgresQuery);
}
void BM_Client_PostgreSQL(benchmark::State& state) {
  auto env = services();
  run_client(state,
             {"psql", "-h", "127.0.0.1", "-p", env["HALCYRA_TEST_POSTGRES_PORT"], "-U",
              env["HALCYRA_TEST_POSTGRES_USER"], "postgres", "-c", kPostgresQuery},
             {"PGPASSWORD=" + env["HALCYRA_TEST_POSTGRES_PASSWORD"]});
}
void BM_RunQuery_SQLite(benchmark::State& state) {
  run(state, "sqlite", std::nullopt, kSqliteQuery);
}
// The same file as ours, so that temporary tables go to the same place.
void BM_Client_SQLite(benchmark::State& state) {
  run_client(state, {"sqlite3", (setup().folder / "bench.db").string(), kSqliteQuery});
}
// Peak memory of a 10,000,000-row SQLite result against the size of its reply text; alone in
// its process for a figure of its own (--benchmark_filter=PeakMemory).
void BM_PeakMemory_SQLite10M(benchmark::State& state) {
  auto& s = setup();
  db_client::DbClientContext context{s.secrets, s.credentials};
  std::size_t reply_bytes = 0;
  for (auto _ : state) {
    json::Json reply = db_client::db_run_query(
        context, s.ids["sqlite"], std::nullopt,
        "WITH RECURSIVE s(g) AS (SELECT 1 UNION ALL SELECT g + 1 FROM s WHERE g < 10000000) "
        "SELECT g AS id, g * 2 AS doubled, 'name-' || g AS name, g / 3.0 AS third, "
        "'constant text' AS note FROM s");
    std::string text = json::dump(reply);
    reply_bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_mb"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
  state.counters["reply_mb"] = static_cast<double>(reply_bytes) / (1024.0 * 1024.0);
  state.counters["peak_per_reply"] =
      static_cast<double>(usage.ru_maxrss) * 1024.0 / static_cast<double>(reply_bytes);
}

void BM_RunQuery_Redis(benchmark::State& state) {
  fill_redis_list();
  run(state, "redis", "db9", "LRANGE big 0 -1");
}
void BM_Client_Redis(benchmark::State& state) {
  fill_redis_list();
  auto env = services();
  run_client(state, {"redis-cli", "-p", env["HALCYRA_TEST_REDIS_PORT"], "-a",
                     env["HALCYRA_TEST_REDIS_PASSWORD"], "--no-auth-warning", "-n", "9", "LRANGE",
                     "big", "0", "-1"});
}

BENCHMARK(BM_RunQuery_MySQL)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Client_MySQL)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_RunQuery_PostgreSQL)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Client_PostgreSQL)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_RunQuery_SQLite)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Client_SQLite)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_RunQuery_Redis)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Client_Redis)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_PeakMemory_SQLite10M)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(1);

}  // namespace

int main(int argc, char** argv) {
  // The 10,000,000-row case runs only when asked for: its peak would hide the others'.
  std::string skip_large = "--benchmark_filter=-PeakMemory";
  std::vector<char*> args{argv[0], skip_large.data()};
  args.insert(args.end(), argv + 1, argv + argc);
  argc = static_cast<int>(args.size());
  args.push_back(nullptr);
  argv = args.data();
  int status = halcyra::bench::run_interleaved(argc, argv, 5,
                                               {{"BM_RunQuery_MySQL", "BM_Client_MySQL"},
                                                {"BM_RunQuery_PostgreSQL", "BM_Client_PostgreSQL"},
                                                {"BM_RunQuery_SQLite", "BM_Client_SQLite"},
                                                {"BM_RunQuery_Redis", "BM_Client_Redis"}});
  return status;
}
