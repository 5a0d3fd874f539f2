#include "platform/serve/send_all.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/uio.h>

#include <algorithm>

namespace halcyra::platform {

std::optional<std::size_t> send_pieces_now(int fd, std::vector<std::string_view>& pieces,
                                           std::size_t budget) {
  constexpr std::size_t kPiecesPerCall = 64;
  std::erase_if(pieces, [](std::string_view piece) { return piece.empty(); });
  if (pieces.empty() || budget == 0) return 0;
  iovec io[kPiecesPerCall];
  std::size_t count = 0;
  for (std::size_t i = 0; i < pieces.size() && count < kPiecesPerCall && budget > 0; ++i) {
    std::size_t size = std::min(pieces[i].size(), budget);
    io[count++] = {const_cast<char*>(pieces[i].data()), size};
    budget -= size;
  }
  msghdr message{};
  message.msg_iov = io;
  message.msg_iovlen = count;
  ssize_t n;
  do n = ::sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
  while (n < 0 && errno == EINTR);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return std::nullopt;
  }
  // The pieces the socket took whole go; the first it took part of keeps its rest.
  std::size_t sent = static_cast<std::size_t>(n), i = 0;
  for (; i < pieces.size() && sent >= pieces[i].size(); ++i) sent -= pieces[i].size();
  pieces.erase(pieces.begin(), pieces.begin() + static_cast<std::ptrdiff_t>(i));
  if (!pieces.empty()) pieces.front().remove_prefix(sent);
  return static_cast<std::size_t>(n);
}

bool set_no_delay(int fd) {
  int on = 1;
  return ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0;
}

}  // namespace halcyra::platform
