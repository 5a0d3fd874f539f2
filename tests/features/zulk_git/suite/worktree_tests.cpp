// Linked worktrees: list, add, lock, move, remove and upkeep.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "tests/features/zulk_git/suite/suite_fixture.hpp"
#include "features/zulk_git/suite/worktree.hpp"

namespace halcyra::zulk_git::suite {
namespace {

using testing::SuiteGitTest;

class WorktreeTest : public SuiteGitTest {
 protected:
  WorktreeTest() { repo_.commit_file("a.txt", "1\n", "first"); }
  json::Json list() { return call("zulkGitWorktreeList", json::Json::object()); }
  std::string sibling(const std::string& name) const {
    return (repo_.root().parent_path() / name).string();
  }
};

TEST(WorktreePaths, RelativePathsJoinTheRootAndOptionLikeOnesAreRefused) {
  const std::filesystem::path root = "/repo";
  // The folder as named: white space at either end is part of its name.
  EXPECT_EQ(resolve_worktree_path(root, "../wt"), "/repo/../wt");
  EXPECT_EQ(resolve_worktree_path(root, "../wt "), "/repo/../wt ");
  EXPECT_EQ(resolve_worktree_path(root, " wt"), "/repo/ wt");
  EXPECT_EQ(resolve_worktree_path(root, "/abs/wt"), "/abs/wt");
  for (std::string bad : {"", "  ", " -f", "a\tb", "a\x7f"})
    EXPECT_THROW(
        {
          try {
            resolve_worktree_path(root, bad);
          } catch (const util::Error& e) {
            EXPECT_EQ(std::string(e.what()), "路径无效: " + bad);
            throw;
          }
        },
        util::Error);
}

TEST_F(WorktreeTest, AddListLockMoveAndRemove) {
  json::Json only = list();
  ASSERT_EQ(only.size(), 1u);
  EXPECT_TRUE(only[0]["isMain"].get<bool>());
  EXPECT_TRUE(only[0]["isCurrent"].get<bool>());
  EXPECT_EQ(only[0]["branch"], "main");

  const std::string linked_name = repo_.root().filename().string() + "-feature";
  const std::string added = call("zulkGitWorktreeAdd",
                                 {{"options", {{"path", "../" + linked_name},
                                               {"newBranch", " feature/login "},
                                               {"branch", "ignored"}}}});
  EXPECT_EQ(added, (repo_.root() / ".." / linked_name).string());
  json::Json two = list();
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[1]["branch"], "feature/login");
  EXPECT_FALSE(two[1]["isMain"].get<bool>());
  EXPECT_FALSE(two[1]["isCurrent"].get<bool>());

  EXPECT_EQ(call("zulkGitWorktreeLock",
                 {{"path", added}, {"lock", true}, {"reason", "  on usb disk "}}),
            nullptr);
  EXPECT_EQ(list()[1]["lockReason"], "on usb disk");
  EXPECT_NE(reject("zulkGitWorktreeRemove", {{"path", added}, {"force", false}}).find("locked"),
            std::string::npos);
  EXPECT_EQ(call("zulkGitWorktreeLock", {{"path", added}, {"lock", false}, {"reason", "x"}}),
            nullptr);
  EXPECT_FALSE(list()[1]["locked"].get<bool>());

  const std::string moved = sibling(linked_name + "-moved");
  EXPECT_EQ(call("zulkGitWorktreeMove", {{"path", added}, {"newPath", moved}}), nullptr);
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(moved) / "a.txt"));
  EXPECT_EQ(call("zulkGitWorktreeRemove", {{"path", moved}, {"force", true}}), nullptr);
  EXPECT_EQ(list().size(), 1u);
  EXPECT_EQ(call("zulkGitWorktreeMaintain", {{"action", "prune"}}), "");
}

