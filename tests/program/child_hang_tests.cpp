// Every call that starts a program, reached through a served back end whose programs are
// stand-ins first on PATH (or where the back end looks for them) that hang in five ways: their
// pipes open, their pipes closed, a forked child that holds them, a grandchild that leaves its
// cgroup or clears its mark, SIGTERM ignored. In both forms of containment each run ends once its
// caller has gone (or at its limit, or its cancel) with nothing of it left; what is handed to the
// desktop (a viewer xdg-open starts with setsid) outlives the call and the back end; no
// synchronous command waits on a program.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "json/json.hpp"
#include "tests/support/shell_program.hpp"
#include "tests/program/support/bridge_call.hpp"
#include "tests/program/support/program_process.hpp"
#include "tests/support/process_table.hpp"

namespace halcyra::program {
namespace {

using json::Json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using testing::gone_within;
using testing::write_shell_program;
using testing::written_pid;


// A call over the bridge that gives up after `wait` (its connection closed: the caller has
// gone); none when nothing came by then.
std::optional<BridgeReply> post(const BridgeInfo& bridge, const std::string& command,
                                const Json& args, std::chrono::seconds wait) {
  httplib::Client client("127.0.0.1", bridge.port);
  client.set_read_timeout(static_cast<time_t>(wait.count()), 0);
  auto response = client.Post(("/invoke/" + command).c_str(),
                              {{"Authorization", "Bearer " + bridge.token}}, json::dump(args),
                              "application/json");
  if (!response) return std::nullopt;
  return BridgeReply{response->status, json::parse(response->body)};
}

// Kills a process the test's stand-in left, should the back end have let it live (the test has
// failed then, or it is the desktop's viewer).
void reap_left(pid_t pid) {
  if (pid > 0 && testing::running(pid)) ::kill(pid, SIGKILL);
}

// The five ways a stand-in hangs. PIDFILE is where the process to look for writes its id.
struct Hang {
  const char* what;
  std::string body;
  bool subreaper_only = false;  // where it also left its cgroup it would be out of reach
};
std::vector<Hang> hangs() {
  const std::string sleeper = "echo $$ > \"$PIDFILE\"; exec sleep 120";
  return {
      {"its pipes open", "echo 'Error: stand-in is stuck' >&2\n" + sleeper + "\n"},
      {"its pipes closed", "exec >&- 2>&-\n" + sleeper + "\n"},
      {"a forked child holding its pipes", "sh -c '" + sleeper + "' &\nexec sleep 120\n"},
      {"a grandchild in another cgroup",
       "sh -c 'echo $$ > \"$PARENT_PROCS\" 2>/dev/null; " + sleeper +
           "' >/dev/null 2>&1 &\nexec sleep 120\n"},
      {"a grandchild that cleared its mark",
       "env -u HALCYRA_CHILD_TREE setsid -f sh -c '" + sleeper + "' >/dev/null 2>&1\n"
       "exec sleep 120\n",
       true},
      {"SIGTERM ignored", "trap '' TERM\n" + sleeper + "\n"},
  };
}

// The cgroup form where this machine lets the back end make cgroups, and the subreaper form.
std::vector<std::pair<const char*, bool>> containment_forms() {
  return {{"the machine's form", false}, {"the subreaper form", true}};
}

class HungPrograms : public ProcessTest {
 protected:
  void SetUp() override {
    set_env("PATH", bin().string() + ":" + std::string(std::getenv("PATH")));
    set_env("HALCYRA_RESOURCE_DIR", resources().string());
    fs::create_directories(project());
    std::ofstream(project() / "a.txt") << "needle\n";
    std::ofstream(video()) << "not really a clip\n";
  }
  fs::path bin() const { return root() / "bin"; }
  fs::path resources() const { return root() / "res"; }
  fs::path project() const { return root() / "project"; }
  fs::path video() const { return root() / "clip.mp4"; }
  fs::path ripgrep() const {
    return resources() / "resources" / "bin" / "ripgrep" / "linux-x64" / "rg";
  }

  // A served back end in the form asked for.
  struct Served {
    std::unique_ptr<Child> child;
    BridgeInfo bridge;
    fs::path data;
  };
  std::optional<Served> serve(bool subreaper, const std::string& name) {
    set_env("HALCYRA_CONTAINMENT", subreaper ? "subreaper" : "");
    Served served;
    served.data = root() / ("data-" + name);
    served.child = start({"serve", "--data-dir", served.data.string()});
    auto bridge = wait_for_bridge(served.data);
    if (!bridge) {
      ADD_FAILURE() << served.child->err();
      return std::nullopt;
    }
    served.bridge = *bridge;
    return served;
  }

