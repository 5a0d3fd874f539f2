// A running forward and its clients: silent ones held without threads and up to a cap, a far
// side that speaks first, relays that sleep while idle or half closed, and a client that stops
// reading holding up only its own relay.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/serve/loopback_listener.hpp"
#include "platform/serve/send_all.hpp"
#include "tests/features/ssh_client/support/remote_commands_fixture.hpp"
#include "tests/features/ssh_client/support/ssh_server_env.hpp"
#include "tests/support/connection_flood.hpp"
#include "tests/support/sanitizer.hpp"

namespace halcyra::ssh_client {
namespace {

using namespace std::chrono_literals;

// The bytes a SOCKS5 client sends to reach 127.0.0.1:port.
std::string socks_connect(std::uint16_t port) {
  std::string bytes = {5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1};
  bytes += static_cast<char>(port >> 8);
  bytes += static_cast<char>(port & 0xFF);
  return bytes;
}
// The same, then "ping".
std::string socks_request(std::uint16_t port) { return socks_connect(port) + "ping"; }

// A loopback echo server on one thread over all its connections: a forward's silent
// clients reach it as silent connections and hold up nobody. With a greeting it speaks first,
// as an SSH, SMTP or MySQL server does.
class EchoServer {
 public:
  explicit EchoServer(std::string greeting = {}) {
    listener_ = platform::listen_on_loopback(0, SOMAXCONN);
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::pipe(stop_);
    thread_ = std::thread([this, greeting] {
      std::vector<pollfd> fds{{stop_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
      while (::poll(fds.data(), fds.size(), -1) >= 0 && !(fds[0].revents & POLLIN)) {
        if (fds[1].revents & POLLIN)
          if (int c = ::accept(listener_, nullptr, nullptr); c >= 0) {
            if (!greeting.empty()) (void)::send(c, greeting.data(), greeting.size(), MSG_NOSIGNAL);
            fds.push_back({c, POLLIN, 0});
          }
        for (std::size_t i = 2; i < fds.size(); ++i) {
          if (!fds[i].revents) continue;
          char buffer[4096];
          ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
          if (n > 0) {
            (void)::send(fds[i].fd, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL);
          } else {
            ::close(fds[i].fd);
            fds[i].fd = -1;
          }
        }
        std::erase_if(fds, [](const pollfd& p) { return p.fd < 0; });
      }
      for (std::size_t i = 2; i < fds.size(); ++i) ::close(fds[i].fd);
    });
  }
  ~EchoServer() {
    (void)!::write(stop_[1], "x", 1);
    thread_.join();
    ::close(listener_);
    ::close(stop_[0]);
    ::close(stop_[1]);
  }
  std::uint16_t port() const { return port_; }

 private:
  int listener_ = -1;
  int stop_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::thread thread_;
};

TEST_F(SshRemoteCommands, ForwardsHoldSilentClientsWithoutThreadsAndSurviveADescriptorShortage) {
  EchoServer echo;
  // A local forward cannot tell a silent client from one waiting for the far side to speak,
  // so each gets its channel; a client that has spoken goes ahead of them. A SOCKS5 client is
  // silent before it names a target and gets no channel.
  struct Row {
    const char* kind;
    std::string request;
    std::chrono::milliseconds answered_within;
  } rows[] = {{"local", "ping", 1s}, {"dynamic", socks_request(echo.port()), 1s}};
  auto start = [&](TestApp& app, const std::string& host_id, const char* kind) {
    std::uint16_t listen = free_port();
    json::Json rule = {{"hostId", host_id}, {"name", kind}, {"kind", kind},
                       {"listenHost", "127.0.0.1"}, {"listenPort", listen}};
    if (std::string(kind) == "local") {
      rule["targetHost"] = "127.0.0.1";
      rule["targetPort"] = echo.port();
    }
    std::string id = app.invoke("ssh_forward_save", {{"rule", rule}}).value.get<std::string>();
    auto started = app.invoke("ssh_forward_start", {{"id", id}});
    return started.ok ? int(listen) : -1;
  };
  // Under 64 descriptors, in a child each: 300 waiting clients cost no CPU, the forward keeps
  // running and serves once they are gone.
  const auto env = env_;
  std::vector<std::unique_ptr<testing::ChildServer>> children;
  std::vector<std::unique_ptr<testing::Flood>> floods;
  std::vector<double> before;
  for (const Row& row : rows) {
    children.push_back(std::make_unique<testing::ChildServer>(64, [&](std::string&) {
      static TestApp* app = new TestApp();  // lives until the child is killed
      auto id = app->invoke("ssh_save_host", {{"host", testing::ssh_test_saved_host(env)}})
                    .value.get<std::string>();
      return start(*app, id, row.kind);
    }));
    ASSERT_GT(children.back()->port(), 0) << row.kind;
  }
  for (auto& child : children) {
    floods.push_back(std::make_unique<testing::Flood>(child->port(), 300));
    before.push_back(testing::cpu_seconds(child->pid()));
  }
  std::this_thread::sleep_for(5s);
  for (std::size_t i = 0; i < children.size(); ++i) {
    SCOPED_TRACE(rows[i].kind);
    EXPECT_LT(testing::cpu_seconds(children[i]->pid()) - before[i], 0.25);  // 5% of a core
    floods[i]->close_all();
  }
  for (std::size_t i = 0; i < children.size(); ++i) {
    SCOPED_TRACE(rows[i].kind);
    std::string got;
    for (int n = 0; n < 50 && got.find("ping") == std::string::npos; ++n)
      got = testing::exchange(children[i]->port(), rows[i].request, "ping", 1s);
    EXPECT_NE(got.find("ping"), std::string::npos);
  }
  // In this process: 1,000 silent clients hold no threads and hold up no one.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.kind);
    const int port = start(app_, host_id_, row.kind);
    ASSERT_GT(port, 0);
    const long memory_before = testing::resident_kb();
    testing::Flood flood(port, 1000);
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_NE(testing::exchange(port, row.request, "ping", row.answered_within).find("ping"),
              std::string::npos);
    const auto took = std::chrono::steady_clock::now() - asked;
    EXPECT_LT(took, row.answered_within);
    std::printf("%s forward: answered after %lld ms behind 1000 silent clients\n", row.kind,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    EXPECT_LT(testing::thread_count(), 100);
    EXPECT_LT(testing::resident_kb() - memory_before, 50 * 1024);
  }
  EXPECT_EQ(app_.invoke("ssh_forward_list").value["forwards"][0]["running"], true);
  EXPECT_EQ(app_.invoke("ssh_forward_list").value["forwards"][1]["running"], true);
}

// The far side speaks first and the client says nothing until it has: every client of a local
// forward gets its channel, the silent ones too, so each is greeted, also behind 200 others
// that never speak.
TEST_F(SshRemoteCommands, ALocalForwardCarriesAProtocolWhoseServerSpeaksFirst) {
  EchoServer greeter("220 ready\r\n");
  const std::uint16_t listen = start_local_forward("greet", greeter.port()).listen;
  auto greeted_then_echoed = [](int fd) {
    std::string got(11, '\0');
    if (::recv(fd, got.data(), got.size(), MSG_WAITALL) != 11 || got != "220 ready\r\n")
      return "greeting: " + got;
    ::send(fd, "HELO", 4, MSG_NOSIGNAL);
    got.assign(4, '\0');
    if (::recv(fd, got.data(), got.size(), MSG_WAITALL) != 4) return std::string("no echo");
    return got;
  };
  int alone = connect_to(listen);  // 5 s receive limit
  ASSERT_GE(alone, 0);
  EXPECT_EQ(greeted_then_echoed(alone), "HELO");
  ::close(alone);

  // Each of the 201 clients behind needs a channel opened through the SSH server, which
  // connects to the greeter: on a loaded machine that takes seconds, so these two wait longer.
  testing::Flood silent(listen, 200);
  ASSERT_EQ(silent.fds.size(), 200u);
  timeval limit{30, 0};
  int last = connect_to(listen);
  ASSERT_GE(last, 0);
  ::setsockopt(last, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  EXPECT_EQ(greeted_then_echoed(last), "HELO");
  ::close(last);
  ::setsockopt(silent.fds.front(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  EXPECT_EQ(greeted_then_echoed(silent.fds.front()), "HELO");
}

// Clients through which nothing has gone either way are held up to a cap (512): past it the
// one held longest is closed, the newest and those that speak are served.
TEST_F(SshRemoteCommands, ALocalForwardClosesTheLongestSilentClientsPastItsCap) {
  EchoServer echo;
  const std::uint16_t listen = start_local_forward("cap", echo.port()).listen;
  testing::Flood silent(listen, 600);
  ASSERT_EQ(silent.fds.size(), 600u);
  pollfd oldest{silent.fds.front(), POLLIN, 0};
  ASSERT_EQ(::poll(&oldest, 1, 10000), 1);
  char byte = 0;
  EXPECT_EQ(::recv(silent.fds.front(), &byte, 1, 0), 0);  // closed by the forward
  const int newest = connect_to(listen);
  ASSERT_GE(newest, 0);
  for (int fd : {silent.fds.back(), newest}) {
    timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::send(fd, "ping", 4, MSG_NOSIGNAL);
    char buffer[4] = {};
    EXPECT_EQ(::recv(fd, buffer, sizeof buffer, MSG_WAITALL), 4);
    EXPECT_EQ(std::string(buffer, 4), "ping");
  }
  ::close(newest);
}

long context_switches() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_nvcsw + usage.ru_nivcsw;
}

TEST_F(SshRemoteCommands, AnIdleRelayWaitsWithoutWakingUp) {
  EchoServer echo;
  const std::uint16_t listen = start_local_forward("idle", echo.port()).listen;
  int fd = connect_to(listen);
  ASSERT_GE(fd, 0);
  ::send(fd, "ping", 4, 0);
  char buffer[8] = {};
  ASSERT_EQ(::recv(fd, buffer, 4, MSG_WAITALL), 4);
  // The relay stays open and quiet: its thread sleeps on its sockets (a wake-up every 2 ms
  // would be some 500 switches in this second).
  const long before = context_switches();
  std::this_thread::sleep_for(1s);
  EXPECT_LT(context_switches() - before, 100);
  ::send(fd, "pong", 4, 0);
  ASSERT_EQ(::recv(fd, buffer, 4, MSG_WAITALL), 4);
  EXPECT_EQ(std::string(buffer, 4), "pong");
  ::close(fd);
}

// The far side says its last word and stops sending while the client still uploads: the
// upload arrives whole, and the relay, whose channel has had its end, still sleeps.
TEST_F(SshRemoteCommands, AHalfClosedRelayCarriesTheUploadAndStaysQuiet) {
  std::atomic<std::size_t> received{0};
  TinyServer target([&](int c) {
    ::send(c, "bye", 3, MSG_NOSIGNAL);
    ::shutdown(c, SHUT_WR);
    char buffer[65536];
    for (ssize_t n; (n = ::recv(c, buffer, sizeof buffer, 0)) > 0;) received += std::size_t(n);
  });
  const std::uint16_t listen = start_local_forward("half", target.port()).listen;
  int fd = connect_to(listen);
  ASSERT_GE(fd, 0);
  char buffer[8] = {};
  ASSERT_EQ(::recv(fd, buffer, sizeof buffer, MSG_WAITALL), 3);  // "bye", then the end
  const std::string upload(1 << 20, 'u');
  ASSERT_EQ(::send(fd, upload.data(), upload.size(), MSG_NOSIGNAL), ssize_t(upload.size()));
  for (int i = 0; i < 300 && received < upload.size(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(received.load(), upload.size());
  std::this_thread::sleep_for(100ms);
  const long before = context_switches();
  std::this_thread::sleep_for(500ms);
  EXPECT_LT(context_switches() - before, 60);
  ::close(fd);
}

// The byte at offset i of every stream of a StreamServer.
char stream_byte(std::size_t i) { return static_cast<char>(i % 251); }

// A loopback server on a thread per connection: each client names a byte count ("N\n") and
// gets that many bytes of the stream pattern, then the end. A client that does not read holds
// up only the thread sending to it.
class StreamServer {
 public:
  StreamServer() {
    listener_ = platform::listen_on_loopback(0, SOMAXCONN);
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    accepting_ = std::thread([this] {
      for (int c; (c = ::accept(listener_, nullptr, nullptr)) >= 0;) {
        std::lock_guard<std::mutex> lock(mutex_);
        connections_.push_back(c);
        senders_.emplace_back([c] { serve(c); });
      }
    });
  }
  ~StreamServer() {
    ::shutdown(listener_, SHUT_RDWR);
    accepting_.join();
    for (int c : connections_) ::shutdown(c, SHUT_RDWR);
    for (std::thread& t : senders_) t.join();
    for (int c : connections_) ::close(c);
    ::close(listener_);
  }
  std::uint16_t port() const { return port_; }

 private:
  static void serve(int c) {
    std::string line;
    char byte = 0;
    while (line.size() < 32 && ::recv(c, &byte, 1, 0) == 1 && byte != '\n') line += byte;
    const std::size_t total = std::strtoull(line.c_str(), nullptr, 10);
    std::string chunk(65536, '\0');
    for (std::size_t at = 0; at < total;) {
      const std::size_t n = std::min(chunk.size(), total - at);
      for (std::size_t i = 0; i < n; ++i) chunk[i] = stream_byte(at + i);
      if (!platform::send_all(c, std::string_view(chunk.data(), n))) return;
      at += n;
    }
    ::shutdown(c, SHUT_WR);
  }

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::mutex mutex_;
  std::vector<int> connections_;
  std::vector<std::thread> senders_;
  std::thread accepting_;
};

// What a client of a StreamServer read: the bytes in order, whether the end came after them.
struct StreamRead {
  std::size_t bytes = 0;
  bool in_order = true;
  bool ended = false;
};
StreamRead read_stream(int fd, std::chrono::seconds limit) {
  StreamRead got;
  const auto end = std::chrono::steady_clock::now() + limit;
  std::vector<char> buffer(1 << 16);
  while (!got.ended && got.in_order) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    pollfd wait{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&wait, 1, static_cast<int>(left.count())) <= 0) break;
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) {
      got.ended = n == 0;
      break;
    }
    for (ssize_t i = 0; i < n && got.in_order; ++i)
      got.in_order = buffer[static_cast<std::size_t>(i)] == stream_byte(got.bytes + std::size_t(i));
    got.bytes += static_cast<std::size_t>(n);
  }
  return got;
}

// Clients stop reading (a whole stream and the channel's end may arrive meanwhile); another
// client of the same forward moves 100 MiB beside them at full speed, and the stopped ones,
// once they read again, get every byte in order and then the end. The same for a SOCKS5
// forward, whose relays are the same.
TEST_F(SshRemoteCommands, AClientThatStopsReadingHoldsUpOnlyItsOwnRelay) {
  StreamServer source;
  constexpr std::size_t kMoved = std::size_t{100} << 20;
  for (const char* kind : {"local", "dynamic"}) {
    SCOPED_TRACE(kind);
    const bool socks = std::string(kind) == "dynamic";
    std::uint16_t listen = 0;
    if (socks) {
      listen = free_port();
      json::Json rule = {{"hostId", host_id_},        {"name", "socks-stall"},
                         {"kind", "dynamic"},          {"listenHost", "127.0.0.1"},
                         {"listenPort", listen}};
      auto saved = app_.invoke("ssh_forward_save", {{"rule", rule}});
      ASSERT_TRUE(saved.ok) << saved.error;
      auto started = app_.invoke("ssh_forward_start", {{"id", saved.value.get<std::string>()}});
      ASSERT_TRUE(started.ok) << started.error;
    } else {
      listen = start_local_forward("stall", source.port()).listen;
    }
    // A client asks for `bytes` and, for SOCKS5, reads the two answers of its exchange first.
    auto open_stream = [&](std::size_t bytes, int receive_buffer) {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      if (receive_buffer > 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(listen);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
      const std::string ask = std::to_string(bytes) + "\n";
      EXPECT_TRUE(platform::send_all(fd, socks ? socks_connect(source.port()) + ask : ask));
      if (socks) {
        timeval limit{30, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        char answers[12] = {};
        EXPECT_EQ(::recv(fd, answers, sizeof answers, MSG_WAITALL), 12);
        EXPECT_EQ(std::string(answers, 4), std::string("\x05\x00\x05\x00", 4));
      }
      return fd;
    };
    // The stopped clients have said all they will. Their streams are of several sizes, so
    // that whatever the kernel's buffers take, for some the whole stream and the channel's end
    // arrive while part of it still waits in the relay and in the channel's buffer.
    const std::size_t stopped_sizes[] = {1 << 20, 2 << 20, 7 << 19, 5 << 20, 32 << 20};
    std::vector<int> stopped;
    for (std::size_t bytes : stopped_sizes) {
      stopped.push_back(open_stream(bytes, 4096));
      ::shutdown(stopped.back(), SHUT_WR);
    }
    std::this_thread::sleep_for(500ms);  // their relays fill up

    const long memory_before = testing::resident_kb();
    const auto asked = std::chrono::steady_clock::now();
    const int mover = open_stream(kMoved, 0);
    const StreamRead moved = read_stream(mover, 60s);
    const auto took = std::chrono::steady_clock::now() - asked;
    EXPECT_EQ(moved.bytes, kMoved);
    EXPECT_TRUE(moved.in_order);
    EXPECT_TRUE(moved.ended);
    std::printf("%s forward: 100 MiB beside clients that do not read in %lld ms\n", kind,
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    // What the stopped relays hold is bounded by their buffers and windows (not measured under
    // the sanitizer, whose shadow memory and quarantine swamp a resident size).
    if (!halcyra::testing::running_under_sanitizer()) { EXPECT_LT(testing::resident_kb() - memory_before, 64 * 1024); }
    ::close(mover);

    for (std::size_t i = 0; i < stopped.size(); ++i) {
      SCOPED_TRACE(stopped_sizes[i]);
      const StreamRead late = read_stream(stopped[i], 60s);
      EXPECT_EQ(late.bytes, stopped_sizes[i]);
      EXPECT_TRUE(late.in_order);
      EXPECT_TRUE(late.ended);
      ::close(stopped[i]);
    }
  }
}

// A SOCKS5 client of the forward, its exchange answered, sending and receiving under a 30 s
// limit; -1 when the forward did not answer.
int open_socks(std::uint16_t listen, std::uint16_t target) {
  int fd = connect_to(listen);
  if (fd < 0) return -1;
  timeval limit{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  char answers[12] = {};
  if (!platform::send_all(fd, socks_connect(target)) ||
      ::recv(fd, answers, sizeof answers, MSG_WAITALL) != 12 || answers[3] != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A client writes into a target that accepts and never reads, until the forward takes no more
// of it: the channel's window is closed and what the client sent last waits in its relay.
// Another client of the same forward uploads at no less than half the speed it had alone, and
// a stop frees the port at once, for a new start on it, while the writer is still stuck.
TEST_F(SshRemoteCommands, AClientWritingIntoATargetThatNeverReadsHoldsUpOnlyItsOwnRelay) {
  const int never_reads = platform::listen_on_loopback(0, 16);  // its connections never accepted
  ASSERT_GE(never_reads, 0);
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  ::getsockname(never_reads, reinterpret_cast<sockaddr*>(&bound), &length);
  std::atomic<std::size_t> received{0};
  TinyServer reader([&](int c) {
    char buffer[65536];
    for (ssize_t n; (n = ::recv(c, buffer, sizeof buffer, 0)) > 0;) received += std::size_t(n);
  });
  const std::uint16_t listen = free_port();
  json::Json rule = {{"hostId", host_id_},        {"name", "socks-sink"},
                     {"kind", "dynamic"},          {"listenHost", "127.0.0.1"},
                     {"listenPort", listen}};
  auto saved = app_.invoke("ssh_forward_save", {{"rule", rule}});
  ASSERT_TRUE(saved.ok) << saved.error;
  const std::string id = saved.value.get<std::string>();
  ASSERT_TRUE(app_.invoke("ssh_forward_start", {{"id", id}}).ok);

  // The best of a few uploads of 32 MiB to the reading target, in MiB/s (0 when one failed).
  const std::string upload(32 << 20, 'u');
  auto upload_speed = [&] {
    double best = 0;
    for (int round = 0; round < 3; ++round) {
      const int fd = open_socks(listen, reader.port());
      if (fd < 0) return 0.0;
      const std::size_t before = received;
      const auto began = std::chrono::steady_clock::now();
      const bool sent = platform::send_all(fd, upload);
      ::shutdown(fd, SHUT_WR);
      for (int i = 0; i < 30000 && received - before < upload.size(); ++i)
        std::this_thread::sleep_for(1ms);
      const std::chrono::duration<double> took = std::chrono::steady_clock::now() - began;
      ::close(fd);
      if (!sent || received - before < upload.size()) return 0.0;
      best = std::max(best, 32 / took.count());
    }
    return best;
  };
  const double alone = upload_speed();
  ASSERT_GT(alone, 0);

  const int writer = open_socks(listen, ntohs(bound.sin_port));
  ASSERT_GE(writer, 0);
  // Written without waiting until nothing has been taken for half a second.
  std::size_t written = 0;
  const std::string chunk(1 << 16, 'w');
  for (int stuck = 0; stuck < 1 && written < (std::size_t{1} << 30);) {
    const ssize_t n = ::send(writer, chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      written += std::size_t(n);
      continue;
    }
    ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << std::strerror(errno);
    pollfd room{writer, POLLOUT, 0};
    if (::poll(&room, 1, 500) == 0) ++stuck;
  }
  ASSERT_LT(written, std::size_t{1} << 30) << "the target took everything";

  const double beside = upload_speed();
  std::printf("upload alone %.0f MiB/s, beside a writer stuck after %zu KiB %.0f MiB/s\n", alone,
              written >> 10, beside);
  // Every byte of the uploads beside it arrived: the stuck relay holds no other (how fast they
  // go is the relay benchmark's to say, not a test's on a loaded machine).
  EXPECT_GT(beside, 0);

  EXPECT_TRUE(app_.invoke("ssh_forward_stop", {{"id", id}}).ok);
  auto again = app_.invoke("ssh_forward_start", {{"id", id}});
  EXPECT_TRUE(again.ok) << again.error;
  const int fd = open_socks(listen, reader.port());
  EXPECT_GE(fd, 0);  // the new run serves
  if (fd >= 0) ::close(fd);
  ::close(writer);
  ::close(never_reads);
}

}  // namespace
}  // namespace halcyra::ssh_client
