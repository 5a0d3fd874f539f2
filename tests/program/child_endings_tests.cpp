// What the back end starts ends with the work that started it and with the back end: for each
// starter (an agent shell command, a ProxyCommand during a login test, a language server, a
// workflow node) and each ending (its own cancel or stop, its time limit, the back end's SIGTERM
// and SIGHUP, a SIGKILL followed by the next start), a plain background program and one in a
// session of its own are gone within two seconds. The back end's end also stays within two seconds with a hundred shell
// commands in flight.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "json/json.hpp"
#include "tests/program/support/program_process.hpp"
#include "tests/support/process_table.hpp"
#include "tests/support/silent_server.hpp"

namespace halcyra::program {
namespace {

using json::Json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A sleep argument of this test program's own, looked for in the command lines of /proc.
std::string marker() { return "94" + std::to_string(::getpid() % 100000); }

int marked_processes() { return halcyra::testing::count_processes_holding(marker() + "."); }

// A script that leaves a plain background program and one in a session of its own, and then
// waits itself.
std::string leaver(int serial) {
  const std::string m = marker() + "." + std::to_string(serial);
  return "sleep " + m + "1 & setsid sleep " + m + "2 & exec sleep " + m + "3";
}

// A language server that answers the initialize request and leaves the same two programs
// behind (its own command line holds their arguments too).
std::string language_server(int serial) {
  const std::string m = marker() + "." + std::to_string(serial);
  return "import json, subprocess, sys\n"
         "subprocess.Popen(['sleep', '" + m + "1'])\n"
         "subprocess.Popen(['setsid', 'sleep', '" + m + "2'])\n"
         "data = sys.stdin.buffer\n"
         "while True:\n"
         "    line = data.readline()\n"
         "    if not line:\n"
         "        break\n"
         "    if line.lower().startswith(b'content-length:'):\n"
         "        size = int(line.split(b':')[1])\n"
         "        data.readline()\n"
         "        message = json.loads(data.read(size))\n"
         "        if message.get('method') == 'initialize':\n"
         "            body = json.dumps({'jsonrpc': '2.0', 'id': message['id'],\n"
         "                               'result': {'capabilities': {}}}).encode()\n"
         "            sys.stdout.buffer.write(b'Content-Length: %d\\r\\n\\r\\n' % len(body) + body)\n"
         "            sys.stdout.buffer.flush()\n";
}

Json call(int port, const std::string& token, const std::string& command, const Json& args,
          int read_seconds = 30) {
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(read_seconds, 0);
  auto result = client.Post(("/invoke/" + command).c_str(), {{"Authorization", "Bearer " + token}},
                            json::dump(args), "application/json");
  if (!result) return Json();
  try {
    return json::parse(result->body);
  } catch (const std::exception&) {
    return Json();
  }
}

class ChildEndings : public ProcessTest {
 protected:
  struct Running {
    std::unique_ptr<Child> child;
    fs::path data;
    BridgeInfo bridge;
    std::vector<std::thread> calls;  // calls that block for as long as the work runs
    ~Running() {
      for (auto& t : calls) t.join();
    }
  };

  bool start_serve(Running& run) {
    run.child = start({"serve", "--data-dir", run.data.string()});
    auto bridge = wait_for_bridge(run.data);
    if (!bridge) {
      ADD_FAILURE() << "no bridge: " << run.child->err();
      return false;
    }
    run.bridge = *bridge;
    return true;
  }

  Json invoke(Running& run, const std::string& command, const Json& args) {
    return call(run.bridge.port, run.bridge.token, command, args);
  }
  // A call that answers only when the work ends, made on a thread of its own.
  void invoke_in_background(Running& run, const std::string& command, const Json& args) {
    run.calls.emplace_back([port = run.bridge.port, token = run.bridge.token, command, args] {
      call(port, token, command, args, 120);
    });
  }

  // Waits (bounded) until the starter's three programs run.
  static bool wait_for_programs() {
    int running = 0;
    for (auto until = Clock::now() + 20s; Clock::now() < until && running < 3;
         std::this_thread::sleep_for(10ms))
      running = marked_processes();
    EXPECT_GE(running, 3) << "the programs never ran";
    return running >= 3;
  }

  static void expect_programs_gone(const std::string& what) {
    int left = marked_processes();
    for (auto until = Clock::now() + 2s; left > 0 && Clock::now() < until;
         std::this_thread::sleep_for(10ms))
      left = marked_processes();
    EXPECT_EQ(left, 0) << what;
  }

