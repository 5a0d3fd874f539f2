// The connection facility's raw form: first messages judged on the loop, complete ones served
// on a worker with the bytes already read, silent and cut-short peers held by no thread.
#include "platform/serve/connection_server.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/connection_flood.hpp"

namespace halcyra::platform {
namespace {

using namespace std::chrono_literals;

// A worker per job, as a test needs no pool.
RunOnWorker thread_per_job() {
  return [](std::function<void()> job) {
    std::thread(std::move(job)).detach();
    return true;
  };
}

// "HELLO <name>\n" greets; anything not starting with "HELLO" is refused.
FirstMessage judge_hello(std::string_view bytes) {
  std::string_view prefix = "HELLO";
  if (bytes.substr(0, prefix.size()) != prefix.substr(0, std::min(bytes.size(), prefix.size())))
    return FirstMessage::Invalid;
  return bytes.find('\n') == std::string_view::npos ? FirstMessage::Incomplete
                                                    : FirstMessage::Complete;
}

void answer_with_bytes(RawConnection c) {
  std::string answer = "GOT " + c.bytes + "FROM " + c.peer + "\n";
  (void)::send(c.fd.get(), answer.data(), answer.size(), MSG_NOSIGNAL);
}

struct RawFixture : ::testing::Test {
  std::unique_ptr<RawServer> server;
  void start(ConnectionLimits limits = {}) {
    server = std::make_unique<RawServer>(judge_hello, answer_with_bytes, thread_per_job(), limits);
    server->listen("127.0.0.1", 0);
    server->start();
  }
  std::string say(std::string_view text, std::chrono::milliseconds limit = 2000ms) {
    return testing::exchange(server->port(), text, "\n", limit);
  }
};

TEST_F(RawFixture, ServesCompleteFirstMessagesWithTheBytesReadAndClosesInvalidOnes) {
  start();
  EXPECT_EQ(say("HELLO a\nextra"), "GOT HELLO a\nextraFROM 127.0.0.1\n");
  EXPECT_EQ(say("NOPE\n"), "");  // closed without an answer
  // A first message in pieces is judged over everything read so far.
  int fd = testing::connect_loopback(server->port());
  ASSERT_GE(fd, 0);
  for (std::string_view piece : {"HE", "LL", "O b", "\n"}) {
    ::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL);
    std::this_thread::sleep_for(20ms);
  }
  char buffer[256];
  ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
  ::close(fd);
  EXPECT_EQ(std::string(buffer, n > 0 ? n : 0), "GOT HELLO b\nFROM 127.0.0.1\n");
}

TEST_F(RawFixture, AFirstMessageThatDripsOrNeverComesEndsAtItsDeadline) {
  ConnectionLimits limits;
  limits.first_message = 400ms;
  start(limits);
  int silent = testing::connect_loopback(server->port());
  int dripping = testing::connect_loopback(server->port());
  auto began = std::chrono::steady_clock::now();
  // One byte every 100 ms of a greeting that stays incomplete: the deadline is the message's,
  // not a read's.
  for (char byte : std::string_view("HELLO ab")) {
    ::send(dripping, &byte, 1, MSG_NOSIGNAL);
    std::this_thread::sleep_for(100ms);
  }
  // Both were closed by the server: each read finds the end of the stream.
  EXPECT_TRUE(testing::ended_by_peer(silent, 1000ms));
  EXPECT_TRUE(testing::ended_by_peer(dripping, 1000ms));
  EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);
  ::close(silent);
  ::close(dripping);
}

TEST_F(RawFixture, APeerPastItsCapLosesItsOldestWaitingConnectionNotTheNewOne) {
  ConnectionLimits limits;
  limits.max_waiting_per_peer = 20;
  start(limits);
  testing::Flood silent(server->port(), 200);
  testing::Flood half(server->port(), 100, "HEL");
  long threads = testing::thread_count();
  auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(say("HELLO c\n", 1000ms), "GOT HELLO c\nFROM 127.0.0.1\n");
  EXPECT_LT(std::chrono::steady_clock::now() - began, 1s);
  EXPECT_LE(testing::thread_count(), threads + 1);  // no thread held by a waiting peer
}