  // A call and where its program's stand-in goes (below the data folder for the SDK's).
  struct Work {
    const char* name;
    std::function<fs::path(const fs::path& data)> program;
    Json args;
    // The stand-in answers "-version" (the media tools' locator) before it hangs.
    bool answers_version = false;
    // adb's client is not contained (the server it forks serves every client): what it sends
    // into a session of its own is the user's by design.
    bool uncontained = false;
  };
  std::vector<Work> works() {
    const std::string image = (root() / "frame.png").string();
    return {
        {"zulkExtractVideoLastFrame", [this](const fs::path&) { return bin() / "ffmpeg"; },
         {{"videoPath", video().string()}, {"imagePath", image}}, true},
        {"zulkExtractVideoFrameAtTime", [this](const fs::path&) { return bin() / "ffmpeg"; },
         {{"videoPath", video().string()}, {"imagePath", image}, {"timeSec", 1.5}}, true},
        {"zulkShowInFolder", [this](const fs::path&) { return bin() / "gdbus"; },
         {{"filePath", (project() / "a.txt").string()}}},
        {"show_item_in_folder", [this](const fs::path&) { return bin() / "gdbus"; },
         {{"path", (project() / "a.txt").string()}}},
        {"android_list_avds",
         [](const fs::path& data) { return data / "AndroidSDK" / "emulator" / "emulator"; },
         Json::object()},
        {"agentGrep", [this](const fs::path&) { return ripgrep(); },
         {{"req",
           {{"pattern", "needle"}, {"searchPaths", {project().string()}}, {"outputMode", "content"}}}}},
        {"fileSearchSearchContent", [this](const fs::path&) { return ripgrep(); },
         {{"req", {{"query", "needle"}, {"searchPath", project().string()}}}}},
        {"scrcpy_list_devices",
         [](const fs::path& data) { return data / "AndroidSDK" / "platform-tools" / "adb"; },
         Json::object(), false, true},
    };
  }

