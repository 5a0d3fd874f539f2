// The connection facility's raw form: first messages judged on the loop, complete ones served
// on a worker with the bytes already read, silent and cut-short peers held by no thread.
#include "platform/connection_server.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>

#include "tests/support/connection_flood.hpp"

namespace halcyra::platform {
namespace {

using namespace std::chrono_literals;

// A worker per job, as a test needs no pool.
RunOnWorker thread_per_job() {
  return [](std::function<void()> job) { std::thread(std::move(job)).detach(); };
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
  // One byte every 100 ms: the deadline is the message's, not a read's.
  for (int i = 0; i < 8; ++i) {
    ::send(dripping, "H", 1, MSG_NOSIGNAL);
    std::this_thread::sleep_for(100ms);
  }
  char byte;
  EXPECT_EQ(::recv(silent, &byte, 1, 0), 0);
  EXPECT_LE(::recv(dripping, &byte, 1, MSG_DONTWAIT), 0);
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
  double before = testing::cpu_seconds(child.pid());
  std::this_thread::sleep_for(5s);
  EXPECT_LT(testing::cpu_seconds(child.pid()) - before, 0.25);
  pending.close_all();
  EXPECT_EQ(testing::exchange(child.port(), "HELLO d\n", "\n", 3000ms),
            "GOT HELLO d\nFROM 127.0.0.1\n");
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

}  // namespace
}  // namespace halcyra::platform
