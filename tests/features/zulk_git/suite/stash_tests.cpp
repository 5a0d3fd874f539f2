// The stash: listing, files of one entry, save, apply and pop with conflicts, drop, store
// and branch.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/features/zulk_git/suite/suite_fixture.hpp"

namespace halcyra::zulk_git::suite {
namespace {

using testing::SuiteGitTest;

class StashTest : public SuiteGitTest {
 protected:
  json::Json save(json::Json options) { return call("zulkGitStashSave", {{"options", options}}); }
};

TEST_F(StashTest, SaveListAndFilesOfAnEntry) {
  repo_.commit_file("a.txt", "1\n", "first");
  EXPECT_EQ(call("zulkGitStashList", json::Json::object()), json::Json::array());
  EXPECT_EQ(save(json::Json::object()), nullptr);  // nothing to stash

  repo_.write("a.txt", "2\n");
  repo_.write("new.txt", "n\n");
  mark_cache();
  json::Json first = save({{"message", "  with untracked  "}, {"includeUntracked", true}});
  ASSERT_TRUE(first.is_string());
  EXPECT_FALSE(cache_marked());
  EXPECT_FALSE(std::filesystem::exists(repo_.root() / "new.txt"));
  repo_.write("a.txt", "3\n");
  json::Json second = save({{"paths", {"a.txt"}}});

  json::Json list = call("zulkGitStashList", json::Json::object());
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["reference"], "stash@{0}");
  EXPECT_EQ(list[0]["index"], 0);
  EXPECT_EQ(list[0]["hash"], second);
  EXPECT_EQ(list[1]["hash"], first);
  EXPECT_NE(list[1]["message"].get<std::string>().find("with untracked"), std::string::npos);

  json::Json files = call("zulkGitStashFiles", {{"reference", "stash@{1}"}});
  EXPECT_EQ(files["base"].get<std::string>().size(), 40u);
  ASSERT_EQ(files["files"].size(), 1u);
  EXPECT_EQ(files["files"][0]["path"], "a.txt");
  ASSERT_EQ(files["untracked"].size(), 1u);
  EXPECT_EQ(files["untracked"][0]["status"], "added");
  EXPECT_EQ(call("zulkGitStashFiles", {{"reference", "stash@{0}"}})["untracked"],
            json::Json::array());
}

TEST_F(StashTest, ReferencesOutsideTheStashFormAreRefused) {
  repo_.commit_file("a.txt", "1\n", "first");
  repo_.write("a.txt", "2\n");
  save(json::Json::object());
  for (std::string ref : {"0", " stash@{0}", "stash@{}", "stash@{0}^", "HEAD"}) {
    EXPECT_EQ(reject("zulkGitStashFiles", {{"reference", ref}}), "非法 stash 引用: " + ref);
    EXPECT_EQ(reject("zulkGitStashDrop", {{"reference", ref}}), "非法 stash 引用: " + ref);
    EXPECT_EQ(reject("zulkGitStashApply",
                     {{"reference", ref}, {"pop", false}, {"restoreIndex", false}}),
              "非法 stash 引用: " + ref);
  }
  EXPECT_EQ(reject("zulkGitStashFiles", {{"reference", "stash@{7}"}}),
            "无法解析提交: stash@{7}^1");
  EXPECT_EQ(reject("zulkGitStashDrop", {{"reference", "stash@{7}"}}), "找不到 stash@{7}");
  EXPECT_EQ(reject("zulkGitStashSave", {{"options", {{"paths", {"a.txt", "../out"}}}}}),
            "文件不在仓库内: ../out");
  EXPECT_EQ(reject("zulkGitStashBranch", {{"reference", "stash@{0}"}, {"branch", "-b"}}),
            "非法引用: -b");
  EXPECT_EQ(call("zulkGitStashList", json::Json::object()).size(), 1u);
}

TEST_F(StashTest, ApplyStopsOnConflictsPopDropStoreAndBranch) {
  repo_.commit_file("a.txt", "1\n", "first");
  repo_.write("a.txt", "stashed\n");
  const std::string hash = save(json::Json::object());
  repo_.commit_file("a.txt", "committed\n", "second");

  mark_cache();
  json::Json clash = call("zulkGitStashApply",
                          {{"reference", "stash@{0}"}, {"pop", true}, {"restoreIndex", false}});
  EXPECT_TRUE(clash["conflicts"].get<bool>());
  EXPECT_NE(clash["output"].get<std::string>().find("CONFLICT"), std::string::npos);
  EXPECT_FALSE(cache_marked());
  // A pop that stopped keeps its entry.
  EXPECT_EQ(call("zulkGitStashList", json::Json::object()).size(), 1u);
  repo_.git({"reset", "-q", "--hard"});

  json::Json dropped = call("zulkGitStashDrop", {{"reference", "stash@{0}"}});
  EXPECT_EQ(dropped["hash"], hash);
  EXPECT_EQ(call("zulkGitStashList", json::Json::object()), json::Json::array());

  EXPECT_EQ(call("zulkGitStashStore", {{"hash", hash}, {"message", " "}}), nullptr);
  json::Json stored = call("zulkGitStashList", json::Json::object());
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0]["message"], "restored stash");
  EXPECT_EQ(reject("zulkGitStashStore", {{"hash", "nosuch"}, {"message", "m"}}),
            "无法解析提交: nosuch");

  EXPECT_EQ(call("zulkGitStashBranch", {{"reference", "stash@{0}"}, {"branch", "from-stash"}}),
            nullptr);
  EXPECT_EQ(trimmed(repo_.git({"branch", "--show-current"})), "from-stash");
  EXPECT_EQ(repo_.git({"show", ":a.txt"}), "1\n");
  EXPECT_NE(repo_.git({"diff"}).find("+stashed"), std::string::npos);
  EXPECT_EQ(call("zulkGitStashList", json::Json::object()), json::Json::array());
}

