// A large query reply through each way out of the built program: `ferrowind invoke` and the
// bridge of `ferrowind serve`. The reply is written as its rows are read and goes out in the
// pieces it was written into, so the program's peak stays near the reply's own size, and the
// memory goes back to the system once the reply is sent.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "json/json.hpp"
#include "tests/support/connection_flood.hpp"
#include "tests/support/served_program.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_services_env.hpp"

extern char** environ;

namespace halcyra::program {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr double kMiB = 1024.0 * 1024.0;
// What the program may hold beside the reply: its own start-up size is measured, this is for
// the allocator's rounding and the rows' last unfinished block.
constexpr double kSlackMiB = 40.0;

// 500,000 rows of about 230 bytes: a reply of about 115 MB in a second or so.
constexpr std::string_view kQuery =
    "WITH RECURSIVE s(g) AS (SELECT 1 UNION ALL SELECT g + 1 FROM s WHERE g < 500000) "
    "SELECT g AS id, printf('%0200d', g) AS pad FROM s";

std::string run_query_args(std::int64_t id) {
  return json::dump(json::Json{{"connectionId", id}, {"dbName", nullptr}, {"sqlText", kQuery}});
}

// A child's end: its exit code, what it wrote (or only how much, past `keep` bytes) and its peak
// resident size.
struct Ended {
  int exit_code = -1;
  std::string head;         // the first `keep` bytes of standard output
  std::string tail;         // the last bytes of standard output
  std::size_t out_bytes = 0;
  double peak_mib = 0;
};

Ended run_program(const std::vector<std::string>& args, const fs::path& home,
                  std::size_t keep = 1 << 20) {
  int out[2];
  EXPECT_EQ(::pipe(out), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::close(out[1]);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / "share").c_str(), 1);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execve(argv[0], argv.data(), environ);
    ::_exit(127);
  }
  ::close(out[1]);
  Ended ended;
  std::vector<char> buffer(1 << 20);
  while (true) {
    ssize_t n = ::read(out[0], buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    ended.out_bytes += static_cast<std::size_t>(n);
    if (ended.head.size() < keep)
      ended.head.append(buffer.data(), std::min<std::size_t>(n, keep - ended.head.size()));
    ended.tail.append(buffer.data(), static_cast<std::size_t>(n));
    if (ended.tail.size() > 256) ended.tail.erase(0, ended.tail.size() - 256);
  }
  ::close(out[0]);
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  ended.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  ended.peak_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;
  return ended;
}

// A kB figure of /proc/PID/status ("VmRSS", "VmHWM") in MiB.
double status_mib(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key + ":", 0) == 0) return std::atof(line.c_str() + key.size() + 1) / 1024.0;
  return -1;
}

class LargeReplyTest : public ::testing::Test {
 protected:
  void SetUp() override {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer's shadow memory and its quarantine of freed blocks are most of what such a
    // program holds: its resident size says nothing of the reply's.
    GTEST_SKIP() << "resident sizes of the sanitizer build do not measure the program";
#endif
    fs::create_directories(home_);
    std::ofstream(database_file_).close();
    Ended created = invoke("db_client_create_connection",
                           json::dump(json::Json{{"payload",
                                                  {{"name", "large"},
                                                   {"type", "sqlite"},
                                                   {"host", database_file_.string()}}}}));
    ASSERT_EQ(created.exit_code, 0) << created.head;
    json::Json reply = json::parse(created.head);
    ASSERT_EQ(reply["success"], true) << created.head;
    id_ = reply["data"]["id"].get<std::int64_t>();
  }

  Ended invoke(const std::string& command, const std::string& args, std::size_t keep = 1 << 20) {
    return run_program(
        {FERROWIND_EXE, "invoke", command, args, "--data-dir", data_dir_.string()}, home_, keep);
  }

  halcyra::testing::TempDir scratch_;
  fs::path home_ = scratch_.path() / "home";
  fs::path data_dir_ = halcyra::testing::ServedProgram::data_dir(scratch_.path());
  fs::path database_file_ = scratch_.path() / "rows.db";
  std::int64_t id_ = 0;
};

