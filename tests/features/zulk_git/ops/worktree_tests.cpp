// Stage, unstage and discard, one file or everything, on names git would quote or read as
// an option or a pattern.
#include <gtest/gtest.h>

#include <fstream>

#include "tests/features/zulk_git/ops/quick_fixture.hpp"

namespace halcyra::zulk_git::ops {
namespace {

using testing::GitRepo;
using testing::QuickGitTest;
using testing::TempDir;
using testing::read_text;

// Paths as the status list gives them back.
const std::vector<std::string> kAwkwardNames = {
    "dir with space/naïve file.txt", "日本語 ファイル.txt", "quote\"d.txt", "-dash.txt", "*.txt"};

class WorktreeTest : public QuickGitTest {
 protected:
  json::Json op(const std::string& name, const std::string& file) {
    return call(name, {{"repoPath", repo_.root_text()}, {"filePath", file}});
  }
  std::string index_names() { return repo_.git({"diff", "--cached", "--name-only", "-z"}); }

  GitRepo repo_;
};

TEST_F(WorktreeTest, StageUnstageAndDiscardOneFileWithAwkwardNames) {
  seed(repo_);
  for (const std::string& name : kAwkwardNames) repo_.write(name, "v1\n");
  repo_.write("other.txt", "keep me\n");  // untracked, matched by the pattern "*.txt"
  repo_.git({"add", "-A"});
  repo_.git({"reset", "-q", "--", "other.txt"});
  repo_.git({"commit", "-q", "-m", "names"});

  json::Json status = call("zulkGitStatus", {{"repoPath", repo_.root_text()}});
  EXPECT_TRUE(status["changes"].size() == 1 && status["changes"][0]["path"] == "other.txt");

  for (const std::string& name : kAwkwardNames) {
    SCOPED_TRACE(name);
    repo_.write(name, "v2\n");
    json::Json staged = op("zulkGitStage", name);
    EXPECT_EQ(
        staged,
        json::Json(
            {{"success", true}, {"message", "文件已暂存"}, {"file", name}, {"error", nullptr}}));
    EXPECT_EQ(index_names(), name + std::string(1, '\0'));  // that file and no other

    json::Json unstaged = op("zulkGitUnstage", name);
    EXPECT_EQ(unstaged["message"], "文件已撤销暂存") << unstaged.dump();
    EXPECT_EQ(index_names(), "");

    json::Json discarded = op("zulkGitDiscard", name);
    EXPECT_EQ(discarded["message"], "文件更改已撤销") << discarded.dump();
    EXPECT_EQ(read_text(repo_.root() / name), "v1\n");
  }
  // Discarding the untracked file "*.txt" would have deleted other.txt as a pattern.
  EXPECT_EQ(read_text(repo_.root() / "other.txt"), "keep me\n");

  // An untracked file is deleted; the absolute path form is accepted.
  repo_.write("new dir/ü ntracked.txt", "x");
  json::Json cleaned = op("zulkGitDiscard", (repo_.root() / "new dir/ü ntracked.txt").string());
  EXPECT_EQ(cleaned["file"], "new dir/ü ntracked.txt") << cleaned.dump();
  EXPECT_FALSE(std::filesystem::exists(repo_.root() / "new dir/ü ntracked.txt"));
  EXPECT_TRUE(std::filesystem::exists(repo_.root() / "other.txt"));
}

TEST_F(WorktreeTest, StageSucceedsDespiteWarnings) {
  seed(repo_);
  repo_.git({"config", "core.autocrlf", "true"});
  // git warns about line endings on standard error, naming the file (here even with
  // "error:" in its name), and stages it all the same.
  for (const std::string& name : {std::string("crlf.txt"), std::string("error: name.txt")}) {
    SCOPED_TRACE(name);
    repo_.write(name, "line\n");
    json::Json staged = op("zulkGitStage", name);
    EXPECT_TRUE(staged["success"].get<bool>()) << staged.dump();
    EXPECT_EQ(staged["error"], nullptr);
    EXPECT_NE(index_names().find(name), std::string::npos);
  }
}

TEST_F(WorktreeTest, FailuresAndPathsOutsideTheRepository) {
  seed(repo_);
  TempDir outside;
  std::filesystem::path elsewhere = std::filesystem::canonical(outside.path()) / "x.txt";
  std::ofstream(elsewhere) << "x";
  std::filesystem::create_symlink(outside.path(), repo_.root() / "out");
  for (const std::string& path :
       {elsewhere.string(), std::filesystem::relative(elsewhere, repo_.root()).string(),
        std::string("out/x.txt")}) {
    for (const char* command : {"zulkGitStage", "zulkGitUnstage", "zulkGitDiscard"}) {
      EXPECT_EQ(op(command, path), json::Json({{"success", false},
                                               {"message", nullptr},
                                               {"file", nullptr},
                                               {"error", "文件不在仓库内: " + path}}))
          << command << " " << path;
    }
  }
  EXPECT_TRUE(std::filesystem::exists(elsewhere));
  // git's own failure comes back trimmed.
  json::Json missing = op("zulkGitStage", "no-such-file.txt");
  EXPECT_FALSE(missing["success"].get<bool>());
  EXPECT_NE(missing["error"].get<std::string>().find("did not match any files"), std::string::npos);
  EXPECT_NE(missing["error"].get<std::string>().back(), '\n') << missing.dump();
}

TEST_F(WorktreeTest, UnstageWorksBeforeTheFirstCommit) {
  repo_.init();
  repo_.write("a b.txt", "x");
  repo_.write("c.txt", "x");
  repo_.git({"add", "-A"});
  EXPECT_TRUE(op("zulkGitUnstage", "a b.txt")["success"].get<bool>());
  EXPECT_EQ(index_names(), "c.txt" + std::string(1, '\0'));
  EXPECT_TRUE(std::filesystem::exists(repo_.root() / "a b.txt"));  // kept on disk
  repo_.git({"add", "-A"});
  json::Json all = call("zulkGitUnstageAll", {{"repoPath", repo_.root_text()}});
  EXPECT_TRUE(all["success"].get<bool>()) << all.dump();
  EXPECT_EQ(repo_.git({"ls-files", "--cached"}), "");
}

TEST_F(WorktreeTest, UnstageAllAndDiscardAll) {
  seed(repo_);
  repo_.commit_file("tracked ü.txt", "v1\n", "second");
  repo_.write("tracked ü.txt", "v2\n");
  repo_.write("README.md", "staged change\n");
  repo_.write("new folder/untracked.txt", "x");
  repo_.git({"add", "--", "README.md"});

  EXPECT_EQ(call("zulkGitUnstageAll", {{"repoPath", repo_.root_text()}}),
            json::Json({{"success", true}, {"message", "所有暂存文件已撤销"}, {"error", nullptr}}));
  EXPECT_EQ(index_names(), "");
  EXPECT_EQ(call("zulkGitDiscardAll", {{"repoPath", repo_.root_text()}}),
            json::Json({{"success", true},
                        {"message", "所有未暂存的更改已撤销，未跟踪的文件已删除"},
                        {"error", nullptr}}));
  EXPECT_EQ(read_text(repo_.root() / "tracked ü.txt"), "v1\n");
  EXPECT_EQ(read_text(repo_.root() / "README.md"), "hello\n");
  EXPECT_FALSE(std::filesystem::exists(repo_.root() / "new folder"));
}

}  // namespace
}  // namespace halcyra::zulk_git::ops
