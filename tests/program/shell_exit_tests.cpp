// The end of `serve` with the agent's shell commands in flight: SIGTERM ends the process by its
// orderly exit (every command ended, every watch answered, the runtime's tasks joined), without
// its watchdog, whose line would stand in the error output, and nothing of the commands is left.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdio>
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

}  // namespace
}  // namespace halcyra::program