  Json run_workflow(Running& run, const std::string& command, int timeout_ms) {
    const Json at = {{"x", 0}, {"y", 0}};
    Json workflow = {
        {"id", "wf-endings"},
        {"name", "Endings"},
        {"updatedAt", "2026-01-01T00:00:00+00:00"},
        {"nodes", Json::array({{{"id", "s"}, {"kind", "start"}, {"position", at}},
                               {{"id", "n"},
                                {"kind", "runCommand"},
                                {"position", at},
                                {"config", {{"command", command}, {"timeoutMs", timeout_ms}}}},
                               {{"id", "e"}, {"kind", "end"}, {"position", at}}})},
        {"edges", Json::array({{{"id", "e1"}, {"source", "s"}, {"target", "n"}, {"sourceHandle", nullptr}},
                               {{"id", "e2"}, {"source", "n"}, {"target", "e"}, {"sourceHandle", nullptr}}})}};
    invoke(run, "rpa_save_workflow", {{"workflow", workflow}});
    return invoke(run, "rpa_run_workflow", {{"id", "wf-endings"}, {"headless", true}});
  }

  // The run's phase once it is no longer running (bounded wait); "" when it runs on.
  std::string wait_for_run_end(Running& run) {
    for (auto until = Clock::now() + 10s; Clock::now() < until; std::this_thread::sleep_for(5ms)) {
      Json status = invoke(run, "rpa_get_execution_status", Json::object());
      std::string phase = status.is_object() ? status.value("phase", "") : "";
      if (!phase.empty() && phase != "running" && phase != "stopping") return phase;
    }
    return "";
  }

