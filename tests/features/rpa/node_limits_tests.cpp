// Nodes whose work never ends by itself: an endless recursive query, a long child process, an
// endless script, a server that never answers (over HTTP, and database servers that accept a
// connection and never speak), a page script that never returns, and programs whose children
// leave their session (setsid, a double fork) holding the output pipe. The node's time limit
// and the run's stop end each of them with nothing of it left, the engine takes the next run,
// and a served back end ends on SIGTERM while one of them runs.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <httplib.h>

#include "features/rpa/web_scripts.hpp"
#include "features/rpa/workflow.hpp"
#include "platform/process/child_process.hpp"
#include "tests/features/account/support/fake_service.hpp"
#include "tests/features/browser_cdp/support/browser_process.hpp"
#include "tests/features/rpa/command_fixture.hpp"
#include "tests/features/rpa/workflow_fixture.hpp"
#include "tests/support/process_table.hpp"
#include "tests/support/silent_server.hpp"
#include "tests/support/served_program.hpp"
#include "tests/support/temp_dir.hpp"
#include "util/files.hpp"

namespace halcyra::rpa {
namespace {

using json::Json;
using testing::edge;
using testing::node;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

using halcyra::testing::SilentServer;

// One slow node; `prepare`, when set, runs before it under a long limit (the browser's start).
struct SlowNode {
  std::string name;
  std::string kind;
  Json config;
  std::optional<RpaNode> prepare;
  bool browser = false;
  // Connects to the silent server: no connection of it may stay open.
  bool connects = false;
  // Leaves its session: the node ends at its limit within half a second of it.
  bool escapes = false;
  // The escapes: how many processes with the sleep's argument in their command line it has
  // running at least once it is under way, and whether its node completes (leaving them
  // behind for the program's end).
  int processes = 0;
  bool completes = false;
};

// The browser row needs chromium; without it the row is skipped, and says so.
bool skipped(const SlowNode& row) {
  if (!row.browser || platform::find_on_path("chromium")) return false;
  std::cout << "[ SKIPPED  ] " << row.name << ": no chromium installed\n";
  return true;
}

// A distinct sleep per test program, so its process can be looked for in /proc.
std::string sleep_argument() { return "60." + std::to_string(::getpid() % 100000); }

// The living processes with the sleep's argument in their command line (the sleep itself, and
// the shells and scripts that hold it in theirs).
int sleeps_running() { return halcyra::testing::count_processes_holding(sleep_argument()); }

bool sleep_running() { return sleeps_running() > 0; }

// Ways a program sends processes out of its node's reach: a new session, an environment
// without the inherited mark (cleared, overwritten in memory, replaced at an exec), orphans.
// Each keeps its node running (but the last, which completes) with the sleep's argument in
// the command line of every process it leaves.
std::vector<SlowNode> escape_rows() {
  const std::string sleep = "sleep " + sleep_argument();
  auto command = [](std::string name, std::string text, int processes) {
    return SlowNode{std::move(name), "runCommand", {{"command", std::move(text)}}, std::nullopt,
                    false, false, true, processes};
  };
  auto script = [](std::string name, std::string text, int processes) {
    return SlowNode{std::move(name), "pythonScript", {{"script", std::move(text)}}, std::nullopt,
                    false, false, true, processes};
  };
  const std::string away = "if os.fork() == 0:\n    os.setsid()\n";
  std::vector<SlowNode> rows = {
      command("env -i setsid", "(env -i setsid " + sleep + " &); " + sleep, 2),
      command("env -u and setsid", "(env -u HALCYRA_CHILD_TREE setsid " + sleep + " &); " + sleep, 2),
      command("double fork after env -i", "env -i /bin/sh -c '(" + sleep + " &)'; " + sleep, 2),
      // A script is not on its interpreter's command line: the processes that stay put the sleep's
      // argument in theirs by an exec.
      script("re-exec with a new environment",
             "import sys, time\n" + away +
                 "    os.execve(sys.executable, [sys.executable, '-c', 'import time; time.sleep(600)', '" +
                 sleep_argument() + "'], {'FRESH': '1'})\nos.execvp('sleep', ['sleep', '" +
                 sleep_argument() + "'])\n",
             2),
      command("exec -c", "(setsid bash -c 'exec -c " + sleep + "' &); " + sleep, 2),
      script("a program that blanks its environment",
             "import ctypes, time\n" + away +
                 "    entries = ctypes.POINTER(ctypes.c_void_p).in_dll(ctypes.CDLL(None), 'environ')\n"
                 "    i = 0\n"
                 "    while entries[i]:\n"
                 "        ctypes.memset(entries[i], 0, len(ctypes.string_at(entries[i])))\n"
                 "        i += 1\n"
                 "    os.execv('/bin/sleep', ['sleep', '" + sleep_argument() + "'])\n"
                 "os.execvp('sleep', ['sleep', '" + sleep_argument() + "'])\n",
             2),
      command("50-fork session without the mark",
              "(env -u HALCYRA_CHILD_TREE setsid sh -c 'for i in $(seq 50); do " + sleep +
                  " & done; wait' &); " + sleep,
              52),
      command("nohup after a completed node",
              "env -u HALCYRA_CHILD_TREE nohup " + sleep + " >/dev/null 2>&1 &", 1),
  };
  rows.back().completes = true;
  return rows;
}

// Waits (bounded) until the escape has its processes running.
void expect_under_way(const SlowNode& row) {
  int running = 0;
  for (auto until = Clock::now() + 5s; Clock::now() < until; std::this_thread::sleep_for(5ms))
    if ((running = sleeps_running()) >= row.processes) return;
  ADD_FAILURE() << running << " of its " << row.processes << " processes ran";
}

class SlowNodes : public testing::RpaCommandTest {
 protected:
  SlowNodes() {
    util::write_file(dir_.path() / "empty.sqlite", "");
    rows_ = {
        {"sqlite", "sqliteQuery",
         {{"path", (dir_.path() / "empty.sqlite").string()},
          {"sql", "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) "
                  "SELECT count(*) FROM c"}},
         std::nullopt},
        {"command", "runCommand", {{"command", "sleep " + sleep_argument()}}, std::nullopt},
        {"script", "jsScript", {{"script", "while (true) {}"}}, std::nullopt},
        {"http", "httpRequest",
         {{"url", "http://127.0.0.1:" + std::to_string(silent_.port()) + "/"}, {"method", "GET"},
          {"headers", ""}},
         std::nullopt},
        {"browser", "injectJavascript", {{"script", "await new Promise(() => {})"}},
         node("p", "getPageInfo", {{"timeoutMs", 60000}}), true},
        {"setsid child", "runCommand",
         {{"command", "setsid -f sleep " + sleep_argument() + "; sleep " + sleep_argument()}},
         std::nullopt, false, false, true},
        {"double fork", "pythonScript",
         {{"script", "import time\n"
                     "if os.fork() == 0:\n"
                     "    os.setsid()\n"
                     "    if os.fork() == 0:\n"
                     "        os.execvp('sleep', ['sleep', '" + sleep_argument() + "'])\n"
                     "    os._exit(0)\n"
                     "time.sleep(600)\n"}},
         std::nullopt, false, false, true},
    };
    const std::string at = "127.0.0.1:" + std::to_string(silent_databases_.port());
    const std::vector<std::pair<std::string, Json>> databases = {
        {"mysql", Json{{"kind", "mysqlQuery"}, {"connection", "mysql://u:pw@" + at + "/db"}}},
        {"postgres", Json{{"kind", "postgresQuery"}, {"connection", "postgres://u:pw@" + at + "/db"}}},
        {"redis", Json{{"kind", "redisGet"}, {"connection", "redis://" + at}}},
        {"redis password", Json{{"kind", "redisGet"}, {"connection", "redis://:pw@" + at + "/2"}}},
    };
    // An address with a password is not stored in the workflow: a variable set before holds it.
    for (const auto& [name, row] : databases)
      rows_.push_back({name, row["kind"].get<std::string>(),
                       {{"connection", "${address}"}, {"sql", "SELECT 1"}, {"key", "k"}},
                       node("p", "setVariable",
                            {{"variableName", "address"},
                             {"outputVariable", "address"},
                             {"variableValue", row["connection"]},
                             {"valueType", "string"}}),
                       false, true, false});
  }
  ~SlowNodes() override {
    halcyra::testing::stop_browsers(0,
                                    app_.data_dir() / "rpa" / "rpa-browser-profile-headless");
  }

