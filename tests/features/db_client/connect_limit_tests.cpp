// Connects under a ConnectLimit against a loopback server that takes connections and never
// speaks: the token's raise and the deadline each end the handshake (MySQL's greeting,
// PostgreSQL's start-up, Redis's AUTH and SELECT) at once, and the connection is closed. And
// logins that never end, however busy their server: the connect time-out bounds all of it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "features/db_client/servers.hpp"
#include "features/db_client/work.hpp"
#include "tests/features/db_client/stand_in_peer.hpp"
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

// What the process writes to its standard error while `work` runs, by its size.
std::size_t stderr_bytes_during(const std::function<void()>& work) {
  std::FILE* file = std::tmpfile();
  const int saved = ::dup(2);
  ::fflush(stderr);
  ::dup2(::fileno(file), 2);
  work();
  ::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  const long size = (std::fseek(file, 0, SEEK_END), std::ftell(file));
  std::fclose(file);
  return static_cast<std::size_t>(std::max(size, 0L));
}

// A PostgreSQL server that logs anyone in and then, before it is ready, sends what `message`
// makes again and again (for a minute at most) for as long as the client reads.
void postgres_endless_login(int fd, const std::atomic<bool>& done,
                            const std::function<std::string()>& message) {
  test::read_until(fd, [](const std::string& got) { return got.size() >= 8; });
  std::string auth_ok;
  test::put32(auth_ok, 0);
  if (!test::send_all(fd, test::message('R', auth_ok))) return;
  for (auto until = Clock::now() + 60s; !done && Clock::now() < until;) {
    std::string batch;
    for (int i = 0; i < 2000; ++i) batch += message();
    if (!test::send_all(fd, batch)) return;
  }
}

// A login flooded with notices, or with parameters of new names, is answered within its connect
// time-out and prints and keeps nothing of them (libpq's own printer wrote each notice to
// standard error, at about 150 MB/s, and its connect went on past the time-out).
TEST(ConnectLimit, APostgresLoginThatNeverEndsIsAnsweredWithinItsTimeOut) {
  const std::string notice =
      test::message('N', std::string("SNOTICE") + '\0' + "C00000" + '\0' + "Mwelcome" + '\0' + '\0');
  const struct {
    const char* what;
    std::function<std::string()> message;
  } cases[] = {
      {"notices", [&] { return notice; }},
      {"parameters of new names",
       [] {
         static int n = 0;
         return test::message('S', "p" + std::to_string(++n) + '\0' + "v" + '\0');
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::Peer peer([&](int fd, const std::atomic<bool>& done) {
      postgres_endless_login(fd, done, c.message);
    });
    PostgresConnectParams p;
    p.host = "127.0.0.1";
    p.port = peer.port();
    p.username = "u";
    p.connection_timeout = 3;
    std::string text;
    const auto started = Clock::now();
    const std::size_t printed =
        stderr_bytes_during([&] { text = failure_of([&] { postgres_connect(p, std::nullopt); }); });
    const auto took = Clock::now() - started;
    EXPECT_LT(took, 3s + 6s);
    EXPECT_LT(printed, 1u << 20) << "bytes printed";
    EXPECT_NE(text, "(no error)");
    std::printf("%s: answered after %lld ms: %s\n", c.what,
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(took).count()),
                text.c_str());
  }
}

// A MySQL server that answers the login and every reply after it with another authentication
// switch: the login is answered within its connect time-out (5 s) and a little more, where the
// client library's read time-out alone (10 s, never reached) held the call without end.
TEST(ConnectLimit, AMysqlLoginOfEndlessAuthenticationSwitchesIsAnsweredWithinItsTimeOut) {
  test::Peer peer([](int fd, const std::atomic<bool>& done) {
    if (!test::send_all(fd, test::mysql_packet(0, test::mysql_greeting()))) return;
    std::string got;
    for (auto until = Clock::now() + 60s; !done && Clock::now() < until;) {
      got = test::read_until(fd, test::mysql_whole_packet);
      if (got.size() < 4) return;
      const auto sequence = static_cast<std::uint8_t>(got[3] + 1);
      const std::string change = std::string("\xfe") + "mysql_native_password" + '\0' +
                                 "abcdefghijklmnopqrst" + '\0';
      if (!test::send_all(fd, test::mysql_packet(sequence, change))) return;
    }
  });
  MysqlConnectParams p;
  p.host = "127.0.0.1";
  p.port = peer.port();
  p.username = "u";
  p.password = "pw";
  p.ssl_mode = "disabled";
  p.connection_timeout = 5;
  p.read_timeout = 10;
  const auto started = Clock::now();
  const std::string text = failure_of([&] { mysql_connect(p, std::nullopt); });
  const auto took = Clock::now() - started;
  EXPECT_LT(took, 5s + 4s);
  EXPECT_NE(text, "(no error)");
  std::printf("answered after %lld ms: %s\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()),
              text.c_str());
}

// A Redis connection test ends at its connect limit, through PING's answer: against a server
// that takes the connection and says nothing, and one that sends a byte a second (each read
// has its byte, so no read's own time-out ends it), with and without a password.
TEST(ConnectLimit, ARedisConnectionTestEndsAtItsConnectLimitThroughThePing) {
  struct Case {
    const char* name;
    bool trickle;
    bool password;
  };
  for (const Case& c :
       {Case{"silent", false, false}, Case{"silent, AUTH", false, true},
        Case{"a byte a second", true, false}, Case{"a byte a second, AUTH", true, true}}) {
    SCOPED_TRACE(c.name);
    test::Peer peer([&](int fd, const std::atomic<bool>& done) {
      if (!c.trickle) return;
      // A status reply that never ends its line.
      for (int i = 0; i < 30 && !done; ++i) {
        test::send_all(fd, i == 0 ? "+" : "P");
        std::this_thread::sleep_for(1s);
      }
    });
    json::Json payload = {
        {"type", "redis"}, {"host", "127.0.0.1"}, {"port", peer.port()}, {"connection_timeout", 2}};
    if (c.password) payload["password"] = "pw";
    auto started = Clock::now();
    std::string text = failure_of([&] { test_connection_work(payload); });
    EXPECT_LT(Clock::now() - started, 8s);
    EXPECT_GE(Clock::now() - started, 1900ms);
    EXPECT_EQ(text, kConnectEnded);
  }
}

}  // namespace
}  // namespace halcyra::db_client
