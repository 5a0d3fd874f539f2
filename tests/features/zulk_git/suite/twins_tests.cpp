// Repository folders named with a blank at their end: "p " is another repository than "p"
// beside it. Every command that takes a repository runs on "p " and must leave "p" as it was,
// and git's own trace must show the command's git runs opening "p ", none opening "p".
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>

#include "ipc/command_table.hpp"
#include "tests/features/zulk_git/suite/suite_fixture.hpp"

namespace halcyra::zulk_git::suite {
namespace {

namespace fs = std::filesystem;
using json::Json;
using testing::SuiteGitTest;
using testing::TempDir;
using testing::git_ok;
using testing::read_text;
using testing::write_text;

// A repository with history, a branch, a tag, a remote, a stash, a staged, an unstaged and an
// untracked change, so that every command finds something to act on.
void build_repository(const fs::path& root, const fs::path& remote) {
  fs::create_directories(root);
  git_ok(remote.parent_path(), {"init", "-q", "--bare", "-b", "main", remote.string()});
  git_ok(root, {"init", "-q", "-b", "main"});
  git_ok(root, {"config", "user.name", "Tester"});
  git_ok(root, {"config", "user.email", "tester@example.com"});
  write_text(root / "a.txt", "a\n");
  write_text(root / "b.txt", "b\n");
  git_ok(root, {"add", "-A"});
  git_ok(root, {"commit", "-q", "-m", "first"});
  git_ok(root, {"branch", "side"});
  write_text(root / "a.txt", "a2\n");
  git_ok(root, {"commit", "-q", "-am", "second"});
  git_ok(root, {"tag", "v1"});
  git_ok(root, {"remote", "add", "origin", remote.string()});
  git_ok(root, {"push", "-q", "-u", "origin", "main", "side"});
  write_text(root / "b.txt", "b stashed\n");
  git_ok(root, {"stash", "push", "-q", "-m", "kept"});
  write_text(root / "c.txt", "c\n");
  git_ok(root, {"add", "c.txt"});
  write_text(root / "a.txt", "a edited\n");
  write_text(root / "new.txt", "untracked\n");
}

// What git holds of the repository and what lies in its folder, .git's own files left out
// but its hooks and configuration kept.
std::string state_of(const fs::path& root) {
  std::string text;
  std::map<std::string, std::string> entries;  // sorted, whatever order the folder lists
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"for-each-ref", "--format=%(refname) %(objectname)"},
                                             {"rev-parse", "HEAD"},
                                             {"symbolic-ref", "-q", "HEAD"},
                                             {"ls-files", "-s"},
                                             {"status", "--porcelain", "-uall", "--ignored"},
                                             {"config", "--local", "--list"},
                                             {"stash", "list", "--format=%H %gs"},
                                             {"worktree", "list", "--porcelain"}})
    text += testing::git_outcome(root, args).out + "--\n";
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    const fs::path relative = it->path().lexically_relative(root);
    if (relative == ".git/objects" || relative == ".git/logs" || relative == ".git/refs") {
      it.disable_recursion_pending();
      continue;
    }
    if (relative.string().starts_with(".git/") && relative != ".git/hooks" &&
        !relative.string().starts_with(".git/hooks/"))
      continue;
    entries[relative.string()] = it->is_regular_file() ? ": " + read_text(it->path()) : "/\n";
  }
  for (const auto& [name, entry] : entries) text += name + entry;
  return text;
}

// The work trees of the repositories git's runs opened, one per run that opened one: the
// "worktree" of each "def_repo" event of git's trace2 event stream, its JSON escapes undone.
std::vector<std::string> opened_work_trees(const std::string& trace) {
  std::vector<std::string> folders;
  std::istringstream lines(trace);
  const std::string key = "\"worktree\":\"";
  for (std::string line; std::getline(lines, line);) {
    if (line.find("\"event\":\"def_repo\"") == std::string::npos) continue;
    std::size_t at = line.find(key);
    if (at == std::string::npos) continue;
    std::string folder;
    for (std::size_t i = at + key.size(); i < line.size() && line[i] != '"'; ++i) {
      if (line[i] == '\\' && i + 1 < line.size()) {
        const char escaped = line[++i];
        folder += escaped == 'n' ? '\n' : escaped == 't' ? '\t' : escaped;
      } else {
        folder += line[i];
      }
    }
    folders.push_back(folder);
  }
  return folders;
}

