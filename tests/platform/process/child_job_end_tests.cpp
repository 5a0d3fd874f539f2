// A run's child is held to its limit whatever its pipes do (closed, held by what it left), its
// failure at the limit carries what it said, and what it started ends with the run: a process
// it left in the background is gone once the run has answered, in both forms of containment
// (the subreaper form by this program run again with it asked for).
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/process/child_process.hpp"
#include "platform/process/pty.hpp"
#include "platform/process/start_failure.hpp"
#include "tests/support/process_table.hpp"
#include "tests/support/temp_dir.hpp"

namespace halcyra::platform {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using testing::written_pid;

constexpr const char* kSubreaperRun = "HALCYRA_TEST_JOB_END_SUBREAPER";

// Whether contained children are kept by the subreaper form here: in the run of it this
// program starts, and wherever that is the machine's form (no cgroups to delegate, or the form
// asked for in this program's own environment).
bool in_subreaper_run() {
  return std::getenv(kSubreaperRun) != nullptr ||
         containment_description().starts_with("the subreaper form");
}

// A sleep's argument no other process has, to find it in the process table.
std::string unique_seconds(int whole) {
  std::random_device random;
  return std::to_string(whole) + "." + std::to_string(random() % 900000 + 100000);
}

// Whether a living process's command line holds the text, within the bound.
bool gone_within(const std::string& text, std::chrono::milliseconds bound) {
  for (auto until = Clock::now() + bound; Clock::now() < until; std::this_thread::sleep_for(10ms))
    if (testing::count_processes_holding(text) == 0) return true;
  return testing::count_processes_holding(text) == 0;
}

ChildOptions shell(const std::string& script) {
  ChildOptions options;
  options.argv = {"sh", "-c", script};
  return options;
}

// The two run helpers, as a caller sees them: timed out or not, and the error stream.
struct Outcome {
  bool timed_out = false;
  int exit_code = -1;
  std::string stderr_bytes;
};
struct Runner {
  const char* name;
  std::function<Outcome(ChildOptions, std::chrono::milliseconds)> run;
};
std::vector<Runner> runners() {
  return {
      {"run_child_to_end",
       [](ChildOptions options, std::chrono::milliseconds limit) {
         ChildResult r = run_child_to_end(std::move(options), std::nullopt, limit);
         return Outcome{r.timed_out, r.exit_code, r.stderr_bytes};
       }},
      {"run_child_lines",
       [](ChildOptions options, std::chrono::milliseconds limit) {
         LineRunResult r = run_child_lines(
             std::move(options), [](std::string_view) { return true; }, 1 << 20, std::nullopt,
             false, limit);
         return Outcome{r.timed_out, r.exit_code, r.stderr_bytes};
       }},
      {"a handle with an OutputDrain",
       [](ChildOptions options, std::chrono::milliseconds limit) {
         ChildProcess child = ChildProcess::spawn(options);
         OutputDrain drain(child);
         Outcome outcome;
         std::optional<int> code = child.wait_for(limit);
         if (!code) {
           outcome.timed_out = true;
           child.kill_tree();
         }
         outcome.exit_code = child.wait();
         drain.wait();
         outcome.stderr_bytes = drain.take().second;
         return outcome;
       }},
  };
}

// Children that outstay their limit, each in its own way with its pipes.
TEST(ChildLimit, EndsTheChildAtItsLimitWhateverItsPipesDoAndKeepsWhatItSaid) {
  struct Case {
    const char* what;
    std::string script;  // $S: the sleep's seconds
    const char* reason;  // what it said before it hung, or nullptr
  };
  const std::vector<Case> cases = {
      {"closes its output and sleeps", "exec >&- 2>&-; exec sleep $S", nullptr},
      {"says why, closes its output and hangs",
       "echo 'Error: the display went away' >&2; exec >&- 2>&-; exec sleep $S",
       "Error: the display went away"},
      {"says why and hangs with its output open",
       "echo noise; echo 'FATAL: no GPU process' >&2; exec sleep $S", "FATAL: no GPU process"},
      {"hands its output to what it left and sleeps",
       "sleep $S >/dev/null 2>&1 <&- & exec >&- 2>&-; exec sleep $S", nullptr},
  };
  for (const Runner& runner : runners())
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(runner.name) + ": " + c.what);
      const std::string seconds = unique_seconds(60);
      ChildOptions options = shell(c.script);
      options.env = {{"S", seconds}};
      const auto begun = Clock::now();
      Outcome outcome = runner.run(options, 300ms);
      // A bound, not a speed claim: far short of the child's sleep.
      EXPECT_LT(Clock::now() - begun, 10s);
      EXPECT_TRUE(outcome.timed_out);
      EXPECT_EQ(outcome.exit_code, 128 + SIGKILL);
      EXPECT_TRUE(gone_within(std::string("sleep\0", 6) + seconds, 3s)) << "the sleeper outlived the answer";
      if (c.reason) {
        EXPECT_NE(outcome.stderr_bytes.find(c.reason), std::string::npos) << outcome.stderr_bytes;
        const std::string text = time_limit_failure_text(300ms, outcome.stderr_bytes, "");
        EXPECT_TRUE(text.starts_with("超过 300 毫秒未完成，已终止：")) << text;
        EXPECT_NE(text.find(c.reason), std::string::npos) << text;
      }
    }
}

