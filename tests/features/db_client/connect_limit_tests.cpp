// Connects under a ConnectLimit against a loopback server that takes connections and never
// speaks: the token's raise and the deadline each end the handshake (MySQL's greeting,
// PostgreSQL's start-up, Redis's AUTH and SELECT) at once, and the connection is closed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "features/db_client/servers.hpp"
#include "util/error.hpp"

namespace halcyra::db_client {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

class SilentServer {
 public:
  SilentServer() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
      ADD_FAILURE() << "no loopback listener";
    port_ = ntohs(address.sin_port);
    ::fcntl(fd_, F_SETFL, O_NONBLOCK);
  }
  ~SilentServer() {
    for (int fd : accepted_) ::close(fd);
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  // Connections whose client still holds them open.
  std::size_t open_connections() {
    for (int fd; (fd = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;)
      accepted_.push_back(fd);
    std::erase_if(accepted_, [](int fd) {
      char buffer[4096];
      ssize_t n;
      while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) {
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
      ::close(fd);
      return true;
    });
    return accepted_.size();
  }

 private:
  int fd_;
  std::uint16_t port_ = 0;
  std::vector<int> accepted_;
};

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

}  // namespace
}  // namespace halcyra::db_client