bool within(const std::string& folder, const fs::path& root) {
  return folder == root.string() || folder.starts_with(root.string() + "/");
}

// The arguments of every command that takes a repository, beyond repoPath, chosen so that the
// command acts (or at least opens the repository and asks git).
const std::map<std::string, Json>& repository_commands() {
  static const std::map<std::string, Json> commands = [] {
    const Json flow = {{"initialized", true},       {"mainBranch", "main"},
                       {"developBranch", "develop"}, {"featurePrefix", "feature/"},
                       {"bugfixPrefix", "bugfix/"},  {"releasePrefix", "release/"},
                       {"hotfixPrefix", "hotfix/"},  {"supportPrefix", "support/"},
                       {"versionTagPrefix", "v"}};
    const std::string patch =
        "diff --git a/d.txt b/d.txt\nnew file mode 100644\n--- /dev/null\n+++ b/d.txt\n"
        "@@ -0,0 +1 @@\n+d\n";
    return std::map<std::string, Json>{
        {"zulkGitRepoOverview", Json::object()},
        {"zulkGitCapabilities", Json::object()},
        {"zulkGitConfigRead", Json::object()},
        {"zulkGitConfigWrite", {{"scope", "local"}, {"key", "user.name"}, {"value", "Twin"}}},
        {"zulkGitDiffText", {{"request", {{"path", "a.txt"}, {"mode", "unstaged"}}}}},
        {"zulkGitStagePaths", {{"paths", {"a.txt", "new.txt"}}}},
        {"zulkGitUnstagePaths", {{"paths", {"c.txt"}}}},
        {"zulkGitDiscardPaths", {{"paths", {"a.txt"}}, {"untracked", {"new.txt"}}}},
        {"zulkGitReadBlob", {{"rev", ""}, {"path", "c.txt"}}},
        {"zulkGitTree", {{"rev", "HEAD"}}},
        {"zulkGitApplyPatch", {{"patch", patch}, {"cached", false}, {"reverse", false}}},
        {"zulkGitStopTracking", {{"paths", {"b.txt"}}}},
        {"zulkGitAddToGitignore", {{"pattern", "*.log"}}},
        {"zulkGitRestoreFile", {{"path", "a.txt"}, {"rev", "HEAD~1"}}},
        {"zulkGitHistory", {{"query", Json::object()}}},
        {"zulkGitCommitInfo", {{"hash", "HEAD"}}},
        {"zulkGitCompare", {{"base", "HEAD~1"}, {"target", "HEAD"}}},
        {"zulkGitReflog", Json::object()},
        {"zulkGitGrep", {{"query", "a"}, {"ignoreCase", false}}},
        {"zulkGitCommitAdvanced", {{"options", {{"message", "twin"}}}}},
        {"zulkGitReset", {{"target", "HEAD~1"}, {"mode", "hard"}}},
        {"zulkGitResetPreview", {{"target", "HEAD~1"}}},
        {"zulkGitSquash", {{"base", "HEAD~1"}, {"message", "squashed"}}},
        {"zulkGitUndoLastCommit", {{"expectedHead", ""}}},
        {"zulkGitStashList", Json::object()},
        {"zulkGitStashFiles", {{"reference", "stash@{0}"}}},
        {"zulkGitStashSave", {{"options", {{"includeUntracked", true}}}}},
        {"zulkGitStashApply", {{"reference", "stash@{0}"}, {"pop", true}, {"restoreIndex", false}}},
        {"zulkGitStashDrop", {{"reference", "stash@{0}"}}},
        {"zulkGitStashStore", {{"hash", "stash@{0}"}, {"message", "again"}}},
        {"zulkGitStashBranch", {{"reference", "stash@{0}"}, {"branch", "from-stash"}}},
        {"zulkGitWorktreeList", Json::object()},
        {"zulkGitWorktreeAdd", {{"options", {{"path", "../wt"}, {"newBranch", "wt"}}}}},
        {"zulkGitWorktreeRemove", {{"path", "../wt"}, {"force", true}}},
        {"zulkGitWorktreeMove", {{"path", "../wt"}, {"newPath", "../wt2"}}},
        {"zulkGitWorktreeLock", {{"path", "../wt"}, {"lock", true}}},
        {"zulkGitWorktreeMaintain", {{"action", "prune"}}},
        {"zulkGitMerge", {{"options", {{"target", "side"}, {"noFf", true}}}}},
        {"zulkGitRebase", {{"onto", "side"}, {"autostash", true}}},
        {"zulkGitCherryPick", {{"hashes", {"side"}}, {"noCommit", true}}},
        {"zulkGitRevert", {{"hash", "HEAD"}, {"noCommit", true}}},
        {"zulkGitFormatPatch", {{"hashes", {"HEAD"}}}},
        {"zulkGitApplyMailPatch", {{"patch", patch}, {"threeWay", false}}},
        {"zulkGitConflictVersions", {{"path", "a.txt"}}},
        {"zulkGitResolveConflict",
         {{"path", "a.txt"}, {"strategy", "content"}, {"content", "resolved\n"}}},
        {"zulkGitOperationControl", {{"action", "abort"}}},
        {"zulkGitHeadMessage", Json::object()},
        {"zulkGitCommitContext", Json::object()},
        {"zulkGitRefs", Json::object()},
        {"zulkGitBranchCreate", {{"name", "made"}, {"checkout", true}}},
        {"zulkGitBranchDelete", {{"name", "side"}, {"force", true}}},
        {"zulkGitBranchRename", {{"name", "side"}, {"newName", "renamed"}}},
        {"zulkGitCheckoutRef", {{"target", "side"}, {"detach", false}}},
        {"zulkGitTagCreate", {{"name", "v2"}, {"force", false}}},
        {"zulkGitTagDelete", {{"name", "v1"}}},
        {"zulkGitTagPush", {{"remote", "origin"}, {"name", "v1"}, {"delete", false}, {"force", false}}},
        {"zulkGitSetUpstream", {{"branch", "side"}, {"upstream", "origin/side"}}},
        {"zulkGitRemoteBranchDelete", {{"remote", "origin"}, {"branch", "side"}}},
        {"zulkGitRemotes", Json::object()},
        {"zulkGitRemoteAdd", {{"name", "extra"}, {"url", "/nowhere/extra.git"}}},
        {"zulkGitRemoteRemove", {{"name", "origin"}}},
        {"zulkGitRemoteRename", {{"name", "origin"}, {"newName", "upstream"}}},
        {"zulkGitRemoteSetUrl", {{"name", "origin"}, {"url", "/nowhere/other.git"}}},
        {"zulkGitFetch", {{"options", {{"prune", true}, {"tags", true}}}}},
        {"zulkGitPull", {{"options", {{"autostash", true}}}}},
        {"zulkGitPushAdvanced", {{"options", {{"remote", "origin"}, {"branch", "main"}}}}},
        {"zulkGitFlowInit", {{"config", flow}}},
        {"zulkGitFlowState", Json::object()},
        {"zulkGitFlowStart", {{"kind", "feature"}, {"name", "f1"}}},
        {"zulkGitFlowFinish", {{"options", {{"kind", "feature"}, {"name", "f1"}}}}},
        {"zulkGitSubmoduleList", Json::object()},
        {"zulkGitSubmoduleAdd", {{"url", "/nowhere/sub.git"}, {"path", "sub"}}},
        {"zulkGitSubmoduleUpdate", {{"options", Json::object()}}},
        {"zulkGitSubmoduleSync", Json::object()},
        {"zulkGitSubmoduleSetUrl", {{"path", "sub"}, {"url", "/nowhere/sub.git"}}},
        {"zulkGitSubmoduleDeinit", {{"path", "sub"}, {"force", true}}},
        {"zulkGitSubmoduleRemove", {{"path", "sub"}}},
        {"zulkGitSubtreeList", Json::object()},
        {"zulkGitSubtreeAction",
         {{"action", "link"}, {"prefix", "lib"}, {"remote", "/r"}, {"branch", "main"},
          {"squash", false}}},
        {"zulkGitLfsState", Json::object()},
        {"zulkGitLfsAction", {{"action", "track"}, {"pattern", "*.bin"}}},
        {"zulkGitIsRepo", Json::object()},
        {"zulkGitInit", Json::object()},
        {"zulkGitStatus", Json::object()},
        {"zulkGitStaged", Json::object()},
        {"zulkGitStage", {{"filePath", "a.txt"}}},
        {"zulkGitUnstage", {{"filePath", "c.txt"}}},
        {"zulkGitUnstageAll", Json::object()},
        {"zulkGitDiscard", {{"filePath", "a.txt"}}},
        {"zulkGitDiscardAll", Json::object()},
        {"zulkGitCommit", {{"message", "twin"}}},
        {"zulkGitPush", {{"remote", "origin"}, {"branch", "main"}}},
        {"zulkGitCommitPush", {{"message", "twin"}, {"remote", "origin"}, {"branch", "main"}}},
        {"zulkGitLog", Json::object()},
        {"zulkGitBranches", Json::object()},
        {"zulkGitCheckout", {{"branchName", "side"}}},
        {"zulkGitCreateBranch", {{"branchName", "made"}, {"checkout", true}}},
        {"zulkGitCommitDetails", {{"commitHash", "HEAD"}}},
        {"zulkGitFileDiff", {{"commitHash", "HEAD"}, {"filePath", "a.txt"}}},
        {"zulkGitShow", {{"filePath", "a.txt"}}},
    };
  }();
  return commands;
}