  int serial_ = 0;
};

// A starter's work, begun on a started back end; a limit in milliseconds where the ending is the
// work's own time limit (0 otherwise).
using Starter = std::function<void(ChildEndings&, int serial, int limit_ms)>;

TEST_F(ChildEndings, EveryStartersProgramsEndWithEachEnding) {
  fs::create_directories(root() / "home" / ".ssh");
  {
    std::ofstream config(root() / "home" / ".ssh" / "config");
    for (int serial = 0; serial < 40; ++serial)
      config << "Host proxied-" << serial << "\n  ProxyCommand sh -c \"" << leaver(serial)
             << "\"\n";
  }
  enum class Ending { Own, TimeLimit, Term, Hangup, KillAndStart };
  const std::vector<std::pair<const char*, Ending>> endings = {
      {"its own cancel or stop", Ending::Own}, {"its time limit", Ending::TimeLimit},
      {"SIGTERM", Ending::Term},               {"SIGHUP", Ending::Hangup},
      {"SIGKILL and the next start", Ending::KillAndStart}};
  enum class Kind { Shell, Proxy, LanguageServer, Node };
  const std::vector<std::pair<const char*, Kind>> starters = {
      {"shell command", Kind::Shell},
      {"ProxyCommand", Kind::Proxy},
      {"language server", Kind::LanguageServer},
      {"workflow node", Kind::Node}};

  for (const auto& [starter_name, kind] : starters)
    for (const auto& [ending_name, ending] : endings) {
      // A login test's own end is its 90 s connect limit: not waited for here; a language
      // server has no time limit.
      if (kind == Kind::Proxy && (ending == Ending::Own || ending == Ending::TimeLimit)) continue;
      if (kind == Kind::LanguageServer && ending == Ending::TimeLimit) continue;
      SCOPED_TRACE(std::string(starter_name) + ", " + ending_name);
      const int serial = ++serial_;
      Running run;
      run.data = root() / ("data-" + std::to_string(serial));
      if (!start_serve(run)) continue;
      const bool limited = ending == Ending::TimeLimit;
      const std::string id = "req-" + std::to_string(serial);
      switch (kind) {
        case Kind::Shell:
          if (limited) {
            invoke_in_background(run, "shell_execute_command",
                                 {{"params", {{"command", leaver(serial)}, {"timeoutMs", 1500},
                                              {"blockUntilMs", 1500}, {"clientRequestId", id}}}});
          } else {
            Json answer = invoke(run, "shell_execute_command",
                                 {{"params", {{"command", leaver(serial)}, {"blockUntilMs", 300},
                                              {"clientRequestId", id}}}});
            EXPECT_EQ(answer.value("backgrounded", false), true) << json::dump(answer);
          }
          break;
        case Kind::Proxy:
          invoke_in_background(run, "ssh_test_login",
                               {{"login", {{"host", "proxied-" + std::to_string(serial)},
                                           {"port", 22},
                                           {"username", "nobody"},
                                           {"authKind", "password"},
                                           {"password", "x"}}}});
          break;
        case Kind::LanguageServer: {
          Json plugin = {{"id", "fake-ls"},         {"title", "Fake"},
                         {"install", "none"},       {"command", "python3"},
                         {"args", {"-c", language_server(serial)}},
                         {"languageId", "fake"},    {"fileExtensions", {".fake"}}};
          invoke(run, "plugin_install", {{"pluginData", plugin}});
          Json started = invoke(run, "plugin_start",
                                {{"pluginId", "fake-ls"}, {"workspaceRoot", root().string()}});
          EXPECT_EQ(started.value("success", false), true) << json::dump(started);
          break;
        }
        case Kind::Node:
          run_workflow(run, leaver(serial), limited ? 1000 : 600000);
          break;
      }
      if (!wait_for_programs()) {
        run.child->signal(SIGKILL);
        run.child->wait_exit(5s);
        continue;
      }
      const auto ended_at = Clock::now();
      switch (ending) {
        case Ending::Own:
          if (kind == Kind::Shell) {
            Json answer = invoke(run, "shell_cancel_command", {{"clientRequestId", id}});
            EXPECT_EQ(answer.value("success", false), true) << json::dump(answer);
            expect_programs_gone("after the cancel");
          } else if (kind == Kind::LanguageServer) {
            Json answer = invoke(run, "plugin_stop", {{"pluginId", "fake-ls"}});
            EXPECT_EQ(answer.value("success", false), true) << json::dump(answer);
            expect_programs_gone("after the server's stop");
          } else {
            invoke(run, "rpa_stop_execution", Json::object());
            EXPECT_EQ(wait_for_run_end(run), "stopped");
            // The run is reported stopped only once nothing of it is left.
            EXPECT_EQ(marked_processes(), 0) << "reported stopped while its programs ran";
          }
          break;
        case Ending::TimeLimit:
          expect_programs_gone("after the time limit");
          if (kind == Kind::Node) {
            EXPECT_EQ(wait_for_run_end(run), "failed");
          }
          break;
        case Ending::Term:
        case Ending::Hangup:
          run.child->signal(ending == Ending::Term ? SIGTERM : SIGHUP);
          EXPECT_EQ(run.child->wait_exit(3s), 0) << run.child->err();
          EXPECT_LT(Clock::now() - ended_at, 2s);
          expect_programs_gone("after the back end's end");
          break;
        case Ending::KillAndStart: {
          run.child->signal(SIGKILL);
          run.child->wait_exit(5s);
          for (auto& t : run.calls) t.join();
          run.calls.clear();
          Running next;
          next.data = run.data;
          fs::remove(next.data / "bridge.json");
          if (!start_serve(next)) break;
          expect_programs_gone("after the next start");
          next.child->signal(SIGTERM);
          EXPECT_EQ(next.child->wait_exit(3s), 0);
          break;
        }
      }
      if (run.child->wait_exit(0ms) == std::nullopt) {
        run.child->signal(SIGTERM);
        EXPECT_EQ(run.child->wait_exit(3s), 0) << run.child->err();
      }
      expect_programs_gone("after the test's own end");
    }
}

// A back end SIGKILLed while a git it started runs a git of its own (a stash's reset): that
// inner git goes on in the dead back end's containment. The next start on the same data folder
// lets it finish before it ends the rest (so no work-tree file is cut short), and says so in
// its log; a start on another data folder lets it be, and a later start of its own folder then
// ends what is left.
TEST_F(ChildEndings, AGitADeadBackEndLeftIsLetFinish) {
  // A "git" of the test's own (its process is named git): it writes its mark 3 s in, after a
  // first line, as a git writing a file over time would.
  fs::path bin = root() / "bin";
  fs::create_directories(bin);
  {
    std::ofstream git(bin / "git");
    git << "#!/bin/sh\necho started > \"$1\"\nsleep 3\necho done >> \"$1\"\n";
  }
  fs::permissions(bin / "git", fs::perms::owner_all);
  for (bool same_folder : {true, false}) {
    SCOPED_TRACE(same_folder ? "the same data folder" : "another data folder");
    const int serial = ++serial_;
    const fs::path mark = root() / ("git-mark-" + std::to_string(serial));
    Running run;
    run.data = root() / ("data-" + std::to_string(serial));
    ASSERT_TRUE(start_serve(run));
    const std::string m = marker() + "." + std::to_string(serial);
    run_workflow(run, "'" + (bin / "git").string() + "' '" + mark.string() + "' & sleep " + m +
                          "1 & exec sleep " + m + "2",
                 600000);
    ASSERT_TRUE(wait_until([&] { return fs::exists(mark) && marked_processes() >= 2; }, 20s));
    run.child->signal(SIGKILL);
    run.child->wait_exit(5s);
    for (auto& t : run.calls) t.join();
    run.calls.clear();
    fs::remove(run.data / "bridge.json");

    Running next;
    next.data = same_folder ? run.data : root() / ("other-" + std::to_string(serial));
    ASSERT_TRUE(start_serve(next));
    if (same_folder) {
      // The start waited for the git before it went on: its mark is whole by the bridge's line.
      EXPECT_EQ(read_file(mark), "started\ndone\n");
      expect_programs_gone("after the next start");
      EXPECT_NE(read_file(next.data / "logs" / "ferrowind.log").find("left to finish"),
                std::string::npos);
    } else {
      // Another folder's start ends nothing of it while its git runs (looked at before the git
      // ends: once it has, any later start, the suite's own among them, may end the rest)...
      EXPECT_GE(marked_processes(), 1) << "another folder's start ended what was left";
      // ...and the git writes its last line.
      EXPECT_TRUE(wait_until([&] { return read_file(mark) == "started\ndone\n"; }, 10s))
          << read_file(mark) << read_file(next.data / "logs" / "ferrowind.log");
    }
    next.child->signal(SIGTERM);
    EXPECT_EQ(next.child->wait_exit(3s), 0);
    if (!same_folder) {
      Running own;
      own.data = run.data;
      ASSERT_TRUE(start_serve(own));
      expect_programs_gone("after the start of its own folder");
      own.child->signal(SIGTERM);
      EXPECT_EQ(own.child->wait_exit(3s), 0);
    }
  }
}

TEST_F(ChildEndings, TheEndStaysWithinTwoSecondsWithAHundredShellCommandsInFlight) {
  Running run;
  run.data = root() / "data-many";
  if (!start_serve(run)) return;
  constexpr int kCommands = 100;
  std::vector<std::thread> starting;
  for (int worker = 0; worker < 10; ++worker)
    starting.emplace_back([&, worker] {
      for (int i = worker; i < kCommands; i += 10)
        invoke(run, "shell_execute_command",
               {{"params", {{"command", leaver(1000 + i)}, {"blockUntilMs", 50}}}});
    });
  for (auto& t : starting) t.join();
  int running = 0;
  for (auto until = Clock::now() + 30s; Clock::now() < until && running < 3 * kCommands;
       std::this_thread::sleep_for(20ms))
    running = marked_processes();
  EXPECT_GE(running, 3 * kCommands);
  run.child->signal(SIGTERM);
  const auto signalled = Clock::now();
  EXPECT_EQ(run.child->wait_exit(3s), 0) << run.child->err();
  EXPECT_LT(Clock::now() - signalled, 2s);
  expect_programs_gone("after the back end's end");
}

// git's own children are not the back end's: a fetch over ssh from a peer that never answers
// has git start ssh, and a SIGKILL of the back end (which kills git by its parent-death
// signal) leaves no ssh waiting on that peer, without waiting for the next start.
TEST_F(ChildEndings, AFetchsSshEndsWithABackEndKilledMidFetch) {
  halcyra::testing::SilentServer peer;
  const fs::path repo = root() / "repo";
  fs::create_directories(repo);
  const std::string remote_marker = "halcyra-fetch-" + marker();
  const std::string url =
      "ssh://git@127.0.0.1:" + std::to_string(peer.port()) + "/" + remote_marker + ".git";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"/usr/bin/git", "init", "-q", repo.string()},
        std::vector<std::string>{"/usr/bin/git", "-C", repo.string(), "remote", "add", "origin",
                                 url}})
    ASSERT_EQ(start_program(args)->wait_exit(), 0);

  Running run;
  run.data = root() / "data-fetch";
  if (!start_serve(run)) return;
  invoke_in_background(run, "zulkGitFetch",
                       {{"repoPath", repo.string()}, {"options", {{"remote", "origin"}}}});
  auto ssh_running = [&] {
    return halcyra::testing::count_processes_holding(remote_marker) > 0;
  };
  bool started = false;
  for (auto until = Clock::now() + 20s; Clock::now() < until && !started;
       std::this_thread::sleep_for(10ms))
    started = ssh_running();
  ASSERT_TRUE(started) << "git never started its ssh";

  run.child->signal(SIGKILL);
  run.child->wait_exit(5s);
  bool left = true;
  for (auto until = Clock::now() + 3s; Clock::now() < until && left;
       std::this_thread::sleep_for(20ms))
    left = ssh_running();
  EXPECT_FALSE(left) << "ssh outlived the killed back end";
}

}  // namespace
}  // namespace halcyra::program