// git's unmerged list is read as git prints it: a file whose name is white space alone is a
// conflicted file like any other, and the apply answers the stop rather than git's refusal.
TEST_F(StashTest, AConflictOnAFileNamedWithBlanksAloneIsAConflict) {
  for (const std::string name : {" ", "  ", "\t", "\n"}) {
    SCOPED_TRACE(::testing::PrintToString(name));
    repo_.git({"reset", "-q", "--hard"});
    repo_.git({"clean", "-fdq"});
    repo_.commit_file(name, "1\n", "first");
    repo_.write(name, "stashed\n");
    save(json::Json::object());
    repo_.commit_file(name, "committed\n", "second");
    json::Json clash = call("zulkGitStashApply",
                            {{"reference", "stash@{0}"}, {"pop", false}, {"restoreIndex", false}});
    EXPECT_EQ(clash["conflicts"], true) << clash.dump();
    EXPECT_NE(clash["output"].get<std::string>().find("CONFLICT"), std::string::npos);
    repo_.git({"reset", "-q", "--hard"});
    repo_.git({"stash", "drop", "-q"});
  }
}

TEST_F(StashTest, ApplyWithoutConflictAnswersCleanly) {
  repo_.commit_file("a.txt", "1\n", "first");
  repo_.write("a.txt", "2\n");
  repo_.git({"add", "a.txt"});
  save(json::Json::object());
  json::Json applied = call("zulkGitStashApply",
                            {{"reference", "stash@{0}"}, {"pop", false}, {"restoreIndex", true}});
  EXPECT_FALSE(applied["conflicts"].get<bool>());
  EXPECT_EQ(repo_.git({"diff", "--cached", "--name-only"}), "a.txt\n");
  EXPECT_EQ(call("zulkGitStashList", json::Json::object()).size(), 1u);
}

}  // namespace
}  // namespace halcyra::zulk_git::suite
