// What commands that leave programs running cost the back end once they have answered: a
// bounded number of readers (threads) whatever the callers do with their drains, and a reaper
// that sleeps until something ends.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "platform/process/child_process.hpp"
#include "tests/features/shell/shell_fixture.hpp"
#include "tests/support/process_table.hpp"

namespace halcyra::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string read_text(const fs::path& file) {
  std::ifstream in(file);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

int thread_count() {
  int count = 0;
  for ([[maybe_unused]] const auto& task : fs::directory_iterator("/proc/self/task")) ++count;
  return count;
}

// The context switches so far (voluntary and not) of this process's threads named `name`.
long switches_of_threads(const std::string& name) {
  long total = 0;
  std::error_code error;
  for (auto it = fs::directory_iterator("/proc/self/task", error);
       !error && it != fs::directory_iterator(); it.increment(error)) {
    std::string comm = read_text(it->path() / "comm");
    if (comm.substr(0, comm.find('\n')) != name) continue;
    const std::string status = read_text(it->path() / "status");
    for (const char* key : {"\nvoluntary_ctxt_switches:", "\nnonvoluntary_ctxt_switches:"}) {
      std::size_t at = status.find(key);
      if (at != std::string::npos) total += std::stol(status.substr(at + std::strlen(key)));
    }
  }
  return total;
}

class ShellBoundsTest : public testing::ShellCommandFixture {
 protected:
  ~ShellBoundsTest() override {
    for (pid_t pid : left_) ::kill(pid, SIGKILL);
  }
  // Runs a command that leaves `sleep 1000` running and echoes its pid; keeps the pid.
  void leave_a_sleep() {
    auto reply = run({{"command", "sleep 1000 & echo $!"}, {"blockUntilMs", 30000}});
    ASSERT_EQ(reply["success"], true) << reply["error"];
    left_.push_back(static_cast<pid_t>(std::stol(reply["stdout"].get<std::string>())));
  }
  std::vector<pid_t> left_;
};

// Each command's drain reads on for the sleep it left (the shell runner detaches its drains):
// at most kMostLeftReaders of them at once, so 60 commands hold at most 32 threads more.
TEST_F(ShellBoundsTest, ProgramsLeftRunningHoldABoundedNumberOfThreads) {
  leave_a_sleep();  // the first run's own threads (the reaper, the starter) are not counted
  const int start = thread_count();
  for (int i = 0; i < 60; ++i) leave_a_sleep();
  const int after = thread_count();
  std::printf("60 commands leaving a sleep: %d threads before, %d after\n", start, after);
  EXPECT_LE(after, start + 40) << "from " << start << " to " << after << " threads";
  for (pid_t pid : left_) EXPECT_TRUE(halcyra::testing::running(pid)) << "a left program was ended";
}

// After a contained command the reaper waits only for an end (a child's, an orphan's SIGCHLD)
// or a retry that is due: idle, it does not wake.
TEST_F(ShellBoundsTest, TheReaperSleepsAfterACommand) {
  leave_a_sleep();
  auto reply = run({{"command", "echo done"}});
  ASSERT_EQ(reply["success"], true) << reply["error"];
  std::this_thread::sleep_for(500ms);  // what the run left to do settles
  ASSERT_GT(switches_of_threads("child reaper"), 0) << "no reaper thread found";
  const long before = switches_of_threads("child reaper");
  std::this_thread::sleep_for(6s);
  const long woke = switches_of_threads("child reaper") - before;
  std::printf("the reaper woke %ld times in 6 s\n", woke);
  EXPECT_LE(woke, 2) << woke << " wake-ups in 6 s";
}

}  // namespace
}  // namespace halcyra::shell
