// Port forwarding between the controlling end and a real host of this project on loopback: bytes
// both ways, half-closes, floods that stay bounded, the caps of quiet and ended connections,
// a forward without a session, and the stop.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "features/remote_desktop/service/client_forward.hpp"
#include "features/remote_desktop/service/forward.hpp"
#include "tests/features/remote_desktop/client/client_fixture.hpp"
#include "tests/features/remote_desktop/service/host_fixture.hpp"
#include "tests/support/connection_flood.hpp"
#include "tests/support/test_support.hpp"
#include "tests/support/sanitizer.hpp"

namespace halcyra::remote_desktop {
namespace {

// A one-connection echo server behind the host, on loopback: it waits at most 5 s for its
// connection, sends back what it reads until the end, and is gone with the object.
struct OneConnectionEcho {
  std::uint16_t port = 0;
  int listener = listen_on_loopback(1, port);
  std::thread thread;
  OneConnectionEcho() {
    if (listener < 0) return;
    thread = std::thread([fd = listener] {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) return;
      int peer = ::accept(fd, nullptr, nullptr);
      char buf[4096];
      ssize_t n;
      while ((n = ::recv(peer, buf, sizeof buf, 0)) > 0)
        ::send(peer, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL);
      ::close(peer);
    });
  }
  ~OneConnectionEcho() {
    if (thread.joinable()) thread.join();
    if (listener >= 0) ::close(listener);
  }
};

TEST(RemoteDesktopClient, ForwardedPortCarriesAnEcho) {
  OneConnectionEcho echo;
  ASSERT_GE(echo.listener, 0);
  const std::uint16_t echo_port = echo.port;

  HostFixture host(true, "temporary", kOpening);
  Client c;
  ASSERT_TRUE(c.connect(host_address(host), kPassword).ok);
  EXPECT_EQ(c.t.invoke("remote_desktop_port_forward", {{"localPort", 1}, {"host", " "}, {"port", 9}}).error,
            "转发目标无效");
  const std::uint16_t local =
      ClientForwarding::of(c.t.app()).start(0, "127.0.0.1", echo_port);
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in l{};
  l.sin_family = AF_INET;
  l.sin_port = htons(local);
  l.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&l), sizeof l), 0);
  const std::string text = "through the session";
  ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
  std::string back;
  while (back.size() < text.size()) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) break;
    char buf[256];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    back.append(buf, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(back, text);
  ::close(fd);
  c.t.invoke("remote_desktop_disconnect");
}

// The stop takes no arguments and answers null without a session, on the host's end and with
// a forward running, whose listener is closed and whose connection ends.
TEST(RemoteDesktopClient, PortForwardStopAnswersNullWhateverTheSession) {
  Client c;
  auto stop = [&] { return c.t.invoke("remote_desktop_port_forward_stop"); };
  {
    SCOPED_TRACE("no session");
    auto r = stop();
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.dump(), "null");
  }
  {
    SCOPED_TRACE("the host's end");
    RemoteDesktopService::of(c.t.app()).install_session(
        SessionInfo{"host", "1", "peer", false, "active"}, std::make_shared<OutgoingQueue>(8),
        std::make_shared<SessionStop>());
    auto r = stop();
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.dump(), "null");
    RemoteDesktopService::of(c.t.app()).disconnect();
  }
  SCOPED_TRACE("a forward running");
  OneConnectionEcho echo;
  ASSERT_GE(echo.listener, 0);
  const std::uint16_t echo_port = echo.port;
  HostFixture host(true, "temporary", kOpening);
  ASSERT_TRUE(c.connect(host_address(host), kPassword).ok);
  const std::uint16_t local = ClientForwarding::of(c.t.app()).start(0, "127.0.0.1", echo_port);
  const int fd = testing::connect_loopback(local);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::send(fd, "x", 1, MSG_NOSIGNAL), 1);
  pollfd p{fd, POLLIN, 0};
  char echoed = 0;
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  ASSERT_EQ(::recv(fd, &echoed, 1, 0), 1);  // the connection stands through the session
  auto r = stop();
  EXPECT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.dump(), "null");
  const int again = testing::connect_loopback(local);
  EXPECT_LT(again, 0);  // closed before the answer
  if (again >= 0) ::close(again);
  EXPECT_TRUE(testing::ended_by_peer(fd, 3s));
  EXPECT_EQ(ClientForwarding::of(c.t.app()).open_count(), 0u);
  ::close(fd);
  EXPECT_TRUE(c.session().has_value());  // the session goes on
  c.t.invoke("remote_desktop_disconnect");
}

