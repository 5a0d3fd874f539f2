// The ending signals of the built program: SIGHUP (a closed terminal), SIGQUIT and SIGINT end
// `serve` and the desktop entry (without a display it serves the bridge) as SIGTERM does, the
// programs a running workflow started killed; and the end keeps its two seconds beside a
// program that cannot be stopped (held in vfork) and a Redis connect that is never accepted.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "json/json.hpp"
#include "tests/program/support/program_process.hpp"
#include "tests/support/full_backlog.hpp"
#include "tests/support/process_table.hpp"

namespace halcyra::program {
namespace {

using json::Json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A distinct sleep argument per test program, looked for in the command lines of /proc.
std::string marker() { return "70." + std::to_string(::getpid() % 100000); }

int marked_processes() { return halcyra::testing::count_processes_holding(marker()); }

class EndingSignals : public ProcessTest {
 protected:
  Json call(const BridgeInfo& bridge, const std::string& command, const Json& args) {
    httplib::Client client("127.0.0.1", bridge.port);
    client.set_read_timeout(30, 0);
    auto result = client.Post(("/invoke/" + command).c_str(),
                              {{"Authorization", "Bearer " + bridge.token}}, json::dump(args),
                              "application/json");
    if (!result) return Json();
    return json::parse(result->body);
  }

  // Starts the program in the mode and has it run a workflow whose one node runs the command;
  // answers once the command's processes run (at least `processes` of them).
  std::unique_ptr<Child> start_running(const std::vector<std::string>& mode,
                                       const std::string& command, int processes,
                                       std::optional<BridgeInfo>& bridge) {
    const fs::path data = root() / ("data-" + std::to_string(++starts_));
    std::vector<std::string> args = mode;
    args.insert(args.end(), {"--data-dir", data.string()});
    auto child = start(args);
    bridge = wait_for_bridge(data);
    if (!bridge) {
      ADD_FAILURE() << "no bridge: " << child->err();
      return child;
    }
    // The start says how the machine keeps the workflows' programs.
    EXPECT_TRUE(wait_for_log_line(data, "the programs workflows run are contained by "));
    const Json at = {{"x", 0}, {"y", 0}};
    Json workflow = {
        {"id", "wf-signal1"},
        {"name", "Signal"},
        {"updatedAt", "2026-01-01T00:00:00+00:00"},
        {"nodes", Json::array({{{"id", "s"}, {"kind", "start"}, {"position", at}},
                               {{"id", "n"},
                                {"kind", "runCommand"},
                                {"position", at},
                                {"config", {{"command", command}, {"timeoutMs", 600000}}}},
                               {{"id", "e"}, {"kind", "end"}, {"position", at}}})},
        {"edges", Json::array({{{"id", "e1"}, {"source", "s"}, {"target", "n"}, {"sourceHandle", nullptr}},
                               {{"id", "e2"}, {"source", "n"}, {"target", "e"}, {"sourceHandle", nullptr}}})}};
    Json saved = call(*bridge, "rpa_save_workflow", {{"workflow", workflow}});
    Json started = call(*bridge, "rpa_run_workflow", {{"id", "wf-signal1"}, {"headless", true}});
    EXPECT_TRUE(started.is_object() && started.value("message", "") == "流程已开始")
        << json::dump(saved) << " " << json::dump(started);
    int running = 0;
    for (auto until = Clock::now() + 20s; Clock::now() < until && running < processes;
         std::this_thread::sleep_for(10ms))
      running = marked_processes();
    EXPECT_GE(running, processes) << "the node's programs never ran";
    return child;
  }

  static void expect_programs_gone() {
    int left = marked_processes();
    for (auto until = Clock::now() + 1s; left > 0 && Clock::now() < until;
         std::this_thread::sleep_for(10ms))
      left = marked_processes();
    EXPECT_EQ(left, 0) << "a program of the workflow outlived the back end";
  }

  int starts_ = 0;
};

TEST_F(EndingSignals, EachEndsServeAndTheDesktopEntryWithinTwoSeconds) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> modes = {
      {"serve", {"serve"}}, {"desktop without a display", {}}};
  const std::vector<std::pair<const char*, int>> signals = {
      {"SIGHUP", SIGHUP}, {"SIGQUIT", SIGQUIT}, {"SIGINT", SIGINT}};
  for (const auto& [mode_name, mode] : modes)
    for (const auto& [signal_name, number] : signals) {
      SCOPED_TRACE(mode_name + ", " + signal_name);
      std::optional<BridgeInfo> bridge;
      auto child = start_running(mode, "sleep " + marker(), 1, bridge);
      if (!bridge) continue;
      child->signal(number);
      auto started = Clock::now();
      EXPECT_EQ(child->wait_exit(2s), 0) << child->err();
      EXPECT_LT(Clock::now() - started, 2s);
      expect_programs_gone();
    }
}

// A program held in vfork (its child blocks in the open of a FIFO before its exec) takes no
// stop and no kill's end can be waited for; a Redis connect to a full backlog waits on its own
// connect time-out. The end still keeps its bound.
TEST_F(EndingSignals, TheEndKeepsItsBoundBesideAProgramHeldInVforkAndAStuckRedisConnect) {
  halcyra::testing::FullBacklog never;
  const fs::path fifo = root() / "never-opened";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string held =
      "python3 -c \"import os; os.posix_spawn('/bin/sleep', ['sleep', '" + marker() +
      "'], dict(os.environ), file_actions=[(os.POSIX_SPAWN_OPEN, 0, '" + fifo.string() +
      "', os.O_RDONLY, 0)])\"";
  for (int number : {SIGHUP, SIGTERM}) {
    SCOPED_TRACE(number);
    std::optional<BridgeInfo> bridge;
    auto child = start_running({"serve"}, held, 2, bridge);
    if (!bridge) continue;
    std::atomic<bool> answered{false};
    std::thread connect([&, bridge = *bridge] {
      call(bridge, "db_client_test_connection",
           {{"payload", {{"type", "redis"}, {"host", "127.0.0.1"}, {"port", never.port()}}}});
      answered = true;
    });
    for (auto until = Clock::now() + 5s; never.other_sockets_to_it() == 0 && Clock::now() < until;)
      std::this_thread::sleep_for(10ms);
    EXPECT_EQ(never.other_sockets_to_it(), 1u) << "the Redis connect is not waiting";
    EXPECT_FALSE(answered);
    child->signal(number);
    auto started = Clock::now();
    EXPECT_EQ(child->wait_exit(2s), 0) << child->err();
    EXPECT_LT(Clock::now() - started, 2s);
    connect.join();
    expect_programs_gone();
  }
}

}  // namespace
}  // namespace halcyra::program
