// The served back end at rest and under pipelined calls: an idle `serve` sleeps until something
// happens (no thread wakes on a clock of its own), and calls pipelined on one connection are
// answered as fast as their peer takes the answers.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "json/json.hpp"
#include "tests/program/support/program_process.hpp"
#include "tests/support/connection_flood.hpp"
#include "tests/support/http_answers.hpp"
#include "tests/support/wake_ups.hpp"
#include "util/files.hpp"

namespace halcyra::program {
namespace {

using halcyra::testing::whole_answers;

class ServeTest : public ProcessTest {
 protected:
  void serve() {
    server_ = start({"serve", "--data-dir", data_dir_.string()});
    auto info = wait_for_bridge(data_dir_);
    ASSERT_TRUE(info) << server_->err();
    bridge_ = *info;
    ASSERT_TRUE(wait_for_log_line(data_dir_, "bridge listening on"));
  }
  fs::path data_dir_ = root() / "data";
  std::unique_ptr<Child> server_;
  BridgeInfo bridge_;
};

// An idle back end sleeps: over 20 s all its threads together wake at most twice a second.
// Counted from /proc/PID/task/*/status (the context switches of each thread, a thread that
// started meanwhile with all of its own), once the start is over.
TEST_F(ServeTest, AnIdleBackEndWakesAtMostTwiceASecond) {
  serve();
  // The start's late steps and the pool threads it used settle first.
  std::this_thread::sleep_for(3s);
  constexpr auto kSpan = 20s;
  auto woke = testing::wake_ups_over(kSpan, server_->pid());
  std::printf("an idle serve over 20 s: %ld wake-ups in all (%zu threads)%s\n", woke.total,
              woke.threads, woke.busiest.c_str());
  EXPECT_LE(woke.total, 2 * 20) << woke.busiest;
}

// read_text_file of a 30 KB file called 20 and 60 times in one write on one keep-alive
// connection, whose receive buffer is smaller than an answer: every call answered within 150
// and 300 ms (the best of three rounds counts: a busy machine may slow one, a clock in the back
// end slows each; 250 ms steps did).
TEST_F(ServeTest, PipelinedCallsWithAnswersLargerThanTheSocketAreAnsweredAtOnce) {
  serve();
  const fs::path file = root() / "thirty.txt";
  util::write_file(file, std::string(30'000, 't'));
  const std::string body = json::dump(json::Json{{"path", file.string()}});
  const std::string call = "POST /invoke/read_text_file HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                           "Authorization: Bearer " + bridge_.token +
                           "\r\nContent-Type: application/json\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n" + body;
  struct Case {
    int calls;
    double within_ms;
  } cases[] = {{20, 150}, {60, 300}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.calls);
    std::string calls;
    for (int i = 0; i < c.calls; ++i) calls += call;
    std::vector<double> rounds;
    for (int round = 0; round < 3; ++round) {
      int fd = testing::connect_loopback(bridge_.port, nullptr, 16 * 1024);
      ASSERT_GE(fd, 0);
      std::string got;
      auto began = std::chrono::steady_clock::now();
      ASSERT_EQ(::send(fd, calls.data(), calls.size(), MSG_NOSIGNAL),
                static_cast<ssize_t>(calls.size()));
      testing::read_until(fd, got, began + 10s, [&](const std::string& text) {
        return whole_answers(text) == static_cast<std::size_t>(c.calls);
      });
      rounds.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began)
              .count());
      ::close(fd);
      EXPECT_EQ(whole_answers(got), static_cast<std::size_t>(c.calls)) << got.substr(0, 300);
    }
    std::sort(rounds.begin(), rounds.end());
    std::printf("%d pipelined read_text_file calls of 30 KB: %.1f, %.1f, %.1f ms\n", c.calls,
                rounds[0], rounds[1], rounds[2]);
    EXPECT_LT(rounds.front(), c.within_ms);
  }
}

}  // namespace
}  // namespace halcyra::program
