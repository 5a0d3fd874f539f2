// The git runner: program choice, environment, failure texts, outputs and the task frame.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/features/zulk_git/git_fixture.hpp"
#include "tests/support/process_table.hpp"
#include "features/zulk_git/suite/runner.hpp"

namespace halcyra::zulk_git::suite {
namespace {

using testing::GitRepo;
using testing::GitSandbox;
using testing::TempDir;

// An executable script standing in for git.
std::string write_script(const TempDir& dir, const std::string& name, const std::string& body) {
  auto path = dir.path() / name;
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  ::chmod(path.c_str(), 0755);
  return path.string();
}

class GitRunnerTest : public ::testing::Test {
 protected:
  GitSandbox sandbox_;
  TempDir scripts_;
};

TEST_F(GitRunnerTest, ProgramComesFromTheTrimmedVariableOrIsGit) {
  ::setenv("QUENTARO_GIT_PATH", "   ", 1);
  EXPECT_EQ(git_program(), "git");
  ::setenv("QUENTARO_GIT_PATH", "  /opt/git/bin/git \t", 1);
  EXPECT_EQ(git_program(), "/opt/git/bin/git");
  ::unsetenv("QUENTARO_GIT_PATH");
  EXPECT_EQ(git_program(), "git");
}

TEST_F(GitRunnerTest, ControlledEnvironmentAndExtraPairsWinLast) {
  ::setenv("QUENTARO_GIT_PATH", (" " + write_script(scripts_, "fake-git", "env") + " ").c_str(), 1);
  ::unsetenv("GIT_SSH_COMMAND");
  ::unsetenv("GIT_SSH");
  ::setenv("LANGUAGE", "de", 1);
  GitRunOutput out = run_git_command(scripts_.path(), {"status"}, std::nullopt,
                                     {{"GIT_TERMINAL_PROMPT", "1"}, {"EXTRA", "x y"}});
  EXPECT_TRUE(out.success);
  EXPECT_NE(out.stdout_text.find("\nGIT_TERMINAL_PROMPT=1\n"), std::string::npos);
  EXPECT_EQ(out.stdout_text.find("GIT_TERMINAL_PROMPT=0"), std::string::npos);
  EXPECT_NE(out.stdout_text.find("\nLC_ALL=C.UTF-8\n"), std::string::npos);
  // The transport that dies with its git, at a path git runs without a shell.
  const std::string transport = "\nGIT_SSH_COMMAND=" HALCYRA_GIT_SSH_BUILD_DIR "/halcyra-git-ssh\n";
  EXPECT_NE(out.stdout_text.find(transport), std::string::npos) << out.stdout_text;
  EXPECT_NE(out.stdout_text.find("\nGIT_SSH_VARIANT=ssh\n"), std::string::npos);
  EXPECT_NE(out.stdout_text.find("\nGIT_CONFIG_KEY_0=core.fsmonitor\n"), std::string::npos);
  EXPECT_NE(out.stdout_text.find("\nEXTRA=x y\n"), std::string::npos);
  EXPECT_EQ(out.stdout_text.find("LANGUAGE="), std::string::npos);
  out = run_git_command(scripts_.path(), {"status"});
  EXPECT_NE(out.stdout_text.find("GIT_TERMINAL_PROMPT=0"), std::string::npos);
}

TEST_F(GitRunnerTest, StartFailureNamesProgramFolderAndPath) {
  try {
    run_git_command("/no/such/folder", {"status"});
    FAIL() << "expected a failure";
  } catch (const util::Error& e) {
    std::string text = e.what();
    EXPECT_EQ(text.rfind("Git执行失败: No such file or directory (os error 2) (git=git, "
                         "cwd=/no/such/folder, PATH=",
                         0),
              0u)
        << text;
    EXPECT_EQ(text.back(), ')');
  }
}

TEST_F(GitRunnerTest, FailuresChooseGitsOwnText) {
  GitRepo plain;  // not a repository
  GitRunOutput raw = run_git_raw(plain.root(), {"rev-parse", "HEAD"});
  EXPECT_FALSE(raw.success);
  EXPECT_NE(raw.stderr_text.find("not a git repository"), std::string::npos);
  try {
    run_git_checked(plain.root(), {"rev-parse", "HEAD"});
    FAIL();
  } catch (const util::Error& e) {
    EXPECT_EQ(std::string(e.what()), git_failure_text(raw));
    EXPECT_EQ(std::string(e.what()).rfind("fatal: not a git repository", 0), 0u);
  }
  ::setenv("QUENTARO_GIT_PATH", write_script(scripts_, "quiet", "printf ' \\n'; exit 3").c_str(),
           1);
  try {
    run_git_checked(plain.root(), {"x"});
    FAIL();
  } catch (const util::Error& e) {
    EXPECT_STREQ(e.what(), "Git 命令执行失败");
  }
  ::setenv("QUENTARO_GIT_PATH", write_script(scripts_, "abc", "printf 'abc\\n'").c_str(), 1);
  EXPECT_EQ(run_git_checked(plain.root(), {"x"}), "abc\n");
}

TEST_F(GitRunnerTest, CombinedOutputJoinsTrimmedStreams) {
  struct Case {
    std::string out, err, expected;
  };
  for (const Case& c : std::vector<Case>{{" abc ", " warning ", "abc\nwarning"},
                                         {"", " warning ", "warning"},
                                         {" abc ", "", "abc"},
                                         {"  ", "\n", ""}}) {
    EXPECT_EQ(git_combined_output({c.out, c.err, true}), c.expected);
  }
}

TEST_F(GitRunnerTest, InvalidUtf8BecomesReplacementCharacters) {
  ::setenv("QUENTARO_GIT_PATH", write_script(scripts_, "bad", "printf 'a\\377b'").c_str(), 1);
  EXPECT_EQ(run_git_raw(scripts_.path(), {"x"}).stdout_text,
            "a\xEF\xBF\xBD"
            "b");
}

TEST_F(GitRunnerTest, LargeInputAndOutputTogetherDoNotStall) {
  ::setenv("QUENTARO_GIT_PATH", "/bin/cat", 1);
  std::string input(8 * 1024 * 1024, 'x');
  for (std::size_t i = 0; i < input.size(); i += 77) input[i] = '\n';
  GitRunOutput out = run_git_command(scripts_.path(), {}, input);
  EXPECT_TRUE(out.success);
  EXPECT_EQ(out.stdout_text.size(), input.size());
  EXPECT_EQ(out.stdout_text, input);
}

TEST_F(GitRunnerTest, InputWriteFailureOnlyCountsWhenGitSucceeded) {
  std::string input(4 * 1024 * 1024, 'y');
  ::setenv("QUENTARO_GIT_PATH", write_script(scripts_, "noread", "exit 1").c_str(), 1);
  EXPECT_FALSE(run_git_command(scripts_.path(), {}, input).success);
  ::setenv("QUENTARO_GIT_PATH", write_script(scripts_, "noread0", "exec 0<&-; exit 0").c_str(), 1);
  try {
    run_git_command(scripts_.path(), {}, input);
    FAIL();
  } catch (const util::Error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("写入 Git 标准输入失败: ", 0), 0u) << e.what();
  }
}

TEST_F(GitRunnerTest, TheTimeLimitSettingIsReadWithinBounds) {
  using std::chrono::milliseconds;
  const char* name = "HALCYRA_GIT_NETWORK_TIMEOUT_SECS";
  const char* before = std::getenv(name);
  const std::optional<std::string> kept =
      before ? std::optional<std::string>(before) : std::nullopt;
  struct Case {
    const char* setting;  // nullptr: unset
    milliseconds limit;
  } cases[] = {{nullptr, milliseconds(600000)},
               {"30", milliseconds(30000)},
               {" 45\n", milliseconds(45000)},
               {"+2", milliseconds(2000)},
               {"0", milliseconds(600000)},
               {"-5", milliseconds(600000)},
               {"", milliseconds(600000)},
               {"ten", milliseconds(600000)},
               {"5s", milliseconds(600000)},
               {"604800", milliseconds(604800000)},
               // a week at most: no setting makes a limit that overflows
               {"604801", milliseconds(604800000)},
               {"9223372036854775807", milliseconds(604800000)},
               {"99999999999999999999", milliseconds(600000)}};
  for (const auto& c : cases) {
    if (c.setting)
      ::setenv(name, c.setting, 1);
    else
      ::unsetenv(name);
    EXPECT_EQ(git_time_limit({"fetch"}), c.limit) << (c.setting ? c.setting : "(unset)");
  }
  if (kept)
    ::setenv(name, kept->c_str(), 1);
  else
    ::unsetenv(name);
}

TEST_F(GitRunnerTest, NetworkOperationsHaveATimeLimit) {
  EXPECT_TRUE(git_time_limit({"-c", "a=b", "fetch", "origin"}).has_value());
  EXPECT_TRUE(git_time_limit({"push"}).has_value());
  EXPECT_FALSE(git_time_limit({"status"}).has_value());
  EXPECT_FALSE(git_time_limit({"-C", "fetch", "log"}).has_value());
  // The second word decides for remote, subtree and lfs.
  for (const GitArgs& args : std::vector<GitArgs>{{"remote", "update"},
                                                  {"remote", "-v", "update", "--prune"},
                                                  {"subtree", "add", "--prefix=x", "r", "b"},
                                                  {"subtree", "pull", "--prefix=x", "r", "b"},
                                                  {"subtree", "push", "--prefix=x", "r", "b"},
                                                  {"lfs", "fetch"},
                                                  {"lfs", "pull", "--include=a"},
                                                  {"lfs", "push", "origin"},
                                                  {"-c", "a=b", "lfs", "migrate", "import"}})
    EXPECT_TRUE(git_time_limit(args).has_value()) << args[0] << " " << args[1];
  for (const GitArgs& args : std::vector<GitArgs>{{"remote", "add", "update", "/x"},
                                                  {"remote"},
                                                  {"subtree", "split", "--prefix=x"},
                                                  {"lfs", "track", "--", "pull"},
                                                  {"lfs", "version"},
                                                  {"config", "lfs.fetch"}})
    EXPECT_FALSE(git_time_limit(args).has_value()) << args[0];
  ::setenv("HALCYRA_GIT_NETWORK_TIMEOUT_SECS", "1", 1);
  // What git said before it hung is told with the limit.
  ::setenv("QUENTARO_GIT_PATH",
           write_script(scripts_, "hang",
                        "echo 'fatal: unable to access the remote: Connection timed out' >&2; "
                        "sleep 30 & sleep 30")
               .c_str(),
           1);
  try {
    run_git_command(scripts_.path(), {"fetch"});
    FAIL();
  } catch (const util::Error& e) {
    EXPECT_STREQ(e.what(), "Git 网络操作超过 1 秒未完成，已终止：fatal: unable to access the remote: "
                           "Connection timed out");
  }
}

// The application's end stops the network runs of its commands: a fetch in a command's frame
// (and each run of run_git_together there) is killed with what it started, and fails with the
// stop's text; one begun after the end fails at once.
TEST_F(GitRunnerTest, TheApplicationsEndStopsTheNetworkRunsOfItsCommands) {
  const std::string marker = "30." + std::to_string(::getpid() % 100000);
  ::setenv("HALCYRA_GIT_NETWORK_TIMEOUT_SECS", "600", 1);  // far beyond the test
  ::setenv("QUENTARO_GIT_PATH",
           write_script(scripts_, "slow-remote", "sleep " + marker + " & sleep " + marker).c_str(),
           1);
  testing::TestApp app(false);
  std::vector<std::string> failures(3);
  std::vector<std::thread> commands;
  commands.emplace_back([&] {
    try {
      run_git_blocking(app.app(), [&] { return run_git_command(scripts_.path(), {"fetch"}); });
    } catch (const app::CommandError& e) {
      failures[0] = e.what();
    }
  });
  commands.emplace_back([&] {
    try {
      run_git_blocking(app.app(), [&] {
        return run_git_together(scripts_.path(), {{"fetch"}, {"push"}});
      });
    } catch (const app::CommandError& e) {
      failures[1] = e.what();
    }
  });
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       halcyra::testing::count_processes_holding(marker) < 6 &&
       std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(halcyra::testing::count_processes_holding(marker), 6) << "the runs never started";
  const auto ended_at = std::chrono::steady_clock::now();
  app.app().begin_shutdown();
  for (auto& command : commands) command.join();
  EXPECT_LT(std::chrono::steady_clock::now() - ended_at, std::chrono::seconds(5));
  EXPECT_EQ(failures[0], git_stopped_text);
  EXPECT_EQ(failures[1], git_stopped_text);
  EXPECT_EQ(halcyra::testing::count_processes_holding(marker), 0);

  const auto begun = std::chrono::steady_clock::now();
  try {
    run_git_blocking(app.app(), [&] { return run_git_command(scripts_.path(), {"ls-remote"}); });
  } catch (const app::CommandError& e) {
    failures[2] = e.what();
  }
  EXPECT_EQ(failures[2], git_stopped_text);
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(5));
  ::unsetenv("QUENTARO_GIT_PATH");
  ::unsetenv("HALCYRA_GIT_NETWORK_TIMEOUT_SECS");
}