// Past its cap a peer loses the connection that has sent nothing for longest: one that keeps
// sending (a viewer completing its handshake) outlives the silent ones opened after it.
TEST_F(RawFixture, APeerPastItsCapLosesItsSilentConnectionsNotTheOneThatKeepsSending) {
  ConnectionLimits limits;
  limits.max_waiting_per_peer = 8;
  limits.first_message = 30s;  // no deadline ends any of them here
  start(limits);
  int sending = testing::connect_loopback(server->port());
  ASSERT_GE(sending, 0);
  ::send(sending, "HELLO ", 6, MSG_NOSIGNAL);
  std::vector<int> silent;
  for (int i = 0; i < 40; ++i) {
    ::send(sending, "x", 1, MSG_NOSIGNAL);
    silent.push_back(testing::connect_loopback(server->port()));
    std::this_thread::sleep_for(25ms);
  }
  ::send(sending, "\n", 1, MSG_NOSIGNAL);
  std::string answer;
  char buffer[256];
  pollfd wait{sending, POLLIN, 0};
  while (::poll(&wait, 1, 5000) == 1) {
    ssize_t n = ::recv(sending, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(sending);
  EXPECT_EQ(answer, "GOT HELLO " + std::string(40, 'x') + "\nFROM 127.0.0.1\n");
  // The silent ones were shed in its place, all but the last few.
  int closed = 0;
  for (int fd : silent) {
    pollfd ended{fd, POLLIN, 0};
    if (::poll(&ended, 1, 0) == 1 && ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) == 0) ++closed;
    ::close(fd);
  }
  EXPECT_GE(closed, 40 - 8);
}

TEST_F(RawFixture, OnePeersFloodShedsOnlyItsOwnWaitingConnections) {
  ConnectionLimits limits;
  limits.max_waiting_per_peer = 10;
  limits.max_waiting = 1000;
  start(limits);
  int other = testing::connect_loopback(server->port(), "127.0.0.2");
  ASSERT_GE(other, 0);
  std::this_thread::sleep_for(50ms);
  testing::Flood flood(server->port(), 100);
  std::this_thread::sleep_for(100ms);
  ::send(other, "HELLO e\n", 8, MSG_NOSIGNAL);
  char buffer[256];
  ssize_t n = ::recv(other, buffer, sizeof buffer, 0);
  ::close(other);
  EXPECT_EQ(std::string(buffer, n > 0 ? n : 0), "GOT HELLO e\nFROM 127.0.0.2\n");
}

TEST_F(RawFixture, AJudgeThatTakesNoBytesHandsEveryConnectionOverAtOnce) {
  server = std::make_unique<RawServer>(
      [](std::string_view) { return FirstMessage::Complete; },
      [](RawConnection c) { ::send(c.fd.get(), "ready\n", 6, MSG_NOSIGNAL); }, thread_per_job());
  server->listen("127.0.0.1", 0);
  server->start();
  EXPECT_EQ(say(""), "ready\n");
}

TEST_F(RawFixture, StopWaitsForRunningServeCalls) {
  std::atomic<bool> ended{false};
  server = std::make_unique<RawServer>(
      [](std::string_view) { return FirstMessage::Complete; },
      [&](RawConnection) {
        std::this_thread::sleep_for(300ms);
        ended = true;
      },
      thread_per_job());
  server->listen("127.0.0.1", 0);
  server->start();
  int fd = testing::connect_loopback(server->port());
  std::this_thread::sleep_for(100ms);
  server->stop();
  EXPECT_TRUE(ended);
  ::close(fd);
}

// Out of descriptors with a full listen queue: the loop backs off (no spin, no stop) and
// serves once the peers go.
TEST(RawServerShortOfDescriptors, BacksOffAndServesOnceThePendingConnectionsClose) {
  testing::ChildServer child(64, [](std::string&) {
    ConnectionLimits limits;
    limits.max_waiting = 10000;  // no cap before the descriptors run out
    limits.max_waiting_per_peer = 10000;
    limits.first_message = 60s;
    auto* server = new RawServer(judge_hello, answer_with_bytes, thread_per_job(), limits);
    server->listen("127.0.0.1", 0);
    server->start();
    return server->port();
  });
  ASSERT_GT(child.port(), 0);
  testing::Flood pending(child.port(), 300);
  EXPECT_LT(testing::cpu_seconds_over(child.pid(), 5s), 0.25);  // under 5% of a core
  pending.close_all();
  EXPECT_EQ(testing::exchange(child.port(), "HELLO d\n", "\n", 3000ms),
            "GOT HELLO d\nFROM 127.0.0.1\n");
}

// Where the warnings of a server in a child process go: a pipe to the test.
int g_warning_pipe = -1;

std::vector<std::string> lines_within(int fd, std::chrono::milliseconds limit) {
  std::string text;
  char buffer[4096];
  pollfd wait{fd, POLLIN, 0};
  auto end = std::chrono::steady_clock::now() + limit;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0 || ::poll(&wait, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  std::vector<std::string> lines;
  for (std::size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
    lines.push_back(text.substr(at, nl - at));
  return lines;
}

// A process limited to 64 descriptors, flooded twice with 300 connections: past its budget
// each new one is closed at once, the server keeps descriptors for the process's own work, and
// the log says so once per episode (twice in all), not once per connection.
TEST(RawServerDescriptorBudget, RefusesPastTheBudgetAndSaysSoOncePerEpisode) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  g_warning_pipe = pipe_fds[1];
  testing::ChildServer child(64, [](std::string&) {
    set_server_warning_sink([](std::string_view text) {
      std::string line = std::string(text) + "\n";
      (void)!::write(g_warning_pipe, line.data(), line.size());
    });
    ConnectionLimits limits;
    limits.first_message = 60s;
    auto* server = new RawServer(judge_hello, answer_with_bytes, thread_per_job(), limits);
    server->listen("127.0.0.1", 0);
    server->start();
    return server->port();
  });
  ::close(pipe_fds[1]);
  ASSERT_GT(child.port(), 0);
  std::vector<std::string> warnings;
  for (int episode = 0; episode < 2; ++episode) {
    testing::Flood flood(child.port(), 300);
    for (const std::string& line : lines_within(pipe_fds[0], 1000ms)) warnings.push_back(line);
    // The accept of a refused one may hold one more for a moment.
    EXPECT_LE(testing::open_descriptor_count(child.pid()), 64u - 7u);
    flood.close_all();
    // The episode ends once nothing was refused for a while.
    for (const std::string& line : lines_within(pipe_fds[0], 2500ms)) warnings.push_back(line);
    EXPECT_EQ(testing::exchange(child.port(), "HELLO d\n", "\n", 3000ms),
              "GOT HELLO d\nFROM 127.0.0.1\n");
  }
  ::close(pipe_fds[0]);
  ASSERT_EQ(warnings.size(), 2u);
  for (const std::string& line : warnings)
    EXPECT_TRUE(line.starts_with("connections refused at accept")) << line;
}

TEST(ConnectionLoopListen, RefusesAnAddressThatIsNotIPv4) {
  RawServer server([](std::string_view) { return FirstMessage::Complete; }, [](RawConnection) {},
                   thread_per_job());
  try {
    server.listen("nowhere", 1);
    FAIL();
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "cannot listen on nowhere:1: not an IPv4 address");
  }
}

// A peer's silence counts only while the worker waits for it: none while the worker works on
// its part, none while the peer's bytes wait unread (on the socket or on the end the worker
// waits on), and from the start of the wait otherwise; the stage moves on with the first wait.
TEST(PeerTurn, OnlyTheWaitForThePeerIsItsSilence) {
  int net[2];
  int plain[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, net), 0);
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, plain), 0);
  PeerTurn turn;
  const auto start = PeerTurn::Clock::now();
  EXPECT_FALSE(turn.silence(net[0], start + 1h));  // the worker has not answered yet
  EXPECT_EQ(turn.stage(), 0);
  {
    PeerTurn::Wait wait(&turn, net[0]);
    EXPECT_EQ(turn.stage(), 1);
    auto silence = turn.silence(net[0], PeerTurn::Clock::now() + 5s);
    ASSERT_TRUE(silence);
    EXPECT_GE(*silence, 5s);
    EXPECT_LT(*silence, 5s + 1min);
    ASSERT_EQ(::send(net[1], "x", 1, 0), 1);  // arrived, not yet read: the worker's turn
    EXPECT_FALSE(turn.silence(net[0], PeerTurn::Clock::now() + 5s));
    char byte = 0;
    ASSERT_EQ(::recv(net[0], &byte, 1, 0), 1);
    EXPECT_TRUE(turn.silence(net[0], PeerTurn::Clock::now()));
  }
  EXPECT_FALSE(turn.silence(net[0], PeerTurn::Clock::now() + 1h));  // working again
  {
    // Waiting on a layer's end (a TLS session's plain end): bytes there are the worker's too.
    PeerTurn::Wait wait(&turn, plain[0]);
    EXPECT_TRUE(turn.silence(net[0], PeerTurn::Clock::now()));
    ASSERT_EQ(::send(plain[1], "y", 1, 0), 1);
    EXPECT_FALSE(turn.silence(net[0], PeerTurn::Clock::now()));
  }
  turn.reached(2);
  turn.reached(1);
  EXPECT_EQ(turn.stage(), 2);
  for (int fd : {net[0], net[1], plain[0], plain[1]}) ::close(fd);
}

}  // namespace
}  // namespace halcyra::platform
