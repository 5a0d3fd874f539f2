// Commit, push and commit-and-push against local bare remotes and an unreachable one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/features/zulk_git/ops/quick_fixture.hpp"
#include "util/time.hpp"
#include "features/zulk_git/internal/status_cache.hpp"
#include "features/zulk_git/ops/status.hpp"

namespace halcyra::zulk_git::ops {
namespace {

using testing::GitRepo;
using testing::QuickGitTest;

class CommitTest : public QuickGitTest {
 protected:
  json::Json commit(const std::string& message) {
    return call("zulkGitCommit", {{"repoPath", repo_.root_text()}, {"message", message}});
  }
  // A bare repository as "origin".
  void add_bare_origin() {
    bare_.git({"init", "-q", "--bare", "-b", "main"});
    repo_.git({"remote", "add", "origin", bare_.root_text()});
  }
  std::string head_subject(GitRepo& repo) { return repo.git({"log", "-1", "--format=%B"}); }

  GitRepo repo_;
  GitRepo bare_;
};

TEST_F(CommitTest, BlankMessageIsRefusedBeforeAnythingRuns) {
  seed(repo_);
  repo_.write("a.txt", "x");
  repo_.git({"add", "a.txt"});
  cache().put(repo_.root_text(), {{}, std::nullopt, true, util::unix_millis()});
  for (const std::string& message : {std::string(""), std::string(" \n\t\u3000")}) {
    EXPECT_EQ(commit(message), json::Json({{"success", false},
                                           {"message", nullptr},
                                           {"hash", nullptr},
                                           {"error", "提交消息不能为空"}}));
  }
  EXPECT_TRUE(
      cached_status(cache(), repo_.root_text(), util::unix_millis()));  // the cache was not touched
  json::Json both = call("zulkGitCommitPush",
                         {{"repoPath", repo_.root_text()}, {"message", "  "}, {"remote", nullptr}});
  EXPECT_EQ(both["error"], "提交失败");
  EXPECT_EQ(both["commit"]["error"], "提交消息不能为空");
  EXPECT_EQ(both["push"], nullptr);
  EXPECT_EQ(head_subject(repo_), "first\n\n");
  cache().remove(repo_.root_text());
}

TEST_F(CommitTest, CommitKeepsTheMessageAndLeavesDsStoreOut) {
  seed(repo_);
  repo_.write("a b.txt", "x");
  repo_.write(".DS_Store", "junk");
  repo_.write("sub/.DS_Store", "junk");
  repo_.git({"add", "-A"});
  json::Json result = commit("  subject line  \n\nbody");
  ASSERT_TRUE(result["success"].get<bool>()) << result.dump();
  std::string hash = result["hash"];
  EXPECT_EQ(hash, repo_.git({"rev-parse", "--short", "HEAD"}).substr(0, hash.size()));
  EXPECT_GE(hash.size(), 7u);
  EXPECT_EQ(result["message"].get<std::string>().back(), '\n');
  EXPECT_EQ(head_subject(repo_), "  subject line\n\nbody\n\n");  // git's own cleanup only
  EXPECT_EQ(repo_.git({"show", "--name-only", "--format=", "HEAD"}), "a b.txt\n");

  // Nothing staged: git fails and says so on standard output.
  json::Json nothing = commit("again");
  EXPECT_FALSE(nothing["success"].get<bool>());
  EXPECT_NE(nothing["error"].get<std::string>().find("nothing"), std::string::npos);
}

// Every .DS_Store stays out, wherever it sits and whether or not the root has one, on a
// first commit too.
TEST_F(CommitTest, NoDsStoreIsCommittedAnywhere) {
  struct Case {
    bool first_commit;
    std::vector<std::string> junk;
  };
  const Case cases[] = {
      {false, {"d/.DS_Store"}},
      {false, {"d/e/.DS_Store", "f/.DS_Store"}},
      {false, {".DS_Store"}},
      {false, {".DS_Store", "d/.DS_Store"}},
      {true, {"d/.DS_Store"}},
      {true, {".DS_Store", "d/e/.DS_Store"}},
  };
  for (const Case& c : cases) {
    GitRepo repo;
    if (c.first_commit) repo.init(); else seed(repo);
    repo.write("kept.txt", "x");
    for (const std::string& path : c.junk) repo.write(path, "junk");
    repo.git({"add", "-A"});
    json::Json result =
        call("zulkGitCommit", {{"repoPath", repo.root_text()}, {"message", "m"}});
    ASSERT_TRUE(result["success"].get<bool>()) << result.dump();
    EXPECT_EQ(repo.git({"show", "--name-only", "--format=", "HEAD"}), "kept.txt\n")
        << c.junk.front();
    EXPECT_EQ(result["message"].get<std::string>().find("DS_Store"), std::string::npos);
  }
}

TEST_F(CommitTest, FirstCommitHasNoHashInItsSummary) {
  repo_.init();
  repo_.write("a.txt", "x");
  repo_.git({"add", "a.txt"});
  json::Json result = commit("root");
  EXPECT_TRUE(result["success"].get<bool>()) << result.dump();
  EXPECT_EQ(result["hash"], "");
}

TEST_F(CommitTest, CommitAndPushToALocalBareRemote) {
  seed(repo_);
  add_bare_origin();
  repo_.write("pushed ü.txt", "x");
  repo_.git({"add", "-A"});
  json::Json result =
      call("zulkGitCommitPush",
           {{"repoPath", repo_.root_text()}, {"message", "to origin"}, {"branch", "main"}});
  ASSERT_TRUE(result["success"].get<bool>()) << result.dump();
  EXPECT_EQ(result["error"], nullptr);
  EXPECT_TRUE(result["commit"]["success"].get<bool>());
  EXPECT_TRUE(result["push"]["success"].get<bool>());
  // git reports the update on standard error, which becomes the message.
  EXPECT_NE(result["push"]["message"].get<std::string>().find("main -> main"), std::string::npos);
  EXPECT_EQ(bare_.git({"log", "-1", "--format=%s", "main"}), "to origin\n");

  // A later commit, remote not given and a blank branch: git pushes to origin by its own
  // configuration.
  repo_.git({"branch", "-q", "--set-upstream-to=origin/main"});
  repo_.commit_file("later.txt", "x", "later");
  json::Json push = call("zulkGitPush", {{"repoPath", repo_.root_text()}, {"branch", "  "}});
  EXPECT_TRUE(push["success"].get<bool>()) << push.dump();
  EXPECT_EQ(bare_.git({"log", "-1", "--format=%s", "main"}), "later\n");
}

TEST_F(CommitTest, PushFailuresNeverHang) {
  seed(repo_);
  // Nobody listens on port 1 of the loopback address: the connection is refused at once.
  repo_.git({"remote", "add", "origin", "http://127.0.0.1:1/repo.git"});
  repo_.git({"remote", "add", "missing", (repo_.root() / "no-such-remote").string()});
  for (const char* remote : {"origin", "missing"}) {
    json::Json push = call(
        "zulkGitPush", {{"repoPath", repo_.root_text()}, {"remote", remote}, {"branch", "main"}});
    EXPECT_FALSE(push["success"].get<bool>()) << remote;
    EXPECT_EQ(push["message"], nullptr);
    EXPECT_FALSE(push["error"].get<std::string>().empty());
  }
  // Commit succeeds, push fails: the commit stays.
  repo_.write("b.txt", "x");
  repo_.git({"add", "b.txt"});
  json::Json both =
      call("zulkGitCommitPush", {{"repoPath", repo_.root_text()}, {"message", "kept"}});
  EXPECT_FALSE(both["success"].get<bool>());
  EXPECT_EQ(both["error"], "推送失败");
  EXPECT_TRUE(both["commit"]["success"].get<bool>());
  EXPECT_FALSE(both["push"]["success"].get<bool>());
  EXPECT_EQ(head_subject(repo_), "kept\n\n");
}

TEST_F(CommitTest, OptionLikeRemoteOrBranchIsRefused) {
  seed(repo_);
  add_bare_origin();
  struct Case {
    json::Json remote, branch;
    const char* named;
  };
  for (const Case& c : {Case{"--receive-pack=touch x", nullptr, "--receive-pack=touch x"},
                        Case{"origin", "--delete", "--delete"}, Case{"origin", "-f", "-f"}}) {
    json::Json push =
        call("zulkGitPush",
             {{"repoPath", repo_.root_text()}, {"remote", c.remote}, {"branch", c.branch}});
    EXPECT_FALSE(push["success"].get<bool>());
    EXPECT_NE(push["error"].get<std::string>().find(c.named), std::string::npos) << push.dump();
  }
  EXPECT_FALSE(std::filesystem::exists(repo_.root() / "x"));
  EXPECT_EQ(bare_.git({"branch", "--list"}), "");
  // A number for remote rejects the call.
  EXPECT_FALSE(app_.invoke("zulkGitPush", {{"repoPath", repo_.root_text()}, {"remote", 5}}).ok);
}

}  // namespace
}  // namespace halcyra::zulk_git::ops
