// Reset, squash and undo behind the HEAD guard; merge, cherry-pick and revert with their
// conflict stops; conflict versions and resolution; operation control.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/features/zulk_git/suite/suite_fixture.hpp"
#include "features/zulk_git/suite/ops.hpp"

namespace halcyra::zulk_git::suite {
namespace {

using testing::SuiteGitTest;

const char* kHeadMoved = "仓库 HEAD 已变化，为避免覆盖他人或其它操作的结果，已中止";

class OpsTest : public SuiteGitTest {
 protected:
  // main and feature both change conflict.txt from the same base.
  void diverge() {
    repo_.commit_file("conflict.txt", "base\n", "base");
    repo_.git({"checkout", "-q", "-b", "feature"});
    repo_.commit_file("conflict.txt", "theirs\n", "feature change");
    repo_.git({"checkout", "-q", "main"});
    repo_.commit_file("conflict.txt", "ours\n", "main change");
  }
  json::Json merge(json::Json options) { return call("zulkGitMerge", {{"options", options}}); }
  std::string control_refusal(const std::string& action) {
    return reject("zulkGitOperationControl", {{"action", action}});
  }
};

TEST(MergeArgs, OneModeFlagAndTheMessageOrNoEdit) {
  struct Case {
    MergeOptions options;
    GitArgs args;
  };
  const std::vector<Case> cases = {
      {{"feature", {}, {}, {}, {}}, {"merge", "--no-edit", "feature"}},
      {{"feature", true, {}, {}, " \n text \n"}, {"merge", "--no-ff", "-m", "text", "feature"}},
      {{"release", {}, true, true, {}}, {"merge", "--squash", "--no-edit", "release"}},
      {{" origin/main ", true, true, {}, "   "},
       {"merge", "--ff-only", "--no-edit", "origin/main"}},
  };
  for (const auto& c : cases) EXPECT_EQ(merge_args(c.options), c.args) << c.options.target;
}

TEST_F(OpsTest, ConflictingMergeIsAnAnswerAndIsResolvedFileByFile) {
  diverge();
  const std::string before = head();
  EXPECT_EQ(control_refusal("continue"), "当前没有进行中的合并/变基等操作");
  EXPECT_EQ(control_refusal("abort"), "当前没有进行中的合并/变基等操作");

  mark_cache();
  json::Json result = merge({{"target", " feature "}});
  EXPECT_TRUE(result["conflicts"].get<bool>());
  EXPECT_EQ(result["previousHead"], before);
  EXPECT_NE(result["output"].get<std::string>().find("CONFLICT"), std::string::npos);
  EXPECT_FALSE(cache_marked());

  json::Json versions = call("zulkGitConflictVersions", {{"path", "conflict.txt"}});
  EXPECT_EQ(versions["base"], "base\n");
  EXPECT_EQ(versions["ours"], "ours\n");
  EXPECT_EQ(versions["theirs"], "theirs\n");
  EXPECT_NE(versions["working"].get<std::string>().find("<<<<<<<"), std::string::npos);
  EXPECT_FALSE(versions["isBinary"].get<bool>());

  // Stopped in a merge: the texts of the refused actions.
  EXPECT_EQ(control_refusal("skip"), "合并操作不支持跳过");
  EXPECT_EQ(control_refusal("continue"), "仍有未解决的冲突文件");
  EXPECT_EQ(control_refusal("Continue"), "未知操作: Continue");

  struct Case {
    json::Json args;
    std::string text;
  };
  const std::vector<Case> refusals = {
      {{{"path", "conflict.txt"}, {"strategy", "content"}}, "缺少合并后的内容"},
      {{{"path", "conflict.txt"}, {"strategy", "Ours"}}, "未知的冲突解决方式: Ours"},
      {{{"path", "../x"}, {"strategy", "ours"}}, "文件不在仓库内: ../x"},
      {{{"path", "no/such/dir/f.txt"}, {"strategy", "content"}, {"content", "x"}},
       "写入文件失败: No such file or directory"},
  };
  for (const auto& c : refusals) EXPECT_EQ(reject("zulkGitResolveConflict", c.args), c.text);

  EXPECT_EQ(call("zulkGitResolveConflict",
                 {{"path", "conflict.txt"}, {"strategy", "content"}, {"content", "merged\n"}}),
            nullptr);
  EXPECT_EQ(repo_.git({"diff", "--name-only", "--diff-filter=U"}), "");
  json::Json done = call("zulkGitOperationControl", {{"action", "continue"}});
  EXPECT_FALSE(done["conflicts"].get<bool>());
  EXPECT_EQ(repo_.git({"show", "HEAD:conflict.txt"}), "merged\n");
  EXPECT_EQ(repo_.git({"rev-list", "--parents", "-n", "1", "HEAD"}).size(), 3u * 41u);
}

TEST_F(OpsTest, ResolvingBySidesAndAbortingAPick) {
  diverge();
  json::Json picked = call("zulkGitCherryPick", {{"hashes", {"feature"}}, {"noCommit", false}});
  EXPECT_TRUE(picked["conflicts"].get<bool>());
  EXPECT_EQ(call("zulkGitResolveConflict", {{"path", "conflict.txt"}, {"strategy", "theirs"}}),
            nullptr);
  EXPECT_EQ(repo_.git({"show", ":conflict.txt"}), "theirs\n");
  json::Json aborted = call("zulkGitOperationControl", {{"action", "abort"}});
  EXPECT_FALSE(aborted["conflicts"].get<bool>());
  EXPECT_EQ(repo_.git({"show", "HEAD:conflict.txt"}), "ours\n");
  EXPECT_EQ(control_refusal("abort"), "当前没有进行中的合并/变基等操作");

  EXPECT_EQ(reject("zulkGitCherryPick", {{"hashes", json::Json::array()}, {"noCommit", false}}),
            "未选择任何提交");
  EXPECT_EQ(reject("zulkGitCherryPick", {{"hashes", {"feature", "-x"}}, {"noCommit", false}}),
            "非法引用: -x");
  EXPECT_EQ(reject("zulkGitRevert", {{"hash", " "}, {"noCommit", false}}), "引用不能为空");
}

TEST_F(OpsTest, FailedMergeWithoutStopIsARejectionAndKeepsTheCache) {
  diverge();
  mark_cache();
  EXPECT_NE(reject("zulkGitMerge", {{"options", {{"target", "nosuch"}}}}).find("nosuch"),
            std::string::npos);
  EXPECT_TRUE(cache_marked());
  EXPECT_EQ(reject("zulkGitMerge", {{"options", {{"target", "-s"}}}}), "非法引用: -s");
  json::Json clean = merge({{"target", "main"}});
  EXPECT_FALSE(clean["conflicts"].get<bool>());
}

// The options as the page sent their text, a key written twice: the last value is the one used.
TEST_F(OpsTest, AnOptionWrittenTwiceMergesItsLastValue) {
  repo_.commit_file("a.txt", "base\n", "base");
  repo_.git({"checkout", "-q", "-b", "feature"});
  repo_.commit_file("b.txt", "feature\n", "feature change");
  const std::string feature = head();
  repo_.git({"checkout", "-q", "main"});
  auto merged = app_.invoke_raw(
      "zulkGitMerge", R"({"repoPath":)" + json::dump(repo_.root_text()) +
                          R"(,"options":{"target":"x","ffOnly":true,"target":"feature"}})");
  ASSERT_TRUE(merged.ok) << merged.error;
  EXPECT_FALSE(merged.value["conflicts"].get<bool>());
  EXPECT_EQ(head(), feature);
}

TEST_F(OpsTest, ResetIsGuardedByTheExpectedHead) {
  repo_.commit_file("a.txt", "1\n", "first");
  const std::string first = head();
  repo_.commit_file("a.txt", "2\n", "second");
  const std::string second = head();
  repo_.write("a.txt", "dirty\n");

  json::Json preview = call("zulkGitResetPreview", {{"target", "HEAD~1"}});
  EXPECT_EQ(preview["target"], first);
  ASSERT_EQ(preview["dropped"].size(), 1u);
  EXPECT_EQ(preview["dropped"][0]["hash"], second);
  EXPECT_EQ(preview["dirtyFiles"], 1);

  struct Case {
    json::Json args;
    std::string text;
  };
  const std::vector<Case> refusals = {
      {{{"target", first}, {"mode", "hard"}, {"expectedHead", second.substr(0, 7)}}, kHeadMoved},
      {{{"target", first}, {"mode", "Hard"}, {"expectedHead", first}}, kHeadMoved},
      {{{"target", first}, {"mode", "Hard"}}, "未知的 reset 模式: Hard"},
      {{{"target", "nosuch"}, {"mode", "soft"}}, "无法解析提交: nosuch"},
  };
  for (const auto& c : refusals) EXPECT_EQ(reject("zulkGitReset", c.args), c.text);
  EXPECT_EQ(head(), second);

  EXPECT_EQ(call("zulkGitReset", {{"target", " " + first + " "}, {"mode", "mixed"},
                                  {"expectedHead", second}}),
            second);
  EXPECT_EQ(head(), first);
  EXPECT_EQ(repo_.git({"show", ":a.txt"}), "1\n");
}

TEST_F(OpsTest, SquashPutsHeadBackWhenItsCommitIsRefused) {
  repo_.commit_file("a.txt", "1\n", "first");
  const std::string base = head();
  repo_.commit_file("a.txt", "2\n", "second");
  repo_.commit_file("b.txt", "3\n", "third");
  const std::string before = head();

  std::filesystem::path hook = repo_.root() / ".git" / "hooks" / "pre-commit";
  repo_.write(".git/hooks/pre-commit", "#!/bin/sh\necho refused by hook >&2\nexit 1\n");
  std::filesystem::permissions(hook, std::filesystem::perms::owner_all);
  mark_cache();
  EXPECT_EQ(reject("zulkGitSquash", {{"base", base}, {"message", "all in one"}}),
            "refused by hook");
  EXPECT_EQ(head(), before);
  EXPECT_EQ(repo_.git({"diff", "--cached", "--name-only"}), "");
  EXPECT_TRUE(cache_marked());

  std::filesystem::remove(hook);
  EXPECT_EQ(reject("zulkGitSquash", {{"base", base}, {"message", "  "}}), "提交信息不能为空");
  EXPECT_EQ(reject("zulkGitSquash", {{"base", base}, {"message", "x"}, {"expectedHead", base}}),
            kHeadMoved);
  repo_.write("b.txt", "staged\n");
  repo_.git({"add", "b.txt"});
  EXPECT_EQ(reject("zulkGitSquash", {{"base", base}, {"message", "x"}}),
            "暂存区存在未提交内容，请先提交或取消暂存后再合并提交");
  repo_.git({"reset", "-q"});
  repo_.git({"checkout", "-q", "--", "b.txt"});
  repo_.git({"branch", "side", base});
  repo_.git({"checkout", "-q", "side"});
  repo_.commit_file("c.txt", "c\n", "side");
  repo_.git({"checkout", "-q", "main"});
  EXPECT_EQ(reject("zulkGitSquash", {{"base", "side"}, {"message", "x"}}),
            "所选基准不是当前分支的祖先提交");

  EXPECT_EQ(call("zulkGitSquash", {{"base", base}, {"message", "all in one"}, {"expectedHead", before}}),
            before);
  EXPECT_EQ(repo_.git({"log", "--format=%s"}), "all in one\nfirst\n");
  EXPECT_EQ(repo_.git({"show", "HEAD:b.txt"}), "3\n");
}

TEST_F(OpsTest, UndoKeepsTheChangesStagedEvenForTheFirstCommit) {
  repo_.commit_file("a.txt", "1\n", "first");
  const std::string first = head();
  repo_.commit_file("b.txt", "2\n", "second");
  EXPECT_EQ(reject("zulkGitUndoLastCommit", {{"expectedHead", first}}), kHeadMoved);
  EXPECT_EQ(call("zulkGitUndoLastCommit", {{"expectedHead", head()}}), nullptr);
  EXPECT_EQ(head(), first);
  EXPECT_EQ(repo_.git({"diff", "--cached", "--name-only"}), "b.txt\n");
  // An empty expected hash undoes HEAD's commit and keeps the branch.
  repo_.commit_file("c.txt", "3\n", "third");
  EXPECT_EQ(call("zulkGitUndoLastCommit", {{"expectedHead", ""}}), nullptr);
  EXPECT_EQ(head(), first);
  EXPECT_EQ(call("zulkGitUndoLastCommit", {{"expectedHead", first}}), nullptr);
  EXPECT_EQ(repo_.git({"rev-parse", "--verify", "-q", "HEAD"}, false), "");
  EXPECT_EQ(repo_.git({"diff", "--cached", "--name-only"}), "a.txt\nb.txt\nc.txt\n");
}

TEST_F(OpsTest, MailPatchesTravelBetweenBranches) {
  repo_.commit_file("a.txt", "1\n", "first");
  repo_.git({"checkout", "-q", "-b", "feature"});
  repo_.commit_file("b.txt", "2\n", "add b");
  repo_.commit_file("c.txt", "3\n", "add c");
  std::string patches = call("zulkGitFormatPatch", {{"hashes", {"feature~1", "feature"}}});
  EXPECT_NE(patches.find("Subject: [PATCH] add b"), std::string::npos);
  EXPECT_EQ(reject("zulkGitFormatPatch", {{"hashes", {"feature", "--all"}}}), "非法引用: --all");
  repo_.git({"checkout", "-q", "main"});
  EXPECT_EQ(reject("zulkGitApplyMailPatch", {{"patch", " \n"}, {"threeWay", false}}),
            "补丁内容为空");
  json::Json applied = call("zulkGitApplyMailPatch", {{"patch", patches}, {"threeWay", true}});
  EXPECT_FALSE(applied["conflicts"].get<bool>());
  EXPECT_EQ(repo_.git({"log", "--format=%s"}), "add c\nadd b\nfirst\n");
}

}  // namespace
}  // namespace halcyra::zulk_git::suite
