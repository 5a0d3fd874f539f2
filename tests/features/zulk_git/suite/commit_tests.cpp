// Commits with the advanced options, the HEAD message and the commit-message context.
#include <gtest/gtest.h>

#include "tests/features/zulk_git/suite/suite_fixture.hpp"
#include "features/zulk_git/suite/commit.hpp"

namespace halcyra::zulk_git::suite {
namespace {

using testing::SuiteGitTest;

class CommitTest : public SuiteGitTest {
 protected:
  json::Json commit(json::Json options) {
    return call("zulkGitCommitAdvanced", {{"options", options}});
  }
};

TEST(CommitArgs, FlagsFollowInTheirFixedOrder) {
  CommitOptions options;
  EXPECT_EQ(commit_args(options), GitArgs({"commit", "-F", "-"}));
  options.allow_empty = true;
  options.no_verify = true;
  options.signoff = true;
  options.amend = true;
  EXPECT_EQ(commit_args(options), GitArgs({"commit", "-F", "-", "--amend", "--signoff",
                                           "--no-verify", "--allow-empty"}));
}

TEST_F(CommitTest, RefusalsComeBeforeGitRuns) {
  repo_.write("a.txt", "a\n");
  repo_.git({"add", "a.txt"});
  EXPECT_EQ(reject("zulkGitCommitAdvanced", {{"options", {{"message", " \n\t\u3000"}}}}),
            "提交信息不能为空");
  EXPECT_EQ(reject("zulkGitCommitAdvanced", {{"options", {{"message", "x"}, {"amend", true}}}}),
            "仓库还没有任何提交，无法修改上一次提交");
  EXPECT_EQ(repo_.git({"rev-parse", "--verify", "-q", "HEAD"}, false), "");

  mark_cache();
  const std::string message = "-x subject\n\n  body with \"quotes\"\n\n";
  json::Json first = commit({{"message", message}, {"signoff", nullptr}});
  EXPECT_EQ(first["previousHead"], nullptr);
  EXPECT_EQ(first["hash"], head());
  EXPECT_NE(first["output"].get<std::string>().find("-x subject"), std::string::npos);
  EXPECT_FALSE(cache_marked());
  EXPECT_EQ(repo_.git({"log", "-1", "--format=%B"}), "-x subject\n\n  body with \"quotes\"\n\n");
  EXPECT_EQ(call("zulkGitHeadMessage", json::Json::object()),
            "-x subject\n\n  body with \"quotes\"");
}

TEST_F(CommitTest, AmendRewritesAndGitRefusalsKeepTheCache) {
  repo_.commit_file("a.txt", "a\n", "first");
  const std::string before = head();
  mark_cache();
  std::string refused = reject("zulkGitCommitAdvanced", {{"options", {{"message", "again"}}}});
  EXPECT_NE(refused.find("nothing to commit"), std::string::npos) << refused;
  EXPECT_TRUE(cache_marked());

  json::Json amended = commit({{"message", "reworded"}, {"amend", true}, {"allowEmpty", true}});
  EXPECT_EQ(amended["previousHead"], before);
  EXPECT_NE(amended["hash"], before);
  EXPECT_EQ(amended["hash"], head());
  EXPECT_EQ(repo_.git({"rev-list", "--count", "HEAD"}), "1\n");
}

TEST_F(CommitTest, ContextIsBoundedAndNamesTheBranch) {
  EXPECT_EQ(call("zulkGitHeadMessage", json::Json::object()), "");
  json::Json empty = call("zulkGitCommitContext", json::Json::object());
  EXPECT_EQ(empty["recentSubjects"], json::Json::array());
  EXPECT_EQ(empty["stat"], "");

  repo_.commit_file("a.txt", "a\n", "first");
  repo_.commit_file("a.txt", "b\n", "second");
  std::string big;
  for (int i = 0; i < 12000; ++i) big += "line " + std::to_string(i) + " 数据\n";
  repo_.write("big.txt", big);
  repo_.git({"add", "big.txt"});
  struct Case {
    json::Json max_bytes;
    std::size_t cap;
  };
  for (const Case& c : std::vector<Case>{{nullptr, 24000}, {0, 2000}, {5000, 5000},
                                         {1000000, 200000}}) {
    json::Json context = call("zulkGitCommitContext", {{"maxBytes", c.max_bytes}});
    const std::string patch = context["patch"];
    EXPECT_LE(patch.size(), c.cap);
    EXPECT_GT(patch.size() + 4, c.cap) << "cut on a character boundary, near the cap";
    EXPECT_TRUE(context["truncated"].get<bool>());
    EXPECT_EQ(context["recentSubjects"], json::Json({"second", "first"}));
    EXPECT_EQ(context["branch"], "main");
    EXPECT_NE(context["stat"].get<std::string>().find("big.txt"), std::string::npos);
  }
  repo_.git({"checkout", "-q", "--detach"});
  EXPECT_EQ(call("zulkGitCommitContext", json::Json::object())["branch"], "");
}

}  // namespace
}  // namespace halcyra::zulk_git::suite
