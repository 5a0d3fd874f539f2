// Contained children: what a child starts and sends out of its group or session (setsid, a
// double fork) is found and killed with it, its output readers never wait for a pipe such a
// process holds, what is left of contained children ends with the program (the last resort
// waiting for none of it), and the orphans handed to this process are reaped as they end.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/process/child_process.hpp"
#include "tests/support/process_table.hpp"
#include "tests/support/temp_dir.hpp"

namespace halcyra::platform {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Ways a script sends a sleeping process out of its reach; each writes that process's id to
// the file named by $PIDFILE and keeps the output pipe open in it.
struct Escape {
  const char* name;
  std::vector<std::string> argv;
};

std::vector<Escape> escapes() {
  const std::string sleeper = "echo $$ > \"$PIDFILE\"; exec sleep 30";
  return {
      {"setsid", {"sh", "-c", "setsid -f sh -c '" + sleeper + "'; echo started; sleep 30"}},
      {"double fork",
       {"python3", "-c",
        "import os, sys, time\n"
        "if os.fork() == 0:\n"
        "    os.setsid()\n"
        "    if os.fork() == 0:\n"
        "        os.execvp('sh', ['sh', '-c', sys.argv[1]])\n"
        "    os._exit(0)\n"
        "print('started', flush=True)\n"
        "time.sleep(30)\n",
        sleeper}},
      {"subshell in the background", {"sh", "-c", "(setsid sh -c '" + sleeper + "' &); echo started; sleep 30"}},
  };
}

// The escaped process's id once it wrote it (bounded wait).
pid_t escaped_pid(const fs::path& file) {
  for (auto until = Clock::now() + 20s; Clock::now() < until; std::this_thread::sleep_for(5ms)) {
    std::ifstream in(file);
    pid_t pid = 0;
    if (in >> pid && pid > 0) return pid;
  }
  ADD_FAILURE() << "the escaped process never wrote its id";
  return -1;
}

// Absent from the process table (killed and reaped), within a generous bound.
bool gone(pid_t pid) {
  for (auto until = Clock::now() + 1s; Clock::now() < until; std::this_thread::sleep_for(5ms))
    if (!fs::exists("/proc/" + std::to_string(pid))) return true;
  return false;
}

ChildOptions contained(const Escape& escape, const fs::path& pid_file) {
  ChildOptions options;
  options.argv = escape.argv;
  options.env = {{"PIDFILE", pid_file.string()}};
  options.group = ChildOptions::Group::NewSession;
  options.contain = true;
  return options;
}

TEST(ChildTree, KillTreeEndsWhatLeftTheSession) {
  for (const Escape& escape : escapes()) {
    SCOPED_TRACE(escape.name);
    testing::TempDir dir;
    ChildProcess child = ChildProcess::spawn(contained(escape, dir.path() / "pid"));
    auto [out, err] = child.release_output_fds();
    OutputDrain drain(out, err);
    pid_t escaped = escaped_pid(dir.path() / "pid");
    ASSERT_GT(escaped, 0);
    child.kill_tree();
    EXPECT_EQ(child.wait(), 128 + SIGKILL);
    drain.wait();  // no process holds the pipes any more
    EXPECT_TRUE(gone(escaped)) << "pid " << escaped << " survived";
  }
}

TEST(ChildTree, TimeLimitEndsTheTreeAndTheReadersAtOnce) {
  for (const Escape& escape : escapes()) {
    SCOPED_TRACE(escape.name);
    testing::TempDir dir;
    auto started = Clock::now();
    ChildResult r = run_child_to_end(contained(escape, dir.path() / "pid"), std::nullopt, 2000ms);
    EXPECT_LT(Clock::now() - started, 3000ms);
    EXPECT_TRUE(r.timed_out);
    EXPECT_EQ(r.stdout_bytes, "started\n");
    pid_t escaped = escaped_pid(dir.path() / "pid");
    EXPECT_TRUE(gone(escaped)) << "pid " << escaped << " survived";

    started = Clock::now();
    LineRunResult lines = run_child_lines(
        contained(escape, dir.path() / "pid2"), [](std::string_view) { return true; }, 1 << 20,
        std::nullopt, false, 2000ms);
    EXPECT_LT(Clock::now() - started, 3000ms);
    EXPECT_TRUE(lines.timed_out);
    escaped = escaped_pid(dir.path() / "pid2");
    EXPECT_TRUE(gone(escaped)) << "pid " << escaped << " survived";
  }
}

// The processes of a sleep with this argument still in the table (zombies show no command).
int sleeps_running(const std::string& argument) {
  const std::string wanted = std::string("sleep") + '\0' + argument + '\0';
  return halcyra::testing::count_processes([&](const std::string& argv) { return argv == wanted; });
}

// A child that sends processes away as fast as it can: each is caught at some point of its
// start (some in the middle of a fork or of their exec), and none may be left once the tree is
// killed.
TEST(ChildTree, KillTreeCatchesProcessesInTheMiddleOfTheirStart) {
  const std::string argument = "30." + std::to_string(::getpid() % 100000) + "7";
  const std::vector<Escape> spawners = {
      {"setsid loop", {"sh", "-c", "while :; do setsid -f sleep " + argument + "; done"}},
      {"double fork loop",
       {"python3", "-c",
        "import os\n"
        "ballast = bytearray(64 << 20)\n"  // a larger process takes longer to fork
        "while True:\n"
        "    if os.fork() == 0:\n"
        "        os.setsid()\n"
        "        if os.fork() == 0:\n"
        "            os.execvp('sleep', ['sleep', '" + argument + "'])\n"
        "        os._exit(0)\n"
        "    os.wait()\n"}},
  };
  for (const Escape& spawner : spawners)
    for (int attempt = 0; attempt < 5; ++attempt) {
      SCOPED_TRACE(std::string(spawner.name) + ", attempt " + std::to_string(attempt));
      ChildOptions options;
      options.argv = spawner.argv;
      options.discard_output = true;
      options.group = ChildOptions::Group::NewSession;
      options.contain = true;
      ChildProcess child = ChildProcess::spawn(options);
      std::this_thread::sleep_for(150ms + attempt * 37ms);
      child.kill_tree();
      child.wait();
      int left = sleeps_running(argument);
      for (auto until = Clock::now() + 1s; left > 0 && Clock::now() < until; left = sleeps_running(argument))
        std::this_thread::sleep_for(10ms);
      EXPECT_EQ(left, 0) << "processes survived the tree";
      if (left > 0) {
        ChildOptions cleanup;
        cleanup.argv = {"pkill", "-KILL", "-f", "sleep " + argument};
        run_child_to_end(cleanup, std::nullopt);
      }
    }
}

// A child that ends while a process it sent away still holds its pipes: every reader answers
// with what the child wrote, the escaped process runs on until the program's end.
TEST(ChildTree, ReadersStopWhenTheChildEnds) {
  testing::TempDir dir;
  auto options_for = [&](const std::string& name) {
    ChildOptions options;
    options.argv = {"sh", "-c",
                    "setsid -f sh -c 'echo $$ > \"$PIDFILE\"; exec sleep 30'; "
                    "until [ -s \"$PIDFILE\" ]; do sleep 0.01; done; echo done; "
                    "echo warn >&2; exit 3"};
    options.env = {{"PIDFILE", (dir.path() / name).string()}};
    options.contain = true;
    return options;
  };
  auto started = Clock::now();
  ChildResult whole = run_child_to_end(options_for("a"), std::nullopt);
  EXPECT_EQ(whole.exit_code, 3);
  EXPECT_EQ(whole.stdout_bytes, "done\n");
  EXPECT_EQ(whole.stderr_bytes, "warn\n");
  std::vector<std::string> seen;
  LineRunResult lines = run_child_lines(options_for("b"), [&](std::string_view line) {
    seen.emplace_back(line);
    return true;
  });
  EXPECT_EQ(lines.exit_code, 3);
  EXPECT_EQ(seen, std::vector<std::string>{"done"});
  ChildProcess child = ChildProcess::spawn(options_for("c"));
  auto [out, err] = child.release_output_fds();
  OutputDrain drain(out, err);
  EXPECT_EQ(child.wait(), 3);
  drain.finish();
  drain.wait();
  EXPECT_EQ(drain.take(), std::make_pair(std::string("done\n"), std::string("warn\n")));
  EXPECT_LT(Clock::now() - started, 10s);  // not the escaped processes' 30 s

  // What the runs' children left ended with the runs; what the handle's child left lives while
  // the handle does, and ends with the program.
  for (pid_t pid : {escaped_pid(dir.path() / "a"), escaped_pid(dir.path() / "b")})
    EXPECT_TRUE(gone(pid)) << "pid " << pid << " outlived its run";
  const pid_t escaped = escaped_pid(dir.path() / "c");
  EXPECT_TRUE(fs::exists("/proc/" + std::to_string(escaped)));
  EXPECT_GE(end_contained_children(), 1u);
  EXPECT_TRUE(gone(escaped)) << "pid " << escaped << " survived";
}

// The zombies among this process's children (what was handed here and is not reaped).
int zombie_children() {
  int found = 0;
  const std::string self = std::to_string(::getpid());
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat;
    try {
      std::ifstream in(entry.path() / "stat");
      stat.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } catch (const std::exception&) {
      continue;  // ended while it was read
    }
    std::size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 1));
    std::string state, parent;
    fields >> state >> parent;
    if (state == "Z" && parent == self) ++found;
  }
  return found;
}

