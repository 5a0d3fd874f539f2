#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "features/cleanup/git_probe.hpp"
#include "tests/support/temp_dir.hpp"

namespace halcyra::cleanup {
namespace {

namespace fs = std::filesystem;

// Repositories made with the real git: an upstream (bare) and a clone of it.
class GitProbe : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("GIT_CONFIG_GLOBAL", (dir_.path() / "gitconfig").c_str(), 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    std::ofstream(dir_.path() / "gitconfig") << "[user]\n\tname = t\n\temail = t@e\n[init]\n\tdefaultBranch = main\n";
    run("git init -q --bare upstream.git && git clone -q upstream.git work 2>/dev/null && cd work && "
        "echo a > a && echo b > b && echo c > c && git add . && git commit -qm one && git push -q origin main");
    work_ = (dir_.path() / "work").string();
  }
  void TearDown() override {
    ::unsetenv("GIT_CONFIG_GLOBAL");
    ::unsetenv("GIT_CONFIG_NOSYSTEM");
  }
  void run(const std::string& script) {
    std::string command = "cd '" + dir_.path().string() + "' && " + script;
    ASSERT_EQ(std::system(command.c_str()), 0) << script;
  }
  void in_work(const std::string& script) { run("cd work && " + script); }

  halcyra::testing::TempDir dir_;
  std::string work_;
};

TEST_F(GitProbe, Summaries) {
  auto clean = probe_git(work_);
  ASSERT_TRUE(clean);
  EXPECT_EQ(clean->summary, "工作区干净，没有 stash");
  EXPECT_TRUE(clean->clean);

  in_work("echo 1 > a && git stash -q && echo 2 > a && git stash -q && "
          "echo d > d && git add d && git commit -qm two && echo x >> a && echo x >> b && echo x >> c");
  auto busy = probe_git(work_);
  EXPECT_EQ(busy->summary, "3 处改动，2 个 stash，1 个未推送");
  EXPECT_FALSE(busy->clean);

  in_work("git checkout -q . && git stash clear && git mv b renamed && git checkout -q -b lonely");
  auto renamed = probe_git(work_);
  EXPECT_EQ(renamed->summary, "2 处改动，没有 stash，没有上游");  // a rename counts twice
}

TEST_F(GitProbe, OwnFilterSkipsTheStatusAndNoRepositoryIsNull) {
  in_work("git config filter.lfs.clean cat");
  EXPECT_EQ(probe_git(work_)->summary, "改动无法读取，没有 stash");
  EXPECT_FALSE(probe_git(work_)->clean);
  in_work("git config --unset filter.lfs.clean && git config --global filter.x.clean cat");
  EXPECT_EQ(probe_git(work_)->summary, "工作区干净，没有 stash");
  EXPECT_FALSE(probe_git(dir_.path().string()));
}

TEST_F(GitProbe, MissingGitIsReportedInTheSummary) {
  std::string path = std::getenv("PATH");
  ::setenv("PATH", dir_.path().c_str(), 1);
  auto result = probe_git(work_);
  ::setenv("PATH", path.c_str(), 1);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->summary, "改动无法读取，没有 stash，没有上游");
  EXPECT_FALSE(result->clean);
}

}  // namespace
}  // namespace halcyra::cleanup
