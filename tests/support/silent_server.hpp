// A loopback port that takes connections into its backlog and never answers them: the peer of
// tests that a connect or a request to a server that stays silent ends at its limit or stop.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace halcyra::testing {

// A non-blocking listening socket on a free loopback port, its port in `port`: the listener of
// the tests' small servers.
inline int listen_on_free_loopback_port(std::uint16_t& port, int backlog = 16) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0)
    ADD_FAILURE() << "no loopback listener";
  port = ntohs(address.sin_port);
  return fd;
}

class SilentServer {
 public:
  SilentServer() : fd_(listen_on_free_loopback_port(port_)) {}
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;
  ~SilentServer() {
    for (int fd : accepted_) ::close(fd);
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  // How many connections made to it are still held open by their client (each is taken from
  // the backlog and read; none is ever answered).
  std::size_t open_connections() {
    for (int fd; (fd = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;)
      accepted_.push_back(fd);
    std::erase_if(accepted_, [](int fd) {
      char buffer[4096];
      ssize_t n;
      while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) {
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
      ::close(fd);  // the client closed it (or reset it)
      return true;
    });
    return accepted_.size();
  }

 private:
  std::uint16_t port_ = 0;  // set by the listener's making, so declared before it
  int fd_;
  std::vector<int> accepted_;
};

}  // namespace halcyra::testing
