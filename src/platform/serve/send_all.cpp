#include "platform/serve/send_all.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>

namespace halcyra::platform {

bool set_no_delay(int fd) {
  int on = 1;
  return ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0;
}

}  // namespace halcyra::platform
