#include "platform/serve/broadcast_socket.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cerrno>
#include <utility>

namespace halcyra::platform {

BroadcastSocket open_broadcast_socket(std::uint16_t port) {
  BroadcastSocket result;
  util::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(port);
  if (!fd.valid() ||
      ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    result.failure = BroadcastSocket::Failure::Bind;
    result.error = errno;
    return result;
  }
  int one = 1;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_BROADCAST, &one, sizeof one) != 0) {
    result.failure = BroadcastSocket::Failure::Broadcast;
    result.error = errno;
    return result;
  }
  result.fd = std::move(fd);
  return result;
}

bool send_broadcast(int fd, std::string_view datagram, std::uint16_t port, std::uint32_t address) {
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_addr.s_addr = htonl(address);
  target.sin_port = htons(port);
  return ::sendto(fd, datagram.data(), datagram.size(), 0,
                  reinterpret_cast<const sockaddr*>(&target), sizeof target) >= 0;
}

}  // namespace halcyra::platform
