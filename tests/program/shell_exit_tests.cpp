// The end of `serve` with the agent's shell commands in flight: SIGTERM ends the process by its
// orderly exit (every command ended, every watch answered, the runtime's tasks joined), without
// its watchdog, whose line would stand in the error output, and nothing of the commands is left.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "json/json.hpp"
#include "tests/program/support/program_process.hpp"
#include "tests/support/process_table.hpp"

namespace halcyra::program {
namespace {

using json::Json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A sleep of about twenty seconds whose argument is this test program's alone.
std::string marker() { return "20." + std::to_string(::getpid() % 100000); }

class ShellExit : public ProcessTest {};

TEST_F(ShellExit, SigtermWithTwentyCommandsInFlightEndsByTheOrderlyExit) {
  constexpr int kCommands = 20;
  const fs::path data = root() / "data";
  auto child = start({"serve", "--data-dir", data.string()});
  auto bridge = wait_for_bridge(data);
  ASSERT_TRUE(bridge) << child->err();
  std::vector<std::thread> callers;
  for (int i = 0; i < kCommands; ++i)
    callers.emplace_back([&] {
      httplib::Client client("127.0.0.1", bridge->port);
      client.set_read_timeout(60, 0);
      const Json args = {{"params", {{"command", "exec sleep " + marker()}}}};
      (void)client.Post("/invoke/shell_execute_command",
                        {{"Authorization", "Bearer " + bridge->token}}, json::dump(args),
                        "application/json");
    });
  int running = 0;
  for (auto until = Clock::now() + 30s; Clock::now() < until && running < kCommands;
       std::this_thread::sleep_for(10ms))
    running = halcyra::testing::count_processes_holding(marker());
  EXPECT_EQ(running, kCommands) << "the commands never ran";

  expect_orderly_exit(*child);
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(halcyra::testing::count_processes_holding(marker()), 0);
}

// A terminal whose shell ignores its hang-up (`trap '' HUP` typed in it) holds the end no
// longer than the exit's grace: SIGTERM ends the process within a second by its orderly exit,
// and the shell is gone with it.
TEST_F(ShellExit, ATerminalWhoseShellIgnoresTheHangUpEndsWithinASecond) {
  const fs::path data = root() / "data";
  // The shell under a name of this test's own, so that it can be found in the process table.
  const fs::path shell = root() / ("sh-" + marker());
  fs::create_symlink("/bin/sh", shell);
  const fs::path ready = root() / "trap-taken";
  set_env("SHELL", shell.string());  // the terminal's shell when it names none
  auto child = start({"serve", "--data-dir", data.string()});
  auto bridge = wait_for_bridge(data);
  ASSERT_TRUE(bridge) << child->err();
  auto call = [&](const std::string& command, const Json& args) {
    httplib::Client client("127.0.0.1", bridge->port);
    client.set_read_timeout(30, 0);
    auto result = client.Post(("/invoke/" + command).c_str(),
                              {{"Authorization", "Bearer " + bridge->token}}, json::dump(args),
                              "application/json");
    EXPECT_TRUE(result && result->status == 200) << command << ": " << (result ? result->body : "");
    return result && result->status == 200;
  };
  ASSERT_TRUE(call("zulkTerminalOpen",
                   {{"id", "deaf"}, {"cols", 80}, {"rows", 24}}));
  ASSERT_TRUE(call("zulkTerminalWrite",
                   {{"id", "deaf"}, {"data", "trap '' HUP; : > " + ready.string() + "\n"}}));
  bool taken = false;
  for (auto until = Clock::now() + 20s; Clock::now() < until && !taken;
       std::this_thread::sleep_for(10ms))
    taken = fs::exists(ready);
  ASSERT_TRUE(taken) << "the shell never took the trap";

  const auto took = expect_orderly_exit(*child);
  EXPECT_LT(took, 1s);
  bool left = true;
  for (auto until = Clock::now() + 2s; Clock::now() < until && left;
       std::this_thread::sleep_for(10ms))
    left = halcyra::testing::count_processes_holding("sh-" + marker()) > 0;
  EXPECT_FALSE(left) << "the shell outlived the back end";
}

}  // namespace
}  // namespace halcyra::program
