// The wait for a child's end with a deadline and a wake descriptor, and the drain of a child's
// output that ends with the child, not with what it left holding its pipes.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/process/child_process.hpp"
#include "tests/support/temp_dir.hpp"
#include "util/unique_fd.hpp"
#include "tests/support/process_table.hpp"

namespace halcyra::platform {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

ChildProcess start(const std::string& script) {
  ChildOptions options;
  options.argv = {"sh", "-c", script};
  return ChildProcess::spawn(options);
}

using halcyra::testing::cpu_time;
using halcyra::testing::running;

bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

TEST(ChildWait, WakesAtTheChildsEndLongBeforeTheDeadline) {
  ChildProcess child = start("sleep 0.2; exit 3");
  const auto begun = Clock::now();
  EXPECT_EQ(child.wait_until(begun + 120s), 3);
  EXPECT_LT(Clock::now() - begun, 60s);  // the end woke it, not the deadline
  // Reaped now: every later wait answers the code at once, and the end notice stays raised.
  EXPECT_EQ(child.wait_for(0ms), 3);
  EXPECT_EQ(child.try_wait(), 3);
  EXPECT_TRUE(readable(child.end_fd()));
  // Asked for only once the child was reaped: raised from the start.
  ChildProcess quick = start("exit 5");
  EXPECT_EQ(quick.wait(), 5);
  EXPECT_TRUE(readable(quick.end_fd()));
  EXPECT_EQ(quick.wait_until(Clock::time_point::max()), 5);
}

TEST(ChildWait, DeadlinePassesWithTheChildAlive) {
  ChildProcess child = start("sleep 30");
  EXPECT_FALSE(readable(child.end_fd()));
  const auto deadline = Clock::now() + 200ms;
  EXPECT_EQ(child.wait_until(deadline), std::nullopt);
  EXPECT_GE(Clock::now(), deadline);  // never short of it
  EXPECT_EQ(child.try_wait(), std::nullopt);
  EXPECT_EQ(child.wait_for(0ms), std::nullopt);  // a limit of nothing: one look
  EXPECT_EQ(child.kill_group(SIGKILL), 0);
  EXPECT_EQ(child.wait_until(Clock::time_point::max()), 128 + SIGKILL);
}

TEST(ChildWait, TheWakeDescriptorAndAKillFromAnotherThreadEndTheWait) {
  ChildProcess child = start("sleep 30");
  util::UniqueFd wake(::eventfd(0, EFD_CLOEXEC));
  ASSERT_GE(wake.get(), 0);
  // Raised from another thread while the wait is under way: it answers with the child alive
  // and leaves the descriptor raised for its owner.
  std::thread raiser([&] {
    std::this_thread::sleep_for(100ms);
    std::uint64_t one = 1;
    ASSERT_EQ(::write(wake.get(), &one, sizeof one), static_cast<ssize_t>(sizeof one));
  });
  EXPECT_EQ(child.wait_until(Clock::now() + 120s, wake.get()), std::nullopt);
  raiser.join();
  EXPECT_TRUE(readable(wake.get()));
  EXPECT_EQ(child.try_wait(), std::nullopt);
  std::uint64_t count = 0;
  ASSERT_EQ(::read(wake.get(), &count, sizeof count), static_cast<ssize_t>(sizeof count));

  // A cancel's kill of the whole tree from another thread wakes the watcher by the end itself.
  std::thread killer([&] {
    std::this_thread::sleep_for(100ms);
    child.kill_tree();
  });
  EXPECT_EQ(child.wait_until(Clock::now() + 120s, wake.get()), 128 + SIGKILL);
  killer.join();
}

TEST(ChildWait, DrainEndsWithTheChildNotWithWhatHoldsItsPipes) {
  // Whatever the grace, the output the child wrote before its end is kept whole (more than a
  // pipe holds included); a descendant that keeps the pipes open holds the drain no longer.
  struct Case {
    const char* name;
    std::chrono::milliseconds grace;
  };
  for (const Case& c : {Case{"no grace", 0ms}, Case{"the default grace", kOutputGrace}}) {
    SCOPED_TRACE(c.name);
    ChildProcess child = start(
        "head -c 300000 /dev/zero | tr '\\0' x; echo; echo err >&2; "
        "(sleep 30; echo late) & echo $!");
    OutputDrain drain(child, kDefaultOutputLimit, c.grace);
    EXPECT_EQ(child.wait_until(Clock::now() + 60s), 0);
    const auto ended = Clock::now();
    ASSERT_TRUE(drain.wait_until(ended + 20s));  // never the descendant's 30 s
    auto [out, err] = drain.take();
    ASSERT_GT(out.size(), 300001u);
    EXPECT_EQ(out.substr(0, 300000), std::string(300000, 'x'));
    const pid_t left = std::stoi(out.substr(300001));
    EXPECT_EQ(err, "err\n");
    // The descendant still runs: the drain went on reading for it, it was never cut off.
    EXPECT_EQ(::kill(left, 0), 0);
    child.kill_tree();
  }
}

TEST(ChildWait, AWriterLeftRunningAddsABoundedTailAndIsPacedNotCutOff) {
  // A program left in the background that writes as fast as it can: the output ends with the
  // child and its grace, holds little of the writer's, and afterwards the drain reads the
  // writer's pipe at its pace (the writer waits on it, the back end spends next to nothing),
  // never closing it on the writer, also once the drain object has gone.
  halcyra::testing::TempDir dir;
  const std::string large = (dir.path() / "large").string();
  {
    std::ofstream file(large);
  }
  std::filesystem::resize_file(large, 8ull << 30);  // sparse: read as fast as zeros come
  // Each command prints "done" and the ids of the writers it left.
  for (const std::string& command :
       {std::string("yes m-dr1 & echo \"done $!\""), "cat '" + large + "' & echo \"done $!\"",
        std::string("yes m-dr1 >&2 & e=$!; yes m-dr2 & echo \"done $e $!\"")}) {
    SCOPED_TRACE(command);
    ChildProcess child = start(command);
    std::vector<pid_t> left;
    {
      OutputDrain drain(child);
      EXPECT_EQ(child.wait_until(Clock::now() + 60s), 0);
      ASSERT_TRUE(drain.wait_until(Clock::now() + 10s));
      auto [out, err] = drain.take();
      const std::size_t done = out.find("done ");
      ASSERT_NE(done, std::string::npos);
      const std::size_t line_end = out.find('\n', done);
      std::istringstream ids(out.substr(done + 5, line_end - done - 5));
      for (pid_t pid; ids >> pid;) left.push_back(pid);
      EXPECT_LE(out.size() - line_end - 1 + err.size(), 1u << 20) << "bytes after \"done\"";
    }  // the drain object goes: the pipes stay with the thread that reads them on
    const auto cpu_before = cpu_time();
    std::this_thread::sleep_for(5s);
    EXPECT_LT(cpu_time() - cpu_before, 500ms) << "10 % of a core over 5 s";
    ASSERT_FALSE(left.empty());
    for (pid_t pid : left) EXPECT_TRUE(running(pid)) << pid << " was cut off";
    child.kill_tree();
  }
}

int threads_of_this_process() {
  int count = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
    ++count;
  return count;
}

TEST(ChildWait, ProgramsLeftRunningHoldABoundedNumberOfThreads) {
  // Children that each leave a program holding their pipes: a bounded number of drains read on
  // for them once the objects go; the others close the pipes, holding no thread.
  {
    ChildProcess warm = start("true");  // the process's own helpers (the reaper) start first
    ASSERT_EQ(warm.wait_until(Clock::now() + 60s), 0);
  }
  const int before = threads_of_this_process();
  std::vector<pid_t> left;
  for (int i = 0; i < kMostLeftReaders + 8; ++i) {
    ChildProcess child = start("sleep 60 & echo $!");
    OutputDrain drain(child, kDefaultOutputLimit, 0ms);
    ASSERT_EQ(child.wait_until(Clock::now() + 60s), 0);
    ASSERT_TRUE(drain.wait_until(Clock::now() + 20s));
    left.push_back(std::stoi(drain.take().first));
  }
  // A thread just ending (a reader that found no place left) may still be counted: given a
  // moment, only the readers that read on are left, and at most kMostLeftReaders of them.
  for (int i = 0; i < 40 && threads_of_this_process() - before > kMostLeftReaders; ++i)
    std::this_thread::sleep_for(50ms);
  EXPECT_LE(threads_of_this_process() - before, kMostLeftReaders);
  for (pid_t pid : left) ::kill(pid, SIGKILL);
  // Their ends let the readers go, and with them the count: the next one reads on again.
  for (int i = 0; i < 200 && threads_of_this_process() > before; ++i)
    std::this_thread::sleep_for(50ms);
  EXPECT_LE(threads_of_this_process(), before);
}

TEST(ChildWait, DrainOfAChildThatEndsItsPipesFirstEndsAtTheirEnd) {
  // Output closed early: the drain ends at the pipes' end, the child still running.
  ChildProcess child = start("echo done; exec >&- 2>&-; sleep 30");
  OutputDrain drain(child);
  ASSERT_TRUE(drain.wait_until(Clock::now() + 60s));
  EXPECT_EQ(drain.take().first, "done\n");
  EXPECT_EQ(child.try_wait(), std::nullopt);
  child.kill_tree();
  EXPECT_EQ(child.wait(), 128 + SIGKILL);
}

// A run ended at its stop or its limit with a terminate grace is asked to end first: a child
// that tidies up on SIGTERM (as git removes its lock files) does so and its own end closes the
// run; one that ignores the SIGTERM is killed once the grace is over; without a grace the kill
// comes at once and nothing is tidied.
TEST(ChildWait, ARunEndedWithAGraceIsAskedToEndFirst) {
  struct Case {
    const char* name;
    std::chrono::milliseconds grace;
    bool by_limit;  // ended at its time limit, else by its stop
    bool ignores_term;
    bool tidied;
    int exit_code;
  };
  const Case cases[] = {
      {"stopped, tidies", 30s, false, false, true, 3},
      {"out of time, tidies", 30s, true, false, true, 3},
      {"stopped, ignores the request", 300ms, false, true, false, 128 + SIGKILL},
      {"stopped, no grace", 0ms, false, false, false, 128 + SIGKILL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    halcyra::testing::TempDir dir;
    const std::filesystem::path ready = dir.path() / "ready";
    const std::filesystem::path tidied = dir.path() / "tidied";
    ChildOptions options;
    const std::string trap = c.ignores_term ? "trap '' TERM; "
                                            : "trap 'echo tidied > \"$T\"; exit 3' TERM; ";
    options.argv = {"sh", "-c", trap + "sleep 30 & echo > \"$R\"; wait"};
    options.env = {{"R", ready.string()}, {"T", tidied.string()}};
    options.terminate_grace = c.grace;
    util::UniqueFd stop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    ASSERT_GE(stop.get(), 0);
    // The stop is raised once the child has set its trap (a bounded look for its mark).
    std::thread raiser([&] {
      const auto until = Clock::now() + 20s;
      while (!std::filesystem::exists(ready) && Clock::now() < until)
        std::this_thread::sleep_for(10ms);
      if (c.by_limit) return;
      std::uint64_t one = 1;
      (void)!::write(stop.get(), &one, sizeof one);
    });
    const auto begun = Clock::now();
    ChildResult r = run_child_to_end(options, std::nullopt,
                                     c.by_limit ? std::optional(2s) : std::nullopt, stop.get());
    const auto took = Clock::now() - begun;
    raiser.join();
    EXPECT_EQ(r.stopped, !c.by_limit);
    EXPECT_EQ(r.timed_out, c.by_limit);
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_EQ(std::filesystem::exists(tidied), c.tidied);
    EXPECT_LT(took, 20s);  // a tidy child ends the run itself, long before its grace
    if (c.ignores_term) {
      EXPECT_GE(took, c.grace);
    }
  }
}

}  // namespace
}  // namespace halcyra::platform
