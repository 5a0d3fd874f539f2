// A peer's end seen while nothing is sent or read: closed, reset or shut, the watch raises its
// stop at once; a peer that only sends more (a pipelined request) or stays is no end, and a
// watch ended first raises nothing.
#include "platform/serve/peer_gone_watch.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "tests/support/silent_server.hpp"

namespace halcyra::platform {
namespace {

using namespace std::chrono_literals;

// A connected pair over loopback TCP: `ours` the server's socket, `theirs` the peer's.
struct Pair {
  int ours = -1;
  int theirs = -1;
  Pair() {
    std::uint16_t port = 0;
    int listener = halcyra::testing::listen_on_free_loopback_port(port);
    theirs = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    EXPECT_EQ(::connect(theirs, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    for (int i = 0; i < 100 && ours < 0; ++i) {
      ours = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (ours < 0) std::this_thread::sleep_for(10ms);
    }
    ::close(listener);
  }
  ~Pair() {
    if (theirs >= 0) ::close(theirs);
    ::close(ours);
  }
};

// Whether `gone` is raised within `bound`.
bool raised_within(std::stop_token gone, std::chrono::milliseconds bound) {
  std::mutex mutex;
  std::condition_variable raised;
  bool stopped = false;
  std::stop_callback on_stop(gone, [&] {
    std::lock_guard lock(mutex);
    stopped = true;
    raised.notify_all();
  });
  std::unique_lock lock(mutex);
  return raised.wait_for(lock, bound, [&] { return stopped; });
}

TEST(PeerGoneWatch, APeersEndRaisesTheStopAndMoreBytesDoNot) {
  struct Case {
    const char* name;
    std::function<void(int& theirs)> peer;
    bool gone;
  };
  const Case cases[] = {
      {"closed", [](int& fd) { ::close(fd), fd = -1; }, true},
      {"shut for writing", [](int& fd) { ::shutdown(fd, SHUT_WR); }, true},
      {"reset",
       [](int& fd) {
         linger reset{1, 0};
         ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
         ::close(fd), fd = -1;
       },
       true},
      {"a pipelined request", [](int& fd) { (void)!::write(fd, "GET / HTTP/1.1\r\n\r\n", 18); },
       false},
      {"silent", [](int&) {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair pair;
    std::stop_source gone;
    PeerGoneWatch watch(pair.ours, gone);
    c.peer(pair.theirs);
    EXPECT_EQ(raised_within(gone.get_token(), c.gone ? 5000ms : 300ms), c.gone);
  }
}

TEST(PeerGoneWatch, AWatchEndedFirstRaisesNothing) {
  Pair pair;
  std::stop_source gone;
  { PeerGoneWatch watch(pair.ours, gone); }
  ::close(pair.theirs);
  pair.theirs = -1;
  EXPECT_FALSE(raised_within(gone.get_token(), 300ms));
}

}  // namespace
}  // namespace halcyra::platform
