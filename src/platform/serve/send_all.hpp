// Sending to a connected socket, the way every sender of the program does: no SIGPIPE when the
// peer is gone (MSG_NOSIGNAL), interruptions retried. `send_all` writes a whole buffer, waiting
// for room; `send_now` writes what the socket takes at once, for a sender that waits for room on
// its own poll or epoll set; `send_pieces_now` the same over pieces held in several places.
#pragma once

#include <sys/socket.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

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

// One send that never waits (MSG_DONTWAIT, on a blocking socket too): how many bytes the socket
// took, 0 when it has no room (or nothing was given); none when the send failed and the peer is
// gone, with errno telling why (0 when a send wrote nothing). A socket that took part of the
// bytes nearly always refuses a second send at once, so the rest waits for its POLLOUT.
inline std::optional<std::size_t> send_now(int fd, std::string_view bytes) {
  if (bytes.empty()) return 0;
  ssize_t n;
  do n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  while (n < 0 && errno == EINTR);
  if (n > 0) return static_cast<std::size_t>(n);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
  if (n == 0) errno = 0;
  return std::nullopt;
}

// send_now over pieces in order, at most `budget` bytes in one call (one sendmsg of up to 64
// pieces, never waiting): the bytes the socket took, 0 when it has no room (or the pieces are
// empty), none when the peer is gone. The pieces keep what it did not take, empty ones dropped.
std::optional<std::size_t> send_pieces_now(int fd, std::vector<std::string_view>& pieces,
                                           std::size_t budget = SIZE_MAX);

// Each write goes out at once, not held back to join a later one (Nagle's delay): for
// request-and-answer and interactive streams. True, or false with errno.
bool set_no_delay(int fd);

}  // namespace halcyra::platform