// Ways a child leaves a process behind as it ends; each writes that process's id to $PIDFILE.
struct LeftBehind {
  const char* what;
  std::string script;
  bool found_by_subreaper;  // the subreaper form finds it by its mark or its group
};
std::vector<LeftBehind> left_behind() {
  const std::string sleeper = "echo $$ > \"$PIDFILE\"; exec sleep $S";
  return {
      {"in the background, its output let go",
       "sh -c '" + sleeper + "' >/dev/null 2>&1 & sleep 0.1; echo 'Error: no start' >&2; exit 3",
       true},
      {"in the background, holding the output",
       "sh -c '" + sleeper + "' & sleep 0.1; echo 'Error: no start' >&2; exit 3", true},
      {"in a session of its own", "setsid -f sh -c '" + sleeper + "'; sleep 0.1; exit 3", true},
      {"with the environment cleared, in the child's group",
       "env -i PIDFILE=\"$PIDFILE\" S=\"$S\" sh -c '" + sleeper +
           "' >/dev/null 2>&1 & sleep 0.1; exit 3",
       true},
      // Handed to this process as an orphan of the finished run (the subreaper form), or left
      // in the run's cgroup.
      {"with the environment cleared, in a session of its own",
       "setsid -f env -i PIDFILE=\"$PIDFILE\" S=\"$S\" sh -c '" + sleeper +
           "' >/dev/null 2>&1; sleep 0.1; exit 3",
       true},
      {"with its mark cleared, in a session of its own",
       "env -u HALCYRA_CHILD_TREE setsid -f sh -c '" + sleeper + "' >/dev/null 2>&1; sleep 0.1; exit 3",
       true},
      // Out of the run's cgroup, into the one above it (where the hierarchy lets it), its mark
      // kept: the cgroup is empty once the child ends, and the mark still finds it.
      {"moved to another cgroup, in the background",
       "sh -c 'echo $$ > \"$PARENT_PROCS\" 2>/dev/null; " + sleeper +
           "' >/dev/null 2>&1 & sleep 0.1; exit 3",
       true},
  };
}

TEST(ChildJobEnd, WhatAFailingChildLeftRunningIsGoneOnceTheRunAnswers) {
  testing::TempDir dir;
  int n = 0;
  for (const Runner& runner : runners())
    for (const LeftBehind& c : left_behind()) {
      if (in_subreaper_run() && !c.found_by_subreaper) continue;
      SCOPED_TRACE(std::string(runner.name) + ": " + c.what);
      const fs::path pid_file = dir.path() / ("pid-" + std::to_string(++n));
      ChildOptions options = shell(c.script);
      options.group = ChildOptions::Group::NewSession;
      options.env = {{"PIDFILE", pid_file.string()},
                     {"S", unique_seconds(60)},
                     {"PARENT_PROCS", testing::own_cgroup_procs()}};
      Outcome outcome = runner.run(options, 20s);
      const auto answered = Clock::now();
      EXPECT_FALSE(outcome.timed_out);
      EXPECT_EQ(outcome.exit_code, 3);
      const pid_t left = written_pid(pid_file);
      ASSERT_GT(left, 0) << "the child never left its process";
      EXPECT_TRUE(testing::gone_within(left, 3s)) << "pid " << left << " outlived the run";
      EXPECT_LT(Clock::now() - answered, 3s);
      if (testing::running(left)) ::kill(left, SIGKILL);
    }
}

// A user's command (what it leaves running is the user's) that left a program in a session of
// its own and ended: the program is still its own, found by anything_left and ended by its
// cancel (kill_tree), in either form.
TEST(ChildJobEnd, WhatAKeptCommandLeftIsFoundAndEndedByItsCancel) {
  testing::TempDir dir;
  // Its mark kept, or cleared (then only its being an orphan of the command's time tells it).
  for (const std::string clears : {"", "env -u HALCYRA_CHILD_TREE "}) {
    SCOPED_TRACE(clears);
    fs::remove(dir.path() / "pid");
    ChildOptions options =
        shell(clears + "setsid -f sh -c 'echo $$ > \"$PIDFILE\"; exec sleep $S'");
    options.keep_left_running = true;
    options.env = {{"PIDFILE", (dir.path() / "pid").string()}, {"S", unique_seconds(60)}};
    ChildProcess child = ChildProcess::spawn(options);
    EXPECT_EQ(child.wait(), 0);
    const pid_t left = written_pid(dir.path() / "pid");
    ASSERT_GT(left, 0);
    child.end_what_is_left();  // the user's: kept
    EXPECT_TRUE(testing::running(left));
    EXPECT_TRUE(child.anything_left());
    child.kill_tree();
    EXPECT_TRUE(testing::gone_within(left, 3s)) << "pid " << left << " outlived the cancel";
    EXPECT_FALSE(child.anything_left());
    if (testing::running(left)) ::kill(left, SIGKILL);
  }
}

