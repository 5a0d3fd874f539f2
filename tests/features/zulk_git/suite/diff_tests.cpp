// The diff viewer's texts and staging, unstaging and discarding chosen paths.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/features/zulk_git/suite/suite_fixture.hpp"

namespace halcyra::zulk_git::suite {
namespace {

using testing::SuiteGitTest;

class DiffTest : public SuiteGitTest {
 protected:
  json::Json diff(json::Json request) { return call("zulkGitDiffText", {{"request", request}}); }
  std::string staged_names() {
    return repo_.git({"diff", "--cached", "--name-only"});
  }
};

TEST_F(DiffTest, EachModeShowsItsOwnChanges) {
  repo_.commit_file("a.txt", "one\n", "first");
  repo_.commit_file("b.txt", "bee\n", "second");
  repo_.write("a.txt", "two\n");
  repo_.git({"add", "a.txt"});
  repo_.write("a.txt", "three\n");
  repo_.write("new file.txt", "fresh\n");

  struct Case {
    json::Json request;
    std::vector<std::string> lines;  // lines the diff must hold
  };
  const std::vector<Case> cases = {
      {{{"path", "a.txt"}, {"mode", "staged"}}, {"-one", "+two"}},
      {{{"path", "a.txt"}, {"mode", "unstaged"}}, {"-two", "+three"}},
      {{{"path", "new file.txt"}, {"mode", "untracked"}}, {"+fresh", "new file mode"}},
      {{{"path", "b.txt"}, {"mode", "range"}, {"target", " HEAD "}}, {"+bee", "new file mode"}},
      {{{"path", "a.txt"}, {"mode", "range"}, {"base", "HEAD~1"}, {"target", "HEAD"}}, {}},
      {{{"path", "a.txt"}, {"mode", "unstaged"}, {"context", 250000}}, {"+three"}},
  };
  for (const auto& c : cases) {
    json::Json result = diff(c.request);
    std::string text = result["diff"].get<std::string>();
    for (const auto& line : c.lines)
      EXPECT_NE(text.find("\n" + line), std::string::npos) << c.request.dump() << "\n" << text;
    if (c.lines.empty()) {
      EXPECT_EQ(text, "") << c.request.dump();
    }
    EXPECT_FALSE(result["isBinary"].get<bool>());
  }
  // No change in the mode asked for: an empty diff, not an error.
  EXPECT_EQ(diff({{"path", "b.txt"}, {"mode", "staged"}}),
            json::Json({{"diff", ""}, {"isBinary", false}}));
}

TEST_F(DiffTest, BadModesPathsAndRevisionsAreRefusedWithTheirTexts) {
  repo_.commit_file("a.txt", "one\n", "first");
  const std::string outside = (repo_.root().parent_path() / "elsewhere.txt").string();
  struct Case {
    json::Json request;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{{"path", "a.txt"}, {"mode", "Staged"}}, "未知的 diff 模式: Staged"},
      {{{"path", "a.txt"}, {"mode", " staged"}}, "未知的 diff 模式:  staged"},
      {{{"path", "a.txt"}, {"mode", "range"}, {"base", "HEAD"}}, "缺少目标提交"},
      {{{"path", "a.txt"}, {"mode", "range"}, {"target", "  "}}, "缺少目标提交"},
      {{{"path", "a.txt"}, {"mode", "range"}, {"target", "-p"}}, "非法引用: -p"},
      {{{"path", "a.txt"}, {"mode", "range"}, {"base", "a b"}, {"target", "HEAD"}},
       "非法引用: a b"},
      {{{"path", " \t"}, {"mode", "staged"}}, "文件路径不能为空"},
      {{{"path", "a.txt"}, {"origPath", "../x"}, {"mode", "staged"}}, "文件不在仓库内: ../x"},
      {{{"path", "."}, {"mode", "staged"}}, "文件不在仓库内: ."},
      {{{"path", "sub/../../a.txt"}, {"mode", "staged"}}, "文件不在仓库内: sub/../../a.txt"},
      {{{"path", outside}, {"mode", "unstaged"}}, "文件不在仓库内: " + outside},
  };
  for (const auto& c : cases)
    EXPECT_EQ(reject("zulkGitDiffText", {{"request", c.request}}), c.text) << c.request.dump();
  EXPECT_NE(reject("zulkGitDiffText", {{"request", {{"path", "a.txt"}}}}).find("mode"),
            std::string::npos);
}

TEST_F(DiffTest, BinaryChangesAreFlaggedWithOrWithoutTheBinaryPatch) {
  repo_.commit_file("blob.bin", std::string("\0\1\2", 3), "first");
  repo_.write("blob.bin", std::string("\0\3\4\5", 4));
  json::Json summary = diff({{"path", "blob.bin"}, {"mode", "unstaged"}});
  EXPECT_TRUE(summary["isBinary"].get<bool>());
  EXPECT_NE(summary["diff"].get<std::string>().find("Binary files "), std::string::npos);
  json::Json patch = diff({{"path", "blob.bin"}, {"mode", "unstaged"}, {"binary", true}});
  EXPECT_TRUE(patch["isBinary"].get<bool>());
  EXPECT_NE(patch["diff"].get<std::string>().find("GIT binary patch"), std::string::npos);
}

TEST_F(DiffTest, StagingTakesAbsoluteAndOptionLikePathsAndDropsTheQuickStatus) {
  repo_.commit_file("README.md", "hi\n", "first");
  repo_.write("a.txt", "a\n");
  repo_.write("-n", "dash\n");
  mark_cache();
  EXPECT_EQ(call("zulkGitStagePaths", {{"paths", {(repo_.root() / "a.txt").string(), "-n"}}}),
            nullptr);
  EXPECT_EQ(staged_names(), "-n\na.txt\n");
  EXPECT_FALSE(cache_marked());

  mark_cache();
  EXPECT_EQ(call("zulkGitStagePaths", {{"paths", json::Json::array()}}), nullptr);
  EXPECT_TRUE(cache_marked());  // nothing to do: nothing ran, nothing dropped

  EXPECT_EQ(call("zulkGitUnstagePaths", {{"paths", {"a.txt"}}}), nullptr);
  EXPECT_EQ(staged_names(), "-n\n");
  EXPECT_FALSE(cache_marked());
}

TEST_F(DiffTest, StageRefusalsComeBeforeAnyChange) {
  repo_.commit_file("README.md", "hi\n", "first");
  repo_.write("a.txt", "a\n");
  repo_.write("b.txt", "b\n");
  mark_cache();
  struct Case {
    json::Json paths;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{"a.txt", "  ", "b.txt"}, "文件路径不能为空"},
      {{"a.txt", "../b.txt"}, "文件不在仓库内: ../b.txt"},
      {{"a.txt", repo_.root_text()}, "文件不在仓库内: " + repo_.root_text()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reject("zulkGitStagePaths", {{"paths", c.paths}}), c.text);
    EXPECT_EQ(staged_names(), "") << c.paths.dump();
  }
  EXPECT_TRUE(cache_marked());
  // A path git itself refuses: git's text, and the cache stays.
  repo_.write(".gitignore", "ignored.txt\n");
  repo_.write("ignored.txt", "x\n");
  EXPECT_NE(reject("zulkGitStagePaths", {{"paths", {"ignored.txt"}}}).find("ignored"),
            std::string::npos);
  EXPECT_TRUE(cache_marked());
}

