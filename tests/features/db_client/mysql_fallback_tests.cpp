// "preferred" TLS against a server that offers no TLS: a small MySQL-protocol server on
// 127.0.0.1 that accepts any login and answers every query with OK.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "features/db_client/servers.hpp"
#include "tests/features/db_client/stand_in_peer.hpp"
#include "util/error.hpp"

namespace halcyra::db_client {
namespace {

class PlainMysqlServer {
 public:
  explicit PlainMysqlServer(bool accept_login) : accept_login_(accept_login) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(listener_, 4);
    socklen_t length = sizeof address;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~PlainMysqlServer() {
    stop_ = true;
    shutdown(listener_, SHUT_RDWR);
    close(listener_);
    thread_.join();
  }
  int port() const { return port_; }
  int connections() const { return connections_; }

 private:
  static void send_packet(int fd, unsigned char sequence, const std::string& payload) {
    test::send_all(fd, test::mysql_packet(sequence, payload));
  }
  static bool read_packet(int fd, std::string& payload) {
    unsigned char header[4];
    if (recv(fd, header, 4, MSG_WAITALL) != 4) return false;
    std::size_t size = header[0] | (header[1] << 8) | (header[2] << 16);
    payload.assign(size, '\0');
    return size == 0 || recv(fd, payload.data(), size, MSG_WAITALL) == static_cast<ssize_t>(size);
  }
  void serve() {
    const std::string handshake = test::mysql_greeting();
    while (!stop_) {
      int fd = accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      ++connections_;
      timeval timeout{5, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
      send_packet(fd, 0, handshake);
      std::string payload;
      if (read_packet(fd, payload)) {
        if (!accept_login_) {
          send_packet(fd, 2, std::string("\xff\x15\x04#28000Access denied (fake)", 30));
        } else {
          send_packet(fd, 2, std::string("\0\0\0\x02\0\0\0", 7));
          while (read_packet(fd, payload) && !payload.empty() && payload[0] == '\x03')
            send_packet(fd, 1, std::string("\0\0\0\x02\0\0\0", 7));
        }
      }
      close(fd);
    }
  }

  bool accept_login_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

MysqlConnectParams params(int port) {
  return mysql_connect_options({{"host", "127.0.0.1"},
                                {"port", port},
                                {"username", "u"},
                                {"password", "p"},
                                {"mysql_ssl_mode", "preferred"},
                                {"connection_timeout", 5},
                                {"read_timeout", 5}});
}

TEST(MysqlPreferredTls, GoesOnInTheClearOnlyWhenTheServerOffersNoTls) {
  PlainMysqlServer server(true);
  {
    auto connection = mysql_connect(params(server.port()), std::nullopt);
    mysql_execute_discard(connection.get(), "SELECT 1");
    EXPECT_EQ(server.connections(), 2);  // the TLS attempt, then the plain one
  }

  // "required" never goes on in the clear.
  auto required = params(server.port());
  required.ssl_mode = "required";
  try {
    mysql_connect(required, std::nullopt);
    ADD_FAILURE();
  } catch (const util::Error& e) {
    EXPECT_STREQ(e.what(), "TLS/SSL error: SSL is required, but the server does not support it");
  }
}

TEST(MysqlPreferredTls, BothAttemptsFailingGiveTheCombinedText) {
  PlainMysqlServer server(false);
  try {
    mysql_connect(params(server.port()), std::nullopt);
    ADD_FAILURE();
  } catch (const util::Error& e) {
    std::string text = e.what();
    EXPECT_EQ(text.rfind("MySQL preferred TLS 连接失败且非 TLS 回退失败；TLS: TLS/SSL error: SSL "
                         "is required, but "
                         "the server does not support it; fallback: ",
                         0),
              0u)
        << text;
    EXPECT_NE(text.find("Access denied (fake)"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace halcyra::db_client