TEST(RepositoryCommands, EveryCommandThatTakesARepositoryIsInTheTable) {
  ipc::CommandTable table;
  testing::bind_commands_under_test(table);
  std::vector<std::string> missing;
  for (const ipc::CommandEntry& entry : table.entries()) {
    if (!entry.handler || !entry.arguments || !entry.name.starts_with("zulkGit")) continue;
    const std::vector<ipc::ArgShape> shapes = entry.arguments();
    if (std::none_of(shapes.begin(), shapes.end(),
                     [](const ipc::ArgShape& shape) { return shape.key == "repoPath"; }))
      continue;
    if (!repository_commands().contains(std::string(entry.name)))
      missing.push_back(std::string(entry.name));
  }
  EXPECT_EQ(missing, std::vector<std::string>{}) << "each needs a row in repository_commands()";
}

class TwinRepositories : public SuiteGitTest {
 protected:
  TwinRepositories() : base_(fs::canonical(sandbox_dir_.path())) {
    build_repository(plain(), base_ / "p.git");
    build_repository(base_ / "template", base_ / "template.git");
  }
  fs::path plain() const { return base_ / "p"; }
  fs::path twin() const { return base_ / "p "; }
  // "p " afresh: the template's copy, its own remote beside it.
  void make_twin() {
    for (const char* gone : {"p ", "p .git", "wt", "wt2"}) fs::remove_all(base_ / gone);
    fs::copy(base_ / "template", twin(), fs::copy_options::recursive);
    fs::copy(base_ / "template.git", base_ / "p .git", fs::copy_options::recursive);
    git_ok(twin(), {"remote", "set-url", "origin", (base_ / "p .git").string()});
  }