TEST_F(DiffTest, UnstagingWorksBeforeTheFirstCommit) {
  repo_.write("a.txt", "a\n");
  repo_.git({"add", "a.txt"});
  EXPECT_EQ(call("zulkGitUnstagePaths", {{"paths", {"a.txt"}}}), nullptr);
  EXPECT_EQ(staged_names(), "");
  EXPECT_TRUE(std::filesystem::exists(repo_.root() / "a.txt"));
}

TEST_F(DiffTest, DiscardAnswersThePatchAndTheUntrackedFilesItRemoved) {
  repo_.commit_file("a.txt", "one\n", "first");
  repo_.write("a.txt", "changed\n");
  repo_.write("junk 1.txt", "x\n");
  repo_.write("keep.txt", "x\n");
  json::Json result =
      call("zulkGitDiscardPaths", {{"paths", {"a.txt"}}, {"untracked", {"junk 1.txt"}}});
  EXPECT_NE(result["patch"].get<std::string>().find("+changed\n"), std::string::npos);
  EXPECT_EQ(result["removedUntracked"], json::Json({"junk 1.txt"}));
  EXPECT_FALSE(std::filesystem::exists(repo_.root() / "junk 1.txt"));
  EXPECT_TRUE(std::filesystem::exists(repo_.root() / "keep.txt"));
  EXPECT_EQ(repo_.git({"diff"}), "");
  // The patch puts the discarded change back.
  repo_.write("p.patch", result["patch"].get<std::string>());
  repo_.git({"apply", "p.patch"});
  EXPECT_NE(repo_.git({"diff"}).find("+changed"), std::string::npos);

  mark_cache();
  EXPECT_EQ(call("zulkGitDiscardPaths", {{"paths", json::Json::array()},
                                         {"untracked", json::Json::array()}}),
            json::Json({{"patch", ""}, {"removedUntracked", json::Json::array()}}));
  EXPECT_FALSE(cache_marked());
}

