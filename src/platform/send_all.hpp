// Writing a whole buffer to a connected socket, the way every sender of the program does: no
// SIGPIPE when the peer is gone (MSG_NOSIGNAL), interruptions retried.
#pragma once

#include <sys/socket.h>

#include <cerrno>
#include <cstddef>
#include <string_view>

namespace halcyra::platform {

// True once every byte went out; false when a send failed, with errno telling why (0 when a
// send wrote nothing).
inline bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = 0;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace halcyra::platform
