#include "features/scrcpy_stream/socket_io.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>

namespace halcyra::scrcpy_stream {

bool set_blocking(int fd, bool blocking) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  return ::fcntl(fd, F_SETFL, flags) == 0;
}

bool set_read_timeout(int fd, std::chrono::milliseconds limit) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
  return ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0;
}

ReadEnd read_exact(int fd, char* out, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    ssize_t r = ::recv(fd, out + done, n - done, 0);
    if (r == 0) return ReadEnd::Closed;
    if (r < 0) {
      if (errno == EINTR) continue;
      return ReadEnd::Failed;
    }
    done += static_cast<std::size_t>(r);
  }
  return ReadEnd::Done;
}

std::string errno_text() { return std::strerror(errno); }

}  // namespace halcyra::scrcpy_stream