  // Each call of the list with each hang, in both forms: the caller leaves a second into the
  // call, and nothing of the stand-in is left 10 s later; the back end then ends on SIGTERM.
  void each_ends_with_its_caller(const std::vector<std::string>& names) {
    const std::string parent_procs = testing::own_cgroup_procs();
    int n = 0;
    for (const auto& [form, subreaper] : containment_forms()) {
      auto served = serve(subreaper, std::to_string(++n));
      ASSERT_TRUE(served);
      for (const Work& work : works()) {
        if (std::find(names.begin(), names.end(), work.name) == names.end()) continue;
        for (const Hang& hang : hangs()) {
          if (hang.subreaper_only && (!subreaper || work.uncontained)) continue;
          SCOPED_TRACE(std::string(form) + ", " + work.name + ", " + hang.what);
          const fs::path pid_file = root() / ("pid-" + std::to_string(++n));
          std::string script = "export PIDFILE='" + pid_file.string() + "' PARENT_PROCS='" +
                               parent_procs + "'\n";
          if (work.answers_version)
            script += "case \"$1\" in -version|--version) echo 'stand-in 1.0'; exit 0;; esac\n";
          write_shell_program(work.program(served->data), script + hang.body);
          const auto asked = Clock::now();
          auto answer = post(served->bridge, work.name, work.args, 1s);
          const pid_t left = written_pid(pid_file, 5s);
          EXPECT_GT(left, 0) << "the stand-in never ran";
          if (answer) ADD_FAILURE() << "answered while its program hangs: "
                                    << json::dump(answer->body);
          // A bound, not a speed claim: the caller's leaving ends the run, not its limit.
          EXPECT_TRUE(gone_within(left, 10s)) << "pid " << left << " outlived its caller";
          EXPECT_LT(Clock::now() - asked, 15s);
          reap_left(left);
        }
      }
      const auto took = expect_orderly_exit(*served->child);
      EXPECT_LT(took, 2000ms);
    }
  }
};

TEST_F(HungPrograms, FramesEndWithTheirCaller) {
  each_ends_with_its_caller({"zulkExtractVideoLastFrame", "zulkExtractVideoFrameAtTime"});
}

TEST_F(HungPrograms, TheFileManagersAnswerEndsWithItsCaller) {
  each_ends_with_its_caller({"zulkShowInFolder", "show_item_in_folder"});
}

TEST_F(HungPrograms, SearchesEndWithTheirCaller) {
  each_ends_with_its_caller({"agentGrep", "fileSearchSearchContent"});
}

TEST_F(HungPrograms, DeviceListingsEndWithTheirCaller) {
  each_ends_with_its_caller({"android_list_avds", "scrcpy_list_devices"});
}

// A frame extraction whose ffmpeg hangs, its caller staying: answered at the 60 s limit with
// ffmpeg's words, nothing of it left.
TEST_F(HungPrograms, AFrameExtractionEndsAtItsLimitWithTheProgramsWords) {
  auto served = serve(false, "frame-limit");
  ASSERT_TRUE(served);
  const fs::path pid_file = root() / "pid-frame";
  write_shell_program(bin() / "ffmpeg",
                "export PIDFILE='" + pid_file.string() + "'\n"
                "case \"$1\" in -version) echo 'stand-in 1.0'; exit 0;; esac\n"
                "echo 'Error: stand-in is stuck' >&2\necho $$ > \"$PIDFILE\"\nexec sleep 120\n");
  const auto asked = Clock::now();
  auto answer = post(served->bridge, "zulkExtractVideoFrameAtTime",
                     {{"videoPath", video().string()},
                      {"imagePath", (root() / "frame.png").string()},
                      {"timeSec", 0}},
                     90s);
  const auto took = Clock::now() - asked;
  ASSERT_TRUE(answer) << "no answer in 90 s";
  EXPECT_LT(took, 70s);
  EXPECT_EQ(answer->body.value("success", true), false) << json::dump(answer->body);
  const std::string error = answer->body.value("error", "");
  EXPECT_NE(error.find("ffmpeg 运行超过 60 秒未完成，已终止："), std::string::npos) << error;
  EXPECT_NE(error.find("Error: stand-in is stuck"), std::string::npos) << error;
  const pid_t left = written_pid(pid_file, 1s);
  EXPECT_TRUE(gone_within(left, 2s)) << "ffmpeg outlived its answer";
  reap_left(left);
  expect_orderly_exit(*served->child);
}

// The viewer xdg-open hands a file or a URL to (started with setsid, as the machine's stock
// xdg-open does) outlives the call and the back end, in both forms; the call answers at once.
TEST_F(HungPrograms, WhatIsHandedToTheDesktopOutlivesTheCallAndTheBackEnd) {
  int n = 0;
  for (const auto& [form, subreaper] : containment_forms()) {
    for (const auto& [command, args] : std::vector<std::pair<std::string, Json>>{
             {"open_path", {{"path", (project() / "a.txt").string()}}},
             {"open_external", {{"url", "https://example.invalid/a?b=1&c=2"}}}}) {
      SCOPED_TRACE(std::string(form) + ", " + command);
      const fs::path pid_file = root() / ("viewer-" + std::to_string(++n));
      write_shell_program(bin() / "xdg-open",
                    "setsid -f sh -c 'echo $$ > \"" + pid_file.string() +
                        "\"; exec sleep 120' >/dev/null 2>&1\nexit 0\n");
      auto served = serve(subreaper, "viewer-" + std::to_string(n));
      ASSERT_TRUE(served);
      auto answer = post(served->bridge, command, args, 10s);
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->status, 200) << json::dump(answer->body);
      const pid_t viewer = written_pid(pid_file, 5s);
      ASSERT_GT(viewer, 0) << "xdg-open never started the viewer";
      std::this_thread::sleep_for(2s);
      EXPECT_TRUE(testing::running(viewer)) << "the viewer was ended with its opener";
      expect_orderly_exit(*served->child);
      std::this_thread::sleep_for(300ms);
      EXPECT_TRUE(testing::running(viewer)) << "the viewer was ended with the back end";
      reap_left(viewer);
    }
  }
}

// While the opener, the file manager's answer and ripgrep hang, a synchronous command answers at
// once: no synchronous command waits on a program.
TEST_F(HungPrograms, NoSynchronousCommandWaitsOnAProgram) {
  const fs::path opener_pid = root() / "opener-pid";
  const std::string hang = "echo $$ >> \"" + opener_pid.string() + "\"\nexec sleep 120\n";
  write_shell_program(bin() / "xdg-open", hang);
  write_shell_program(bin() / "gdbus", hang);
  write_shell_program(ripgrep(), hang);
  auto served = serve(false, "sync");
  ASSERT_TRUE(served);
  std::vector<std::future<std::optional<BridgeReply>>> calls;
  for (const auto& [command, args] : std::vector<std::pair<std::string, Json>>{
           {"open_path", {{"path", (project() / "a.txt").string()}}},
           {"show_item_in_folder", {{"path", (project() / "a.txt").string()}}},
           {"fileSearchIsRipgrepAvailable", Json::object()}})
    calls.push_back(std::async(std::launch::async, [&, command = command, args = args] {
      return post(served->bridge, command, args, 40s);
    }));
  std::this_thread::sleep_for(500ms);
  const auto asked = Clock::now();
  auto greeted = post(served->bridge, "greet", {{"name", "x"}}, 5s);
  ASSERT_TRUE(greeted) << "greet unanswered";
  EXPECT_EQ(greeted->status, 200);
  EXPECT_LT(Clock::now() - asked, 2s);
  // The opener is the desktop's: open_path answers once it has started; the ripgrep check
  // runs off the event loop and answers false once its bounded run gives up on the hung one.
  auto opened = calls[0].get();
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->status, 200) << json::dump(opened->body);
  auto available = calls[2].get();
  ASSERT_TRUE(available);
  EXPECT_EQ(available->body, Json(false));
  // The file manager that never answers: given up at its limit, the folder opened instead.
  auto shown = calls[1].get();
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->status, 200) << json::dump(shown->body);
  expect_orderly_exit(*served->child);
  std::ifstream pids(opener_pid);
  for (pid_t pid; pids >> pid;) reap_left(pid);
}

