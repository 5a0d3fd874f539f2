// Child processes with drained pipes, groups, time limits and reaping in the background;
// pseudo-terminal start failures.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/process/child_process.hpp"
#include "platform/process/pty.hpp"
#include "tests/support/temp_dir.hpp"

namespace halcyra::platform {
namespace {

TEST(ChildProcess, RunsToItsEndWithInputAndEnvironment) {
  ChildOptions options;
  options.argv = {"sh", "-c", "cat; printf \"$A|${B-unset}\" >&2; exit 4"};
  options.env = {{"A", "one"}, {"B", "x"}, {"B", std::nullopt}};
  ChildResult r = run_child_to_end(options, std::string("in put"));
  EXPECT_EQ(r.exit_code, 4);
  EXPECT_EQ(r.stdout_bytes, "in put");
  EXPECT_EQ(r.stderr_bytes, "one|unset");
  EXPECT_FALSE(r.timed_out);
}

TEST(ChildProcess, StartFailuresCarryTheSystemError) {
  ChildOptions options;
  options.argv = {"no-such-program-xyz"};
  try {
    ChildProcess::spawn(options);
    FAIL();
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), ENOENT);
  }
  options.argv = {"true"};
  options.cwd = "/no/such/folder";
  EXPECT_THROW(ChildProcess::spawn(options), std::system_error);
}

