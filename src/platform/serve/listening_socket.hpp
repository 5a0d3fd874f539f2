// Listening sockets: the one way the back end opens one, for TCP (a loopback server, a forward
// on a host the user names, a LAN service on every address) and for a local socket.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>

#include "util/unique_fd.hpp"

namespace halcyra::platform {

struct ListenOptions {
  int backlog = SOMAXCONN;
  // SO_REUSEADDR, so connections of an earlier listener lingering in TIME_WAIT do not hold the
  // port (TCP only).
  bool reuse_address = true;
  bool nonblocking = false;
  // AF_INET: only IPv4 addresses are taken; AF_UNSPEC: IPv6 too.
  int family = AF_UNSPEC;
  // The host must be an address written out, never a name to look up.
  bool numeric_host = false;
};

// A listening socket (close-on-exec), or why there is none.
struct Listening {
  util::UniqueFd fd;
  std::uint16_t port = 0;  // the bound TCP port (port 0 takes a free one)
  int error = 0;           // errno of the last failure to make, bind or listen on a socket
  // The call that failed last ("socket", "setsockopt", "bind", "listen"), or none.
  const char* failed_call = nullptr;
  // The host gave no address: the resolver's text (for a name), "not an address" (for a
  // numeric_host that is none); empty when the failure is `error`'s.
  std::string not_found;
  bool ok() const { return fd.valid(); }
};

// Listens on host:port. The host is an IPv4 or IPv6 address ("0.0.0.0": every IPv4 address of
// the machine, for a LAN service; "::": every address), a name (looked up; its addresses are
// tried in the resolver's order and the first that binds is kept), or "" (the machine's
// wildcard addresses in the resolver's order).
Listening listen_tcp(const std::string& host, std::uint16_t port,
                     const ListenOptions& options = {});

// Listens on a local (AF_UNIX) address; only backlog and nonblocking of the options apply.
Listening listen_local(const sockaddr* address, socklen_t length,
                       const ListenOptions& options = {});

}  // namespace halcyra::platform
