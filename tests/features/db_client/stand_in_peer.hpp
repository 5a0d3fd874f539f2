// Small loopback peers for what a real server cannot be made to send: one connection taken
// and served on a thread of its own, and the bits of the MySQL and PostgreSQL protocols a
// hostile reply needs (a login that takes anyone, a message's frame).
#pragma once

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "features/db_client/servers.hpp"
#include "tests/support/silent_server.hpp"

namespace halcyra::db_client::test {

// A peer that takes one connection and runs `serve(fd, done)` on a thread of its own.
class Peer {
 public:
  explicit Peer(std::function<void(int, const std::atomic<bool>&)> serve)
      : listener_(halcyra::testing::listen_on_free_loopback_port(port_)) {
    thread_ = std::thread([this, serve = std::move(serve)] {
      using namespace std::chrono_literals;
      int fd = -1;
      for (int i = 0; i < 300 && fd < 0 && !done_; ++i) {
        pollfd p{listener_, POLLIN, 0};
        if (::poll(&p, 1, 100) > 0) fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      }
      if (fd < 0) return;
      serve(fd, done_);
      // Held open until the test ends: a silent peer stays silent.
      while (!done_) std::this_thread::sleep_for(10ms);
      ::close(fd);
    });
  }
  ~Peer() {
    done_ = true;
    thread_.join();
    ::close(listener_);
  }
  std::uint16_t port() const { return port_; }

 private:
  std::uint16_t port_ = 0;
  int listener_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

inline bool send_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads what the client sent until `enough` says it is whole.
inline std::string read_until(int fd, const std::function<bool(const std::string&)>& enough) {
  std::string got;
  char buffer[4096];
  while (!enough(got)) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  return got;
}

// Sends `piece` again and again, `total` bytes in all, while the client reads.
inline void stream(int fd, const std::string& head, const std::string& piece, std::size_t total,
                   const std::atomic<bool>& done) {
  if (!send_all(fd, head)) return;
  for (std::size_t sent = 0; sent < total && !done; sent += piece.size())
    if (!send_all(fd, piece)) return;
}

// ---- PostgreSQL: a message is its type, its length (itself included) and its body.

inline void put32(std::string& out, std::uint32_t v) {
  v = htonl(v);
  out.append(reinterpret_cast<const char*>(&v), 4);
}
inline void put16(std::string& out, std::uint16_t v) {
  v = htons(v);
  out.append(reinterpret_cast<const char*>(&v), 2);
}
inline std::string message(char type, const std::string& body) {
  std::string out(1, type);
  put32(out, static_cast<std::uint32_t>(body.size() + 4));
  return out + body;
}

// Logs anyone in (the start-up message read, AuthenticationOk, ReadyForQuery) and reads the
// first simple query.
inline void postgres_login_and_query(int fd) {
  read_until(fd, [](const std::string& got) {
    if (got.size() < 4) return false;
    std::uint32_t size;
    std::memcpy(&size, got.data(), 4);
    return got.size() >= ntohl(size);
  });
  std::string auth_ok;
  put32(auth_ok, 0);
  send_all(fd, message('R', auth_ok) + message('Z', "I"));
  read_until(fd, [](const std::string& got) {
    return got.find('Q') != std::string::npos && got.back() == '\0';
  });
}

// A connection to the PostgreSQL stand-in on `port`, which logs anyone in.
inline PostgresConnection postgres_stand_in(std::uint16_t port) {
  PostgresConnectParams p;
  p.host = "127.0.0.1";
  p.port = port;
  p.username = "u";
  p.connection_timeout = 5;
  return postgres_connect(p, std::string("db"));
}

// A RowDescription of `columns` text columns named "a".
inline std::string postgres_row_description(std::uint16_t columns) {
  std::string fields;
  put16(fields, columns);
  for (std::uint16_t i = 0; i < columns; ++i) {
    fields += std::string("a") + '\0';
    put32(fields, 0);
    put16(fields, 0);
    put32(fields, 25);
    put16(fields, 0xFFFF);
    put32(fields, 0xFFFFFFFF);
    put16(fields, 0);
  }
  return message('T', fields);
}

// ---- MySQL: a packet is its 3-byte length, its sequence number and its payload.

inline std::string mysql_packet(std::uint8_t sequence, std::string_view payload) {
  std::string packet;
  packet.push_back(static_cast<char>(payload.size() & 0xff));
  packet.push_back(static_cast<char>((payload.size() >> 8) & 0xff));
  packet.push_back(static_cast<char>((payload.size() >> 16) & 0xff));
  packet.push_back(static_cast<char>(sequence));
  packet += payload;
  return packet;
}

// A column definition (protocol 4.1) of a text column.
inline std::string mysql_column(std::string_view name) {
  std::string def = std::string("\x03") + "def" + std::string(3, '\0');
  def.push_back(static_cast<char>(name.size()));
  def += name;
  def.push_back('\0');
  def += std::string("\x0c\x21\x00\xff\xff\xff\x00\xfd\x00\x00\x00\x00\x00", 13);
  return def;
}
inline const std::string kMysqlEof("\xfe\x00\x00\x02\x00", 5);

// The server's greeting (protocol 10) without TLS: long password, connect with db, protocol
// 41, transactions, secure connection, multi results, plugin auth.
inline std::string mysql_greeting() {
  std::string handshake("\x0a" "5.5.5-10.11.0-stand-in\0", 24);
  handshake += std::string("\x01\0\0\0", 4) + "abcdefgh" + std::string(1, '\0');
  handshake += std::string("\x09\xa2\x21\x02\x00\x0a\x00\x15", 8) + std::string(10, '\0');
  handshake += std::string("ijklmnopqrst\0", 13) + std::string("mysql_native_password\0", 22);
  return handshake;
}

// Whether what was read holds a whole packet.
inline bool mysql_whole_packet(const std::string& got) {
  if (got.size() < 4) return false;
  const std::size_t size = static_cast<unsigned char>(got[0]) |
                           (static_cast<std::size_t>(static_cast<unsigned char>(got[1])) << 8) |
                           (static_cast<std::size_t>(static_cast<unsigned char>(got[2])) << 16);
  return got.size() >= 4 + size;
}

// Greets without TLS, takes any login and reads the first query (COM_QUERY); false when the
// client went before.
inline bool mysql_login_and_query(int fd) {
  if (!send_all(fd, mysql_packet(0, mysql_greeting()))) return false;
  if (read_until(fd, mysql_whole_packet).empty()) return false;
  if (!send_all(fd, mysql_packet(2, std::string("\0\0\0\x02\0\0\0", 7)))) return false;
  return !read_until(fd, mysql_whole_packet).empty();
}

// A connection to the MySQL stand-in on `port`, in the clear, which takes any login.
inline MysqlConnection mysql_stand_in(std::uint16_t port) {
  return mysql_connect(mysql_connect_options({{"host", "127.0.0.1"},
                                              {"port", port},
                                              {"username", "u"},
                                              {"password", "p"},
                                              {"mysql_ssl_mode", "disabled"},
                                              {"connection_timeout", 5},
                                              {"read_timeout", 30}}),
                       std::nullopt);
}

}  // namespace halcyra::db_client::test
