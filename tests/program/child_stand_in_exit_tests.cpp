// The back end's children as stand-ins that misbehave the way real ones do: a diagram renderer
// and a LibreOffice (shell scripts this test writes) that close their output and sleep, say why
// and hang, or leave a process in the background. SIGTERM with any of them running ends the
// back end within a second by its orderly exit, nothing of theirs left; one that leaves a
// process behind and fails is answered, and that process is gone within 3 s of the answer.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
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


class ChildStandIns : public ProcessTest {
 protected:
  void SetUp() override {
    // The renderer's stand-in and a browser it never starts first on PATH.
    write_shell_program(bin() / "chromium", "exit 1\n");
    set_env("PATH", bin().string() + ":" + std::string(std::getenv("PATH")));
    std::ofstream(document()) << "slides\n";
  }
  fs::path bin() const { return root() / "bin"; }
  fs::path document() const { return root() / "slides.txt"; }

  // The two callers of a misbehaving child: where its stand-in goes and the call.
  struct Work {
    const char* name;
    std::function<fs::path(const fs::path& data)> program;
    std::function<BridgeReply(const BridgeInfo&)> call;
  };
  std::vector<Work> works() {
    return {
        {"agentCreateDiagram", [this](const fs::path&) { return bin() / "mmdc"; },
         [](const BridgeInfo& b) {
           return bridge_reply(b, "agentCreateDiagram",
                               {{"req", {{"content", "graph TD\n  A --> B\n"},
                                         {"diagramType", "mermaid"},
                                         {"title", ""}}}});
         }},
        // The office runner finds soffice in the data folder's runtime folder first.
        {"officeFileConvertPresentationToPdf",
         [](const fs::path& data) { return data / "libreoffice-runtime" / "soffice"; },
         [this](const BridgeInfo& b) {
           return bridge_reply(b, "officeFileConvertPresentationToPdf",
                               {{"inputPath", document().string()}});
         }},
    };
  }
};

TEST_F(ChildStandIns, SigtermWithAMisbehavingChildRunningEndsWithinASecond) {
  struct Behaviour {
    const char* what;
    std::string script;  // PIDFILE: where it writes the id of the process to look for
  };
  const std::vector<Behaviour> behaviours = {
      {"closes its output and sleeps",
       "echo $$ > \"$PIDFILE\"\nexec >&- 2>&-\nexec sleep 120\n"},
      {"says why and hangs", "echo $$ > \"$PIDFILE\"\necho 'Error: no display' >&2\nexec sleep 120\n"},
      {"leaves a process in the background and hangs with its output closed",
       "sh -c 'echo $$ > \"$PIDFILE\"; exec sleep 120' >/dev/null 2>&1 &\nexec >&- 2>&-\n"
       "exec sleep 120\n"},
  };
  int n = 0;
  for (const Work& work : works())
    for (const Behaviour& behaviour : behaviours) {
      SCOPED_TRACE(std::string(work.name) + ": " + behaviour.what);
      const fs::path data = root() / ("term-" + std::to_string(++n));
      const fs::path pid_file = root() / ("pid-" + std::to_string(n));
      write_shell_program(work.program(data),
                    "export PIDFILE='" + pid_file.string() + "'\n" + behaviour.script);
      auto child = start({"serve", "--data-dir", data.string()});
      auto bridge = wait_for_bridge(data);
      ASSERT_TRUE(bridge) << child->err();
      BridgeReply reply;
      std::thread caller([&reply, &work, b = *bridge] { reply = work.call(b); });
      const pid_t running = written_pid(pid_file, 30s);
      EXPECT_GT(running, 0) << "the stand-in never ran";
      std::this_thread::sleep_for(300ms);  // well into its sleep
      const auto took = expect_orderly_exit(*child);
      // A bound, not a speed claim: the end kills the run's tree rather than wait on it.
      EXPECT_LT(took, 1000ms);
      caller.join();
      if (running > 0) {
        EXPECT_TRUE(gone_within(running, 1s)) << "pid " << running << " outlived the back end";
        if (testing::running(running)) ::kill(running, SIGKILL);
      }
    }
}

// The two forms of containment: the cgroup form where this machine lets the back end make
// cgroups (else the subreaper form again), and the subreaper form asked for.
std::vector<std::pair<const char*, bool>> containment_forms() {
  return {{"the machine's form", false}, {"the subreaper form", true}};
}