TEST_F(DiffTest, DiscardChecksBothListsBeforeTouchingAnything) {
  repo_.commit_file("a.txt", "one\n", "first");
  repo_.write("a.txt", "changed\n");
  repo_.write("junk.txt", "x\n");
  EXPECT_EQ(reject("zulkGitDiscardPaths", {{"paths", {"a.txt"}}, {"untracked", {"junk.txt", ""}}}),
            "文件路径不能为空");
  EXPECT_TRUE(std::filesystem::exists(repo_.root() / "junk.txt"));
  EXPECT_NE(repo_.git({"diff"}).find("+changed"), std::string::npos);
}

}  // namespace
}  // namespace halcyra::zulk_git::suite

namespace halcyra::zulk_git::suite {
namespace {

class FrameTest : public testing::SuiteGitTest {};

TEST_F(FrameTest, RepositoryTextsAndArgumentChecksComeFirst) {
  repo_.commit_file("sub/a.txt", "one\n", "first");
  repo_.write("sub/a.txt", "two\n");
  // A folder inside the work tree: paths are taken from the top level.
  json::Json from_sub = call("zulkGitDiffText", {{"repoPath", (repo_.root() / "sub").string()},
                                                 {"request", {{"path", "sub/a.txt"}, {"mode", "unstaged"}}}});
  EXPECT_NE(from_sub["diff"].get<std::string>().find("+two"), std::string::npos);

  testing::TempDir outside;
  const std::string plain = outside.path().string();
  EXPECT_EQ(reject("zulkGitStashList", {{"repoPath", plain}}),
            "\"" + plain + "\" 不是一个有效的Git仓库，请先初始化Git仓库或检查路径");
  EXPECT_EQ(reject("zulkGitStashList", {{"repoPath", " \t"}}), "目录路径不能为空");
  EXPECT_EQ(reject("zulkGitStashList", {{"repoPath", plain + "/none"}}),
            "目录不存在: " + plain + "/none");
  // A boolean that is missing is refused before any job runs.
  EXPECT_NE(reject("zulkGitApplyPatch", {{"patch", "x"}, {"cached", true}}).find("reverse"),
            std::string::npos);
}

}  // namespace
}  // namespace halcyra::zulk_git::suite