  static RpaWorkflow workflow_of(const SlowNode& row, std::uint64_t limit_ms) {
    RpaWorkflow wf;
    wf.id = "wf-slow" + row.name.substr(0, 4);
    for (char& c : wf.id)
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') c = 'x';
    wf.name = "Slow " + row.name;
    wf.updatedAt = "2026-01-01T00:00:00+00:00";
    Json config = row.config;
    config["timeoutMs"] = limit_ms;
    wf.nodes = {node("s", "start"), node("n", row.kind, config), node("e", "end")};
    wf.edges = {edge("n", "e")};
    if (row.prepare) {
      wf.nodes.push_back(*row.prepare);
      wf.edges.push_back(edge("s", "p"));
      wf.edges.push_back(edge("p", "n"));
    } else {
      wf.edges.push_back(edge("s", "n"));
    }
    return wf;
  }
  void start(const RpaWorkflow& wf) {
    value_of("rpa_save_workflow", {{"workflow", json::encode(wf)}});
    Json started = value_of("rpa_run_workflow", {{"id", wf.id}, {"headless", true}});
    ASSERT_EQ(started["message"], Json("流程已开始")) << json::dump(started);
  }
  // Waits (bounded) until the status matches; answers the last status.
  Json wait_for(const std::function<bool(const Json&)>& wanted, Clock::duration bound = 60s) {
    Json status;
    for (auto until = Clock::now() + bound; Clock::now() < until;) {
      status = value_of("rpa_get_execution_status");
      if (wanted(status)) return status;
      std::this_thread::sleep_for(5ms);
    }
    ADD_FAILURE() << "status not reached: " << json::dump(status);
    return status;
  }
  // Waits until the slow node runs; false (with the failure added) when the run ended before it.
  bool wait_for_slow_node() {
    Json status = wait_for([](const Json& s) {
      return s["phase"] != Json("running") || s["currentNodeId"] == Json("n");
    });
    if (status["phase"] == Json("running") && status["currentNodeId"] == Json("n")) return true;
    ADD_FAILURE() << "the run ended before its slow node: " << json::dump(status);
    return false;
  }
  Json wait_for_end() {
    return wait_for([](const Json& s) {
      return s["phase"] == Json("failed") || s["phase"] == Json("stopped") || s["phase"] == Json("completed");
    });
  }
  // The next run is taken and completes.
  void expect_next_run_completes() {
    RpaWorkflow next = testing::linear_workflow("wf-next001");
    value_of("rpa_save_workflow", {{"workflow", json::encode(next)}});
    Json started = value_of("rpa_run_workflow", {{"id", "wf-next001"}, {"headless", false}});
    EXPECT_EQ(started["message"], Json("流程已开始")) << json::dump(started);
    Json done = wait_for([](const Json& s) {
      return s["workflowId"] == Json("wf-next001") && s["phase"] != Json("running");
    });
    EXPECT_EQ(done["phase"], Json("completed")) << json::dump(done);
  }
  // A second later nothing of the node is left: no process, no connection.
  void expect_work_ended(const SlowNode& row) {
    if (row.connects) {
      for (int i = 0; i < 100 && silent_databases_.open_connections() > 0; ++i)
        std::this_thread::sleep_for(10ms);
      EXPECT_EQ(silent_databases_.open_connections(), 0u) << "a connection outlived its node";
    }
    if (row.kind != "runCommand" && row.kind != "pythonScript") return;
    for (int i = 0; i < 100 && sleep_running(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(sleep_running()) << "the child process outlived its node";
  }

  void ends_at_the_limit_and_the_stop(const SlowNode& row) {
    // The time limit: the runner's text, within the limit and a second.
    start(workflow_of(row, 1000));
    if (!wait_for_slow_node()) return;
    auto running = Clock::now();
    if (row.processes > 0) expect_under_way(row);
    Json ended = wait_for_end();
    EXPECT_LT(Clock::now() - running, row.connects || row.escapes ? 1500ms : 2000ms);
    EXPECT_EQ(ended["phase"], Json("failed"));
    EXPECT_EQ(ended["message"], Json("节点执行超时（1000 毫秒）"));
    expect_work_ended(row);
    expect_next_run_completes();

    // The stop, long before the limit.
    start(workflow_of(row, 600000));
    if (!wait_for_slow_node()) return;
    std::this_thread::sleep_for(300ms);
    if (row.processes > 0) expect_under_way(row);
    auto stopped_at = Clock::now();
    EXPECT_EQ(value_of("rpa_stop_execution")["phase"], Json("stopping"));
    ended = wait_for_end();
    EXPECT_LT(Clock::now() - stopped_at, 1000ms);
    EXPECT_EQ(ended["phase"], Json("stopped"));
    EXPECT_EQ(ended["message"], Json("流程已停止"));
    expect_work_ended(row);
    expect_next_run_completes();
  }

  halcyra::testing::TempDir dir_;
  SilentServer silent_;
  SilentServer silent_databases_;  // the database rows' own, so each connection seen is theirs
  std::vector<SlowNode> rows_;
};

// Both ends of each row in one test, so the browser row starts its browser once.
TEST_F(SlowNodes, EachEndsAtItsTimeLimitAndAtTheStopAndTheNextRunStarts) {
  for (const SlowNode& row : rows_) {
    SCOPED_TRACE(row.name);
    if (!skipped(row)) ends_at_the_limit_and_the_stop(row);
  }
}

// A browser that says why it cannot start and hangs, under nodes whose own limit is shorter than
// the browser's start limit: the node fails at its limit with the runner's text and the
// browser's words (or the runner's text and the browser's end, when it said nothing), and the
// browser is gone; a stop during such a start still answers the stop alone.
TEST_F(SlowNodes, ABrowserStartEndedByTheNodesLimitIsToldByTheBrowsersWords) {
  const fs::path bin = dir_.path() / "bin";
  fs::create_directories(bin);
  const fs::path browser = bin / "google-chrome";
  halcyra::testing::ScopedEnv path("PATH", bin.string() + ":" + std::string(std::getenv("PATH")));
  const std::string hang = "exec sleep " + sleep_argument() + "\n";
  struct Case {
    const char* what;
    std::string body;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"a reason before the hang",
       "echo 'starting' >&2\necho '[1:1:ERROR:ozone_platform_x11.cc(240)] Missing X server or "
       "$DISPLAY' >&2\n" + hang,
       "节点执行超时（2000 毫秒），浏览器启动未完成，已被结束。浏览器的输出：[1:1:ERROR:ozone_"
       "platform_x11.cc(240)] Missing X server or $DISPLAY\nstarting"},
      {"a silent hang", hang, "节点执行超时（1000 毫秒），浏览器启动未完成，已被结束"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    util::write_file(browser, "#!/bin/sh\n" + c.body);
    fs::permissions(browser, fs::perms::owner_all);
    const SlowNode row{"browser start", "getPageInfo", Json::object(), std::nullopt, true};
    const std::uint64_t limit = c.message.find("2000") != std::string::npos ? 2000 : 1000;
    start(workflow_of(row, limit));
    Json ended = wait_for_end();
    EXPECT_EQ(ended["phase"], Json("failed"));
    EXPECT_EQ(ended["message"], Json(c.message));
    for (int i = 0; i < 100 && sleep_running(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(sleep_running()) << "the browser outlived its node";
  }
  start(workflow_of({"browser start", "getPageInfo", Json::object(), std::nullopt, true}, 600000));
  if (!wait_for_slow_node()) return;
  for (auto until = Clock::now() + 5s; Clock::now() < until && !sleep_running();)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(value_of("rpa_stop_execution")["phase"], Json("stopping"));
  Json stopped = wait_for_end();
  EXPECT_EQ(stopped["phase"], Json("stopped"));
  EXPECT_EQ(stopped["message"], Json("流程已停止"));
  for (int i = 0; i < 100 && sleep_running(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(sleep_running());
  expect_next_run_completes();
}

// No process of an escape is left a second after its node's limit or its stop.
TEST_F(SlowNodes, EscapedProcessesEndAtTheLimitAndTheStop) {
  for (const SlowNode& row : escape_rows()) {
    SCOPED_TRACE(row.name);
    if (!row.completes) ends_at_the_limit_and_the_stop(row);
  }
}

// Stand-ins for the programs the media, Word and script nodes run, first on PATH: each answers
// its version and then misbehaves as real ones do (closes its output and sleeps, hands it to a
// program it left and sleeps, says FATAL and hangs, says ERROR and fails).
class StandInPrograms {
 public:
  explicit StandInPrograms(const fs::path& bin)
      : bin_(bin), path_("PATH", bin.string() + ":" + std::string(std::getenv("PATH"))) {
    fs::create_directories(bin_);
  }
  // The program answers "-version"/"--version" and otherwise runs `body`.
  void write(const std::string& name, const std::string& body) {
    util::write_file(bin_ / name, "#!/bin/sh\ncase \"$1\" in -version|--version) echo '" + name +
                                      " 1.0'; exit 0;; esac\n" + body);
    fs::permissions(bin_ / name, fs::perms::owner_all);
  }

 private:
  fs::path bin_;
  halcyra::testing::ScopedEnv path_;
};

// What a stand-in does once asked for its real work.
std::string closes_output_and_sleeps() { return "exec >&- 2>&-\nexec sleep " + sleep_argument() + "\n"; }
std::string holds_output_and_sleeps() {
  return "sleep " + sleep_argument() + " &\nexec >&- 2>&-\nexec sleep " + sleep_argument() + "\n";
}
std::string says_fatal_and_hangs(const std::string& line) {
  return "echo 'working...'\necho '" + line + "' >&2\nexec sleep " + sleep_argument() + "\n";
}

// The media, Word and script nodes whose program misbehaves: ended at the node's limit whatever
// the program does to its output, the failure quotes what it said, and nothing of it is left 3 s
// after the answer.
TEST_F(SlowNodes, AProgramThatHangsEndsWithItsNodesLimitAndIsQuoted) {
  StandInPrograms programs(dir_.path() / "bin");
  util::write_file(dir_.path() / "in.mkv", "not really a clip");
  util::write_file(dir_.path() / "in.docx", "not really a document");
  const std::string in = (dir_.path() / "in.mkv").string();
  struct Case {
    const char* what;
    std::string program, body;  // the stand-in ("" for none)
    std::string kind;
    Json config;
    std::string said;  // the line the failure quotes ("" for the runner's text alone)
  };
  const std::vector<Case> cases = {
      {"mediaConvert whose ffmpeg closes its output and sleeps", "ffmpeg",
       closes_output_and_sleeps(), "mediaConvert",
       {{"path", in}, {"outputPath", (dir_.path() / "out.mp4").string()}}, ""},
      {"mediaProbe whose ffprobe leaves its output held and sleeps", "ffprobe",
       holds_output_and_sleeps(), "mediaProbe", {{"path", in}}, ""},
      {"mediaDownload whose yt-dlp says FATAL and hangs", "yt-dlp",
       says_fatal_and_hangs("FATAL: stand-in yt-dlp is stuck"), "mediaDownload",
       {{"url", "http://127.0.0.1:9/clip"}, {"outputPath", (dir_.path() / "dl.mp4").string()}},
       "FATAL: stand-in yt-dlp is stuck"},
      {"wordConvert whose LibreOffice says FATAL and hangs", "libreoffice",
       says_fatal_and_hangs("FATAL: stand-in office is stuck"), "wordConvert",
       {{"path", (dir_.path() / "in.docx").string()},
        {"outputPath", (dir_.path() / "out.pdf").string()}},
       "FATAL: stand-in office is stuck"},
      // The workstation's lock: loginctl that says why and hangs, and one that ignores SIGTERM
      // (killed with its tree once the grace has passed).
      {"lockScreen whose loginctl says FATAL and hangs", "loginctl",
       says_fatal_and_hangs("FATAL: stand-in loginctl is stuck"), "lockScreen", Json::object(),
       "FATAL: stand-in loginctl is stuck"},
      {"lockScreen whose loginctl ignores SIGTERM", "loginctl",
       "trap '' TERM\necho 'Error: no session bus' >&2\nsleep " + sleep_argument() + "\n",
       "lockScreen", Json::object(), "Error: no session bus"},
      {"runCommand whose script says FATAL and hangs", "", "", "runCommand",
       {{"command", "echo 'FATAL: stand-in script is stuck' >&2; exec sleep " + sleep_argument()}},
       "FATAL: stand-in script is stuck"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.program.empty()) programs.write(c.program, c.body);
    start(workflow_of(SlowNode{c.what, c.kind, c.config, std::nullopt}, 3000));
    const auto begun = Clock::now();
    Json ended = wait_for_end();
    const auto answered = Clock::now();
    // A bound, not a speed claim: the limit and the end of what the program started.
    EXPECT_LT(answered - begun, 10s);
    EXPECT_EQ(ended["phase"], Json("failed"));
    const std::string message = ended.value("message", "");
    EXPECT_TRUE(message.starts_with("节点执行超时（3000 毫秒）")) << message;
    if (!c.said.empty()) {
      EXPECT_NE(message.find(c.said), std::string::npos) << message;
      EXPECT_NE(message.find("超过 3 秒未完成，已终止："), std::string::npos) << message;
    } else {
      EXPECT_EQ(message, "节点执行超时（3000 毫秒）");
    }
    for (auto until = answered + 3s; Clock::now() < until && sleep_running();)
      std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(sleep_running()) << "the program outlived its node by 3 s";
    expect_next_run_completes();
  }
  // The run's stop reaches the lock's program too, one that ignores SIGTERM included: the run is
  // reported stopped only once nothing of it is left.
  programs.write("loginctl", "trap '' TERM\nsleep " + sleep_argument() + "\n");
  start(workflow_of(SlowNode{"lockScreen stopped", "lockScreen", Json::object(), std::nullopt},
                    600000));
  if (wait_for_slow_node()) {
    for (auto until = Clock::now() + 5s; Clock::now() < until && !sleep_running();)
      std::this_thread::sleep_for(10ms);
    EXPECT_EQ(value_of("rpa_stop_execution")["phase"], Json("stopping"));
    Json stopped = wait_for_end();
    EXPECT_EQ(stopped["phase"], Json("stopped")) << json::dump(stopped);
    EXPECT_FALSE(sleep_running()) << "the lock's program outlived the run's stop";
    expect_next_run_completes();
  }
  // A yt-dlp that fails says why with its exit code.
  programs.write("yt-dlp", "echo '[generic] Extracting URL'\n"
                           "echo 'ERROR: [generic] Unsupported URL: http://127.0.0.1:9/clip' >&2\n"
                           "exit 1\n");
  start(workflow_of(SlowNode{"yt-dlp error", "mediaDownload",
                             {{"url", "http://127.0.0.1:9/clip"},
                              {"outputPath", (dir_.path() / "dl.mp4").string()}},
                             std::nullopt},
                    30000));
  Json failed = wait_for_end();
  EXPECT_EQ(failed["phase"], Json("failed"));
  EXPECT_EQ(failed["message"],
            Json("yt-dlp 下载失败，退出码 1：ERROR: [generic] Unsupported URL: http://127.0.0.1:9/clip\n"
                 "[generic] Extracting URL"));
}

// The programs of the media, Word and browser nodes that move themselves into another cgroup
// (where the hierarchy lets them, their environment kept), leave a program there and fail: the
// node is answered with the failure, and nothing of them is left 3 s after the answer.
TEST_F(SlowNodes, AProgramThatLeavesAMoverAndFailsLeavesNothing) {
  StandInPrograms programs(dir_.path() / "bin");
  halcyra::testing::ScopedEnv parent("PARENT_PROCS", halcyra::testing::own_cgroup_procs());
  util::write_file(dir_.path() / "in.mkv", "not really a clip");
  util::write_file(dir_.path() / "in.docx", "not really a document");
  const std::string in = (dir_.path() / "in.mkv").string();
  const std::string leaves =
      "sh -c 'echo $$ > \"$PARENT_PROCS\" 2>/dev/null; exec sleep " + sleep_argument() +
      "' >/dev/null 2>&1 &\nsleep 0.2\necho 'Error: cannot start' >&2\nexit 1\n";
  struct Case {
    const char* what;
    std::string program, kind;
    Json config;
  };
  const std::vector<Case> cases = {
      {"mediaConvert", "ffmpeg", "mediaConvert",
       {{"path", in}, {"outputPath", (dir_.path() / "out.mp4").string()}}},
      {"mediaProbe", "ffprobe", "mediaProbe", {{"path", in}}},
      {"mediaDownload", "yt-dlp", "mediaDownload",
       {{"url", "http://127.0.0.1:9/clip"}, {"outputPath", (dir_.path() / "dl.mp4").string()}}},
      {"wordConvert", "libreoffice", "wordConvert",
       {{"path", (dir_.path() / "in.docx").string()},
        {"outputPath", (dir_.path() / "out.pdf").string()}}},
      {"a workflow browser", "google-chrome", "getPageInfo", Json::object()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    programs.write(c.program, leaves);
    start(workflow_of(SlowNode{c.what, c.kind, c.config, std::nullopt}, 30000));
    Json ended = wait_for_end();
    const auto answered = Clock::now();
    EXPECT_EQ(ended["phase"], Json("failed"));
    EXPECT_NE(ended.value("message", "").find("cannot start"), std::string::npos)
        << json::dump(ended);
    for (auto until = answered + 3s; Clock::now() < until && sleep_running();)
      std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(sleep_running()) << "what the program left outlived its node by 3 s";
    expect_next_run_completes();
  }
}

// The same programs where contained children are kept by the subreaper form: this test program
// again, with that form asked for.
TEST(StandInProgramsSubreaperForm, TheirNodesEndAndQuoteThemToo) {
  const char* form = std::getenv(platform::kContainmentVariable.data());
  if (form && std::string_view(form) == "subreaper") GTEST_SKIP() << "this is that run";
  platform::ChildOptions options;
  options.argv = {platform::current_executable().string(),
                  "--gtest_filter=SlowNodes.AProgramThat*"};
  options.env = {{std::string(platform::kContainmentVariable), "subreaper"}};
  options.contain = false;  // its own children are what it looks at
  platform::ChildResult r = platform::run_child_to_end(options, std::nullopt, 240s);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0) << r.stdout_bytes << r.stderr_bytes;
  EXPECT_NE(r.stdout_bytes.find("[  PASSED  ] 2 tests"), std::string::npos) << r.stdout_bytes;
}

// `ferrowind serve` on a fresh data folder, driven over its bridge.
class ServedSlowNodes : public SlowNodes {
 protected:
  Json call(int port, const std::string& token, const std::string& command, const Json& args) {
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(30, 0);
    auto result = client.Post(("/invoke/" + command).c_str(), {{"Authorization", "Bearer " + token}},
                              json::dump(args), "application/json");
    if (!result) {
      ADD_FAILURE() << command << ": no answer";
      return Json();
    }
    EXPECT_EQ(result->status, 200) << command << ": " << result->body;
    return json::parse(result->body);
  }

  // `ferrowind serve` on the scratch folder (this PATH its own), running the row's node under the
  // limit; answers its bridge, none (with the failure added) when it has none.
  std::optional<std::pair<int, std::string>> serve_running(
      std::optional<halcyra::testing::ServedProgram>& served, const fs::path& scratch,
      const SlowNode& row, std::uint64_t limit_ms) {
    const char* path = std::getenv("PATH");
    served.emplace(FERROWIND_EXE, scratch,
                   std::vector<std::string>{std::string("PATH=") + (path ? path : "/usr/bin:/bin")});
    auto bridge = served->bridge();
    if (!bridge) {
      ADD_FAILURE() << "no bridge: " << served->log();
      return std::nullopt;
    }
    RpaWorkflow wf = workflow_of(row, limit_ms);
    call(bridge->first, bridge->second, "rpa_save_workflow", {{"workflow", json::encode(wf)}});
    call(bridge->first, bridge->second, "rpa_run_workflow", {{"id", wf.id}, {"headless", true}});
    return bridge;
  }

  // A served back end runs the row's node (to its end, for a node that completes) and is sent
  // SIGTERM: it ends within two seconds, and nothing of the node is left.
  void ends_with_serve(const SlowNode& row) {
    halcyra::testing::TempDir scratch;
    std::optional<halcyra::testing::ServedProgram> served;
    auto bridge = serve_running(served, scratch.path(), row, 600000);
    ASSERT_TRUE(bridge);
    auto [port, token] = *bridge;
    Json status;
    for (auto until = Clock::now() + 60s; Clock::now() < until; std::this_thread::sleep_for(10ms)) {
      status = call(port, token, "rpa_get_execution_status", Json::object());
      if (status["phase"] != Json("running") || (!row.completes && status["currentNodeId"] == Json("n")))
        break;
    }
    if (row.completes) {
      ASSERT_EQ(status["phase"], Json("completed")) << json::dump(status);
    } else {
      ASSERT_EQ(status["currentNodeId"], Json("n")) << json::dump(status);
      ASSERT_EQ(status["phase"], Json("running")) << json::dump(status);
      std::this_thread::sleep_for(300ms);
    }
    if (row.processes > 0) expect_under_way(row);
    EXPECT_TRUE(served->ends_on_sigterm_within(2s)) << "serve still running 2 s after SIGTERM";
    served.reset();
    expect_work_ended(row);
    halcyra::testing::stop_browsers(
        0,
        halcyra::testing::ServedProgram::data_dir(scratch.path()) / "rpa" / "rpa-browser-profile-headless");
  }
};

// A media node whose program closes its output and sleeps, run by a served back end: the run
// fails at the node's limit, the program is gone 3 s later, and SIGTERM then ends the back end
// within a second (before the exit's watchdog could have struck).
TEST_F(ServedSlowNodes, AfterAHungMediaProgramSigtermEndsServeWithinASecond) {
  StandInPrograms programs(dir_.path() / "bin");
  programs.write("ffmpeg", closes_output_and_sleeps());
  programs.write("ffprobe", closes_output_and_sleeps());
  util::write_file(dir_.path() / "in.mkv", "not really a clip");
  const std::string in = (dir_.path() / "in.mkv").string();
  const std::vector<SlowNode> rows = {
      {"mediaConvert", "mediaConvert",
       {{"path", in}, {"outputPath", (dir_.path() / "o.mp4").string()}}, std::nullopt},
      {"mediaProbe", "mediaProbe", {{"path", in}}, std::nullopt},
  };
  for (const SlowNode& row : rows) {
    SCOPED_TRACE(row.name);
    halcyra::testing::TempDir scratch;
    std::optional<halcyra::testing::ServedProgram> served;
    auto bridge = serve_running(served, scratch.path(), row, 3000);
    ASSERT_TRUE(bridge);
    auto [port, token] = *bridge;
    const auto begun = Clock::now();
    Json status;
    for (auto until = begun + 10s; Clock::now() < until; std::this_thread::sleep_for(10ms)) {
      status = call(port, token, "rpa_get_execution_status", Json::object());
      if (status["phase"] == Json("failed") || status["phase"] == Json("completed")) break;
    }
    EXPECT_EQ(status["phase"], Json("failed")) << json::dump(status);
    EXPECT_LT(Clock::now() - begun, 10s);
    for (auto until = Clock::now() + 3s; Clock::now() < until && sleep_running();)
      std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(sleep_running()) << "the program outlived its node by 3 s";
    EXPECT_TRUE(served->ends_on_sigterm_within(1s)) << "serve still running 1 s after SIGTERM";
  }
}

TEST_F(ServedSlowNodes, SigtermEndsServeWithinTwoSecondsDuringEach) {
  for (const SlowNode& row : rows_) {
    SCOPED_TRACE(row.name);
    if (!skipped(row)) ends_with_serve(row);
  }
}

// Also what a completed node left running in the background ends with the program.
TEST_F(ServedSlowNodes, EscapedProcessesEndWithServe) {
  for (const SlowNode& row : escape_rows()) {
    SCOPED_TRACE(row.name);
    ends_with_serve(row);
  }
}

}  // namespace
}  // namespace halcyra::rpa
