// The git-flow commands: settings and state, init checks, start and finish with the report.
#include "tests/features/zulk_git/suite/ref_fixture.hpp"

namespace halcyra::testing {
namespace {

using json::Json;

Json flow_config(const std::string& main, const std::string& develop) {
  return {{"initialized", false},      {"mainBranch", main},       {"developBranch", develop},
          {"featurePrefix", "feature/"}, {"bugfixPrefix", "bugfix/"}, {"releasePrefix", "release/"},
          {"hotfixPrefix", "hotfix/"}, {"supportPrefix", "support/"}, {"versionTagPrefix", ""}};
}

class FlowCommands : public RefsGitTest {};

TEST_F(FlowCommands, FreshRepositoryStateGuessesMainAndInitChecksComeFirst) {
  EXPECT_EQ(reject("zulkGitFlowInit", {{"config", flow_config("main", "develop")}}),
            "仓库还没有任何提交，请先创建初始提交");
  repo_.commit_file("a.txt", "a\n", "first");
  repo_.git({"branch", "-m", "master"});

  Json state = call("zulkGitFlowState", Json::object());
  EXPECT_EQ(state.dump(),
            R"({"config":{"initialized":false,"mainBranch":"master","developBranch":"develop",)"
            R"("featurePrefix":"feature/","bugfixPrefix":"bugfix/","releasePrefix":"release/",)"
            R"("hotfixPrefix":"hotfix/","supportPrefix":"support/","versionTagPrefix":""},"active":[]})");
  EXPECT_EQ(reject("zulkGitFlowStart", {{"kind", "feature"}, {"name", "x"}}),
            "请先初始化 Git Flow");

  log_git_runs();
  EXPECT_EQ(reject("zulkGitFlowInit", {{"config", flow_config("main", "main")}}),
            "主分支与开发分支不能相同");
  EXPECT_EQ(reject("zulkGitFlowInit", {{"config", flow_config("-main", "develop")}}),
            "非法引用: -main");
  Json missing = flow_config("master", "develop");
  missing.erase("versionTagPrefix");
  EXPECT_NE(reject("zulkGitFlowInit", {{"config", missing}}).find("versionTagPrefix"),
            std::string::npos);
  Json blank_hotfix = flow_config("master", "develop");
  blank_hotfix["hotfixPrefix"] = "hot fix/";
  EXPECT_EQ(git_log(), std::vector<std::string>{});
  EXPECT_EQ(reject("zulkGitFlowInit", {{"config", blank_hotfix}}),
            "配置值无效: gitflow.prefix.hotfix");
  // Stopped part-way: the branch and the keys before the bad one stay.
  EXPECT_EQ(config("gitflow.prefix.release"), "release/");
  EXPECT_EQ(config("gitflow.prefix.hotfix"), "");
  EXPECT_EQ(trimmed(repo_.git({"rev-parse", "develop"})), head());

  call("zulkGitFlowInit", {{"config", flow_config("master", "develop")}});
  EXPECT_EQ(config("gitflow.prefix.versiontag"), "");
  repo_.git({"branch", "feature/login"});
  repo_.git({"branch", "hotfix/1.0.1"});
  repo_.git({"branch", "unrelated"});
  state = call("zulkGitFlowState", Json::object());
  EXPECT_EQ(state["config"]["initialized"], true);
  EXPECT_EQ(state["active"].dump(),
            R"([{"kind":"feature","name":"login","branch":"feature/login"},)"
            R"({"kind":"hotfix","name":"1.0.1","branch":"hotfix/1.0.1"}])");
}

TEST_F(FlowCommands, FeatureAndReleaseRoundTripsWithTheirReports) {
  repo_.commit_file("a.txt", "a\n", "first");
  call("zulkGitFlowInit", {{"config", flow_config("main", "develop")}});

  EXPECT_EQ(reject("zulkGitFlowStart", {{"kind", "Feature"}, {"name", "x"}}),
            "未知的 Git Flow 类型: Feature");
  EXPECT_EQ(reject("zulkGitFlowStart", {{"kind", "feature"}, {"name", "x"}, {"base", "-b"}}),
            "非法引用: -b");
  mark_cache();
  EXPECT_EQ(call("zulkGitFlowStart", {{"kind", "feature"}, {"name", " login "}, {"base", " "}}),
            "feature/login");
  EXPECT_FALSE(cache_marked());
  EXPECT_EQ(trimmed(repo_.git({"branch", "--show-current"})), "feature/login");
  repo_.commit_file("login.txt", "login\n", "login page");
  repo_.write("untracked.txt", "left alone");  // untracked files do not stop a finish

  Json feature = {{"kind", "feature"}, {"name", "login"}, {"squash", true}};
  repo_.write("a.txt", "dirty\n");
  EXPECT_EQ(reject("zulkGitFlowFinish", {{"options", feature}}),
            "工作区存在未提交的修改，请先提交或贮藏");
  repo_.git({"checkout", "--", "a.txt"});
  EXPECT_EQ(reject("zulkGitFlowFinish", {{"options", {{"kind", "feature"}, {"name", "nope"}}}}),
            "分支不存在: feature/nope");
  mark_cache();
  EXPECT_EQ(call("zulkGitFlowFinish", {{"options", feature}}),
            "已合并 feature/login → develop\n已删除 feature/login");
  EXPECT_FALSE(cache_marked());
  EXPECT_EQ(trimmed(repo_.git({"branch", "--show-current"})), "develop");
  EXPECT_EQ(trimmed(repo_.git({"log", "-1", "--format=%s%n%P", "develop"})).find("Squashed feature/login"),
            0u);
  EXPECT_EQ(repo_.git({"branch", "--list", "feature/login"}), "");

  // A release merges into main, is tagged and merged back.
  repo_.git({"config", "gitflow.prefix.versiontag", "v"});
  EXPECT_EQ(call("zulkGitFlowStart", {{"kind", "release"}, {"name", "1.2.0"}}), "release/1.2.0");
  repo_.commit_file("version.txt", "1.2.0\n", "bump");
  EXPECT_EQ(call("zulkGitFlowFinish",
                 {{"options", {{"kind", "release"}, {"name", "1.2.0"}, {"keepBranch", true},
                               {"squash", true}}}}),
            "已合并 release/1.2.0 → main\n已创建标签 v1.2.0\n已合并 release/1.2.0 → develop");
  EXPECT_EQ(trimmed(repo_.git({"tag", "-l", "--format=%(contents:subject)", "v1.2.0"})), "v1.2.0");
  EXPECT_EQ(trimmed(repo_.git({"rev-list", "--count", "--merges", "main"})), "1");
  EXPECT_NE(repo_.git({"branch", "--list", "release/1.2.0"}), "");

  // The tag exists now: the finish stops after the merge into main and says so.
  EXPECT_EQ(reject("zulkGitFlowFinish", {{"options", {{"kind", "release"}, {"name", "1.2.0"}}}})
                .rfind("创建标签失败：", 0),
            0u);
  EXPECT_EQ(trimmed(repo_.git({"branch", "--show-current"})), "main");
  EXPECT_EQ(reject("zulkGitFlowFinish", {{"options", {{"kind", "support"}, {"name", "1.2.0"}}}}),
            "分支不存在: support/1.2.0");
  call("zulkGitFlowStart", {{"kind", "support"}, {"name", "1.x"}});
  EXPECT_EQ(reject("zulkGitFlowFinish", {{"options", {{"kind", "support"}, {"name", "1.x"}}}}),
            "support 分支为长期分支，无需完成");
}

TEST_F(FlowCommands, FinishThatStopsOnAConflictNamesTheStep) {
  repo_.commit_file("a.txt", "a\n", "first");
  call("zulkGitFlowInit", {{"config", flow_config("main", "develop")}});
  call("zulkGitFlowStart", {{"kind", "bugfix"}, {"name", "b"}});
  repo_.commit_file("a.txt", "bugfix side\n", "fix");
  repo_.git({"checkout", "-q", "develop"});
  repo_.commit_file("a.txt", "develop side\n", "other");
  repo_.git({"checkout", "-q", "bugfix/b"});
  EXPECT_EQ(reject("zulkGitFlowFinish", {{"options", {{"kind", "bugfix"}, {"name", "b"}}}}),
            "合并到开发分支：合并 bugfix/b 到 develop 时出现冲突，请解决冲突后继续，并手动完成剩余步骤");
  EXPECT_EQ(trimmed(repo_.git({"branch", "--show-current"})), "develop");
  EXPECT_NE(repo_.git({"branch", "--list", "bugfix/b"}), "");
}

}  // namespace
}  // namespace halcyra::testing