TEST_F(LargeReplyTest, TheCommandLineWritesTheReplyWithoutASecondCopy) {
  Ended small = invoke("greet", R"({"name":"Ann"})");
  ASSERT_EQ(small.exit_code, 0);
  Ended large = invoke("db_client_run_query", run_query_args(id_), 4096);
  ASSERT_EQ(large.exit_code, 0) << large.head.substr(0, 300);
  EXPECT_EQ(large.head.rfind(R"({"success":true,"data":{"kind":"result","sql":)", 0), 0u)
      << large.head.substr(0, 300);
  EXPECT_NE(large.tail.find(R"("pad":"00000000000000000000)"), std::string::npos) << large.tail;
  EXPECT_NE(large.tail.find("0500000\"}],\"duration_ms\":"), std::string::npos) << large.tail;
  const double reply_mib = static_cast<double>(large.out_bytes) / kMiB;
  ASSERT_GT(reply_mib, 100.0);
  EXPECT_LE(large.peak_mib - small.peak_mib, 1.2 * reply_mib + kSlackMiB)
      << "reply " << reply_mib << " MiB, peak " << large.peak_mib << " MiB, start-up "
      << small.peak_mib << " MiB";
}

// Reads one HTTP answer to the end, keeping its head and counting its body.
struct HttpAnswer {
  std::string head;
  std::string body_start;
  std::size_t body_bytes = 0;
  std::size_t content_length = 0;
};

std::optional<HttpAnswer> post(int port, const std::string& token, const std::string& path,
                               const std::string& body) {
  int fd = halcyra::testing::connect_loopback(port);
  if (fd < 0) return std::nullopt;
  std::string request = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                        token + "\r\nContent-Type: application/json\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  HttpAnswer answer;
  std::string buffer;
  std::vector<char> chunk(1 << 20);
  const auto until = std::chrono::steady_clock::now() + 60s;
  bool in_body = false;
  while (std::chrono::steady_clock::now() < until) {
    pollfd wait{fd, POLLIN, 0};
    if (::poll(&wait, 1, 1000) <= 0) continue;
    ssize_t n = ::recv(fd, chunk.data(), chunk.size(), 0);
    if (n <= 0) break;
    if (in_body) {
      if (answer.body_start.size() < 4096)
        answer.body_start.append(chunk.data(), std::min<std::size_t>(n, 4096));
      answer.body_bytes += static_cast<std::size_t>(n);
    } else {
      buffer.append(chunk.data(), static_cast<std::size_t>(n));
      std::size_t end = buffer.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      answer.head = buffer.substr(0, end);
      std::size_t at = answer.head.find("Content-Length: ");
      if (at != std::string::npos) answer.content_length = std::stoull(answer.head.substr(at + 16));
      answer.body_start = buffer.substr(end + 4, 4096);
      answer.body_bytes = buffer.size() - end - 4;
      buffer.clear();
      in_body = true;
    }
    if (in_body && answer.body_bytes >= answer.content_length) break;
  }
  ::close(fd);
  return answer;
}

// One large answer through the bridge of `ferrowind serve`: its peak above the size before the
// call, and the size once the answer is sent.
// `first` is a small query run before, so that what the database client loads counts as
// start-up.
void expect_bridge_answer_bounded(halcyra::testing::ServedProgram& served, int port,
                                  const std::string& token, std::int64_t id,
                                  const std::optional<std::string>& db, const std::string& sql,
                                  const std::string& first = "SELECT 1") {
  auto args = [&](const std::string& text) {
    return json::dump(json::Json{{"connectionId", id},
                                 {"dbName", db ? json::Json(*db) : json::Json(nullptr)},
                                 {"sqlText", text}});
  };
  auto small = post(port, token, "/invoke/db_client_run_query", args(first));
  ASSERT_TRUE(small);
  ASSERT_EQ(small->body_start.rfind(R"({"success":true)", 0), 0u) << small->body_start;
  std::this_thread::sleep_for(300ms);
  // The peak counts from here ("5": the kernel's high-water mark starts again at the present size).
  std::ofstream("/proc/" + std::to_string(served.pid()) + "/clear_refs") << "5";
  const double before = status_mib(served.pid(), "VmRSS");
  ASSERT_GT(before, 0);

  auto large = post(port, token, "/invoke/db_client_run_query", args(sql));
  ASSERT_TRUE(large);
  EXPECT_NE(large->head.find("HTTP/1.1 200"), std::string::npos) << large->head;
  EXPECT_EQ(large->body_bytes, large->content_length);
  EXPECT_EQ(large->body_start.rfind(R"({"success":true,"data":{"kind":"result")", 0), 0u)
      << large->body_start.substr(0, 300);
  const double reply_mib = static_cast<double>(large->body_bytes) / kMiB;
  ASSERT_GT(reply_mib, 100.0);
  const double peak = status_mib(served.pid(), "VmHWM");
  EXPECT_LE(peak - before, 1.2 * reply_mib + kSlackMiB)
      << "reply " << reply_mib << " MiB, peak " << peak << " MiB, before " << before << " MiB";

  // Once the answer is written the memory goes back, after a short quiet moment.
  double after = status_mib(served.pid(), "VmRSS");
  for (int i = 0; i < 50 && after - before > kSlackMiB; ++i) {
    std::this_thread::sleep_for(100ms);
    after = status_mib(served.pid(), "VmRSS");
  }
  EXPECT_LE(after - before, kSlackMiB) << "before " << before << " MiB, after " << after << " MiB";
}

TEST_F(LargeReplyTest, TheBridgeSendsTheReplyInItsPiecesAndGivesTheMemoryBack) {
  halcyra::testing::ServedProgram served(FERROWIND_EXE, scratch_.path());
  auto bridge = served.bridge();
  ASSERT_TRUE(bridge);
  expect_bridge_answer_bounded(served, bridge->first, bridge->second, id_, std::nullopt,
                               std::string(kQuery));
}

// The servers' rows the same way: MariaDB's streamed, PostgreSQL's read one at a time, a Redis
// reply's elements written as they arrive, so that no client library holds a whole result
// beside the answer.
TEST_F(LargeReplyTest, ServerRowsThroughTheBridgeCostTheirAnswerOnce) {
  auto env = halcyra::testing::read_test_services(HALCYRA_TEST_SERVICES_ENV);
  ASSERT_FALSE(env["HALCYRA_TEST_POSTGRES_PORT"].empty())
      << "no test servers: run scripts/test-services start";
  halcyra::testing::ServedProgram served(FERROWIND_EXE, scratch_.path());
  auto bridge = served.bridge();
  ASSERT_TRUE(bridge);
  auto [port, token] = *bridge;
  struct Case {
    std::string type, prefix;
    std::optional<std::string> db;
    std::string sql;
    std::string first;  // run before the large query
    std::string last;   // run after it (empty: nothing)
  };
  const Case cases[] = {
      {"postgresql", "HALCYRA_TEST_POSTGRES_", std::nullopt,
       "SELECT g AS id, lpad(g::text, 200, '0') AS pad FROM generate_series(1, 500000) g",
       "SELECT 1", ""},
      {"mysql", "HALCYRA_TEST_MYSQL_", "mysql",
       "SELECT seq AS id, LPAD(seq, 200, '0') AS pad FROM seq_1_to_500000", "SELECT 1", ""},
      // 500,000 elements of 220 bytes, made by the server itself.
      {"redis", "HALCYRA_TEST_REDIS_", "db11", "LRANGE large_reply 0 -1",
       "DEL large_reply; EVAL \"for i=1,500000,1000 do local t={} for j=i,i+999 do "
       "t[#t+1]=string.rep('x', 214) .. j end redis.call('RPUSH', KEYS[1], unpack(t)) end\" 1 "
       "large_reply",
       "DEL large_reply"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    json::Json payload = {{"name", c.type},
                          {"type", c.type},
                          {"host", "127.0.0.1"},
                          {"port", std::atoi(env[c.prefix + "PORT"].c_str())},
                          {"password", env[c.prefix + "PASSWORD"]},
                          {"save_password", true}};
    if (c.type != "redis") payload["username"] = env[c.prefix + "USER"];
    auto created = post(port, token, "/invoke/db_client_create_connection",
                        json::dump(json::Json{{"payload", payload}}));
    ASSERT_TRUE(created);
    std::size_t at = created->body_start.find("\"id\":");
    ASSERT_NE(at, std::string::npos) << created->body_start;
    const std::int64_t id = std::atoll(created->body_start.c_str() + at + 5);
    expect_bridge_answer_bounded(served, port, token, id, c.db, c.sql, c.first);
    if (!c.last.empty())
      post(port, token, "/invoke/db_client_run_query",
           json::dump(json::Json{{"connectionId", id}, {"dbName", *c.db}, {"sqlText", c.last}}));
  }
}

}  // namespace
}  // namespace halcyra::program
