// A UDP socket that reaches every host of the local network through the IPv4 broadcast address,
// the way device discovery and wake-on-LAN open one: bound on every address, SO_BROADCAST set,
// close-on-exec. The caller words each failure in its own text.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string_view>

#include "util/unique_fd.hpp"

namespace halcyra::platform {

struct BroadcastSocket {
  enum class Failure {
    None,
    Bind,       // no socket bound on the port (EADDRINUSE when another holds it)
    Broadcast,  // bound, but the system refused it the broadcast address
  };
  util::UniqueFd fd;  // not valid after a failure
  Failure failure = Failure::None;
  int error = 0;  // the errno of the failed step
};

// The socket bound on `port` of every IPv4 address (0: a free port, getsockname tells which)
// and allowed to send to a broadcast address.
BroadcastSocket open_broadcast_socket(std::uint16_t port);

// Sends one datagram to `port` at a broadcast address (in host order): the local network's
// limited one unless another is given. False with errno telling why.
bool send_broadcast(int fd, std::string_view datagram, std::uint16_t port,
                    std::uint32_t address = INADDR_BROADCAST);

}  // namespace halcyra::platform