  TempDir sandbox_dir_;
  fs::path base_;
};

TEST_F(TwinRepositories, EveryCommandOnTheBlankEndedTwinLeavesTheOtherAsItWas) {
  git_ok(plain(), {"config", "--global", "protocol.file.allow", "always"});
  const std::string before = state_of(plain());
  TempDir traces;
  for (const auto& [command, arguments] : repository_commands()) {
    SCOPED_TRACE(command);
    make_twin();
    const fs::path trace = traces.path() / (command + ".trace");
    ::setenv("GIT_TRACE2_EVENT", trace.c_str(), 1);
    Json args = arguments;
    args["repoPath"] = twin().string();
    const testing::InvokeResult result = app_.invoke(command, args);
    ::unsetenv("GIT_TRACE2_EVENT");
    const std::vector<std::string> folders = opened_work_trees(read_text(trace));
    EXPECT_TRUE(std::any_of(folders.begin(), folders.end(),
                            [&](const std::string& f) { return within(f, twin()); }))
        << "no git run opened \"p \": " << (result.ok ? result.dump() : result.error);
    for (const std::string& folder : folders)
      EXPECT_FALSE(within(folder, plain())) << "git opened " << folder;
    EXPECT_EQ(state_of(plain()), before);
  }
}

TEST_F(TwinRepositories, DiscardAllAndInitActOnTheFolderNamed) {
  make_twin();
  // The twin's changes go, the other's edit and untracked file stay.
  Json discarded = app_.invoke("zulkGitDiscardAll", {{"repoPath", twin().string()}}).value;
  EXPECT_EQ(discarded["success"], true) << discarded.dump();
  EXPECT_EQ(read_text(twin() / "a.txt"), "a2\n");
  EXPECT_FALSE(fs::exists(twin() / "new.txt"));
  EXPECT_EQ(read_text(plain() / "a.txt"), "a edited\n");
  EXPECT_EQ(read_text(plain() / "new.txt"), "untracked\n");

  // A plain folder ending in a blank beside another: git init makes the named one a repository.
  fs::create_directories(base_ / "plain");
  fs::create_directories(base_ / "plain ");
  Json made = app_.invoke("zulkGitInit", {{"repoPath", (base_ / "plain ").string()}}).value;
  EXPECT_EQ(made["success"], true) << made.dump();
  EXPECT_TRUE(fs::is_directory(base_ / "plain " / ".git"));
  EXPECT_FALSE(fs::exists(base_ / "plain" / ".git"));
}