// A program handed to the desktop (never contained) keeps what it started after its run.
TEST(ChildJobEnd, AnUncontainedChildsBackgroundProcessStays) {
  testing::TempDir dir;
  ChildOptions options =
      shell("sh -c 'echo $$ > \"$PIDFILE\"; exec sleep 30' >/dev/null 2>&1 & sleep 0.1; exit 0");
  options.contain = false;
  options.env = {{"PIDFILE", (dir.path() / "pid").string()}};
  ChildResult r = run_child_to_end(options, std::nullopt, 20s);
  EXPECT_EQ(r.exit_code, 0);
  const pid_t left = written_pid(dir.path() / "pid");
  ASSERT_GT(left, 0);
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(testing::running(left));
  ::kill(left, SIGKILL);
}

// Programs the user's own sources leave on purpose while an unrelated run is under way: a
// terminal's job that clears its environment and leaves its session, a server an uncontained
// program forks (the adb server), a kept command's program that clears its mark, while the
// command runs and once it has ended. None is the run's, so none ends with it, though each is
// handed here as an orphan started after the run began with no mark of the run's (the subreaper
// form tells them apart by their sources alone).
TEST(ChildJobEnd, WhatTheUsersSourcesLeaveOutlivesAnUnrelatedRun) {
  testing::TempDir dir;
  const std::string seconds = unique_seconds(60);
  std::thread run([] {
    ChildResult r = run_child_to_end(shell("sleep 1.2; exit 3"), std::nullopt, 20s);
    EXPECT_EQ(r.exit_code, 3);
  });
  std::this_thread::sleep_for(200ms);
  auto sleeper = [&](const char* name) {
    return "setsid -f env -i PIDFILE=\"" + (dir.path() / name).string() + "\" sh -c 'echo $$ > "
           "\"$PIDFILE\"; exec sleep " + seconds + "' >/dev/null 2>&1";
  };
  // A user's command that has ended, its handle gone: what it left is the user's still. Begun
  // a few clock ticks before the terminal (start times count in ticks), which could have
  // started only what came after it.
  ChildOptions finished = shell("env -u HALCYRA_CHILD_TREE " + sleeper("finished"));
  finished.keep_left_running = true;
  EXPECT_EQ(run_child_to_end(finished, std::nullopt, 20s).exit_code, 0);
  written_pid(dir.path() / "finished");
  std::this_thread::sleep_for(100ms);
  auto terminal = Pty::start(PtyCommand{"sh", {"-c", sleeper("terminal") + "; exec sleep 30"}, {}, {}},
                             24, 80);
  ChildOptions uncontained = shell("setsid -f sh -c 'echo $$ > \"$PIDFILE\"; exec sleep " +
                                   seconds + "' >/dev/null 2>&1");
  uncontained.contain = false;
  uncontained.env = {{"PIDFILE", (dir.path() / "server").string()}};
  EXPECT_EQ(run_child_to_end(uncontained, std::nullopt, 20s).exit_code, 0);
  // Begun a few clock ticks after them (start times count in ticks), so it could not have
  // started them.
  for (const char* name : {"terminal", "server"}) written_pid(dir.path() / name);
  std::this_thread::sleep_for(100ms);
  ChildOptions kept = shell("env -u HALCYRA_CHILD_TREE " + sleeper("kept") + "; exec sleep 30");
  kept.keep_left_running = true;
  ChildProcess command = ChildProcess::spawn(kept);
  // Each is under way before the run ends.
  written_pid(dir.path() / "kept");
  run.join();
  std::this_thread::sleep_for(300ms);
  for (const char* name : {"terminal", "server", "finished", "kept"}) {
    SCOPED_TRACE(name);
    const pid_t left = written_pid(dir.path() / name);
    ASSERT_GT(left, 0) << "the program never started";
    EXPECT_TRUE(testing::running(left)) << "an unrelated run's end ended it";
  }
  // Once the terminal is gone, the command's cancel reaches what it left (while a terminal runs,
  // that could be the terminal's as well).
  terminal->child()->kill();
  EXPECT_TRUE(testing::gone_within(terminal->child()->pid(), 3s));
  command.kill_tree();
  EXPECT_TRUE(testing::gone_within(written_pid(dir.path() / "kept"), 3s));
  // The server an uncontained program left outlives the program's end as well.
  end_contained_children();
  EXPECT_TRUE(testing::running(written_pid(dir.path() / "server")));
  for (const char* name : {"terminal", "server", "finished", "kept"})
    if (pid_t left = written_pid(dir.path() / name); left > 0 && testing::running(left))
      ::kill(left, SIGKILL);
}

