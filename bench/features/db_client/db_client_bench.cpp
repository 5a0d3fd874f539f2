// db_client_run_query as a front end calls it: POST /invoke/db_client_run_query to the bridge
// of the built program (`ferrowind serve`, a child over a data folder of its own), the whole
// answer read off the socket; against the servers' own clients on the same queries, output to
// the null device: `mariadb`, `psql -A` (unaligned, the form that does the least), `sqlite3` on
// the same database file and `redis-cli`. Queries: 1,000,000 rows x 5 named columns; Redis:
// LRANGE of 1,000,000 elements; and the peak memory of a script of 1,000,000 failing statements
// (below). The pairs run interleaved, 7 rounds by default, and the ratio
// ours / theirs of the medians is printed at the end. Counters: the served program's peak
// resident size (peak_rss_mb), the answer's size (reply_mb), each client's own CPU time
// (client_cpu_ms). The servers come from build/test-services.env; the scratch folder is
// removed at the end.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/interleaved_main.hpp"
#include "bench/support/loopback.hpp"
#include "json/json.hpp"
#include "tests/support/served_program.hpp"
#include "tests/support/temp_dir.hpp"
#include "util/files.hpp"
#include "tests/support/test_services_env.hpp"

namespace {

using namespace halcyra;

std::map<std::string, std::string> services() {
  return halcyra::testing::read_test_services(HALCYRA_TEST_SERVICES_ENV);
}

using halcyra::bench::connect_loopback;

// One call as a page's fetch makes it: the request, then the whole answer read. Answers the
// status line and the first bytes of the body; `bytes` gets the body's length.
std::string post(int port, const std::string& token, const std::string& command,
                 const std::string& body, std::size_t& bytes) {
  int fd = connect_loopback(port);
  std::string request = "POST /invoke/" + command +
                        " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
                        "\r\nContent-Type: application/json\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body;
  (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  static std::vector<char> chunk(std::size_t{1} << 20);
  std::string head;
  std::size_t need = std::string::npos;
  std::size_t got = 0;
  std::string start;
  while (need == std::string::npos || got < need) {
    ssize_t n = ::recv(fd, chunk.data(), chunk.size(), 0);
    if (n <= 0) break;
    if (need == std::string::npos) {
      head.append(chunk.data(), static_cast<std::size_t>(n));
      std::size_t end = head.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      std::size_t at = head.find("Content-Length: ");
      need = at == std::string::npos ? 0 : std::strtoul(head.c_str() + at + 16, nullptr, 10);
      got = head.size() - end - 4;
      start = head.substr(end + 4, 64);
      head.resize(end);
    } else {
      if (start.size() < 64) start.append(chunk.data(), std::min<std::size_t>(n, 64));
      got += static_cast<std::size_t>(n);
    }
  }
  ::close(fd);
  bytes = got;
  return head.substr(0, head.find("\r\n")) + " " + start;
}

struct Setup {
  halcyra::testing::TempDir scratch;
  std::unique_ptr<halcyra::testing::ServedProgram> served;
  int port = 0;
  std::string token;
  std::map<std::string, std::int64_t> ids;
  std::filesystem::path sqlite_file = scratch.path() / "bench.db";

  Setup() {
    std::ofstream(sqlite_file).close();
    served = std::make_unique<halcyra::testing::ServedProgram>(FERROWIND_EXE, scratch.path());
    auto bridge = served->bridge();
    if (!bridge) std::abort();
    port = bridge->first;
    token = bridge->second;
    auto env = services();
    auto add = [&](const std::string& type, const std::string& prefix, const std::string& host) {
      json::Json payload = {{"name", type}, {"type", type}, {"host", host}};
      if (!prefix.empty()) {
        payload["port"] = std::atoi(env[prefix + "PORT"].c_str());
        payload["username"] = env[prefix + "USER"];
        payload["password"] = env[prefix + "PASSWORD"];
        payload["save_password"] = true;
      }
      std::size_t bytes = 0;
      // The record's id comes first: {"success":true,"data":{"id":N,...
      std::string answer = post(port, token, "db_client_create_connection",
                                json::dump(json::Json{{"payload", payload}}), bytes);
      std::size_t at = answer.find("\"id\":");
      if (at == std::string::npos) std::abort();
      ids[type] = std::atoll(answer.c_str() + at + 5);
    };
    add("mysql", "HALCYRA_TEST_MYSQL_", "127.0.0.1");
    add("postgresql", "HALCYRA_TEST_POSTGRES_", "127.0.0.1");
    add("redis", "HALCYRA_TEST_REDIS_", "127.0.0.1");
    add("sqlite", "", sqlite_file.string());
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

double served_status_mb(const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(setup().served->pid()) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key + ":", 0) == 0) return std::atof(line.c_str() + key.size() + 1) / 1024.0;
  return 0;
}

std::string run_args(const std::string& type, const std::optional<std::string>& db,
                     const std::string& sql) {
  return json::dump(json::Json{{"connectionId", setup().ids[type]},
                               {"dbName", db ? json::Json(*db) : json::Json(nullptr)},
                               {"sqlText", sql}});
}

void run(benchmark::State& state, const std::string& type, const std::optional<std::string>& db,
         const std::string& sql) {
  auto& s = setup();
  const std::string body = run_args(type, db, sql);
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string start = post(s.port, s.token, "db_client_run_query", body, bytes);
    if (start.rfind("HTTP/1.1 200 OK {\"success\":true", 0) != 0) {
      state.SkipWithError(start.c_str());
      return;
    }
  }
  state.counters["reply_mb"] = static_cast<double>(bytes) / (1024.0 * 1024.0);
  state.counters["peak_rss_mb"] = served_status_mb("VmHWM");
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
    std::size_t bytes = 0;
    post(setup().port, setup().token, "db_client_run_query",
         run_args("redis", "db9",
                  "DEL big; EVAL \"for i=1,1000000,1000 do local t={} for j=i,i+999 do "
                  "t[#t+1]='element-'..j end redis.call('RPUSH', KEYS[1], unpack(t)) end\" 1 big"),
         bytes);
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

void BM_Bridge_MySQL(benchmark::State& state) {
  run(state, "mysql", "mysql", kMysqlQuery);
}
void BM_Client_MySQL(benchmark::State& state) {
  auto env = services();
  run_client(state, {"mariadb", "--no-defaults", "-h127.0.0.1",
                     "-P" + env["HALCYRA_TEST_MYSQL_PORT"], "-u" + env["HALCYRA_TEST_MYSQL_USER"],
                     "-p" + env["HALCYRA_TEST_MYSQL_PASSWORD"], "mysql", "-e", kMysqlQuery});
}
void BM_Bridge_PostgreSQL(benchmark::State& state) {
  run(state, "postgresql", std::nullopt, kPostgresQuery);
}
// Unaligned output: psql's least work per row.
void BM_Client_PostgreSQL(benchmark::State& state) {
  auto env = services();
  run_client(state,
             {"psql", "-X", "-A", "-h", "127.0.0.1", "-p", env["HALCYRA_TEST_POSTGRES_PORT"], "-U",
              env["HALCYRA_TEST_POSTGRES_USER"], "postgres", "-c", kPostgresQuery},
             {"PGPASSWORD=" + env["HALCYRA_TEST_POSTGRES_PASSWORD"]});
}
void BM_Bridge_SQLite(benchmark::State& state) {
  run(state, "sqlite", std::nullopt, kSqliteQuery);
}
// The same file as ours, so that temporary tables go to the same place.
void BM_Client_SQLite(benchmark::State& state) {
  run_client(state, {"sqlite3", setup().sqlite_file.string(), kSqliteQuery});
}
void BM_Bridge_Redis(benchmark::State& state) {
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

// Peak memory of the served program over a 10,000,000-row SQLite reply against the reply's
// size; alone in its run for a figure of its own (--benchmark_filter=PeakMemory).
void BM_PeakMemory_SQLite10M(benchmark::State& state) {
  auto& s = setup();
  const std::string body = run_args(
      "sqlite", std::nullopt,
      "WITH RECURSIVE s(g) AS (SELECT 1 UNION ALL SELECT g + 1 FROM s WHERE g < 10000000) "
      "SELECT g AS id, g * 2 AS doubled, 'name-' || g AS name, g / 3.0 AS third, "
      "'constant text' AS note FROM s");
  const double before = served_status_mb("VmRSS");
  std::size_t bytes = 0;
  for (auto _ : state) post(s.port, s.token, "db_client_run_query", body, bytes);
  const double peak = served_status_mb("VmHWM");
  state.counters["before_rss_mb"] = before;
  state.counters["peak_rss_mb"] = peak;
  state.counters["reply_mb"] = static_cast<double>(bytes) / (1024.0 * 1024.0);
  state.counters["peak_growth_per_reply"] =
      (peak - before) * 1024.0 * 1024.0 / static_cast<double>(bytes);
}

// The same for a Redis reply of 10,000,000 elements (LRANGE), against the large-reply goal of
// the database client: the peak above the size before the call within 1.2 times the reply plus
// 40 MiB (`goal_met`). The list is made by the server and removed afterwards
// (--benchmark_filter=PeakMemory_Redis).
void BM_PeakMemory_Redis10M(benchmark::State& state) {
  auto& s = setup();
  std::size_t bytes = 0;
  post(s.port, s.token, "db_client_run_query",
       run_args("redis", "db8",
                "DEL huge; EVAL \"for i=1,10000000,1000 do local t={} for j=i,i+999 do "
                "t[#t+1]='element-'..j end redis.call('RPUSH', KEYS[1], unpack(t)) end\" 1 huge"),
       bytes);
  // The peak counts from here ("5": the kernel's high-water mark starts again at the present size).
  std::ofstream("/proc/" + std::to_string(s.served->pid()) + "/clear_refs") << "5";
  const double before = served_status_mb("VmRSS");
  const std::string body = run_args("redis", "db8", "LRANGE huge 0 -1");
  for (auto _ : state) post(s.port, s.token, "db_client_run_query", body, bytes);
  const double peak = served_status_mb("VmHWM");
  std::size_t ignored = 0;
  post(s.port, s.token, "db_client_run_query", run_args("redis", "db8", "DEL huge"), ignored);
  const double reply_mb = static_cast<double>(bytes) / (1024.0 * 1024.0);
  state.counters["before_rss_mb"] = before;
  state.counters["peak_rss_mb"] = peak;
  state.counters["reply_mb"] = reply_mb;
  state.counters["peak_growth_per_reply"] = (peak - before) / reply_mb;
  state.counters["goal_met"] = peak - before <= 1.2 * reply_mb + 40.0 ? 1 : 0;
}

// Peak memory of a script of 1,000,000 failing statements (INSERT INTO a table that does not
// exist), played by db_client_execute_sql_file: through the bridge with an event stream
// attached and read (the peak resident size of `ferrowind serve` above its size before the
// call), and through `ferrowind invoke` (its peak resident size above that of `invoke greet`).
// The goal: at most 64 MiB above the base either way (`goal_met`). Alone in its run
// (--benchmark_filter=PeakMemory_Script).
constexpr int kFailingStatements = 1'000'000;

std::string failing_script() {
  const std::filesystem::path file = setup().scratch.path() / "failing.sql";
  if (!std::filesystem::exists(file)) {
    std::ofstream out(file);
    for (int i = 0; i < kFailingStatements; ++i)
      out << "INSERT INTO hal_no_such_table VALUES (" << i << ", 'a failing row');\n";
  }
  return file.string();
}

// Reads the bridge's event stream to its end on a thread of its own, as a page does.
class EventReader {
 public:
  EventReader(int port, const std::string& token) : fd_(connect_loopback(port)) {
    const std::string request = "GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                                token + "\r\n\r\n";
    (void)!::send(fd_, request.data(), request.size(), MSG_NOSIGNAL);
    reader_ = std::thread([this] {
      std::vector<char> chunk(1 << 16);
      while (::recv(fd_, chunk.data(), chunk.size(), 0) > 0) {
      }
    });
  }
  ~EventReader() {
    ::shutdown(fd_, SHUT_RDWR);
    reader_.join();
    ::close(fd_);
  }

 private:
  int fd_;
  std::thread reader_;
};

// A child's peak resident size in MiB (its rusage), its output to `out` (the null device when
// none), its errors and events to the null device.
double child_peak_mb(std::vector<std::string> args, const std::string& out = "/dev/null") {
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) return -1;
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void script_peak(benchmark::State& state, const std::string& type) {
  auto& s = setup();
  const std::string file = failing_script();
  // A database of the server's own; the table the statements name is in none.
  const json::Json args = {{"connectionId", s.ids[type]},
                           {"dbName", type == "mysql" ? "mysql" : "postgres"},
                           {"filePath", file}};
  std::size_t bytes = 0;
  double bridge_growth = 0;
  double invoke_growth = 0;
  std::string start;
  for (auto _ : state) {
    {
      EventReader events(s.port, s.token);
      std::ofstream("/proc/" + std::to_string(s.served->pid()) + "/clear_refs") << "5";
      const double before = served_status_mb("VmRSS");
      start = post(s.port, s.token, "db_client_execute_sql_file", json::dump(args), bytes);
      bridge_growth = served_status_mb("VmHWM") - before;
    }
    // The command line runs the script in its own process only over a data folder no back end
    // holds: one of its own, its connection made there first.
    const std::string data_dir = (s.scratch.path() / ("invoke-" + type)).string();
    const std::string made = (s.scratch.path() / "made.json").string();
    auto env = services();
    const std::string prefix = type == "mysql" ? "HALCYRA_TEST_MYSQL_" : "HALCYRA_TEST_POSTGRES_";
    const json::Json payload = {{"name", type},
                                {"type", type},
                                {"host", "127.0.0.1"},
                                {"port", std::atoi(env[prefix + "PORT"].c_str())},
                                {"username", env[prefix + "USER"]},
                                {"password", env[prefix + "PASSWORD"]},
                                {"save_password", true}};
    child_peak_mb({FERROWIND_EXE, "invoke", "db_client_create_connection",
                   json::dump(json::Json{{"payload", payload}}), "--data-dir", data_dir},
                  made);
    json::Json in_process = args;
    try {
      in_process["connectionId"] = json::parse(util::read_file(made))["data"]["id"];
    } catch (const std::exception&) {
      state.SkipWithError("no connection made for the command line");
      return;
    }
    const double base = child_peak_mb({FERROWIND_EXE, "invoke", "greet", "{\"name\":\"x\"}",
                                       "--data-dir", data_dir});
    const std::string answered = (s.scratch.path() / "answered.json").string();
    invoke_growth = child_peak_mb({FERROWIND_EXE, "invoke", "db_client_execute_sql_file",
                                   json::dump(in_process), "--data-dir", data_dir},
                                  answered) -
                    base;
    if (util::read_file(answered).find("\"total\":" + std::to_string(kFailingStatements)) ==
        std::string::npos)
      start = "the command line's run: " + util::read_file(answered).substr(0, 300);
  }
  if (start.find("\"total\":" + std::to_string(kFailingStatements)) == std::string::npos)
    state.SkipWithError(start.c_str());
  state.counters["bridge_peak_growth_mb"] = bridge_growth;
  state.counters["invoke_peak_growth_mb"] = invoke_growth;
  state.counters["goal_met"] = bridge_growth <= 64 && invoke_growth <= 64 ? 1 : 0;
}

void BM_PeakMemory_Script1MFailing_PostgreSQL(benchmark::State& state) {
  script_peak(state, "postgresql");
}
void BM_PeakMemory_Script1MFailing_MySQL(benchmark::State& state) { script_peak(state, "mysql"); }

BENCHMARK(BM_PeakMemory_Script1MFailing_PostgreSQL)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);
BENCHMARK(BM_PeakMemory_Script1MFailing_MySQL)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

constexpr int kIterations = 2;
BENCHMARK(BM_Bridge_MySQL)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(kIterations);
BENCHMARK(BM_Client_MySQL)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(kIterations);
BENCHMARK(BM_Bridge_PostgreSQL)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(kIterations);
BENCHMARK(BM_Client_PostgreSQL)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(kIterations);
BENCHMARK(BM_Bridge_SQLite)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(kIterations);
BENCHMARK(BM_Client_SQLite)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(kIterations);
BENCHMARK(BM_Bridge_Redis)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(kIterations);
BENCHMARK(BM_Client_Redis)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(kIterations);
BENCHMARK(BM_PeakMemory_SQLite10M)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(1);
BENCHMARK(BM_PeakMemory_Redis10M)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(1);

}  // namespace

int main(int argc, char** argv) {
  // The 10,000,000-row cases run only when asked for: their peak would hide the others'.
  std::string skip_large = "--benchmark_filter=-PeakMemory";
  std::vector<char*> args{argv[0], skip_large.data()};
  args.insert(args.end(), argv + 1, argv + argc);
  argc = static_cast<int>(args.size());
  args.push_back(nullptr);
  argv = args.data();
  return halcyra::bench::run_interleaved(argc, argv, 7,
                                         {{"BM_Bridge_MySQL", "BM_Client_MySQL"},
                                          {"BM_Bridge_PostgreSQL", "BM_Client_PostgreSQL"},
                                          {"BM_Bridge_SQLite", "BM_Client_SQLite"},
                                          {"BM_Bridge_Redis", "BM_Client_Redis"}});
}