// A local program that sends its request and ends its sending at once, before the host's
// connection to the target stands: the target gets the request and its end, and the answer
// and the target's end come back to the program.
TEST(RemoteDesktopClient, AForwardClientThatSendsAndHalfClosesAtOnceGetsItsAnswer) {
  std::uint16_t target_port = 0;
  const int target = listen_on_loopback(1, target_port);
  ASSERT_GE(target, 0);
  std::thread target_thread([target] {
    pollfd p{target, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return;
    int fd = ::accept(target, nullptr, nullptr);
    timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string request;
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) request.append(buf, static_cast<std::size_t>(n));
    const std::string answer = n == 0 ? "answer to " + request : "no end";
    ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
    ::close(fd);
  });
  HostFixture host(true, "temporary", kOpening);
  Client c;
  ASSERT_TRUE(c.connect(host_address(host), kPassword).ok);
  const int local = ClientForwarding::of(c.t.app()).start(0, "localhost", target_port);
  const int fd = testing::connect_loopback(local);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::send(fd, "req", 3, MSG_NOSIGNAL), 3);
  ::shutdown(fd, SHUT_WR);
  std::string back;
  bool ended = false;
  for (int i = 0; i < 100 && !ended; ++i) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    char buf[256];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) ended = true;
    else back.append(buf, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(back, "answer to req");
  EXPECT_TRUE(ended);  // the target's end reached the program
  ::close(fd);
  target_thread.join();
  EXPECT_TRUE(wait_until([&] { return ClientForwarding::of(c.t.app()).open_count() == 0; }));
  c.t.invoke("remote_desktop_disconnect");
  ::close(target);
}

std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// Writes `block` to a non-blocking socket as long as it takes it, for `how_long`; the bytes
// written.
std::size_t flood(int fd, std::chrono::milliseconds how_long) {
  const std::string block(64 * 1024, 'f');
  std::size_t written = 0;
  const auto until = std::chrono::steady_clock::now() + how_long;
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 20) != 1) continue;
    const ssize_t n = ::send(fd, block.data(), block.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno != EAGAIN) break;
    if (n > 0) written += static_cast<std::size_t>(n);
  }
  return written;
}