// A glob whose ripgrep ignores SIGTERM: its cancel ends it as a limit does (SIGTERM, then the
// kill after the grace), the glob answered as cancelled within 3 s with ripgrep gone; with one
// in flight the back end's SIGTERM ends it within a second.
TEST_F(HungPrograms, AGlobsCancelEndsRipgrepThatIgnoresSigterm) {
  int n = 0;
  for (const auto& [form, subreaper] : containment_forms()) {
    SCOPED_TRACE(form);
    const fs::path pid_file = root() / ("glob-" + std::to_string(++n));
    write_shell_program(ripgrep(), "trap '' TERM\necho $$ > \"" + pid_file.string() +
                                 "\"\nexec sleep 120\n");
    auto served = serve(subreaper, "glob-" + std::to_string(n));
    ASSERT_TRUE(served);
    const Json args = {{"pattern", "**/*.txt"}, {"searchPath", project().string()},
                       {"cancelKey", "k"}};
    auto glob = std::async(std::launch::async,
                           [&] { return post(served->bridge, "agentGlob", args, 30s); });
    const pid_t rg = written_pid(pid_file, 5s);
    ASSERT_GT(rg, 0);
    const auto cancelled_at = Clock::now();
    auto cancel = post(served->bridge, "agentGlobCancel", {{"cancelKey", "k"}}, 5s);
    ASSERT_TRUE(cancel);
    EXPECT_EQ(cancel->body, Json(true));
    ASSERT_EQ(glob.wait_for(3s), std::future_status::ready) << "the cancelled glob is unanswered";
    EXPECT_LT(Clock::now() - cancelled_at, 3s);
    auto answer = glob.get();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body.value("success", true), false) << json::dump(answer->body);
    EXPECT_EQ(answer->body.value("message", ""), "查询失败，失败原因: Glob 搜索已取消");
    EXPECT_TRUE(gone_within(rg, 1s)) << "ripgrep outlived the cancel";
    reap_left(rg);

    fs::remove(pid_file);
    auto second = std::async(std::launch::async,
                             [&] { return post(served->bridge, "agentGlob", args, 30s); });
    const pid_t again = written_pid(pid_file, 5s);
    ASSERT_GT(again, 0);
    const auto took = expect_orderly_exit(*served->child);
    EXPECT_LE(took, 1000ms);
    second.wait();
    EXPECT_TRUE(gone_within(again, 1s)) << "ripgrep outlived the back end";
    reap_left(again);
  }
}

}  // namespace
}  // namespace halcyra::program
