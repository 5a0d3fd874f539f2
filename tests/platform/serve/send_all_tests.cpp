// Whole buffers over a connected socket: everything arrives, and a peer that went away is a
// failure with its errno, never a SIGPIPE that would end the process.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include "platform/serve/send_all.hpp"

namespace halcyra::platform {
namespace {

TEST(SendAll, DeliversEveryByteAndFailsOnAGonePeer) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  // Larger than the socket's buffer, so the sends go out in several parts.
  std::string bytes(4 << 20, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131);
  std::string received;
  std::thread reader([&] {
    char buffer[65536];
    for (;;) {
      ssize_t n = ::read(pair[1], buffer, sizeof buffer);
      if (n <= 0) break;
      received.append(buffer, static_cast<std::size_t>(n));
    }
  });
  EXPECT_TRUE(send_all(pair[0], bytes));
  EXPECT_TRUE(send_all(pair[0], ""));
  ::shutdown(pair[0], SHUT_WR);
  reader.join();
  EXPECT_EQ(received.size(), bytes.size());
  EXPECT_TRUE(received == bytes);

  ::close(pair[0]);
  ::close(pair[1]);

  int gone[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, gone), 0);
  ::close(gone[1]);
  errno = 0;
  EXPECT_FALSE(send_all(gone[0], "after the peer closed"));
  EXPECT_EQ(errno, EPIPE);
  ::close(gone[0]);
}

}  // namespace
}  // namespace halcyra::platform