// Extra descriptors reach the child at 3, 4, ... in their order, wherever the caller's lie: high
// up, or at 4 and 3 themselves, the reverse of their places.
TEST(ChildProcess, ExtraDescriptorsArriveAtThreeAndFour) {
  // A descriptor moved to `at` or above (CLOEXEC, the original closed).
  auto move_to = [](int fd, int at, bool exactly) {
    const int moved = exactly ? ::dup3(fd, at, O_CLOEXEC) : ::fcntl(fd, F_DUPFD_CLOEXEC, at);
    EXPECT_GE(moved, 0) << std::strerror(errno);
    ::close(fd);
    return moved;
  };
  auto pass = [&](bool crossed) {
    SCOPED_TRACE(crossed ? "crossed at 4 and 3" : "high up");
    int to[2], from[2];
    ASSERT_EQ(::pipe2(to, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(from, O_CLOEXEC), 0);
    for (int* fd : {&to[0], &to[1], &from[0], &from[1]}) *fd = move_to(*fd, 40, false);
    // What held 3 and 4 is kept aside while the child's ends lie there.
    const int saved3 = crossed ? ::fcntl(3, F_DUPFD_CLOEXEC, 40) : -1;
    const int saved4 = crossed ? ::fcntl(4, F_DUPFD_CLOEXEC, 40) : -1;
    int child_reads = crossed ? move_to(to[0], 4, true) : to[0];
    int child_writes = crossed ? move_to(from[1], 3, true) : from[1];
    ChildOptions options;
    options.argv = {"sh", "-c", "read line <&3; echo \"got $line\" >&4"};
    options.extra_fds = {child_reads, child_writes};
    auto child = ChildProcess::spawn(options);
    ::close(child_reads);
    ::close(child_writes);
    for (const auto& [saved, place] : {std::pair{saved3, 3}, std::pair{saved4, 4}})
      if (saved >= 0) move_to(saved, place, true);
    EXPECT_EQ(::write(to[1], "hello\n", 6), 6) << std::strerror(errno);
    ::close(to[1]);
    char buffer[64] = {};
    EXPECT_EQ(::read(from[0], buffer, sizeof buffer - 1), 10);
    EXPECT_STREQ(buffer, "got hello\n");
    ::close(from[0]);
    EXPECT_EQ(child.wait(), 0);
  };
  pass(false);
  // The crossed case moves this process's own 3 and 4 aside for a moment, which may be the
  // child reaper's descriptors once a child has started: it runs in a process of its own.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        pass(true);
        std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(ChildProcess, TimeLimitKillsTheWholeGroup) {
  ChildOptions options;
  options.argv = {"sh", "-c", "echo started; sleep 30 & sleep 30"};
  ChildResult r = run_child_to_end(options, std::nullopt, std::chrono::milliseconds(300));
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.stdout_bytes, "started\n");
  EXPECT_EQ(r.exit_code, 128 + SIGKILL);
}

TEST(ChildProcess, KilledGroupEndsTheDrain) {
  ChildOptions options;
  options.argv = {"sh", "-c", "sleep 30 & echo x; sleep 30"};
  ChildProcess child = ChildProcess::spawn(options);
  auto [out, err] = child.release_output_fds();
  OutputDrain drain(out, err);
  EXPECT_EQ(child.kill_group(SIGKILL), 0);
  EXPECT_EQ(child.wait(), 128 + SIGKILL);
  drain.wait();
  EXPECT_EQ(child.kill_group(SIGKILL), ESRCH);  // reaped: never signalled again
}

TEST(ChildProcess, LinesArriveOneByOneWithTheLastUnendedOne) {
  // Read as they come or in gathered pieces, the same lines arrive.
  for (bool gather : {false, true}) {
    SCOPED_TRACE(gather ? "gathered" : "as they come");
    ChildOptions options;
    options.argv = {"sh", "-c", "printf 'a\\nbb\\n\\nlast'; printf 0123456789 >&2; exit 3"};
    options.gather_output = gather;
    std::vector<std::string> lines;
    LineRunResult r = run_child_lines(
        options,
        [&](std::string_view line) {
          lines.emplace_back(line);
          return true;
        },
        4);
    EXPECT_EQ(lines, (std::vector<std::string>{"a", "bb", "", "last"}));
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_FALSE(r.stopped);
    EXPECT_EQ(r.stderr_bytes, "0123");  // kept up to the limit only

    // Many small writes, a line split across two of them, all in order.
    options.argv = {"sh", "-c", "i=0; while [ $i -lt 3000 ]; do echo $i; i=$((i+1)); done; "
                                "printf 'par'; sleep 0.05; echo 'ted'"};
    lines.clear();
    r = run_child_lines(options, [&](std::string_view line) {
      lines.emplace_back(line);
      return true;
    });
    ASSERT_EQ(lines.size(), 3001u);
    for (int i = 0; i < 3000; ++i) ASSERT_EQ(lines[i], std::to_string(i));
    EXPECT_EQ(lines.back(), "parted");
    EXPECT_EQ(r.exit_code, 0);
  }
}

TEST(ChildProcess, StoppingEarlyKillsAndReapsTheChild) {
  // An endless writer: only stopping can end it.
  ChildOptions options;
  options.argv = {"sh", "-c", "echo $$; exec yes 'a line of output'"};
  std::size_t seen = 0;
  std::string first;
  LineRunResult r = run_child_lines(options, [&](std::string_view line) {
    if (first.empty()) {
      first = line;
      return true;
    }
    EXPECT_EQ(line, "a line of output");
    return ++seen < 1000;
  });
  EXPECT_EQ(seen, 1000u);
  EXPECT_TRUE(r.stopped);
  EXPECT_EQ(r.exit_code, 128 + SIGKILL);
  pid_t pid = std::stoi(first);
  EXPECT_NE(::kill(pid, 0), 0);  // gone and reaped: no such process, not even a zombie
  EXPECT_EQ(errno, ESRCH);

  // A reader that fails mid-way stops the child all the same.
  first.clear();
  EXPECT_THROW(run_child_lines(options,
                               [&](std::string_view line) {
                                 if (!first.empty()) throw std::runtime_error("reader failed");
                                 first = line;
                                 return true;
                               }),
               std::runtime_error);
  EXPECT_NE(::kill(std::stoi(first), 0), 0);
  EXPECT_EQ(errno, ESRCH);
}

// Absent from the process table, not even a zombie (bounded wait: reaping runs on its own).
bool reaped_soon(pid_t pid) {
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(std::chrono::milliseconds(5)))
    if (!std::filesystem::exists("/proc/" + std::to_string(pid))) return true;
  return false;
}

