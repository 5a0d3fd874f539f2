// A large query reply through each way out of the built program: `ferrowind invoke`, which
// writes the reply in the pieces its rows were written into (the program's peak near the reply's
// own size), and the bridge of `ferrowind serve`, which sends the reply while its rows are read
// (the peak a few blocks of rows), a failure or a peer gone in the middle included. The memory
// goes back to the system once the reply is sent.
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
#include "json/last_value_wins.hpp"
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
// The sanitizer's shadow memory and its quarantine of freed blocks are most of what such a
// program holds: its resident size says nothing of the reply's, and only the texts are checked.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kMeasuresMemory = false;
#else
constexpr bool kMeasuresMemory = true;
#endif
// What the program may hold beside its start-up size while it sends a reply as its rows are read.
constexpr double kStreamedSlackMiB = 24.0;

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
  if (kMeasuresMemory) {
    EXPECT_LE(large.peak_mib - small.peak_mib, 1.2 * reply_mib + kSlackMiB)
        << "reply " << reply_mib << " MiB, peak " << large.peak_mib << " MiB, start-up "
        << small.peak_mib << " MiB";
  }
}

// One HTTP answer read to its end: its head and its body (a chunked one decoded).
struct HttpAnswer {
  std::string head;
  std::string body;
  bool chunked = false;
  bool complete = false;  // the body's declared length came, or its last chunk
};

// The chunked body's bytes from `at` on in `raw`; none while it is not complete.
std::optional<std::string> dechunk(const std::string& raw, std::size_t at) {
  std::string body;
  while (true) {
    std::size_t line = raw.find("\r\n", at);
    if (line == std::string::npos) return std::nullopt;
    const std::size_t size = std::stoull(raw.substr(at, line - at), nullptr, 16);
    at = line + 2;
    if (size == 0) {
      if (raw.compare(at, 2, "\r\n") != 0) return std::nullopt;
      return body;
    }
    if (raw.size() < at + size + 2) return std::nullopt;
    body.append(raw, at, size);
    at += size + 2;
  }
}

