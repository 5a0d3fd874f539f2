// The LFS commands with Git LFS present (the Debian git-lfs package) and with a PATH on
// which git cannot find it.
#include <unistd.h>

#include "tests/features/zulk_git/suite/ref_fixture.hpp"

namespace halcyra::testing {
namespace {

using json::Json;

bool lfs_installed() {
  platform::ChildOptions options;
  options.argv = {"git", "lfs", "version"};
  return platform::run_child_to_end(options, std::nullopt).exit_code == 0;
}

class LfsCommands : public RefsGitTest {
 protected:
  LfsCommands() { repo_.commit_file("a.txt", "a\n", "first"); }
};

TEST_F(LfsCommands, InstallTrackAndState) {
  if (!lfs_installed()) GTEST_SKIP() << "git-lfs is not installed (scripts/install-deps)";
  Json state = call("zulkGitLfsState", Json::object());
  EXPECT_EQ(state["available"], true);
  EXPECT_EQ(state["version"].get<std::string>().rfind("git-lfs/", 0), 0u);
  EXPECT_EQ(state["installed"], false);
  EXPECT_EQ(state["files"], Json::array());

  log_git_runs();
  EXPECT_EQ(reject("zulkGitLfsAction", {{"action", "track"}, {"pattern", " \t"}}),
            "缺少匹配规则");
  EXPECT_EQ(reject("zulkGitLfsAction", {{"action", "prune"}, {"pattern", "-x "}}),
            "LFS 匹配规则无效: -x ");
  EXPECT_EQ(reject("zulkGitLfsAction", {{"action", "Install"}}), "未知操作: Install");
  EXPECT_EQ(reject("zulkGitLfsAction", {{"action", "migrate"}}), "缺少匹配规则");
  for (const std::string& run : git_log()) EXPECT_EQ(run, "[lfs][version]");

  call("zulkGitLfsAction", {{"action", "install"}, {"pattern", nullptr}});
  mark_cache();
  std::string tracked = call("zulkGitLfsAction", {{"action", "track"}, {"pattern", "*.bin"}});
  EXPECT_EQ(tracked, "Tracking \"*.bin\"");
  EXPECT_FALSE(cache_marked());
  std::vector<std::string> runs = git_log();
  EXPECT_EQ(runs.at(1), "[lfs][install][--local]");
  EXPECT_EQ(runs.at(3), "[lfs][track][--][*.bin]");

  repo_.write(".gitattributes", "# docs/*.psd filter=lfs\n*.txt text\n*.bin filter=lfs diff=lfs merge=lfs -text\n");
  repo_.write("data/big.bin", std::string(3000, 'x'));
  repo_.git({"add", "."});
  repo_.git({"commit", "-q", "-m", "binary"});
  state = call("zulkGitLfsState", Json::object());
  EXPECT_EQ(state["installed"], true);
  EXPECT_EQ(state["patterns"], Json::array({"#", "*.bin"}));
  ASSERT_EQ(state["files"].size(), 1u);
  EXPECT_EQ(state["files"][0]["path"], "data/big.bin");
  EXPECT_EQ(state["files"][0]["downloaded"], true);
  EXPECT_EQ(state["files"][0]["size"], "3.0 KB");
  EXPECT_EQ(state["files"][0]["oid"].get<std::string>().size(), 64u);
}

// A rule is tracked as given: git-lfs writes each blank in it as "[[:space:]]", so " lead.bin"
// is the rule for that file and never the one for "lead.bin".
TEST_F(LfsCommands, RulesWithBlanksAreTrackedAsGiven) {
  if (!lfs_installed()) GTEST_SKIP() << "git-lfs is not installed (scripts/install-deps)";
  call("zulkGitLfsAction", {{"action", "install"}, {"pattern", nullptr}});
  struct Case {
    std::string pattern;
    std::string rule;     // as git-lfs writes it
    std::string matched;  // a file the rule is for
    std::string twin;     // the file a trim would have named instead
  };
  const std::vector<Case> cases = {
      {" lead.bin", "[[:space:]]lead.bin", " lead.bin", "lead.bin"},
      {"trail.bin ", "trail.bin[[:space:]]", "trail.bin ", "trail.bin"},
      {"mid dle.bin", "mid[[:space:]]dle.bin", "mid dle.bin", "middle.bin"},
  };
  Json rules = Json::array();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ(call("zulkGitLfsAction", {{"action", "track"}, {"pattern", c.pattern}}),
              "Tracking \"" + c.pattern + "\"");
    rules.push_back(c.rule);
    auto filter = [&](const std::string& name) {
      std::string out = repo_.git({"check-attr", "filter", "--", name});
      return out.substr(out.rfind(' ') + 1);
    };
    EXPECT_EQ(filter(c.matched), "lfs\n");
    EXPECT_EQ(filter(c.twin), "unspecified\n");
  }
  EXPECT_EQ(call("zulkGitLfsState", Json::object())["patterns"], rules);
}

TEST_F(LfsCommands, WithoutGitLfsTheStateSaysSoAndActionsAreRefused) {
  // A PATH that holds git alone: git finds no git-lfs there nor in its own folder.
  TempDir bin;
  std::filesystem::create_symlink("/usr/bin/git", bin.path() / "git");
  const std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", bin.path().c_str(), 1);
  InvokeResult state = app_.invoke("zulkGitLfsState", {{"repoPath", repo_.root_text()}});
  InvokeResult action =
      app_.invoke("zulkGitLfsAction", {{"repoPath", repo_.root_text()}, {"action", "nope"}});
  ::setenv("PATH", saved.c_str(), 1);
  ASSERT_TRUE(state.ok) << state.error;
  EXPECT_EQ(state.dump(),
            R"({"available":false,"version":null,"installed":false,"patterns":[],"files":[]})");
  EXPECT_EQ(action.error, "当前系统未安装 Git LFS（git lfs）");
}

}  // namespace
}  // namespace halcyra::testing