TEST_F(TwinRepositories, AFolderWhoseNameEndsInABlankOrALineFeedOpensAsItself) {
  // Alone (no folder of the trimmed name beside it), and beside one.
  for (const std::string name : {"solo ", "p\n", " lead"}) {
    SCOPED_TRACE(name);
    const fs::path root = base_ / name;
    fs::copy(base_ / "template", root, fs::copy_options::recursive);
    const std::string path = root.string();
    Json status = app_.invoke("zulkGitStatus", {{"repoPath", path}}).value;
    EXPECT_EQ(status["success"], true) << status.dump();
    std::vector<std::string> changed;
    for (const Json& file : status["changes"]) changed.push_back(file["path"]);
    std::sort(changed.begin(), changed.end());
    EXPECT_EQ(changed, (std::vector<std::string>{"a.txt", "c.txt", "new.txt"})) << status.dump();
    EXPECT_EQ(app_.invoke("zulkGitIsRepo", {{"repoPath", path}}).value,
              Json({{"isRepo", true}, {"path", path}, {"error", nullptr}}));
    testing::InvokeResult history =
        app_.invoke("zulkGitHistory", {{"repoPath", path}, {"query", Json::object()}});
    ASSERT_TRUE(history.ok) << history.error;
    EXPECT_EQ(history.value["commits"].size(), 2u) << history.dump();
    // From a folder inside it, the root is still this one.
    fs::create_directories(root / "deep" / "er");
    EXPECT_EQ(app_.invoke("zulkGitIsRepo", {{"repoPath", (root / "deep" / "er").string()}})
                  .value["path"],
              path);
  }
  // White space alone is still no folder.
  for (const char* blank : {"", " ", "\t\n"})
    for (const char* command : {"zulkGitRefs", "zulkGitStashList", "zulkGitWorktreeList"})
      EXPECT_EQ(app_.invoke(command, {{"repoPath", blank}}).error, "目录路径不能为空") << command;
}

}  // namespace
}  // namespace halcyra::zulk_git::suite