// Children reaped in the background: a run_child_lines child stopped by its reader or its time
// limit (one that ignores the closed pipe, so only the kill ends it), a child handed over
// directly, and a detached program that ends by itself are all reaped after the call that let
// them go.
TEST(ChildProcess, ChildrenReapedInTheBackgroundAreKilledAndReaped) {
  struct Case {
    const char* name;
    std::size_t lines_wanted;  // the reader stops after that many
    std::optional<std::chrono::milliseconds> time_limit;
  };
  for (const Case& c : {Case{"reader stops", 3, std::nullopt},
                        Case{"time limit", 1000000, std::chrono::milliseconds(300)}}) {
    SCOPED_TRACE(c.name);
    ChildOptions options;
    options.argv = {"sh", "-c",
                    "trap '' PIPE; echo $$; i=0; while [ $i -lt 5 ]; do echo line; i=$((i+1)); "
                    "done; exec sleep 30"};
    options.reap_killed_later = true;
    std::vector<std::string> lines;
    LineRunResult r = run_child_lines(
        options,
        [&](std::string_view line) {
          lines.emplace_back(line);
          return lines.size() < c.lines_wanted;
        },
        1 << 20, std::nullopt, false, c.time_limit);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(r.stopped, !c.time_limit);
    EXPECT_EQ(r.timed_out, c.time_limit.has_value());
    EXPECT_EQ(r.exit_code, 128 + SIGKILL);
    EXPECT_TRUE(reaped_soon(std::stoi(lines[0])));
  }

  // Many stopped at once from several threads, the kills all left to the reaper: each run
  // gets its own child's line and every child is reaped, while other runs start children and
  // the reaper lets ended ones go.
  std::vector<pid_t> stopped(24, 0);
  std::vector<std::string> failures(stopped.size());
  {
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < stopped.size(); ++i)
      threads.emplace_back([&, i] {
        ChildOptions options;
        options.argv = {"sh", "-c", "trap '' PIPE; echo $$; exec sleep 30"};
        options.reap_killed_later = true;
        try {
          LineRunResult r = run_child_lines(options, [&](std::string_view line) {
            stopped[i] = std::stoi(std::string(line));
            return false;
          });
          if (!r.stopped) failures[i] = "not stopped: " + r.stderr_bytes;
        } catch (const std::exception& e) {
          failures[i] = e.what();
        }
      });
    for (auto& t : threads) t.join();
  }
  for (std::size_t i = 0; i < stopped.size(); ++i) {
    EXPECT_EQ(failures[i], "") << i;
    EXPECT_TRUE(stopped[i] > 0 && reaped_soon(stopped[i])) << stopped[i];
  }
  ChildOptions contained;
  contained.argv = {"sh", "-c", "setsid sleep 30 & echo $!; exec sleep 30"};
  contained.contain = true;
  contained.reap_killed_later = true;
  pid_t descendant = 0;
  run_child_lines(contained, [&](std::string_view line) {
    descendant = std::stoi(std::string(line));
    return false;
  });
  EXPECT_TRUE(descendant > 0 && reaped_soon(descendant)) << descendant;

  ChildOptions sleeper;
  sleeper.argv = {"sleep", "30"};
  ChildProcess child = ChildProcess::spawn(sleeper);
  pid_t pid = child.pid();
  EXPECT_EQ(child.kill_group(SIGKILL), 0);
  child.reap_in_background();
  EXPECT_EQ(child.kill_group(SIGKILL), ESRCH);  // holds no process any more
  EXPECT_THROW(child.wait(), std::system_error);
  EXPECT_TRUE(reaped_soon(pid));
  // More at once than the reaper takes in one look, ending together.
  std::vector<pid_t> many;
  for (int i = 0; i < 70; ++i) {
    ChildProcess one = ChildProcess::spawn(sleeper);
    many.push_back(one.pid());
    one.reap_in_background();
  }
  for (pid_t each : many) ::kill(each, SIGKILL);
  for (pid_t each : many) EXPECT_TRUE(reaped_soon(each)) << each;

  testing::TempDir dir;
  ChildOptions detached;
  detached.argv = {"sh", "-c", "echo $$ > \"$1.part\"; mv \"$1.part\" \"$1\"", "sh",
                   (dir.path() / "pid").string()};
  spawn_detached(detached);
  pid_t detached_pid = 0;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       detached_pid <= 0 && std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(std::chrono::milliseconds(5))) {
    std::ifstream in(dir.path() / "pid");
    in >> detached_pid;
  }
  ASSERT_GT(detached_pid, 0);
  EXPECT_TRUE(reaped_soon(detached_pid));
}

