// A language server's stop and the back end's end, run by the built program: a server whose
// program escaped (it moved itself out of the server's cgroup, cleared its environment, took a
// session of its own) and holds the server's output on is stopped at once, the other plug-ins'
// calls answer meanwhile, and SIGTERM ends the back end by its orderly end, not its watchdog. A
// server that ended while such a program holds its input unread fails a write into the full pipe
// at once, and every later one too.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "json/json.hpp"
#include "tests/program/support/bridge_call.hpp"
#include "tests/program/support/program_process.hpp"
#include "tests/support/process_table.hpp"

namespace halcyra::program {
namespace {

using json::Json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// What the back end's watchdog writes when the orderly end took too long.
constexpr const char* kWatchdogNote = "shutdown took too long";

// A server that answers initialize. With a pid file it first starts the escaping program, which
// inherits the server's three pipes, writes itself into the cgroup named by the second argument
// (the one above the back end's), clears its environment, and writes its pid there. With "ends"
// as the third it ends once it has answered initialize.
constexpr const char* kServer = R"py(
import json, subprocess, sys, time
pidfile, procs = sys.argv[1], sys.argv[2]
ends = sys.argv[3:] == ['ends']
stalls = sys.argv[3:] == ['stalls']
if pidfile != "-":
    subprocess.Popen(["setsid", "sh", "-c",
                      'echo $$ > "$1" 2>/dev/null; echo $$ > "$2.tmp"; mv "$2.tmp" "$2"; '
                      'exec env -i sleep 60', "sh", procs, pidfile])
data = sys.stdin.buffer
while True:
    line = data.readline()
    if not line:
        break
    if line.lower().startswith(b'content-length:'):
        size = int(line.split(b':')[1])
        data.readline()
        message = json.loads(data.read(size))
        if message.get('method') == 'initialize':
            body = json.dumps({'jsonrpc': '2.0', 'id': message['id'],
                               'result': {'capabilities': {}}}).encode()
            sys.stdout.buffer.write(b'Content-Length: %d\r\n\r\n' % len(body) + body)
            sys.stdout.buffer.flush()
            if ends:
                sys.exit(0)
            if stalls:
                time.sleep(600)
)py";

// The arguments of an lsp_did_open of a document of that many bytes for the plug-in.
Json open_of(const std::string& id, std::size_t size) {
  return Json{{"pluginId", id},         {"uri", "file:///tmp/big.txt"},
              {"languageId", "plaintext"}, {"version", 1},
              {"text", std::string(size, 'a')}};
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

class LanguageServerStops : public ProcessTest {
 protected:
  ~LanguageServerStops() override {
    for (pid_t pid : escaped_) ::kill(pid, SIGKILL);
  }

  bool start_serve(const fs::path& data) {
    child_ = start({"serve", "--data-dir", data.string()});
    auto bridge = wait_for_bridge(data);
    if (!bridge) {
      ADD_FAILURE() << "no bridge: " << child_->err();
      return false;
    }
    bridge_ = *bridge;
    return true;
  }

  // Installs and starts a plug-in whose server starts an escaping program (its pid then read
  // from the pid file) or none, and with `ends` ends after its start.
  // After the initialize exchange the server reads on, ends ("ends") or takes nothing more
  // ("stalls").
  void start_server(const std::string& id, bool escaping, const char* after_init = "-") {
    const fs::path pidfile = root() / (id + "-" + std::to_string(++starts_) + ".pid");
    Json plugin = {{"id", id},
                   {"title", id},
                   {"install", "none"},
                   {"command", "python3"},
                   {"args", {"-c", kServer, escaping ? pidfile.string() : "-",
                             halcyra::testing::own_cgroup_procs(), after_init}},
                   {"languageId", "plaintext"}};
    ASSERT_EQ(bridge_call(bridge_, "plugin_install", {{"pluginData", plugin}}).value("success", false),
              true);
    Json started = bridge_call(bridge_, "plugin_start", {{"pluginId", id}});
    ASSERT_EQ(started.value("success", false), true) << json::dump(started);
    if (!escaping) return;
    ASSERT_TRUE(wait_until([&] { return fs::exists(pidfile); }, 10s)) << "nothing escaped";
    escaped_.push_back(std::stoi(read_file(pidfile)));
  }

  // SIGTERM; answers the seconds until the back end had ended, and checks that it ended by its
  // orderly end (exit 0, no watchdog note).
  double terminate() {
    const auto signalled = Clock::now();
    child_->signal(SIGTERM);
    EXPECT_EQ(child_->wait_exit(10s), 0) << child_->err();
    const double took = seconds_since(signalled);
    EXPECT_EQ(child_->err().find(kWatchdogNote), std::string::npos) << child_->err();
    EXPECT_LT(took, 5.0);
    return took;
  }

  std::unique_ptr<Child> child_;
  BridgeInfo bridge_;
  std::vector<pid_t> escaped_;
  int starts_ = 0;
};

TEST_F(LanguageServerStops, AStopAnswersAtOnceThoughAnEscapedProgramHoldsTheServersOutput) {
  if (!start_serve(root() / "data")) return;
  start_server("calm", false);
  start_server("escaping", true);
  if (HasFatalFailure()) return;

  // Another plug-in's calls, made all through the stop.
  std::atomic<bool> stopping{true};
  std::atomic<int> answered{0};
  double slowest = 0;
  std::thread others([&] {
    const Json open = {{"pluginId", "calm"},
                       {"uri", "file:///tmp/a.txt"},
                       {"languageId", "plaintext"},
                       {"version", 1},
                       {"text", "a"}};
    do {
      auto asked = Clock::now();
      Json running = bridge_call(bridge_, "plugin_is_running", {{"pluginId", "calm"}});
      Json opened = bridge_call(bridge_, "lsp_did_open", open);
      slowest = std::max(slowest, seconds_since(asked));
      EXPECT_EQ(running, Json(true));
      EXPECT_EQ(opened.value("success", false), true) << json::dump(opened);
      ++answered;
    } while (stopping);
  });
  const auto asked = Clock::now();
  Json stopped = bridge_call(bridge_, "plugin_stop", {{"pluginId", "escaping"}});
  const double stop_took = seconds_since(asked);
  stopping = false;
  others.join();
  EXPECT_EQ(json::dump(stopped), R"({"success":true,"message":"插件 escaping 已停止"})");
  EXPECT_LT(stop_took, 5.0);
  EXPECT_GE(answered.load(), 1);
  EXPECT_LT(slowest, 5.0);
  EXPECT_EQ(bridge_call(bridge_, "plugin_is_running", {{"pluginId", "escaping"}}), Json(false));
  EXPECT_EQ(bridge_call(bridge_, "plugin_is_running", {{"pluginId", "calm"}}), Json(true));
  std::cout << "plugin_stop with an escaped holder answered in " << stop_took
            << " s; the other plug-in's slowest pair of calls took " << slowest << " s\n";

  // And the end, with a second escaped holder on a running server.
  start_server("escaping", true);
  if (HasFatalFailure()) return;
  const double end_took = terminate();
  std::cout << "SIGTERM with an escaped holder: ended in " << end_took << " s\n";
}

// A server that ended once started, its escaped program holding its input unread: a document of
// more than the pipe holds fails with the write's error, the next one fails as fast, and the
// other plug-in's server takes its document.
TEST_F(LanguageServerStops, AWriteToAServerThatEndedFailsThoughAnEscapedProgramHoldsItsInput) {
  if (!start_serve(root() / "data")) return;
  start_server("calm", false);
  start_server("ending", true, "ends");
  if (HasFatalFailure()) return;
  for (std::size_t size : {std::size_t{2} << 20, std::size_t{1}}) {
    SCOPED_TRACE(size);
    auto answered = std::async(std::launch::async, [&] {
      return bridge_reply(bridge_, "lsp_did_open", open_of("ending", size));
    });
    const bool ended = answered.wait_for(10s) == std::future_status::ready;
    EXPECT_TRUE(ended) << "lsp_did_open still waits";
    if (!ended)
      for (pid_t pid : escaped_) ::kill(pid, SIGKILL);
    BridgeReply reply = answered.get();
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, Json("写入 LSP 消息失败: Broken pipe (os error 32)"));
  }
  for (pid_t pid : escaped_) EXPECT_EQ(::kill(pid, 0), 0) << "the escaped program is gone";
  Json opened = bridge_call(bridge_, "lsp_did_open", open_of("calm", 1));
  EXPECT_EQ(opened.value("success", false), true) << json::dump(opened);
}

// A server that runs on but takes nothing after its initialize exchange: a document of more than
// the pipe holds fails once the write's limit has passed, every later one at once (a part of a
// message may have gone before), and the other plug-in's server takes its document meanwhile.
TEST_F(LanguageServerStops, AWriteToAServerThatTakesNothingFailsAtItsLimit) {
  if (!start_serve(root() / "data")) return;
  start_server("calm", false);
  start_server("stalled", false, "stalls");
  if (HasFatalFailure()) return;
  auto waiting = std::async(std::launch::async, [&] {
    return bridge_reply(bridge_, "lsp_did_open", open_of("stalled", std::size_t{2} << 20));
  });
  Json opened = bridge_call(bridge_, "lsp_did_open", open_of("calm", 1));
  EXPECT_EQ(opened.value("success", false), true) << json::dump(opened);
  // The write's limit is 30 s; the bound leaves room for a busy machine.
  const bool ended = waiting.wait_for(75s) == std::future_status::ready;
  ASSERT_TRUE(ended) << "lsp_did_open still waits";
  const Json timed_out("写入 LSP 消息失败: Connection timed out (os error 110)");
  BridgeReply reply = waiting.get();
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.body, timed_out);
  reply = bridge_reply(bridge_, "lsp_did_open", open_of("stalled", 1));
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.body, timed_out) << "a later write went on after a part of a message";
}

