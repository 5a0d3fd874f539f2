// Repository probe, init, the working-tree status with its cache, and the staged list.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/features/zulk_git/ops/quick_fixture.hpp"
#include "util/time.hpp"
#include "features/zulk_git/internal/status_cache.hpp"
#include "features/zulk_git/ops/status.hpp"

namespace halcyra::zulk_git::ops {
namespace {

using testing::GitRepo;
using testing::QuickGitTest;
using testing::TempDir;
using namespace std::string_literals;

using RepoTest = QuickGitTest;

TEST_F(RepoTest, IsRepoAndInitOnEmptyAndMissingPaths) {
  TempDir gone;
  std::string missing = (gone.path() / "missing").string();
  for (const std::string& path : {""s, "   "s, missing}) {
    EXPECT_EQ(json::dump(call("zulkGitIsRepo", {{"repoPath", path}})),
              R"({"isRepo":false,"path":null,"error":"目录不存在"})");
    EXPECT_EQ(
        call("zulkGitInit", {{"repoPath", path}}),
        json::Json({{"success", false}, {"message", nullptr}, {"error", "目录不存在: " + path}}));
  }
  EXPECT_FALSE(std::filesystem::exists(missing));
  // A missing or ill-typed argument rejects the call.
  EXPECT_FALSE(app_.invoke("zulkGitIsRepo", json::Json::object()).ok);
  EXPECT_FALSE(app_.invoke("zulkGitInit", {{"repoPath", 3}}).ok);
}

TEST_F(RepoTest, IsRepoAndInitOnFolders) {
  GitRepo plain;
  std::string root = plain.root_text();
  EXPECT_EQ(call("zulkGitIsRepo", {{"repoPath", "//?/" + root}}),
            json::Json({{"isRepo", false}, {"path", root}, {"error", nullptr}}));
  // The folder as named: a padded text is another folder, here none.
  EXPECT_EQ(json::dump(call("zulkGitIsRepo", {{"repoPath", "  //?/" + root + " "}})),
            R"({"isRepo":false,"path":null,"error":"目录不存在"})");

  json::Json init = call("zulkGitInit", {{"repoPath", root}});
  ASSERT_TRUE(init["success"].get<bool>()) << init.dump();
  EXPECT_NE(init["message"].get<std::string>().find("Initialized empty Git repository"),
            std::string::npos);
  EXPECT_EQ(init["message"].get<std::string>().back(), '\n');  // as git printed it

  std::filesystem::create_directories(plain.root() / "sub" / "deeper");
  EXPECT_EQ(call("zulkGitIsRepo", {{"repoPath", (plain.root() / "sub" / "deeper").string()}}),
            json::Json({{"isRepo", true}, {"path", root}, {"error", nullptr}}));
  // Init in a subfolder re-initialises the enclosing repository, not a nested one.
  json::Json again = call("zulkGitInit", {{"repoPath", (plain.root() / "sub").string()}});
  EXPECT_TRUE(again["success"].get<bool>());
  EXPECT_NE(again["message"].get<std::string>().find("Reinitialized"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(plain.root() / "sub" / ".git"));
  // The .git folder itself is not inside a work tree.
  json::Json git_dir = call("zulkGitIsRepo", {{"repoPath", (plain.root() / ".git").string()}});
  EXPECT_FALSE(git_dir["isRepo"].get<bool>());
  EXPECT_EQ(git_dir["error"], nullptr);
}

TEST_F(RepoTest, GitThatCannotStartIsReported) {
  GitRepo repo;
  ::setenv("QUENTARO_GIT_PATH", "/nonexistent/git-program", 1);
  json::Json probe = call("zulkGitIsRepo", {{"repoPath", repo.root_text()}});
  json::Json status = call("zulkGitStatus", {{"repoPath", repo.root_text()}});
  ::unsetenv("QUENTARO_GIT_PATH");
  EXPECT_FALSE(probe["isRepo"].get<bool>());
  EXPECT_EQ(probe["path"], nullptr);
  EXPECT_EQ(probe["error"].get<std::string>().rfind("Git执行失败: ", 0), 0u) << probe.dump();
  EXPECT_EQ(status["error"].get<std::string>().rfind("Git执行失败: ", 0), 0u);
  cache().remove(repo.root_text());
}

using StatusTest = QuickGitTest;

// The views of a repository whose own configuration names programs start none of them: the
// status (both of its forms), the log, the branches and the staged list.
TEST_F(StatusTest, AViewOfARepositoryRunsNoProgramItsSettingsName) {
  GitRepo repo;
  repo.init();
  TempDir outside;
  const std::filesystem::path marker = outside.path() / "ran";
  testing::plant_repository_programs(repo, marker);
  const json::Json at = {{"repoPath", repo.root_text()}};
  json::Json status = call("zulkGitStatus", at);
  EXPECT_TRUE(status["success"].get<bool>()) << status.dump();
  EXPECT_EQ(status["changes"].size(), 1u) << status.dump();
  cache().remove(repo.root_text());
  for (const char* name : {"zulkGitStatus", "zulkGitLog", "zulkGitBranches", "zulkGitStaged"})
    call(name, at);
  cache().remove(repo.root_text());
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(StatusTest, ExactPathsForAwkwardNamesAndHiddenFolders) {
  GitRepo repo;
  seed(repo);
  repo.write("README.md", "changed\n");
  repo.write("dir with space/naïve file.txt", "x");
  repo.write("日本語.txt", "x");
  repo.write("quote\"d\ttab.txt", "x");
  repo.write("node_modules/pkg/index.js", "x");
  repo.write("layout/page.txt", "x");  // "out/" inside the name hides it too
  repo.write("src/.DS_Store", "x");
  repo.write("old name.txt", "x");
  repo.git({"add", "--", "old name.txt"});
  repo.git({"commit", "-q", "-m", "add"});
  repo.git({"mv", "old name.txt", "new näme.txt"});

  json::Json result = call("zulkGitStatus", {{"repoPath", repo.root_text()}});
  ASSERT_TRUE(result["success"].get<bool>()) << result.dump();
  std::map<std::string, json::Json> by_path;
  for (const json::Json& change : result["changes"]) by_path[change["path"]] = change;
  EXPECT_EQ(by_path.size(), 5u) << result.dump();
  EXPECT_EQ(by_path["README.md"]["status"], "modified");
  EXPECT_FALSE(by_path["README.md"]["staged"].get<bool>());
  const json::Json& spaced = by_path["dir with space/naïve file.txt"];
  EXPECT_EQ(spaced["status"], "untracked");
  EXPECT_EQ(spaced["name"], "naïve file.txt");
  EXPECT_EQ(spaced["fullPath"], repo.root_text() + "/dir with space/naïve file.txt");
  EXPECT_EQ(spaced["type"], "file");
  EXPECT_TRUE(by_path.count("日本語.txt"));
  EXPECT_TRUE(by_path.count("quote\"d\ttab.txt"));
  // A rename is listed under its new path, which can be handed back to git as it is.
  EXPECT_EQ(by_path["new näme.txt"]["status"], "renamed");
  EXPECT_TRUE(by_path["new näme.txt"]["staged"].get<bool>());
  // ids count the records kept, in order.
  for (std::size_t i = 0; i < result["changes"].size(); ++i)
    EXPECT_EQ(result["changes"][i]["id"], std::to_string(i));
}

TEST_F(StatusTest, PorcelainRecordsParseExactly) {
  std::string out = "R  new\0old\0"s + " M a b\0"s + "MM both\0"s + "?? x\ny\0"s + " D gone\0"s +
                    "?? dist/app.js\0"s + "A  added\0"s + "C  copy\0src\0"s + "\0"s + "x\0"s;
  std::vector<internal::QuickStatusFile> files = parse_porcelain_z(out, "/r");
  std::string got;
  for (const auto& f : files)
    got += f.id + ":" + f.path + ":" + f.status + (f.staged ? "+" : "-") + "|";
  EXPECT_EQ(got,
            "0:new:renamed+|1:a b:modified-|2:both:modified+|3:x\ny:untracked-|4:gone:deleted-|"
            "5:added:added+|6:copy:copied+|");

  std::string staged =
      "R100\0old\0new\0"s + "M\0dir/a b\0"s + "A\0node_modules/x\0"s + "D\0gone\0"s;
  std::vector<internal::QuickStatusFile> s = parse_staged_name_status_z(staged, "/r");
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0].id, "staged-0");
  EXPECT_EQ(s[0].path, "new");
  EXPECT_EQ(s[0].status, "renamed");
  EXPECT_EQ(s[1].path, "dir/a b");
  EXPECT_EQ(s[1].name, "a b");
  EXPECT_EQ(s[2].id, "staged-2");
  EXPECT_EQ(s[2].status, "deleted");
}

TEST_F(StatusTest, ListsAreCappedAtTwoThousand) {
  GitRepo repo;
  seed(repo);
  for (int i = 0; i < 2005; ++i) repo.write("f/" + std::to_string(10000 + i) + ".txt", "x");
  GitStatusResult result = collect_status(cache(), repo.root_text(), util::unix_millis());
  ASSERT_EQ(result.changes.size(), 2000u);
  EXPECT_EQ(result.changes.back().id, "1999");
  cache().remove(repo.root_text());
}

TEST_F(StatusTest, CacheServesFor250MillisecondsUnderTheExactKey) {
  GitRepo repo;
  seed(repo);
  const std::string key = repo.root_text();
  const std::int64_t start = 1'000'000;
  GitStatusResult first = collect_status(cache(), key, start);
  ASSERT_TRUE(first.success);
  EXPECT_TRUE(first.changes.empty());
  repo.write("later.txt", "x");  // not seen while the entry is fresh
  ASSERT_TRUE(cached_status(cache(), key, start + 249));
  EXPECT_TRUE(cached_status(cache(), key, start + 249)->changes.empty());
  EXPECT_TRUE(cached_status(cache(), key, start - 5));  // an entry stamped later still serves
  EXPECT_FALSE(cached_status(cache(), key, start + 250));
  EXPECT_FALSE(cached_status(cache(), key + "/", start));  // another spelling is another key

  // Changing operations drop the entry; the next status runs git and sees the file.
  cache().put(key, {{}, std::nullopt, true, util::unix_millis()});
  json::Json staged = call("zulkGitStage", {{"repoPath", key}, {"filePath", "later.txt"}});
  ASSERT_TRUE(staged["success"].get<bool>()) << staged.dump();
  EXPECT_FALSE(cached_status(cache(), key, util::unix_millis()));
  json::Json status = call("zulkGitStatus", {{"repoPath", key}});
  ASSERT_EQ(status["changes"].size(), 1u);
  EXPECT_EQ(status["changes"][0]["status"], "added");
  EXPECT_TRUE(cached_status(cache(), key, util::unix_millis()));  // the answer was stored
  cache().remove(key);
}

TEST_F(StatusTest, FoldersOutsideRepositoriesFailAndFailuresAreCached) {
  TempDir plain;
  std::string path = std::filesystem::canonical(plain.path()).string();
  std::string refusal = "\"" + path + "\" 不是一个有效的Git仓库，请先初始化Git仓库或检查路径";
  EXPECT_EQ(call("zulkGitStatus", {{"repoPath", path}}),
            json::Json({{"success", false}, {"changes", json::Json::array()}, {"error", refusal}}));
  ASSERT_TRUE(cached_status(cache(), path, util::unix_millis()));
  EXPECT_EQ(cached_status(cache(), path, util::unix_millis())->error, refusal);
  EXPECT_EQ(call("zulkGitStaged", {{"repoPath", path}})["error"], refusal);
  cache().remove(path);
}

// git status runs in the folder asked for, beside the probe that finds the root: from a
// subfolder the whole work tree is listed with paths and full paths from the root, and the
// folders the probe refuses give its refusal.
TEST_F(StatusTest, AFolderInsideTheTreeListsTheWholeTreeFromItsRoot) {
  GitRepo repo;
  seed(repo);
  repo.commit_file("deep/er/kept.txt", "k\n", "deep");
  repo.write("README.md", "changed\n");
  repo.write("top new.txt", "x");
  repo.write("deep/er/new.txt", "x");
  repo.git({"mv", "deep/er/kept.txt", "moved.txt"});
  const std::string root = repo.root_text();
  const json::Json result = call("zulkGitStatus", {{"repoPath", root + "/deep/er"}});
  ASSERT_TRUE(result["success"].get<bool>()) << result.dump();
  std::string listing;
  for (const json::Json& change : result["changes"])
    listing += change["path"].get<std::string>() + "=" + change["fullPath"].get<std::string>() +
               ":" + change["status"].get<std::string>() + "|";
  EXPECT_EQ(listing, "README.md=" + root + "/README.md:modified|moved.txt=" + root +
                         "/moved.txt:renamed|deep/er/new.txt=" + root +
                         "/deep/er/new.txt:untracked|top new.txt=" + root +
                         "/top new.txt:untracked|");

  const std::string refusal = " 不是一个有效的Git仓库，请先初始化Git仓库或检查路径";
  for (const auto& [path, error] : std::vector<std::pair<std::string, std::string>>{
           {root + "/.git", "\"" + root + "/.git\"" + refusal},
           {root + "/.git/objects", "\"" + root + "/.git/objects\"" + refusal},
           {" " + root, "目录不存在:  " + root}}) {
    EXPECT_EQ(call("zulkGitStatus", {{"repoPath", path}}),
              json::Json({{"success", false}, {"changes", json::Json::array()}, {"error", error}}))
        << path;
    cache().remove(path);
  }
  cache().remove(root + "/deep/er");
}

// In the root of a large repository the status is read from two runs at once, a status without
// untracked files and git's list of them; its answer is the whole status's at every step, and
// the steps where the halves could disagree (submodule settings, a .gitmodules) take the whole
// status.
TEST_F(StatusTest, TheTwoHalvesAnswerAsTheWholeStatus) {
  GitRepo repo;
  seed(repo);
  for (int d = 0; d < 120; ++d)
    for (int f = 0; f < 100; ++f)
      repo.write("bulk/folder-" + std::to_string(d) + "/a-file-named-" + std::to_string(f) + ".txt",
                 "x\n");
  const std::string root = repo.root_text();
  std::ofstream(sandbox_.home() / ".gitconfig", std::ios::app)
      << "[core]\n\texcludesFile = " << (sandbox_.home() / "ignore").string() << "\n";
  std::ofstream(sandbox_.home() / "ignore") << "*.tmp\n";
  repo.write(".gitignore", "*.log\n!keep.log\nbuild/\n");
  repo.write(".git/info/exclude", "secret*\n");
  repo.write("dir/b.txt", "b\n");
  repo.write("emb/e.txt", "e\n");
  GitRepo::run_in(repo.root() / "emb", {"init", "-q"});
  GitRepo::run_in(repo.root() / "emb", {"add", "e.txt"});
  GitRepo::run_in(repo.root() / "emb",
                  {"-c", "user.name=x", "-c", "user.email=x@x", "commit", "-q", "-m", "e"});
  repo.git({"add", ".gitignore", "bulk", "dir/b.txt", "emb"});
  repo.git({"commit", "-q", "-m", "tree"});
  ASSERT_GE(std::filesystem::file_size(repo.root() / ".git" / "index"), kStatusHalvesIndexBytes);

  auto expect_whole = [&](const std::string& step) -> std::size_t {
    std::string whole = repo.git({"status", "--porcelain", "-z", "--untracked-files=all"});
    GitStatusResult result = collect_status(cache(), root, util::unix_millis());
    cache().remove(root);
    EXPECT_TRUE(result.success) << step << ": " << result.error.value_or("");
    EXPECT_EQ(json::dump(json::encode(result.changes)),
              json::dump(json::encode(parse_porcelain_z(whole, root))))
        << step;
    return result.changes.size();
  };
  EXPECT_EQ(expect_whole("clean"), 0u);

  repo.write("README.md", "changed\n");
  repo.write("staged.txt", "s\n");
  repo.git({"add", "staged.txt"});
  repo.git({"mv", "dir/b.txt", "dir/c.txt"});
  repo.write("ita.txt", "i\n");
  repo.git({"add", "-N", "ita.txt"});
  repo.write("bulk/folder-7/a-file-named-7.txt", "changed\n");
  std::filesystem::remove(repo.root() / "bulk" / "folder-9" / "a-file-named-9.txt");
  for (const char* name : {"top new.txt", "dir/deep/er/x", "build/out.o", "x.log", "keep.log",
                           "secret.key", "t.tmp", "new\nline", "naïve.txt", "other/o.txt",
                           "emb/untracked.txt"})
    repo.write(name, "u\n");
  GitRepo::run_in(repo.root() / "other", {"init", "-q"});
  std::filesystem::create_directories(repo.root() / "empty" / "inner");
  std::filesystem::create_symlink("README.md", repo.root() / "link");
  EXPECT_GE(expect_whole("changes and untracked files"), 12u);

  // A setting that hides the embedded repository's untracked file from the whole status.
  repo.git({"config", "diff.ignoreSubmodules", "untracked"});
  expect_whole("submodules ignored by a setting");
  repo.git({"config", "--unset", "diff.ignoreSubmodules"});

  // .gitmodules rules read from the index once the file has left the work tree.
  repo.write(".gitmodules", "[submodule \"emb\"]\n\tpath = emb\n\tignore = untracked\n");
  expect_whole(".gitmodules in the work tree");
  repo.git({"add", ".gitmodules"});
  std::filesystem::remove(repo.root() / ".gitmodules");
  expect_whole(".gitmodules only in the index");
}

TEST_F(StatusTest, StagedListsOnlyTheIndex) {
  GitRepo repo;
  seed(repo);
  repo.write("a b/ü.txt", "x");
  repo.write("untracked.txt", "x");
  repo.write("README.md", "changed\n");
  repo.git({"add", "--", "a b/ü.txt"});
  json::Json staged = call("zulkGitStaged", {{"repoPath", repo.root_text()}});
  EXPECT_EQ(staged,
            json::Json::parse(R"({"success":true,"changes":[{"id":"staged-0","path":"a b/ü.txt",)"
                              R"("fullPath":")" +
                              repo.root_text() +
                              R"(/a b/ü.txt","name":"ü.txt","status":"added","staged":true,)"
                              R"("type":"file"}],"error":null})"));
}

}  // namespace
}  // namespace halcyra::zulk_git::ops