std::optional<HttpAnswer> post(int port, const std::string& token, const std::string& path,
                               const std::string& body, const char* version = "HTTP/1.1",
                               std::chrono::milliseconds stall = 0ms) {
  int fd = halcyra::testing::connect_loopback(port);
  if (fd < 0) return std::nullopt;
  std::string request = "POST " + path + " " + version +
                        "\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
                        "\r\nContent-Type: application/json\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::this_thread::sleep_for(stall);
  // Read until the peer closes (the request asked for it), within a minute. Room for the largest
  // answer is made at once (pages not written cost nothing), so that growing it never keeps this
  // reader from the socket while the answer streams.
  std::string raw;
  raw.reserve(std::size_t{192} << 20);
  std::vector<char> chunk(1 << 20);
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < until) {
    pollfd wait{fd, POLLIN, 0};
    if (::poll(&wait, 1, 1000) <= 0) continue;
    ssize_t n = ::recv(fd, chunk.data(), chunk.size(), 0);
    if (n <= 0) break;
    raw.append(chunk.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  HttpAnswer answer;
  std::size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return answer;
  answer.head = raw.substr(0, end);
  answer.chunked = answer.head.find("Transfer-Encoding: chunked") != std::string::npos;
  if (answer.chunked) {
    auto decoded = dechunk(raw, end + 4);
    answer.complete = decoded.has_value();
    answer.body = decoded.value_or(raw.substr(end + 4));
  } else {
    answer.body = raw.substr(end + 4);
    std::size_t at = answer.head.find("Content-Length: ");
    answer.complete =
        at != std::string::npos && std::stoull(answer.head.substr(at + 16)) == answer.body.size();
  }
  return answer;
}

std::string run_query_body(std::int64_t id, const std::optional<std::string>& db,
                           const std::string& sql) {
  return json::dump(json::Json{{"connectionId", id},
                               {"dbName", db ? json::Json(*db) : json::Json(nullptr)},
                               {"sqlText", sql}});
}

std::string zero_duration(std::string text) {
  std::size_t at = text.rfind("\"duration_ms\":");
  if (at == std::string::npos) return text;
  std::size_t digits = at + 14, stop = text.find_first_not_of("0123456789", digits);
  return text.replace(digits, stop - digits, "0");
}

// One large answer through the bridge of `ferrowind serve`, sent as its rows are read: its
// peak above the size before the call stays far below the answer's own size, and the size once
// the answer is sent comes back. `first` is a small query run before, so that what the database
// client loads counts as start-up. Answers the body.
std::string expect_bridge_answer_bounded(halcyra::testing::ServedProgram& served, int port,
                                         const std::string& token, std::int64_t id,
                                         const std::optional<std::string>& db,
                                         const std::string& sql,
                                         const std::string& first = "SELECT 1") {
  auto small = post(port, token, "/invoke/db_client_run_query", run_query_body(id, db, first));
  EXPECT_TRUE(small && small->complete && !small->chunked);
  if (!small) return "";
  EXPECT_EQ(small->body.rfind(R"({"success":true)", 0), 0u) << small->body;
  std::this_thread::sleep_for(300ms);
  // The peak counts from here ("5": the kernel's high-water mark starts again at the present size).
  std::ofstream("/proc/" + std::to_string(served.pid()) + "/clear_refs") << "5";
  const double before = status_mib(served.pid(), "VmRSS");
  EXPECT_GT(before, 0);

  auto large = post(port, token, "/invoke/db_client_run_query", run_query_body(id, db, sql));
  EXPECT_TRUE(large);
  if (!large) return "";
  EXPECT_NE(large->head.find("HTTP/1.1 200"), std::string::npos) << large->head;
  EXPECT_TRUE(large->chunked) << large->head;
  EXPECT_TRUE(large->complete);
  EXPECT_EQ(large->body.rfind(R"({"success":true,"data":{"kind":"result")", 0), 0u)
      << large->body.substr(0, 300);
  const double reply_mib = static_cast<double>(large->body.size()) / kMiB;
  EXPECT_GT(reply_mib, 100.0);
  const double peak = status_mib(served.pid(), "VmHWM");
  if (!kMeasuresMemory) return large->body;
  EXPECT_LE(peak - before, kStreamedSlackMiB)
      << "reply " << reply_mib << " MiB, peak " << peak << " MiB, before " << before << " MiB";

  // Once the answer is written the memory goes back, after a short quiet moment.
  double after = status_mib(served.pid(), "VmRSS");
  for (int i = 0; i < 50 && after - before > kSlackMiB; ++i) {
    std::this_thread::sleep_for(100ms);
    after = status_mib(served.pid(), "VmRSS");
  }
  EXPECT_LE(after - before, kSlackMiB) << "before " << before << " MiB, after " << after << " MiB";
  return large->body;
}

TEST_F(LargeReplyTest, TheBridgeSendsTheReplyAsItsRowsAreReadAndGivesTheMemoryBack) {
  halcyra::testing::ServedProgram served(FERROWIND_EXE, scratch_.path());
  auto bridge = served.bridge();
  ASSERT_TRUE(bridge);
  const std::string streamed = expect_bridge_answer_bounded(
      served, bridge->first, bridge->second, id_, std::nullopt, std::string(kQuery));
  // A client of HTTP/1.0, which takes no chunks, is sent the same text whole.
  auto whole = post(bridge->first, bridge->second, "/invoke/db_client_run_query",
                    run_query_body(id_, std::nullopt, std::string(kQuery)), "HTTP/1.0");
  ASSERT_TRUE(whole);
  EXPECT_FALSE(whole->chunked);
  EXPECT_TRUE(whole->complete);
  EXPECT_TRUE(zero_duration(whole->body) == zero_duration(streamed));
  // A reader that takes nothing for three seconds gets the same text: the rows wait, a few
  // megabytes of them kept, until it reads again.
  std::ofstream("/proc/" + std::to_string(served.pid()) + "/clear_refs") << "5";
  const double before = status_mib(served.pid(), "VmRSS");
  auto late = post(bridge->first, bridge->second, "/invoke/db_client_run_query",
                   run_query_body(id_, std::nullopt, std::string(kQuery)), "HTTP/1.1", 3s);
  ASSERT_TRUE(late);
  EXPECT_TRUE(late->chunked && late->complete);
  EXPECT_TRUE(zero_duration(late->body) == zero_duration(streamed));
  if (kMeasuresMemory) {
    const double peak = status_mib(served.pid(), "VmHWM");
    EXPECT_LE(peak - before, kStreamedSlackMiB) << "peak " << peak << " MiB, before " << before;
  }
}

// A failure after the first rows went out ends the answer as that failure, its body complete;
// a peer that leaves in the middle stops the read, and the bridge goes on.
TEST_F(LargeReplyTest, AFailureOrAPeerGoneInTheMiddleOfAStreamedAnswer) {
  halcyra::testing::ServedProgram served(FERROWIND_EXE, scratch_.path());
  auto bridge = served.bridge();
  ASSERT_TRUE(bridge);
  auto [port, token] = *bridge;
  // abs() of the smallest integer fails at row 100,000, past many blocks of rows.
  const std::string failing =
      "WITH RECURSIVE s(g) AS (SELECT 1 UNION ALL SELECT g + 1 FROM s WHERE g < 200000) "
      "SELECT g, printf('%0100d', g) AS pad, abs(CASE WHEN g = 100000 THEN "
      "-9223372036854775807 - 1 ELSE g END) AS a FROM s";
  auto failed = post(port, token, "/invoke/db_client_run_query",
                     run_query_body(id_, std::nullopt, failing));
  ASSERT_TRUE(failed);
  EXPECT_TRUE(failed->chunked && failed->complete) << failed->head;
  EXPECT_GT(failed->body.size(), std::size_t{10} << 20);
  EXPECT_EQ(json::parse_last_value_wins(failed->body),
            json::Json({{"success", false}, {"data", nullptr}, {"error", "integer overflow"}}));

  // A peer that reads the first megabyte and closes.
  const std::string endless =
      "WITH RECURSIVE s(g) AS (SELECT 1 UNION ALL SELECT g + 1 FROM s WHERE g < 100000000) "
      "SELECT g, printf('%0100d', g) AS pad FROM s";
  int fd = halcyra::testing::connect_loopback(port);
  ASSERT_GE(fd, 0);
  const std::string body = run_query_body(id_, std::nullopt, endless);
  const std::string request = "POST /invoke/db_client_run_query HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                              "Authorization: Bearer " + token +
                              "\r\nContent-Type: application/json\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::size_t got = 0;
  std::vector<char> chunk(1 << 16);
  for (int i = 0; i < 600 && got < (std::size_t{1} << 20); ++i) {
    pollfd wait{fd, POLLIN, 0};
    if (::poll(&wait, 1, 100) <= 0) continue;
    ssize_t n = ::recv(fd, chunk.data(), chunk.size(), 0);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  ASSERT_GE(got, std::size_t{1} << 20);
  // The read ends soon after (the whole of it would take minutes): its history row says why.
  std::string last;
  for (int i = 0; i < 100 && last.find("调用方已断开连接") == std::string::npos; ++i) {
    std::this_thread::sleep_for(100ms);
    auto history = post(port, token, "/invoke/db_client_list_query_history",
                        json::dump(json::Json{{"connectionId", id_}}));
    ASSERT_TRUE(history && history->complete);
    last = history->body;
  }
  EXPECT_NE(last.find("调用方已断开连接，查询已停止"), std::string::npos) << last.substr(0, 500);
  auto after = post(port, token, "/invoke/db_client_run_query",
                    run_query_body(id_, std::nullopt, "SELECT 2 AS two"));
  ASSERT_TRUE(after && after->complete);
  EXPECT_NE(after->body.find(R"("rows":[{"two":2}])"), std::string::npos) << after->body;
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
    std::size_t at = created->body.find("\"id\":");
    ASSERT_NE(at, std::string::npos) << created->body;
    const std::int64_t id = std::atoll(created->body.c_str() + at + 5);
    expect_bridge_answer_bounded(served, port, token, id, c.db, c.sql, c.first);
    if (!c.last.empty())
      post(port, token, "/invoke/db_client_run_query",
           json::dump(json::Json{{"connectionId", id}, {"dbName", *c.db}, {"sqlText", c.last}}));
  }
}

}  // namespace
}  // namespace halcyra::program