// A storm of orphans handed to this process: each is reaped as it ends, not at the next start
// or kill of a contained child.
TEST(ChildTree, OrphansHandedHereAreReapedAsTheyEnd) {
  ChildOptions options;
  options.argv = {"python3", "-c",
                  "import os, time\n"
                  "for i in range(1000):\n"
                  "    if os.fork() == 0:\n"
                  "        if os.fork() == 0:\n"
                  "            time.sleep(0.3)\n"
                  "            os._exit(0)\n"
                  "        os._exit(0)\n"
                  "    os.wait()\n"
                  "print('handed', flush=True)\n"
                  "time.sleep(30)\n"};
  options.group = ChildOptions::Group::NewSession;
  options.contain = true;
  std::vector<std::string> lines;
  const int before = zombie_children();  // another test's child its owner reaps later
  auto started = Clock::now();
  LineRunResult r = run_child_lines(
      options,
      [&](std::string_view line) {
        lines.emplace_back(line);
        // The last orphans end 0.3 s after they were made; a second later none may be left.
        std::this_thread::sleep_for(1300ms);
        EXPECT_LE(zombie_children(), before) << "orphans were left unreaped";
        return false;
      },
      1 << 20, std::nullopt, false, 60000ms);
  EXPECT_EQ(lines, std::vector<std::string>{"handed"});
  EXPECT_LT(Clock::now() - started, 30s);
  EXPECT_TRUE(r.stopped);
}

