// Programs a command leaves running in the background: the answer ends with the shell, a fast
// writer costs the back end next to nothing and lives on until the command's cancel, and a
// program that logs goes on logging.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "tests/features/shell/shell_fixture.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_support.hpp"
#include "tests/support/process_table.hpp"

namespace halcyra::shell {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using halcyra::testing::cpu_time;
using halcyra::testing::running;

bool gone_within(pid_t pid, std::chrono::seconds limit) {
  for (auto until = Clock::now() + limit; Clock::now() < until; std::this_thread::sleep_for(10ms))
    if (!running(pid)) return true;
  return false;
}

std::size_t lines_of(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::size_t count = 0;
  for (std::string line; std::getline(in, line);) ++count;
  return count;
}

using ShellBackgroundTest = testing::ShellCommandFixture;

TEST_F(ShellBackgroundTest, AFastWriterLeftRunningNeitherFloodsTheAnswerNorCostsACore) {
  halcyra::testing::TempDir dir;
  const std::filesystem::path large = dir.path() / "large";
  std::ofstream(large).close();
  std::filesystem::resize_file(large, 8ull << 30);  // sparse: read as fast as zeros come
  for (const std::string& writer : {std::string("yes m-dr1"), "cat '" + large.string() + "'"}) {
    SCOPED_TRACE(writer);
    const auto begun = Clock::now();
    auto reply = run({{"command", writer + " & echo \"done $!\""},
                      {"blockUntilMs", 60000},
                      {"clientRequestId", "bg-writer"}});
    const auto answered = Clock::now() - begun;
    EXPECT_LT(answered, 2s) << "the answer waited for the writer";  // about 0.1 s unloaded
    ASSERT_EQ(reply["success"], true) << reply["error"];
    const std::string out = reply["stdout"].get<std::string>();
    const std::size_t done = out.find("done ");
    ASSERT_NE(done, std::string::npos);
    const pid_t left = std::stoi(out.substr(done + 5));
    EXPECT_LE(out.size() - out.find('\n', done) - 1, 1u << 20) << "bytes after \"done\"";

    const auto cpu_before = cpu_time();
    std::this_thread::sleep_for(5s);
    EXPECT_LT(cpu_time() - cpu_before, 500ms) << "10 % of a core over 5 s";
    EXPECT_TRUE(running(left)) << "the writer did not live on";
    auto cancelled = cancel("bg-writer");
    EXPECT_EQ(cancelled["success"], true) << json::dump(cancelled);
    EXPECT_TRUE(gone_within(left, 20s));
  }
}

TEST_F(ShellBackgroundTest, AProgramLeftLoggingGoesOnLogging) {
  // A line of 8 KiB a second for 10 s, more than a pipe holds: each line written (no SIGPIPE,
  // no write that waits for ever on a pipe no one reads) is noted in a file.
  halcyra::testing::TempDir dir;
  const std::filesystem::path noted = dir.path() / "noted";
  const std::string logger = "i=0; while [ $i -lt 10 ]; do printf '%8192s\\n' $i || exit 1; "
                             "echo $i >> '" + noted.string() + "'; i=$((i+1)); sleep 1; done";
  auto reply = run({{"command", "(" + logger + ") & echo done"}, {"blockUntilMs", 60000}});
  ASSERT_EQ(reply["success"], true) << reply["error"];
  EXPECT_TRUE(reply["stdout"].get<std::string>().starts_with("done\n"));
  for (auto until = Clock::now() + 60s; Clock::now() < until && lines_of(noted) < 10;)
    std::this_thread::sleep_for(100ms);
  EXPECT_EQ(lines_of(noted), 10u) << "the logger stopped";
}

}  // namespace
}  // namespace halcyra::shell
