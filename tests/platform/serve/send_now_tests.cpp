// One send that never waits, over a TCP connection on 127.0.0.1: a socket with room takes the
// bytes, a full one takes none at once (a blocking socket too), and a peer that went away is a
// failure with its errno, never a SIGPIPE that would end the process.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/serve/loopback_listener.hpp"
#include "platform/serve/send_all.hpp"
#include "util/unique_fd.hpp"

namespace halcyra::platform {
namespace {

struct Connection {
  util::UniqueFd sender;    // blocking, as accepted connections and dialled sockets start
  util::UniqueFd receiver;  // reads nothing unless the case says so
};

Connection connect_on_loopback() {
  util::UniqueFd listener(listen_on_loopback(0, 1));
  EXPECT_TRUE(listener.valid());
  sockaddr_in address{};
  socklen_t length = sizeof address;
  EXPECT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
  Connection c;
  c.sender.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  EXPECT_EQ(::connect(c.sender.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  c.receiver.reset(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  EXPECT_TRUE(c.receiver.valid());
  return c;
}

// Sends until the socket takes nothing more; false when it still took bytes after far more than
// any socket buffer holds.
bool fill(int fd) {
  const std::string block(256 * 1024, 'f');
  for (int i = 0; i < 1024; ++i) {
    std::optional<std::size_t> taken = send_now(fd, block);
    if (!taken) return false;
    if (*taken == 0) return true;
  }
  return false;
}

// The receiver is closed with a reset, which the sender has seen and taken (SO_ERROR): a send
// now meets EPIPE, which raises SIGPIPE unless the send asks for none.
void reset_by_peer(Connection& c) {
  linger abort{1, 0};
  ASSERT_EQ(::setsockopt(c.receiver.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort), 0);
  c.receiver.reset();
  pollfd wait{c.sender.get(), POLLOUT, 0};
  ASSERT_EQ(::poll(&wait, 1, 10'000), 1);
  ASSERT_TRUE(wait.revents & (POLLHUP | POLLERR));
  int error = 0;
  socklen_t length = sizeof error;
  ASSERT_EQ(::getsockopt(c.sender.get(), SOL_SOCKET, SO_ERROR, &error, &length), 0);
  ASSERT_EQ(error, ECONNRESET);
}

enum class Peer { Reading, Full, Gone };

struct Case {
  const char* name;
  Peer peer;
  std::string bytes;
  std::optional<std::size_t> taken;  // none: the send fails
};

TEST(SendNow, TakesWhatTheSocketHasRoomForAndFailsOnAGonePeer) {
  const Case cases[] = {
      {"nothing to send", Peer::Reading, "", 0},
      {"a socket with room takes every byte", Peer::Reading, "hello, peer", 11},
      {"a full socket takes nothing and does not wait", Peer::Full, "one byte more", 0},
      {"nothing to send to a gone peer is no failure", Peer::Gone, "", 0},
      {"a gone peer is a failure", Peer::Gone, "after the reset", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Connection connection = connect_on_loopback();
    if (c.peer == Peer::Full) {
      ASSERT_TRUE(fill(connection.sender.get()));
    }
    if (c.peer == Peer::Gone) {
      ASSERT_NO_FATAL_FAILURE(reset_by_peer(connection));
    }
    errno = 0;
    EXPECT_EQ(send_now(connection.sender.get(), c.bytes), c.taken);
    if (!c.taken) {
      EXPECT_EQ(errno, EPIPE);
    }
    if (c.peer == Peer::Reading && c.taken && *c.taken > 0) {
      std::string received(*c.taken, '\0');
      ASSERT_EQ(::recv(connection.receiver.get(), received.data(), received.size(), MSG_WAITALL),
                static_cast<ssize_t>(received.size()));
      EXPECT_EQ(received, c.bytes);
    }
  }
}

// Pieces go out in order within the budget, cut inside a piece where the budget ends; what is
// left is exactly the bytes not taken, and a full or gone peer is as for one buffer.
TEST(SendNow, PiecesGoOutInOrderWithinTheBudgetAndKeepWhatWasNotTaken) {
  struct PiecesCase {
    const char* name;
    Peer peer;
    std::vector<std::string_view> pieces;
    std::size_t budget;
    std::optional<std::size_t> taken;
    std::vector<std::string_view> left;
  };
  const PiecesCase cases[] = {
      {"empty pieces are dropped", Peer::Reading, {"", "ab", "", "cd"}, SIZE_MAX, 4, {}},
      {"the budget ends inside a piece", Peer::Reading, {"abc", "defg", "hi"}, 5, 5, {"fg", "hi"}},
      {"the budget ends at a piece's end", Peer::Reading, {"abc", "def"}, 3, 3, {"def"}},
      {"a zero budget sends nothing", Peer::Reading, {"abc"}, 0, 0, {"abc"}},
      {"a full socket takes nothing", Peer::Full, {"x", "y"}, SIZE_MAX, 0, {"x", "y"}},
      {"a gone peer is a failure", Peer::Gone, {"x"}, SIZE_MAX, std::nullopt, {"x"}},
  };
  for (const PiecesCase& c : cases) {
    SCOPED_TRACE(c.name);
    Connection connection = connect_on_loopback();
    if (c.peer == Peer::Full) {
      ASSERT_TRUE(fill(connection.sender.get()));
    }
    if (c.peer == Peer::Gone) {
      ASSERT_NO_FATAL_FAILURE(reset_by_peer(connection));
    }
    std::vector<std::string_view> pieces = c.pieces;
    std::string whole;
    for (std::string_view piece : c.pieces) whole += piece;
    EXPECT_EQ(send_pieces_now(connection.sender.get(), pieces, c.budget), c.taken);
    EXPECT_EQ(pieces, c.left);
    if (c.peer == Peer::Reading && c.taken && *c.taken > 0) {
      std::string received(*c.taken, '\0');
      ASSERT_EQ(::recv(connection.receiver.get(), received.data(), received.size(), MSG_WAITALL),
                static_cast<ssize_t>(received.size()));
      EXPECT_EQ(received, whole.substr(0, *c.taken));
    }
  }
}

}  // namespace
}  // namespace halcyra::platform
