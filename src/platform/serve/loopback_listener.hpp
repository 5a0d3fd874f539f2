// A listening socket on one port of 127.0.0.1 only, the way every local server of the program
// opens one: listen_tcp (platform/listening_socket.hpp) on 127.0.0.1, with SO_REUSEADDR, so
// connections of an earlier listener lingering in TIME_WAIT do not hold the port.
#pragma once

#include <cstdint>

namespace halcyra::platform {

// The listening socket (close-on-exec), or -1 with errno telling why (EADDRINUSE when the port
// is taken). Port 0 takes a free one; getsockname tells which.
int listen_on_loopback(std::uint16_t port, int backlog);

}  // namespace halcyra::platform
