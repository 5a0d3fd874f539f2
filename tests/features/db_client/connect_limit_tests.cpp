// Connects under a ConnectLimit against a loopback server that takes connections and never
// speaks: the token's raise and the deadline each end the handshake (MySQL's greeting,
// PostgreSQL's start-up, Redis's AUTH and SELECT) at once, and the connection is closed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "features/db_client/servers.hpp"
#include "tests/support/full_backlog.hpp"
#include "tests/support/silent_server.hpp"
#include "util/error.hpp"

namespace halcyra::db_client {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

using halcyra::testing::SilentServer;

struct Server {
  const char* name;
  std::function<void(std::uint16_t port, const ConnectLimit& limit)> connect;
};

std::vector<Server> servers() {
  return {
      {"mysql",
       [](std::uint16_t port, const ConnectLimit& limit) {
         MysqlConnectParams p;
         p.host = "127.0.0.1";
         p.port = port;
         p.username = "u";
         p.password = "pw";
         p.ssl_mode = "disabled";
         mysql_connect(p, std::string("db"), limit);
       }},
      {"postgres",
       [](std::uint16_t port, const ConnectLimit& limit) {
         PostgresConnectParams p;
         p.host = "127.0.0.1";
         p.port = port;
         p.username = "u";
         p.password = "pw";
         postgres_connect(p, std::string("db"), limit);
       }},
      {"postgres connection text",
       [](std::uint16_t port, const ConnectLimit& limit) {
         postgres_connect_text("host=127.0.0.1 port=" + std::to_string(port) +
                                   " user=u password=pw dbname=db sslmode=disable",
                               limit);
       }},
      {"redis with a password",
       [](std::uint16_t port, const ConnectLimit& limit) {
         RedisConnectParams p;
         p.host = "127.0.0.1";
         p.port = port;
         p.password = "pw";
         redis_connect(p, false, 0, limit);
       }},
      {"redis selecting a database",
       [](std::uint16_t port, const ConnectLimit& limit) {
         RedisConnectParams p;
         p.host = "127.0.0.1";
         p.port = port;
         redis_connect(p, true, 3, limit);
       }},
  };
}

std::string failure_of(const std::function<void()>& work) {
  try {
    work();
  } catch (const util::Error& e) {
    return e.what();
  }
  return "(no error)";
}

void expect_closed(SilentServer& server) {
  for (int i = 0; i < 100 && server.open_connections() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(server.open_connections(), 0u) << "the connection was left open";
}

TEST(ConnectLimit, TheStopEndsTheHandshakeAtOnce) {
  for (const Server& server : servers()) {
    SCOPED_TRACE(server.name);
    SilentServer silent;
    std::stop_source stop;
    std::thread raise([&] {
      std::this_thread::sleep_for(300ms);
      stop.request_stop();
    });
    auto started = Clock::now();
    std::string text = failure_of([&] { server.connect(silent.port(), {stop.get_token(), std::nullopt}); });
    raise.join();
    EXPECT_LT(Clock::now() - started, 1300ms);
    EXPECT_EQ(text, kConnectEnded);
    expect_closed(silent);
  }
}

TEST(ConnectLimit, TheDeadlineEndsTheHandshake) {
  for (const Server& server : servers()) {
    SCOPED_TRACE(server.name);
    SilentServer silent;
    auto started = Clock::now();
    std::string text =
        failure_of([&] { server.connect(silent.port(), {{}, Clock::now() + 500ms}); });
    EXPECT_GE(Clock::now() - started, 450ms);
    EXPECT_LT(Clock::now() - started, 1500ms);
    EXPECT_EQ(text, kConnectEnded);
    expect_closed(silent);
  }
}

// A connection text's own connect_timeout bounds the handshake as libpq's blocking connect does.
TEST(ConnectLimit, AConnectionTextsTimeoutEndsTheHandshake) {
  SilentServer silent;
  auto started = Clock::now();
  std::string text = failure_of([&] {
    postgres_connect_text("postgresql://u:pw@127.0.0.1:" + std::to_string(silent.port()) +
                          "/db?connect_timeout=1&sslmode=disable");
  });
  EXPECT_GE(Clock::now() - started, 1900ms);  // below 2 seconds counts as 2, as in libpq
  EXPECT_LT(Clock::now() - started, 4s);
  EXPECT_EQ(text, "connection to server at \"127.0.0.1\", port " + std::to_string(silent.port()) +
                      " failed: timeout expired");
  expect_closed(silent);
}

std::size_t threads_of_this_process() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++count;
  return count;
}

// A Redis connect to an address that never accepts (the connect itself waits, before any
// handshake) ends at the stop, its socket closed; three of them leave no socket and no thread.
TEST(ConnectLimit, TheStopEndsARedisConnectThatIsNeverAccepted) {
  halcyra::testing::FullBacklog never;
  const std::size_t threads = threads_of_this_process();
  for (int attempt = 0; attempt < 3; ++attempt) {
    SCOPED_TRACE(attempt);
    std::stop_source stop;
    std::string text;
    std::atomic<bool> done{false};
    std::thread connect([&] {
      RedisConnectParams p;
      p.host = "127.0.0.1";
      p.port = never.port();
      text = failure_of([&] { redis_connect(p, false, 0, {stop.get_token(), std::nullopt}); });
      done = true;
    });
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(never.other_sockets_to_it(), 1u) << "the connect is not waiting";
    stop.request_stop();
    auto stopped = Clock::now();
    while (!done && Clock::now() - stopped < 5s) std::this_thread::sleep_for(5ms);
    EXPECT_LT(Clock::now() - stopped, 500ms);
    connect.join();  // at the latest when its connect time-out passes
    EXPECT_EQ(text, kConnectEnded);
  }
  EXPECT_EQ(never.other_sockets_to_it(), 0u) << "a socket outlived its connect";
  EXPECT_EQ(threads_of_this_process(), threads);
}

}  // namespace
}  // namespace halcyra::db_client
