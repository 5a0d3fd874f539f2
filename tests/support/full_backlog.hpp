// A loopback port whose listening socket never accepts and whose backlog is full: a connect to
// it is never answered (its SYN is dropped) and waits in SYN_SENT until the client gives up. The
// peer of tests that a connect to an address that never accepts ends at its stop.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace halcyra::testing {

class FullBacklog {
 public:
  FullBacklog() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address = loopback(0);
    socklen_t size = sizeof address;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(fd_, 0) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
      ADD_FAILURE() << "no loopback listener";
    port_ = ntohs(address.sin_port);
    // Connections fill the backlog until one is left waiting (bounded).
    for (int i = 0; i < 16; ++i) {
      int client = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      sockaddr_in to = loopback(port_);
      ::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to);
      fillers_.push_back(client);
      pollfd ready{client, POLLOUT, 0};
      if (::poll(&ready, 1, 200) == 0) return;  // not taken in: the backlog is full
    }
    ADD_FAILURE() << "the backlog never filled";
  }
  FullBacklog(const FullBacklog&) = delete;
  FullBacklog& operator=(const FullBacklog&) = delete;
  ~FullBacklog() {
    for (int fd : fillers_) ::close(fd);
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

  // The sockets of this machine to the port other than this object's own (/proc/net/tcp).
  std::size_t other_sockets_to_it() const {
    std::set<unsigned> own;
    for (int fd : fillers_) {
      sockaddr_in local{};
      socklen_t size = sizeof local;
      if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) == 0)
        own.insert(ntohs(local.sin_port));
    }
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the heading
    // By inode: the table is read in pieces, and one that changes meanwhile may show a socket
    // twice.
    std::set<std::string> sockets;
    while (std::getline(table, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
          inode;
      auto port_of = [](const std::string& end) {
        return static_cast<unsigned>(std::stoul(end.substr(end.find(':') + 1), nullptr, 16));
      };
      if (remote.find(':') == std::string::npos || local.find(':') == std::string::npos) continue;
      // Only connects waiting or made: a socket left in TIME_WAIT by an earlier user of the
      // same port number (another test's server, closed) has no inode and is no one's now.
      if (state != "01" && state != "02") continue;
      if (port_of(remote) == port_ && !own.count(port_of(local))) sockets.insert(inode);
    }
    return sockets.size();
  }

 private:
  static sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
  }

  int fd_;
  std::uint16_t port_ = 0;
  std::vector<int> fillers_;
};

}  // namespace halcyra::testing
