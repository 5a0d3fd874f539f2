// A socket bound to one port of 127.0.0.1 as a server of ours binds it (SO_REUSEADDR, so
// connections of an earlier listener lingering in TIME_WAIT do not count): for tests that take
// a port away from the program, or ask whether it is free.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace halcyra::testing {

// The bound socket (listening when `listen` is set), or -1 when the port is taken.
inline int bind_loopback_port(std::uint16_t port, bool listen) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      (listen && ::listen(fd, 1) != 0)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace halcyra::testing
