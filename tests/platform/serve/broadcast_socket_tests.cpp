// Broadcast sockets, on the loopback network's broadcast address 127.255.255.255 (a datagram
// sent there never leaves the machine): what one sends reaches a socket bound on every address,
// a socket without the broadcast option is refused, and a port another socket holds is a bind
// failure with its errno.
#include "platform/serve/broadcast_socket.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace halcyra::platform {
namespace {

constexpr std::uint32_t kLoopbackBroadcast = 0x7fffffff;  // 127.255.255.255

std::uint16_t port_of(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
  return ntohs(address.sin_port);
}

TEST(BroadcastSocket, ADatagramToTheBroadcastAddressReachesEveryListener) {
  BroadcastSocket receiver = open_broadcast_socket(0);
  ASSERT_EQ(receiver.failure, BroadcastSocket::Failure::None);
  BroadcastSocket sender = open_broadcast_socket(0);
  ASSERT_EQ(sender.failure, BroadcastSocket::Failure::None);
  ASSERT_TRUE(sender.fd.valid());
  EXPECT_TRUE(::fcntl(sender.fd.get(), F_GETFD) & FD_CLOEXEC);

  const std::uint16_t port = port_of(receiver.fd.get());
  ASSERT_NE(port, 0);
  ASSERT_TRUE(send_broadcast(sender.fd.get(), "who is there", port, kLoopbackBroadcast))
      << std::strerror(errno);
  pollfd wait{receiver.fd.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&wait, 1, 10'000), 1);
  char buffer[64];
  sockaddr_in source{};
  socklen_t length = sizeof source;
  ssize_t n = ::recvfrom(receiver.fd.get(), buffer, sizeof buffer, 0,
                         reinterpret_cast<sockaddr*>(&source), &length);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(n)), "who is there");
  EXPECT_EQ(ntohs(source.sin_port), port_of(sender.fd.get()));

  // Without the option the system refuses the broadcast address.
  util::UniqueFd plain(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(plain.valid());
  errno = 0;
  EXPECT_FALSE(send_broadcast(plain.get(), "who is there", port, kLoopbackBroadcast));
  EXPECT_EQ(errno, EACCES);
}

TEST(BroadcastSocket, APortAnotherSocketHoldsIsABindFailure) {
  BroadcastSocket holder = open_broadcast_socket(0);
  ASSERT_EQ(holder.failure, BroadcastSocket::Failure::None);
  BroadcastSocket second = open_broadcast_socket(port_of(holder.fd.get()));
  EXPECT_EQ(second.failure, BroadcastSocket::Failure::Bind);
  EXPECT_EQ(second.error, EADDRINUSE);
  EXPECT_FALSE(second.fd.valid());
}

}  // namespace
}  // namespace halcyra::platform
