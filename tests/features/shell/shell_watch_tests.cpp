// The watch of a one-shot command: each of its outcomes (finished, left in the background at
// its block-until point, timed out, cancelled), a program the command left holding its pipes
// that holds no reply, and the app's end, which ends every command in flight at once.
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "tests/features/shell/shell_fixture.hpp"
#include "tests/support/process_table.hpp"
#include "tests/support/test_support.hpp"

namespace halcyra::shell {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A sleep argument of this test program and test alone, looked for in the process table.
std::string marker(int test) {
  return std::to_string(40 + test) + "." + std::to_string(::getpid() % 100000);
}

class ShellWatchTest : public testing::ShellCommandFixture {
 protected:
  // Cancels until the run is found (it may not have registered yet).
  json::Json cancel_once_running(const std::string& id) {
    json::Json reply;
    for (auto until = Clock::now() + 30s; Clock::now() < until; std::this_thread::sleep_for(20ms)) {
      reply = cancel(id);
      if (reply["success"] == true) break;
    }
    return reply;
  }
  static bool gone(pid_t pid) {
    for (auto until = Clock::now() + 20s; Clock::now() < until; std::this_thread::sleep_for(10ms))
      if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    return false;
  }
};

TEST_F(ShellWatchTest, EachOutcomeOfTheWatch) {
  // Left in the background at its block-until point; its time limit no longer applies.
  auto background = run({{"command", "sleep " + marker(0)},
                         {"blockUntilMs", 300},
                         {"timeoutMs", 1000},
                         {"clientRequestId", "w-bg"}});
  EXPECT_EQ(background["backgrounded"], true) << json::dump(background);
  EXPECT_EQ(background["running"], true);
  EXPECT_EQ(background["success"], true);
  EXPECT_EQ(json::dump(background["exitCode"]), "null");
  const auto left_at = Clock::now();

  // Finished: the reply carries the output and the code.
  auto finished = run({{"command", "echo done; exit 0"}, {"blockUntilMs", 60000}});
  EXPECT_EQ(finished["success"], true) << json::dump(finished);
  EXPECT_EQ(finished["stdout"], "done\n");
  EXPECT_EQ(finished["exitCode"], 0);
  EXPECT_EQ(finished["backgrounded"], false);

  // A program the command left running with its pipes holds neither the reply nor its output.
  const auto begun = Clock::now();
  auto holder = run({{"command", "echo hi; sleep " + marker(0) + " &"},
                     {"blockUntilMs", 60000},
                     {"clientRequestId", "w-h"}});
  EXPECT_LT(Clock::now() - begun, 30s);
  EXPECT_EQ(holder["success"], true) << json::dump(holder);
  EXPECT_EQ(holder["stdout"], "hi\n");
  EXPECT_EQ(holder["backgrounded"], false);

  // Timed out: the time limit struck before the block-until point.
  auto timed = run({{"command", "sleep " + marker(0)}, {"timeoutMs", 300}, {"blockUntilMs", 60000}});
  EXPECT_EQ(timed["timedOut"], true) << json::dump(timed);
  EXPECT_EQ(timed["error"], "命令超时 (300ms)");
  EXPECT_EQ(json::dump(timed["exitCode"]), "null");

  // Cancelled while watched.
  auto watched = std::async(std::launch::async, [&] {
    return run({{"command", "sleep " + marker(0)}, {"clientRequestId", "w-c"}});
  });
  ASSERT_EQ(cancel_once_running("w-c")["success"], true);
  auto cancelled = watched.get();
  EXPECT_EQ(cancelled["cancelled"], true) << json::dump(cancelled);
  EXPECT_EQ(cancelled["error"], "命令已取消");
  EXPECT_EQ(cancelled["success"], false);

  // The one in the background still runs 15 s after it was left, until its cancel ends it.
  std::this_thread::sleep_until(left_at + 15s);
  auto reply = cancel("w-bg");
  ASSERT_EQ(reply["success"], true) << json::dump(reply);
  EXPECT_TRUE(gone(reply["pid"].get<pid_t>()));
  EXPECT_EQ(cancel("w-h")["success"], true);  // what the holder left goes too
}

TEST_F(ShellWatchTest, TheAppsEndEndsEveryCommandInFlightAtOnce) {
  constexpr int kCommands = 20;
  std::vector<std::future<json::Json>> runs;
  for (int i = 0; i < kCommands; ++i)
    runs.push_back(std::async(std::launch::async, [&] {
      return run({{"command", "exec sleep " + marker(1)}, {"blockUntilMs", 600000}});
    }));
  int running = 0;
  for (auto until = Clock::now() + 60s; Clock::now() < until && running < kCommands;
       std::this_thread::sleep_for(10ms))
    running = halcyra::testing::count_processes_holding(marker(1));
  ASSERT_EQ(running, kCommands);
  const auto begun = Clock::now();
  // The end kills every command in flight. The calls here run on their callers' threads, not
  // as the runtime's tasks the end waits for, so each answers a moment after it.
  app_.app().shutdown();
  for (auto& r : runs) ASSERT_EQ(r.wait_for(10s), std::future_status::ready);
  EXPECT_LT(Clock::now() - begun, 20s);  // far below the commands' own 40 s
  for (auto& r : runs) {
    json::Json result = r.get();
    EXPECT_EQ(result["exitCode"], 128 + SIGKILL) << json::dump(result);
    EXPECT_EQ(result["backgrounded"], false);
  }
  EXPECT_EQ(halcyra::testing::count_processes_holding(marker(1)), 0);
}

}  // namespace
}  // namespace halcyra::shell