// A child that never ends its output is killed and reaped at the time limit; the lines before
// it were handed over.
TEST(ChildProcess, LinesStopAtTheTimeLimit) {
  ChildOptions options;
  options.argv = {"sh", "-c", "echo $$; echo first; exec sleep 30"};
  std::vector<std::string> lines;
  LineRunResult r = run_child_lines(
      options,
      [&](std::string_view line) {
        lines.emplace_back(line);
        return true;
      },
      1 << 20, std::nullopt, false, std::chrono::milliseconds(300));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "first");
  EXPECT_TRUE(r.timed_out);
  EXPECT_FALSE(r.stopped);
  EXPECT_EQ(r.exit_code, 128 + SIGKILL);
  EXPECT_NE(::kill(std::stoi(lines[0]), 0), 0);
  EXPECT_EQ(errno, ESRCH);
  // A child that ends within the limit is read whole and not marked.
  options.argv = {"sh", "-c", "echo a; echo b"};
  lines.clear();
  r = run_child_lines(
      options,
      [&](std::string_view line) {
        lines.emplace_back(line);
        return true;
      },
      1 << 20, std::nullopt, false, std::chrono::seconds(30));
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0);
}

// A helper that prints without end (an adb gone wrong) is stopped at its output limit with
// a clear error instead of filling memory; output within the limit is kept whole.
TEST(ChildProcess, OutputPastTheLimitIsAClearError) {
  ChildOptions endless;
  endless.argv = {"sh", "-c", "yes 0123456789abcdef; sleep 30"};
  endless.output_limit = 1 << 20;
  try {
    run_child_to_end(endless, std::nullopt);
    FAIL();
  } catch (const OutputLimitError& e) {
    EXPECT_STREQ(e.what(), "sh 的输出超过 1 MB 上限，已停止");
  }
  // Both pipes count.
  ChildOptions errors;
  errors.argv = {"sh", "-c", "head -c 600000 /dev/zero; head -c 600000 /dev/zero >&2"};
  errors.output_limit = 1 << 20;
  EXPECT_THROW(run_child_to_end(errors, std::nullopt), OutputLimitError);
  errors.output_limit = 1200000;
  EXPECT_EQ(run_child_to_end(errors, std::nullopt).stderr_bytes.size(), 600000u);
  // One endless line for the line reader.
  ChildOptions line;
  line.argv = {"sh", "-c", "head -c 3000000 /dev/zero; echo"};
  line.output_limit = 1 << 20;
  EXPECT_THROW(run_child_lines(line, [](std::string_view) { return true; }), OutputLimitError);
  EXPECT_EQ(run_capture({"sh", "-c", "true"}).exit_code, 0);
}

TEST(ChildProcess, DrainStopsAtItsLimit) {
  ChildOptions options;
  options.argv = {"yes"};
  ChildProcess child = ChildProcess::spawn(options);
  auto [out, err] = child.release_output_fds();
  OutputDrain drain(out, err, 1 << 20);
  drain.wait();
  EXPECT_TRUE(drain.overflowed());
  EXPECT_EQ(drain.take().first, "");
  EXPECT_EQ(child.wait(), 128 + SIGPIPE);  // its next write found no reader
}

TEST(Pty, MissingProgramIsASpawnFailure) {
  try {
    Pty::start(PtyCommand{"/no/such/shell", {}, {}, std::nullopt}, 24, 80);
    FAIL();
  } catch (const PtyError& e) {
    EXPECT_EQ(e.stage(), PtyError::Stage::Spawn);
    EXPECT_STREQ(e.what(), "No such file or directory (os error 2)");
  }
}

}  // namespace
}  // namespace halcyra::platform