// The same runs where contained children are kept by the subreaper form: this program again,
// with that form asked for, running the cases above.
TEST(ChildJobEnd, TheSubreaperFormEndsThemToo) {
  if (in_subreaper_run()) GTEST_SKIP() << "the cases ran in the subreaper form already";
  ChildOptions options;
  options.argv = {current_executable().string(),
                  "--gtest_filter=ChildLimit.*:ChildJobEnd.WhatAFailingChild*:"
                  "ChildJobEnd.WhatAKeptCommand*:ChildJobEnd.WhatTheUsersSources*"};
  options.env = {{kSubreaperRun, "1"}, {std::string(kContainmentVariable), "subreaper"}};
  options.contain = false;  // its own children are what it looks at
  ChildResult r = run_child_to_end(options, std::nullopt, 240s);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0) << r.stdout_bytes << r.stderr_bytes;
  EXPECT_NE(r.stdout_bytes.find("[  PASSED  ] 5 tests"), std::string::npos) << r.stdout_bytes;
}

// The program's end stops every run in flight, whatever its child's pipes do, and every later
// one. Raised once for the process, so it runs in this program started again for it.
constexpr const char* kRunsEndRun = "HALCYRA_TEST_JOB_END_RUNS_END";

TEST(ChildRunsEnd, TheProgramsEndStopsEveryRunInFlightAndEveryLaterOne) {
  if (!std::getenv(kRunsEndRun)) {
    ChildOptions options;
    options.argv = {current_executable().string(), "--gtest_filter=ChildRunsEnd.*"};
    options.env = {{kRunsEndRun, "1"}};
    ChildResult r = run_child_to_end(options, std::nullopt, 120s);
    EXPECT_EQ(r.exit_code, 0) << r.stdout_bytes << r.stderr_bytes;
    EXPECT_NE(r.stdout_bytes.find("[  PASSED  ] 1 test"), std::string::npos) << r.stdout_bytes;
    return;
  }
  const std::string seconds = unique_seconds(60);
  ChildOptions sleeper = shell("exec >&- 2>&-; exec sleep $S");
  sleeper.env = {{"S", seconds}};
  std::optional<ChildResult> whole;
  std::optional<LineRunResult> lines;
  std::thread first([&] { whole = run_child_to_end(sleeper, std::nullopt); });
  std::thread second(
      [&] { lines = run_child_lines(sleeper, [](std::string_view) { return true; }); });
  const std::string pattern = std::string("sleep\0", 6) + seconds;
  for (auto until = Clock::now() + 10s;
       testing::count_processes_holding(pattern) < 2 && Clock::now() < until;)
    std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(child_runs_ended());
  end_child_runs();
  first.join();
  second.join();
  EXPECT_TRUE(child_runs_ended());
  ASSERT_TRUE(whole && lines);
  EXPECT_TRUE(whole->stopped);
  EXPECT_EQ(whole->exit_code, 128 + SIGKILL);
  EXPECT_TRUE(lines->stopped);
  EXPECT_EQ(lines->exit_code, 128 + SIGKILL);
  EXPECT_TRUE(gone_within(pattern, 3s));
  // A run started after the end is stopped at once.
  const auto begun = Clock::now();
  ChildResult later = run_child_to_end(sleeper, std::nullopt);
  EXPECT_TRUE(later.stopped);
  EXPECT_LT(Clock::now() - begun, 10s);  // a bound, not a speed claim
}

TEST(ChildLimit, TheLimitsFailureSaysItTimedOutAndWhatTheChildSaid) {
  struct Case {
    std::chrono::milliseconds limit;
    std::string err, out;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {300s, "", "", "超过 300 秒未完成，已终止"},
      {60s, "", "Generating single mermaid chart\n",
       "超过 60 秒未完成，已终止：Generating single mermaid chart"},
      // The reason leads, whatever came before it; the error stream before the output.
      {1500ms, "warming up\nError: Failed to launch the browser process\nat x.js:1\n", "progress\n",
       "超过 1500 毫秒未完成，已终止：Error: Failed to launch the browser process\nwarming up\nat "
       "x.js:1\nprogress"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(time_limit_failure_text(c.limit, c.err, c.out), c.expected);
  }
}

}  // namespace
}  // namespace halcyra::platform