// The exit's last resort sends its kills and waits for none: a process held in vfork (its child
// blocks in the open of a FIFO before its exec) takes no stop, and is killed all the same.
TEST(ChildTree, SignallingWhatIsLeftWaitsForNoProcess) {
  testing::TempDir dir;
  const fs::path fifo = dir.path() / "never-opened";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ChildOptions options;
  options.argv = {"python3", "-c",
                  "import os\n"
                  "if os.fork() == 0:\n"
                  "    os.setsid()\n"
                  "    print(os.getpid(), flush=True)\n"
                  "    os.posix_spawn('/bin/sleep', ['sleep', '30'], dict(os.environ),\n"
                  "        file_actions=[(os.POSIX_SPAWN_OPEN, 0, '" + fifo.string() + "', os.O_RDONLY, 0)])\n"};
  options.contain = true;
  // Its handle kept, so what it left is still there for the exit (a run would end it).
  ChildProcess child = ChildProcess::spawn(options);
  pid_t held = -1;
  {
    std::ifstream out("/proc/self/fd/" + std::to_string(child.stdout_fd()));
    out >> held;
  }
  child.wait();
  ASSERT_GT(held, 0);
  // Held in vfork: in uninterruptible sleep ("D") once its child blocks in the open.
  std::string state;
  for (auto until = Clock::now() + 10s; state != "D" && Clock::now() < until;
       std::this_thread::sleep_for(5ms)) {
    std::ifstream in("/proc/" + std::to_string(held) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t close = stat.rfind(')');
    state = close == std::string::npos ? "" : stat.substr(close + 2, 1);
  }
  ASSERT_EQ(state, "D");
  auto started = Clock::now();
  signal_contained_children();
  EXPECT_LT(Clock::now() - started, 300ms);
  EXPECT_TRUE(gone(held)) << "pid " << held << " survived";
  end_contained_children();
}

// Living: in the table and neither a zombie nor dead (being reaped at this moment: "X").
bool living(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z' &&
         stat[close + 2] != 'X';
}

// Scripts whose mover writes itself into the cgroup above its own ($PARENT_PROCS) and its pid
// into $PIDFILE: the started shell itself, then going on with `own_then`; or a program in a
// session of its own, or in the background, the shell going on with `then`.
std::vector<std::pair<const char*, std::string>> movers(const std::string& own_then,
                                                        const std::string& then) {
  const std::string mover = "echo $$ > \"$PARENT_PROCS\" 2>/dev/null; echo $$ > \"$PIDFILE\"; ";
  return {
      {"its own shell", mover + own_then},
      {"a program in a session of its own",
       "setsid -f sh -c '" + mover + "exec sleep 30'; " + then},
      {"a program in the background", "(" + mover + "exec sleep 30) & " + then},
  };
}

// A child started with the options every caller gets (nothing said of containment) that tries to
// leave by moving itself, or what it started, into the cgroup above its own: the stop ends it
// with the rest, and kill_tree answers only once nothing of it lives. The shell that moves
// itself becomes a program holding 64 MiB, whose end takes the kernel milliseconds after the
// kill: a stop that answers once the kill is sent answers while it still lives.
TEST(ChildTree, AProgramCannotLeaveByMovingItselfAndTheStopWaitsForItsEnd) {
  const std::string procs = halcyra::testing::own_cgroup_procs();
  const std::string held =
      "exec python3 -c 'import time; held = b\"x\" * (64 << 20); print(\"held\", flush=True); "
      "time.sleep(30)'";
  for (const auto& [name, script] : movers(held, "echo held; sleep 30")) {
    SCOPED_TRACE(name);
    testing::TempDir dir;
    ChildOptions options;
    options.argv = {"sh", "-c", script};
    options.env = {{"PIDFILE", (dir.path() / "pid").string()}, {"PARENT_PROCS", procs}};
    options.group = ChildOptions::Group::NewSession;
    ChildProcess child = ChildProcess::spawn(options);
    pid_t mover_pid = escaped_pid(dir.path() / "pid");
    ASSERT_GT(mover_pid, 0);
    {
      std::ifstream out("/proc/self/fd/" + std::to_string(child.stdout_fd()));
      std::string said;
      ASSERT_TRUE(std::getline(out, said));
      ASSERT_EQ(said, "held");
    }
    child.kill_tree();
    EXPECT_FALSE(living(mover_pid)) << "pid " << mover_pid << " still runs after the stop";
    EXPECT_EQ(child.wait(), 128 + SIGKILL);
    EXPECT_TRUE(gone(mover_pid));
  }
}

// The same movers under a reader that stops once it has what it wants and leaves the kill to
// the reaper (a content search stopping ripgrep at its last match): what moved out of the
// cgroup ends too, soon after the reader has its answer.
TEST(ChildTree, AMoverIsEndedWhenItsReaderStopsAndLeavesTheKillToTheReaper) {
  const std::string procs = halcyra::testing::own_cgroup_procs();
  const std::string ready = "while [ ! -s \"$PIDFILE\" ]; do sleep 0.01; done; echo ready; ";
  for (const auto& [name, script] : movers("echo ready; exec sleep 30", ready + "exec sleep 30")) {
    SCOPED_TRACE(name);
    testing::TempDir dir;
    ChildOptions options;
    options.argv = {"sh", "-c", script};
    options.env = {{"PIDFILE", (dir.path() / "pid").string()}, {"PARENT_PROCS", procs}};
    options.reap_killed_later = true;
    LineRunResult r = run_child_lines(options, [](std::string_view) { return false; });
    EXPECT_TRUE(r.stopped);
    pid_t mover_pid = escaped_pid(dir.path() / "pid");
    ASSERT_GT(mover_pid, 0);
    bool ended = false;
    for (auto until = Clock::now() + 5s; !ended && Clock::now() < until;
         std::this_thread::sleep_for(5ms))
      ended = !living(mover_pid);
    EXPECT_TRUE(ended) << "pid " << mover_pid << " still runs after its reader stopped";
  }
}

// A child that is not contained keeps what it sends away (a daemon meant to outlive it).
TEST(ChildTree, AnUncontainedChildsDaemonIsLeftAlone) {
  testing::TempDir dir;
  ChildOptions options;
  options.contain = false;
  options.argv = {"sh", "-c",
                  "setsid -f sh -c 'echo $$ > \"$PIDFILE\"; exec sleep 30' >/dev/null 2>&1; sleep 30"};
  options.env = {{"PIDFILE", (dir.path() / "pid").string()}};
  ChildResult r = run_child_to_end(options, std::nullopt, 300ms);
  EXPECT_TRUE(r.timed_out);
  pid_t daemon = escaped_pid(dir.path() / "pid");
  EXPECT_TRUE(fs::exists("/proc/" + std::to_string(daemon)));
  ::kill(daemon, SIGKILL);
}

}  // namespace
}  // namespace halcyra::platform