// A repository's own settings that name a program run nothing through the runner, while the
// same repository run by a plain git does start them (so the plant is live).
TEST_F(GitRunnerTest, ARepositorysOwnProgramsRunOnNoViewOfIt) {
  GitRepo repo;
  repo.init();
  const std::filesystem::path marker = scripts_.path() / "ran";
  testing::plant_repository_programs(repo, marker);
  repo.git({"status", "--porcelain"});
  repo.git({"log", "-1"});
  ASSERT_TRUE(std::filesystem::exists(marker)) << "the planted programs never ran";
  std::filesystem::remove(marker);

  const std::vector<GitArgs> views = {
      {"status", "--porcelain", "-z", "--untracked-files=all"},
      {"status", "--porcelain", "-z", "--untracked-files=no", "--ignore-submodules=none"},
      {"diff", "--no-color", "--no-ext-diff"},
      {"diff", "--stat"},
      {"log", "-3"},
      {"log", "--format=%H %s", "-3"},
      {"show", "HEAD"},
      {"ls-files", "--others", "--exclude-standard", "-z"},
  };
  for (const GitArgs& args : views) {
    GitRunOutput out = run_git_command(repo.root(), args);
    EXPECT_TRUE(out.success) << args[0] << ": " << out.stderr_text;
  }
  // An index refresh answers 1 for the changed file; it too starts nothing.
  (void)run_git_command(repo.root(), {"update-index", "--refresh"});
  EXPECT_FALSE(std::filesystem::exists(marker)) << [&] {
    std::ifstream in(marker);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
}

TEST_F(GitRunnerTest, TaskFrameMapsFailures) {
  testing::TestApp app(false);
  EXPECT_EQ(run_git_blocking(app.app(), [] { return 7; }), 7);
  try {
    run_git_blocking(app.app(), []() -> int { throw util::Error("引用不能为空"); });
    FAIL();
  } catch (const app::CommandError& e) {
    EXPECT_STREQ(e.what(), "引用不能为空");
  }
  try {
    run_git_blocking(app.app(), []() -> int { throw std::runtime_error("boom"); });
    FAIL();
  } catch (const app::CommandError& e) {
    std::string text = e.what();
    EXPECT_EQ(text.rfind("Git 任务执行异常: task ", 0), 0u) << text;
    EXPECT_NE(text.find("panicked with message \"boom\""), std::string::npos);
  }
}

}  // namespace
}  // namespace halcyra::zulk_git::suite