TEST_F(LanguageServerStops, SigtermWithALanguageServerRunningEndsByTheOrderlyEnd) {
  if (!start_serve(root() / "data")) return;
  start_server("calm", false);
  if (HasFatalFailure()) return;
  const double took = terminate();
  std::cout << "SIGTERM with a language server running: ended in " << took << " s\n";
}

// Both at once: an escaped holder on a running server and twenty shell commands in flight.
TEST_F(LanguageServerStops, SigtermWithALanguageServerAndShellCommandsEndsByTheOrderlyEnd) {
  constexpr int kCommands = 20;
  const std::string marker = "21." + std::to_string(::getpid() % 100000);
  if (!start_serve(root() / "data")) return;
  start_server("escaping", true);
  if (HasFatalFailure()) return;
  std::vector<std::thread> callers;
  for (int i = 0; i < kCommands; ++i)
    callers.emplace_back([&] {
      // Whatever the end answers them, if anything.
      httplib::Client client("127.0.0.1", bridge_.port);
      client.set_read_timeout(60, 0);
      const Json args = {{"params", {{"command", "exec sleep " + marker}}}};
      (void)client.Post("/invoke/shell_execute_command",
                        {{"Authorization", "Bearer " + bridge_.token}}, json::dump(args),
                        "application/json");
    });
  EXPECT_TRUE(wait_until(
      [&] { return halcyra::testing::count_processes_holding(marker) == kCommands; }, 30s))
      << "the commands never ran";
  const double took = terminate();
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(halcyra::testing::count_processes_holding(marker), 0);
  std::cout << "SIGTERM with a language server and " << kCommands
            << " shell commands: ended in " << took << " s\n";
}

}  // namespace
}  // namespace halcyra::program
