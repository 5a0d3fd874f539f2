#include "platform/serve/loopback_listener.hpp"

#include <cerrno>

#include "platform/serve/listening_socket.hpp"

namespace halcyra::platform {

int listen_on_loopback(std::uint16_t port, int backlog) {
  Listening listening = listen_tcp("127.0.0.1", port, {.backlog = backlog});
  if (!listening.ok()) {
    errno = listening.error;
    return -1;
  }
  return listening.fd.release();
}

}  // namespace halcyra::platform