TEST_F(ChildStandIns, WhatAFailingChildLeftInTheBackgroundIsGoneWithinThreeSecondsOfTheAnswer) {
  const std::string parent_procs = testing::own_cgroup_procs();
  struct Leaving {
    const char* what;
    std::string how;  // runs the sleeper; PIDFILE is where the sleeper writes its id
    bool subreaper_only;
  };
  const std::string sleeper = "echo $$ > \"$PIDFILE\"; exec sleep 120";
  const std::vector<Leaving> leavings = {
      {"in the background", "sh -c '" + sleeper + "' >/dev/null 2>&1 &\n", false},
      // Out of the run's cgroup (into the one above it, where the hierarchy lets it), its
      // environment kept: found by its mark.
      {"moved to another cgroup",
       "sh -c 'echo $$ > \"$PARENT_PROCS\" 2>/dev/null; " + sleeper + "' >/dev/null 2>&1 &\n",
       false},
      // Its mark cleared and a session of its own: handed to the back end as an orphan of the
      // finished run. (Where it also left its cgroup it would be out of reach by design.)
      {"its mark cleared, in a session of its own",
       "env -u HALCYRA_CHILD_TREE setsid -f sh -c '" + sleeper + "' >/dev/null 2>&1\n", true},
  };
  int n = 0;
  for (const auto& [form, subreaper] : containment_forms())
    for (const Work& work : works())
      for (const Leaving& leaving : leavings) {
        if (leaving.subreaper_only && !subreaper) continue;
        SCOPED_TRACE(std::string(form) + ", " + work.name + ": " + leaving.what);
        const fs::path data = root() / ("left-" + std::to_string(++n));
        const fs::path pid_file = root() / ("left-pid-" + std::to_string(n));
        write_shell_program(work.program(data),
                      "export PIDFILE='" + pid_file.string() + "' PARENT_PROCS='" + parent_procs +
                          "'\n" + leaving.how +
                          "sleep 0.2\necho 'Error: cannot start' >&2\nexit 1\n");
        set_env("HALCYRA_CONTAINMENT", subreaper ? "subreaper" : "");
        auto child = start({"serve", "--data-dir", data.string()});
        auto bridge = wait_for_bridge(data);
        ASSERT_TRUE(bridge) << child->err();
        const BridgeReply reply = work.call(*bridge);
        const auto answered = Clock::now();
        EXPECT_EQ(reply.status, 200) << json::dump(reply.body);
        EXPECT_NE(json::dump(reply.body).find("Error: cannot start"), std::string::npos)
            << json::dump(reply.body);
        const pid_t left = written_pid(pid_file, 5s);
        ASSERT_GT(left, 0) << "the stand-in never left its process";
        EXPECT_TRUE(gone_within(left, 3s)) << "pid " << left << " outlived the answer";
        EXPECT_LT(Clock::now() - answered, 3s);
        if (testing::running(left)) ::kill(left, SIGKILL);
        expect_orderly_exit(*child);
      }
}

// An agent shell command that left a program in a session of its own and ended: its cancel
// reaches that program in either form, answering success, and nothing of it is left.
TEST_F(ChildStandIns, ACancelEndsWhatAFinishedShellCommandLeft) {
  int n = 0;
  for (const auto& [form, subreaper] : containment_forms()) {
    SCOPED_TRACE(form);
    const fs::path data = root() / ("cancel-" + std::to_string(++n));
    const fs::path pid_file = root() / ("cancel-pid-" + std::to_string(n));
    set_env("HALCYRA_CONTAINMENT", subreaper ? "subreaper" : "");
    auto child = start({"serve", "--data-dir", data.string()});
    auto bridge = wait_for_bridge(data);
    ASSERT_TRUE(bridge) << child->err();
    const std::string id = "left-" + std::to_string(n);
    const BridgeReply ran = bridge_reply(
        *bridge, "shell_execute_command",
        {{"params", {{"command", "setsid -f sh -c 'echo $$ > \"" + pid_file.string() +
                                     "\"; exec sleep 120'"},
                     {"clientRequestId", id}}}});
    EXPECT_EQ(ran.status, 200) << json::dump(ran.body);
    const pid_t left = written_pid(pid_file, 5s);
    ASSERT_GT(left, 0) << "the command never left its program";
    EXPECT_TRUE(testing::running(left));
    const BridgeReply cancelled =
        bridge_reply(*bridge, "shell_cancel_command", {{"clientRequestId", id}});
    EXPECT_EQ(cancelled.status, 200);
    EXPECT_EQ(cancelled.body.value("success", false), true) << json::dump(cancelled.body);
    EXPECT_TRUE(gone_within(left, 3s)) << "pid " << left << " outlived the cancel";
    if (testing::running(left)) ::kill(left, SIGKILL);
    expect_orderly_exit(*child);
  }
}

}  // namespace
}  // namespace halcyra::program
