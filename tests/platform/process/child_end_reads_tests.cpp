// What a run's end reads is bounded by this process's own tree: the entries of /proc a run
// opens (its start, its wait, its end and the look for what it left) are as many with a crowd
// of unrelated sleeping processes on the machine as without it, and as many with a server of
// this process's own holding a large tree of its own, in both forms of containment. Counted in
// this program started again for it, whose crowd is made before it keeps any child (so it is
// no descendant of that program).
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/process/child_process.hpp"
#include "platform/process/child_process_internal.hpp"
#include "tests/support/process_crowd.hpp"
#include "tests/support/process_table.hpp"
#include "tests/support/temp_dir.hpp"

namespace halcyra::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kCountingRun = "HALCYRA_TEST_CHILD_END_READS";
constexpr int kCrowd = 500;

ChildOptions shell(const std::string& script) {
  ChildOptions options;
  options.argv = {"sh", "-c", script};
  options.group = ChildOptions::Group::NewSession;
  return options;
}

// Runs whose ends look for what they left: one that leaves nothing, one ended at its limit,
// one that leaves a process in a session of its own (found and ended by the look).
struct EndingRun {
  const char* what;
  std::function<void(const fs::path& dir)> run;
};
std::vector<EndingRun> runs() {
  return {
      {"a run that leaves nothing",
       [](const fs::path&) { EXPECT_EQ(run_child_to_end(shell("exit 0"), std::nullopt).exit_code, 0); }},
      {"a run ended at its limit",
       [](const fs::path&) {
         EXPECT_TRUE(run_child_to_end(shell("exec sleep 30"), std::nullopt, 50ms).timed_out);
       }},
      {"a run that leaves a process in a session of its own",
       [](const fs::path& dir) {
         const fs::path pid_file = dir / "left";
         fs::remove(pid_file);
         ChildOptions options = shell(
             "setsid -f sh -c 'echo $$ > \"$PIDFILE\"; exec sleep 30' >/dev/null 2>&1; "
             "until [ -s \"$PIDFILE\" ]; do sleep 0.01; done; exit 3");
         options.env = {{"PIDFILE", pid_file.string()}};
         EXPECT_EQ(run_child_to_end(options, std::nullopt).exit_code, 3);
         const pid_t left = testing::written_pid(pid_file);
         EXPECT_TRUE(left > 0 && testing::gone_within(left, 3s)) << "pid " << left << " outlived the run";
       }},
  };
}

// The entries of /proc each run opened, the lowest of a few rounds (the reaper may look at
// this process's children at the same moment for an orphan that ended).
std::vector<std::uint64_t> counts(const fs::path& dir) {
  std::vector<std::uint64_t> lowest;
  for (const EndingRun& run : runs()) {
    SCOPED_TRACE(run.what);
    std::uint64_t best = UINT64_MAX;
    for (int round = 0; round < 3; ++round) {
      const std::uint64_t before = proc_entries_opened();
      run.run(dir);
      best = std::min(best, proc_entries_opened() - before);
    }
    lowest.push_back(best);
  }
  return lowest;
}

TEST(ChildEndReads, DoNotGrowWithTheProcessesOfTheMachineNorWithAServersOwnTree) {
  if (!std::getenv(kCountingRun)) {
    // The machine's form, then the subreaper form.
    for (std::optional<std::string> form : {std::optional<std::string>(), std::optional<std::string>("subreaper")}) {
      SCOPED_TRACE(form ? "the subreaper form" : "the machine's form");
      ChildOptions options;
      options.argv = {current_executable().string(), "--gtest_filter=ChildEndReads.*"};
      options.env = {{kCountingRun, "1"}, {std::string(kContainmentVariable), form}};
      options.contain = false;  // its own children are what it looks at
      ChildResult r = run_child_to_end(options, std::nullopt, 240s);
      EXPECT_EQ(r.exit_code, 0) << r.stdout_bytes << r.stderr_bytes;
      EXPECT_NE(r.stdout_bytes.find("[  PASSED  ] 1 test"), std::string::npos) << r.stdout_bytes;
    }
    return;
  }
  testing::ProcessCrowd crowd;  // before any child of this program's own
  testing::TempDir dir;
  const std::vector<std::uint64_t> alone = counts(dir.path());
  crowd.grow(kCrowd);
  const std::vector<std::uint64_t> crowded = counts(dir.path());
  // A server of this program's own (held by its handle) with a tree as large as the crowd.
  ChildOptions server_options = shell("i=0; while [ $i -lt " + std::to_string(kCrowd) +
                                      " ]; do sleep 60 & i=$((i+1)); done; echo ready; exec sleep 60");
  ChildProcess server = ChildProcess::spawn(server_options);
  {
    char line[16] = {};
    ASSERT_GT(::read(server.stdout_fd(), line, sizeof line - 1), 0);
    ASSERT_EQ(std::string(line), "ready\n");
  }
  const std::vector<std::uint64_t> beside_server = counts(dir.path());
  server.kill_tree();
  server.wait();
  crowd.clear();
  const std::vector<EndingRun> cases = runs();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    std::printf("%s (%s): %llu entries alone, %llu beside %d unrelated processes, %llu beside a "
                "server's %d\n",
                cases[i].what, containment_description().c_str(),
                static_cast<unsigned long long>(alone[i]),
                static_cast<unsigned long long>(crowded[i]), kCrowd,
                static_cast<unsigned long long>(beside_server[i]), kCrowd);
    // A read of the whole table would add one entry or more for each process of the crowd.
    EXPECT_LT(crowded[i], alone[i] + kCrowd / 10);
    EXPECT_LT(beside_server[i], alone[i] + kCrowd / 10);
  }
}

}  // namespace
}  // namespace halcyra::platform
