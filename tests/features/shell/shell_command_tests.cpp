// One-shot command lines: outcomes, time limit, background continuation and cancel.
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>

#include <future>
#include <thread>

#include "tests/features/shell/shell_fixture.hpp"
#include "tests/support/test_support.hpp"

namespace halcyra::shell {
namespace {

using namespace std::chrono_literals;

using ShellCommandTest = testing::ShellCommandFixture;

TEST_F(ShellCommandTest, Outcomes) {
  EXPECT_EQ(json::dump(run({{"command", "  \t "}, {"clientRequestId", " id "}})),
            R"({"success":false,"stdout":"","stderr":"","output":"","exitCode":null,)"
            R"("timedOut":false,"backgrounded":false,"running":false,"cancelled":false,)"
            R"("taskId":null,"outputPath":null,"clientRequestId":" id ","error":"命令不能为空"})");
  EXPECT_EQ(json::dump(run({{"command", " echo out; echo err >&2 "}})),
            R"({"success":true,"stdout":"out\n","stderr":"err\n","output":"out\n\nerr\n",)"
            R"("exitCode":0,"timedOut":false,"backgrounded":false,"running":false,)"
            R"("cancelled":false,"taskId":null,"outputPath":null,"clientRequestId":null})");
  auto failed = run({{"command", "echo only >&2; exit 3"}, {"cwd", ""}});
  EXPECT_EQ(failed["output"], "only\n");
  EXPECT_EQ(failed["exitCode"], 3);
  EXPECT_EQ(failed["error"], "命令退出码: 3");
  auto missing = run({{"command", "true"}, {"cwd", "/no/such/folder"}});
  EXPECT_EQ(missing["error"], "命令启动失败: No such file or directory (os error 2)");
  halcyra::testing::TempDir dir;
  EXPECT_EQ(run({{"command", "pwd"}, {"cwd", dir.path().string()}})["stdout"],
            dir.path().string() + "\n");
  // Large output on both streams neither stalls nor is cut.
  auto big =
      run({{"command", "head -c 3000000 /dev/zero | tr '\\000' x; head -c 3000000 /dev/zero >&2"}});
  EXPECT_EQ(big["stdout"].get<std::string>().size(), 3000000u);
  EXPECT_EQ(big["stderr"].get<std::string>().size(), 3000000u);
}

// A NUL would end the command line the shell reads ("rm -rf x\0/…" would run "rm -rf x"): the
// command is refused with the start's failure and nothing runs.
TEST_F(ShellCommandTest, ANulInTheCommandStartsNothing) {
  halcyra::testing::TempDir dir;
  const std::string marker = (dir.path() / "ran").string();
  const std::string refused =
      "命令启动失败: a program's path, argument, working folder or environment contains a NUL "
      "character (\\u0000)";
  auto refused_run = run({{"command", "touch '" + marker + "'" + std::string("\0 x", 3)}});
  EXPECT_EQ(refused_run["success"], false);
  EXPECT_EQ(refused_run["error"], refused) << json::dump(refused_run);
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_EQ(run({{"command", "touch '" + marker + "'"}})["success"], true);
  EXPECT_TRUE(std::filesystem::exists(marker));
}

TEST_F(ShellCommandTest, ParamsAreReadStrictly) {
  EXPECT_EQ(
      app_.invoke("shell_execute_command", {{"params", {{"command", "x"}, {"timeoutMs", -1}}}})
          .error,
      "invalid args `params` for command `shell_execute_command`: invalid value: integer `-1`, "
      "expected u64");
  EXPECT_EQ(app_.invoke("shell_execute_command", {{"params", json::Json::array({"x"})}}).error,
            "invalid args `params` for command `shell_execute_command`: invalid length 1, expected "
            "struct ShellExecuteParams with 5 elements");
  EXPECT_EQ(run(json::Json::array({"echo a", nullptr, nullptr, nullptr, "r1"}))["stdout"], "a\n");
}

TEST_F(ShellCommandTest, TimeLimitAndBackground) {
  auto timed = run({{"command", "sleep 5 & sleep 5"}, {"timeoutMs", 200}});
  EXPECT_EQ(timed["timedOut"], true) << json::dump(timed);
  EXPECT_EQ(timed["success"], false);
  EXPECT_EQ(timed["error"], "命令超时 (200ms)");
  EXPECT_EQ(json::dump(timed["exitCode"]), "null");
  // What it printed before the limit is kept, as for a finished or cancelled command, though
  // a program it left holds its pipes.
  auto said = run({{"command", "echo started; echo warn >&2; sleep 5 & sleep 5"},
                   {"timeoutMs", 1000}});
  EXPECT_EQ(said["timedOut"], true) << json::dump(said);
  EXPECT_EQ(said["error"], "命令超时 (1000ms)");
  EXPECT_EQ(said["stdout"], "started\n") << json::dump(said);
  EXPECT_EQ(said["stderr"], "warn\n") << json::dump(said);
  EXPECT_NE(said["output"].get<std::string>().find("started"), std::string::npos);
  EXPECT_NE(said["output"].get<std::string>().find("warn"), std::string::npos);
  auto zero = run({{"command", "sleep 5"}, {"timeoutMs", 0}, {"blockUntilMs", 0}});
  EXPECT_EQ(zero["error"], "命令超时 (0ms)");

  auto bg =
      run({{"command", "sleep 0.5; echo late"}, {"blockUntilMs", 0}, {"clientRequestId", "bg1"}});
  EXPECT_EQ(json::dump(bg),
            R"({"success":true,"stdout":"","stderr":"","output":"","exitCode":null,)"
            R"("timedOut":false,"backgrounded":true,"running":true,"cancelled":false,)"
            R"("taskId":null,"outputPath":null,"clientRequestId":"bg1"})");
  // While it runs it can be found; once it ended on its own, its entry is retired.
  EXPECT_EQ(cancel("bg1")["success"], true);
  json::Json again;
  for (int i = 0; i < 100; ++i) {
    again = cancel("bg1");
    if (again["success"] == false) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(json::dump(again), R"({"success":false,"error":"未找到正在运行的命令"})");
}

TEST_F(ShellCommandTest, CancelEndsTheWholeGroup) {
  EXPECT_EQ(json::dump(cancel("  ")), R"({"success":false,"error":"clientRequestId 不能为空"})");
  EXPECT_EQ(json::dump(cancel("never")), R"({"success":false,"error":"未找到正在运行的命令"})");
  halcyra::testing::TempDir dir;
  const auto marker = dir.path() / "child-survived";
  auto running = std::async(std::launch::async, [&] {
    return run({{"command", "(sleep 1; touch '" + marker.string() + "') & sleep 30"},
                {"clientRequestId", "c1"}});
  });
  json::Json reply;
  for (int i = 0; i < 200; ++i) {
    reply = cancel("c1");
    if (reply["success"] == true) break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(reply["success"], true);
  EXPECT_EQ(reply["clientRequestId"], "c1");
  EXPECT_TRUE(reply["pid"].is_number_integer());
  EXPECT_EQ(cancel(" c1")["error"], "未找到正在运行的命令");
  auto result = running.get();
  EXPECT_EQ(result["cancelled"], true);
  EXPECT_EQ(result["success"], false);
  EXPECT_EQ(result["error"], "命令已取消");
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(std::filesystem::exists(marker));
}


TEST_F(ShellCommandTest, CancelReachesWhatTheShellLeftRunning) {
  // The shell ends at once; the sleep it started lives on in the command's group.
  auto done = run({{"command", "sleep 1222 >/dev/null 2>&1 & exit 0"}, {"clientRequestId", "g1"}});
  ASSERT_EQ(done["success"], true) << json::dump(done);
  auto cancelled = cancel("g1");
  ASSERT_EQ(cancelled["success"], true) << json::dump(cancelled);
  const pid_t group = cancelled["pid"].get<pid_t>();
  bool gone = false;
  for (int i = 0; i < 200 && !gone; ++i) {
    gone = ::kill(-group, 0) != 0 && errno == ESRCH;
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone) << "the sleep outlived its cancel";
  EXPECT_EQ(cancel("g1")["error"], "未找到正在运行的命令");

  // A command that left nothing behind is not found once it has ended.
  run({{"command", "true"}, {"clientRequestId", "g2"}});
  EXPECT_EQ(cancel("g2")["error"], "未找到正在运行的命令");
}

}  // namespace
}  // namespace halcyra::shell
