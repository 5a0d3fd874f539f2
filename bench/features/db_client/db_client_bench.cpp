// db_client_run_query's work on a 1,000,000-row, 5-column result from MariaDB, PostgreSQL
// and SQLite, and a 1,000,000-element Redis list, with the peak resident memory of the
// process as a counter. The servers come from build/test-services.env.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "db/database.hpp"
#include "features/db_client/credentials.hpp"
#include "features/db_client/work.hpp"

namespace {

using namespace halcyra;

std::map<std::string, std::string> services() {
  std::map<std::string, std::string> out;
  const char* path = std::getenv("TEST_SERVICES_ENV");
  std::ifstream in(path ? path : HALCYRA_TEST_SERVICES_ENV);
  std::string line;
  while (std::getline(in, line))
    if (auto eq = line.find('='); eq != std::string::npos)
      out[line.substr(0, eq)] = line.substr(eq + 1);
  return out;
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

void BM_RunQuery_MySQL(benchmark::State& state) {
  run(state, "mysql", "mysql",
      "SELECT seq AS id, seq * 2 AS doubled, CONCAT('name-', seq) AS name, seq / 3 AS third, "
      "'constant text' AS note FROM seq_1_to_1000000");
}
void BM_RunQuery_PostgreSQL(benchmark::State& state) {
  run(state, "postgresql", std::nullopt,
      "SELECT g AS id, g * 2 AS doubled, 'name-' || g AS name, g / 3.0 AS third, 'constant text' "
      "AS note FROM generate_series(1, 1000000) g");
}
void BM_RunQuery_SQLite(benchmark::State& state) {
  run(state, "sqlite", std::nullopt,
      "WITH RECURSIVE s(g) AS (SELECT 1 UNION ALL SELECT g + 1 FROM s WHERE g < 1000000) "
      "SELECT g AS id, g * 2 AS doubled, 'name-' || g AS name, g / 3.0 AS third, 'constant text' "
      "AS note FROM s");
}
void BM_RunQuery_Redis(benchmark::State& state) {
  auto& s = setup();
  db_client::DbClientContext context{s.secrets, s.credentials};
  db_client::db_run_query(
      context, s.ids["redis"], "db9",
      "DEL big; EVAL \"for i=1,1000000,1000 do local t={} for j=i,i+999 do "
      "t[#t+1]='element-'..j end redis.call('RPUSH', KEYS[1], unpack(t)) end\" 1 big");
  run(state, "redis", "db9", "LRANGE big 0 -1");
}

BENCHMARK(BM_RunQuery_MySQL)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_RunQuery_PostgreSQL)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_RunQuery_SQLite)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_RunQuery_Redis)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