// Both ways at once: a local program that writes and never reads, through a forward to a target
// that writes and never reads. Each end holds a bounded buffer for its socket and stops reading
// the session while it is full, so neither end grows (host and viewer are this one process);
// the session still ends when asked.
TEST(RemoteDesktopClient, ForwardFloodsBothWaysStayBounded) {
  std::uint16_t target_port = 0;
  const int target = listen_on_loopback(1, target_port);
  ASSERT_GE(target, 0);
  std::atomic<std::size_t> target_wrote{0};
  std::atomic<bool> stop{false};
  std::thread target_thread([&] {
    pollfd p{target, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return;
    int fd = ::accept(target, nullptr, nullptr);
    while (!stop) target_wrote += flood(fd, 100ms);
    ::close(fd);
  });
  HostFixture host(true, "temporary", kOpening);
  Client c;
  ASSERT_TRUE(c.connect(host_address(host), kPassword).ok);
  const int local = ClientForwarding::of(c.t.app()).start(0, "127.0.0.1", target_port);
  const int fd = testing::connect_loopback(local);
  ASSERT_GE(fd, 0);
  const std::size_t before = resident_bytes();
  std::size_t most = before;
  std::atomic<std::size_t> local_wrote{0};
  std::thread local_thread([&] {
    while (!stop) local_wrote += flood(fd, 100ms);
  });
  for (int i = 0; i < 60; ++i) {
    std::this_thread::sleep_for(50ms);
    most = std::max(most, resident_bytes());
  }
  stop = true;
  local_thread.join();
  target_thread.join();
  most = std::max(most, resident_bytes());
  EXPECT_GT(local_wrote.load(), 1u << 20);  // both floods moved before they were held
  EXPECT_GT(target_wrote.load(), 1u << 20);
  if (!halcyra::testing::running_under_sanitizer()) {  // its shadow memory and quarantine swamp a resident size
    EXPECT_LT(most - before, 128u << 20) << (most - before) / (1 << 20) << " MB";
  }
  ::close(fd);
  EXPECT_TRUE(c.t.invoke("remote_desktop_disconnect").ok);
  ::close(target);
}

// Past the cap of quiet connections the forward closes the one held longest (the host hears
// "pfClose" and lets its target go); one that carried a byte stays.
TEST(RemoteDesktopClient, ForwardClosesTheQuietConnectionHeldLongest) {
  // A target that never accepts: its listen queue holds the host's connections.
  std::uint16_t target_port = 0;
  const int target = listen_on_loopback(16, target_port);
  ASSERT_GE(target, 0);
  HostFixture host(true, "temporary", kOpening);
  Client c;
  ASSERT_TRUE(c.connect(host_address(host), kPassword).ok);
  auto& forwarding = ClientForwarding::of(c.t.app());
  forwarding.set_quiet_cap(2);
  const int local = forwarding.start(0, "127.0.0.1", target_port);
  const int first = testing::connect_loopback(local);
  const int spoken = testing::connect_loopback(local);
  ASSERT_EQ(::send(spoken, "x", 1, MSG_NOSIGNAL), 1);
  ASSERT_TRUE(wait_until([&] { return HostForwarding::of(host.fresh.app()).open_count() == 2; }));
  const int second = testing::connect_loopback(local);
  const int third = testing::connect_loopback(local);
  EXPECT_TRUE(testing::ended_by_peer(first, 3s));
  EXPECT_TRUE(wait_until([&] { return HostForwarding::of(host.fresh.app()).open_count() == 3; }));
  EXPECT_EQ(forwarding.open_count(), 3u);
  for (int fd : {first, spoken, second, third}) ::close(fd);
  c.t.invoke("remote_desktop_disconnect");
  ::close(target);
}

// With forwarding switched off at the host nothing closes the forward's ids from there: local
// connections that ended are held up to the cap (for an answer that might still come), the one
// that ended longest ago going first.
TEST(RemoteDesktopClient, EndedConnectionsTheHostNeverClosesStayWithinTheCap) {
  HostFixture host(true, "temporary", kOpening);
  change_settings(host.fresh.app(), [](auto& s) { s.allowForward = false; });
  Client c;
  ASSERT_TRUE(c.connect(host_address(host), kPassword).ok);
  auto& forwarding = ClientForwarding::of(c.t.app());
  forwarding.set_quiet_cap(2);
  const int local = forwarding.start(0, "127.0.0.1", 9);
  for (int i = 0; i < 5; ++i) {
    const int fd = testing::connect_loopback(local);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, "x", 1, MSG_NOSIGNAL), 1);
    ::close(fd);
  }
  EXPECT_TRUE(wait_until([&] { return forwarding.open_count() == 2; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(forwarding.open_count(), 2u);
  c.t.invoke("remote_desktop_disconnect");
  EXPECT_EQ(forwarding.open_count(), 0u);
}

// A connection that no session takes ends its forward and frees its port.
TEST(RemoteDesktopClient, ForwardWithoutASessionEndsAndFreesItsPort) {
  Client c;
  const int local = ClientForwarding::of(c.t.app()).start(0, "127.0.0.1", 9);
  const int peer = testing::connect_loopback(local);
  ASSERT_GE(peer, 0);
  EXPECT_TRUE(testing::ended_by_peer(peer, 3s));
  ::close(peer);
  EXPECT_TRUE(wait_until([&] {
    const int again = testing::connect_loopback(local);
    if (again >= 0) ::close(again);
    return again < 0;
  }));
  EXPECT_EQ(ClientForwarding::of(c.t.app()).open_count(), 0u);
}

}  // namespace
}  // namespace halcyra::remote_desktop