// A blank at the end of a worktree's folder is part of its name: adding, locking, moving and
// removing it never touches the worktree of the trimmed name beside it.
TEST_F(WorktreeTest, AFolderEndingInABlankIsItsOwnWorktree) {
  const std::string twin = sibling(repo_.root().filename().string() + "-twin");
  repo_.git({"worktree", "add", "-q", "-b", "twin", twin});
  const std::string named = twin + " ";
  EXPECT_EQ(call("zulkGitWorktreeAdd", {{"options", {{"path", named}, {"newBranch", "blank"}}}}),
            named);
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(named) / "a.txt"));
  json::Json three = list();
  ASSERT_EQ(three.size(), 3u);
  std::vector<std::string> paths;
  for (const json::Json& entry : three) paths.push_back(entry["path"]);
  EXPECT_NE(std::find(paths.begin(), paths.end(), named), paths.end()) << three.dump();
  EXPECT_EQ(call("zulkGitWorktreeLock", {{"path", named}, {"lock", true}, {"reason", "usb"}}),
            nullptr);
  EXPECT_EQ(repo_.git({"worktree", "list", "--porcelain"}).find("locked usb"),
            repo_.git({"worktree", "list", "--porcelain"}).rfind("locked usb"));
  EXPECT_EQ(call("zulkGitWorktreeLock", {{"path", named}, {"lock", false}}), nullptr);
  const std::string moved = named + "moved ";
  EXPECT_EQ(call("zulkGitWorktreeMove", {{"path", named}, {"newPath", moved}}), nullptr);
  EXPECT_EQ(call("zulkGitWorktreeRemove", {{"path", moved}, {"force", true}}), nullptr);
  EXPECT_FALSE(std::filesystem::exists(moved));
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(twin) / "a.txt"));
  EXPECT_EQ(list().size(), 2u);
  repo_.git({"worktree", "remove", "--force", twin});
}

TEST_F(WorktreeTest, RefusalsComeBeforeGit) {
  // A sibling of the repository that no other run shares, so a folder left in the temporary
  // folder by someone else cannot change the answers.
  const std::string sibling = "../" + repo_.root().filename().string() + "-wt";
  struct Case {
    std::string command;
    json::Json args;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"zulkGitWorktreeAdd", {{"options", {{"path", " -f"}, {"branch", "main"}}}}, "路径无效:  -f"},
      {"zulkGitWorktreeAdd", {{"options", {{"path", sibling}, {"newBranch", "  "}}}},
       "请选择要检出的分支"},
      {"zulkGitWorktreeAdd",
       {{"options", {{"path", sibling}, {"detach", true}, {"startPoint", "-p"}}}}, "非法引用: -p"},
      {"zulkGitWorktreeMove", {{"path", sibling}, {"newPath", ""}}, "路径无效: "},
      {"zulkGitWorktreeMaintain", {{"action", "Prune"}}, "未知操作: Prune"},
      {"zulkGitWorktreeMaintain", {{"action", " prune"}}, "未知操作:  prune"},
  };
  for (const auto& c : cases) EXPECT_EQ(reject(c.command, c.args), c.text) << c.command;
  EXPECT_FALSE(std::filesystem::exists(repo_.root() / sibling));
  EXPECT_NE(reject("zulkGitWorktreeRemove", {{"path", sibling}}).find("force"), std::string::npos);
}

}  // namespace
}  // namespace halcyra::zulk_git::suite

namespace halcyra::zulk_git::suite {
namespace {

TEST(WorktreeBlocks, BlocksCloseOnEmptyLinesAndKeepTheirFlags) {
  std::string output =
      "worktree /main\nbare\n\n"
      "worktree /dropped\nHEAD 1111\n"
      "worktree /wt\nHEAD abcd\nbranch refs/heads/refs/heads/feature/login\nlocked moved to usb disk\n\n"
      "worktree /gone\ndetached\nlocked\nprunable gitdir file points to non-existent location";
  for (char& c : output)
    if (c == '\n') c = '\0';  // git's -z form
  std::vector<WorktreeEntry> entries = parse_worktree_blocks(output);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].path, "/main");
  EXPECT_TRUE(entries[0].bare);
  EXPECT_TRUE(entries[0].is_main);
  EXPECT_EQ(entries[0].head, std::nullopt);
  EXPECT_EQ(entries[1].path, "/wt");
  EXPECT_EQ(entries[1].branch, "feature/login");
  EXPECT_EQ(entries[1].lock_reason, "moved to usb disk");
  EXPECT_FALSE(entries[1].is_main);
  EXPECT_TRUE(entries[2].detached);
  EXPECT_TRUE(entries[2].locked);
  EXPECT_EQ(entries[2].lock_reason, std::nullopt);
  EXPECT_TRUE(entries[2].prunable);
}

}  // namespace
}  // namespace halcyra::zulk_git::suite
