// Streamed replies of `ferrowind serve` bounded together: readers that stall hold, all of
// them, at most the process's budget of kept answers beside their own small base, while the
// bridge goes on answering; and a caller that leaves while its server sends no rows at all (a
// stand-in PostgreSQL flooding notices) has its read stopped and the server's connection ended.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "json/json.hpp"
#include "tests/features/db_client/stand_in_peer.hpp"
#include "tests/support/connection_flood.hpp"
#include "tests/support/served_program.hpp"
#include "tests/support/temp_dir.hpp"

namespace halcyra::program {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

double status_mib(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key + ":", 0) == 0) return std::atof(line.c_str() + key.size() + 1) / 1024.0;
  return -1;
}

// Sends one call and leaves its answer unread: the socket, its receive buffer small, is
// answered into until its window closes.
int call_without_reading(int port, const std::string& token, const std::string& command,
                         const std::string& body) {
  int fd = halcyra::testing::connect_loopback(port, nullptr, 64 * 1024);
  if (fd < 0) return -1;
  const std::string request = "POST /invoke/" + command + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                              "Authorization: Bearer " + token +
                              "\r\nContent-Type: application/json\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  return fd;
}

// One whole call (Connection: close), its answer's body, within `bound`; empty when none came.
std::string call(int port, const std::string& token, const std::string& command,
                 const std::string& body, std::chrono::milliseconds bound = 30000ms) {
  int fd = halcyra::testing::connect_loopback(port);
  if (fd < 0) return "";
  const std::string request = "POST /invoke/" + command + " HTTP/1.0\r\nHost: 127.0.0.1\r\n" +
                              "Authorization: Bearer " + token +
                              "\r\nContent-Type: application/json\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string raw;
  char chunk[65536];
  for (auto until = std::chrono::steady_clock::now() + bound;
       std::chrono::steady_clock::now() < until;) {
    pollfd wait{fd, POLLIN, 0};
    if (::poll(&wait, 1, 100) <= 0) continue;
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    raw.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  std::size_t end = raw.find("\r\n\r\n");
  return end == std::string::npos ? "" : raw.substr(end + 4);
}

std::int64_t created_id(const std::string& body) {
  std::size_t at = body.find("\"id\":");
  return at == std::string::npos ? -1 : std::atoll(body.c_str() + at + 5);
}

TEST(StalledStreams, FortyStalledReadersHoldTheBudgetAndTheirBasesAndGreetIsAnswered) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "resident sizes of the sanitizer build do not measure the streams";
#endif
  halcyra::testing::TempDir scratch;
  const fs::path file = scratch.path() / "rows.db";
  std::ofstream(file).close();
  halcyra::testing::ServedProgram served(FERROWIND_EXE, scratch.path());
  auto bridge = served.bridge();
  ASSERT_TRUE(bridge);
  auto [port, token] = *bridge;
  const std::int64_t id = created_id(
      call(port, token, "db_client_create_connection",
           json::dump(json::Json{
               {"payload", {{"name", "rows"}, {"type", "sqlite"}, {"host", file.string()}}}})));
  ASSERT_GT(id, 0);
  // A million rows of about 120 bytes each: 120 MB a reply.
  const std::string query = json::dump(json::Json{
      {"connectionId", id},
      {"dbName", nullptr},
      {"sqlText",
       "WITH RECURSIVE s(g) AS (SELECT 1 UNION ALL SELECT g + 1 FROM s WHERE g < 1000000) "
       "SELECT g AS id, printf('%0100d', g) AS pad FROM s"}});
  // Loaded once before the measure: what the database client loads counts as start-up.
  call(port, token, "db_client_run_query",
       json::dump(json::Json{{"connectionId", id}, {"dbName", nullptr}, {"sqlText", "SELECT 1"}}));
  std::this_thread::sleep_for(500ms);
  const double before = status_mib(served.pid(), "VmRSS");
  constexpr int kReaders = 40;
  std::vector<int> stalled;
  for (int i = 0; i < kReaders; ++i)
    stalled.push_back(call_without_reading(port, token, "db_client_run_query", query));
  // The rows fill what each may hold within a few seconds (unbounded together, 40 of them
  // passed 500 MiB by then); the stall limit (10 s) is not reached yet. Meanwhile the bridge
  // answers.
  double most = 0;
  for (int i = 0; i < 14; ++i) {
    std::this_thread::sleep_for(500ms);
    most = std::max(most, status_mib(served.pid(), "VmRSS") - before);
    const std::string greeting = call(port, token, "greet", R"({"name":"Ann"})", 5000ms);
    EXPECT_NE(greeting.find("Ann"), std::string::npos) << greeting;
  }
  for (int fd : stalled) ::close(fd);
  std::printf("%d stalled readers: at most %.0f MiB above the start\n", kReaders, most);
  EXPECT_LT(most, kReaders * 8.0 + 64.0);
}

// A stand-in PostgreSQL server that answers a query with notices only, for as long as the
// client reads; `ended` once a send fails (the client's connection is gone).
struct NoticeFlood {
  std::atomic<bool> ended{false};
  halcyra::db_client::test::Peer peer{[this](int fd, const std::atomic<bool>& done) {
    halcyra::db_client::test::postgres_login_and_query(fd);
    std::string notice =
        std::string("SNOTICE") + '\0' + "C00000" + '\0' + "Mflood" + '\0' + '\0';
    std::string batch;
    for (int i = 0; i < 2000; ++i) batch += halcyra::db_client::test::message('N', notice);
    while (!done)
      if (!halcyra::db_client::test::send_all(fd, batch)) {
        ended = true;
        return;
      }
  }};
};

TEST(StalledStreams, ANoticeFloodStopsBeingReadSoonAfterItsCallerLeaves) {
  halcyra::testing::TempDir scratch;
  halcyra::testing::ServedProgram served(FERROWIND_EXE, scratch.path());
  auto bridge = served.bridge();
  ASSERT_TRUE(bridge);
  auto [port, token] = *bridge;
  NoticeFlood flood;
  const std::int64_t id = created_id(call(
      port, token, "db_client_create_connection",
      json::dump(json::Json{{"payload",
                             {{"name", "flood"},
                              {"type", "postgresql"},
                              {"host", "127.0.0.1"},
                              {"port", flood.peer.port()},
                              {"username", "u"},
                              {"password", "pw"},
                              {"save_password", true},
                              {"read_timeout", 300}}}})));
  ASSERT_GT(id, 0);
  int fd = call_without_reading(
      port, token, "db_client_run_query",
      json::dump(json::Json{{"connectionId", id}, {"dbName", "db"}, {"sqlText", "SELECT 1"}}));
  ASSERT_GE(fd, 0);
  std::this_thread::sleep_for(2s);
  EXPECT_FALSE(flood.ended);  // read on while the caller waits
  ::close(fd);
  const auto left = std::chrono::steady_clock::now();
  while (!flood.ended && std::chrono::steady_clock::now() - left < 15s)
    std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(flood.ended) << "the flood was still read 15 s after its caller left";
  // The history says why.
  const std::string history = call(port, token, "db_client_list_query_history",
                                   json::dump(json::Json{{"connectionId", id}}));
  EXPECT_NE(history.find("调用方已断开连接，查询已停止"), std::string::npos) << history;
}

}  // namespace
}  // namespace halcyra::program
