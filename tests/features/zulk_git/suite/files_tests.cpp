// Blobs and folders of any revision, patches, untracking, ignore patterns and restoring.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/features/zulk_git/suite/suite_fixture.hpp"
#include "util/files.hpp"

namespace halcyra::zulk_git::suite {
namespace {

using testing::SuiteGitTest;

class FilesTest : public SuiteGitTest {
 protected:
  json::Json blob(const std::string& rev, const std::string& path) {
    return call("zulkGitReadBlob", {{"rev", rev}, {"path", path}});
  }
  static json::Json content(const std::string& text) {
    return {{"exists", true}, {"isBinary", false}, {"content", text}};
  }
  const json::Json missing = {{"exists", false}, {"isBinary", false}, {"content", ""}};
};

TEST_F(FilesTest, BlobsFromARevisionTheIndexAStageAndTheWorkTree) {
  repo_.commit_file("a.txt", "committed\n", "first");
  repo_.write("a.txt", "staged\n");
  repo_.git({"add", "a.txt"});
  repo_.write("a.txt", "working\n");
  repo_.write("only-here.txt", "x\n");
  repo_.write("nul.bin", std::string("a\0b", 3));

  EXPECT_EQ(blob("HEAD", "a.txt"), content("committed\n"));
  EXPECT_EQ(blob(" ", "a.txt"), content("staged\n"));
  EXPECT_EQ(blob(":0", "a.txt"), content("staged\n"));
  EXPECT_EQ(blob(" :w ", "a.txt"), content("working\n"));
  EXPECT_EQ(blob("HEAD", "only-here.txt"), missing);
  EXPECT_EQ(blob(":w", "gone.txt"), missing);
  EXPECT_EQ(blob(":w", "nul.bin"), json::Json({{"exists", true}, {"isBinary", true}, {"content", ""}}));
  EXPECT_EQ(reject("zulkGitReadBlob", {{"rev", "-p"}, {"path", "a.txt"}}), "非法引用: -p");
  EXPECT_EQ(reject("zulkGitReadBlob", {{"rev", "HEAD"}, {"path", ""}}), "文件路径不能为空");
}

// A name that begins like a stage ("0:", "2:") is still that file: its index version is its
// own, never stage 0 or 2 of the name after the colon.
TEST_F(FilesTest, TheIndexVersionOfANameThatLooksLikeAStageIsItsOwn) {
  const std::vector<std::string> names = {"0:b.txt", "2:b.txt", "b.txt", "3:0:b.txt"};
  for (const std::string& name : names) repo_.write(name, "head " + name + "\n");
  repo_.git({"add", "-A"});
  repo_.git({"commit", "-q", "-m", "first"});
  for (const std::string& name : names) {
    repo_.write(name, "index " + name + "\n");
    repo_.git({"add", "--", name});
    repo_.write(name, "work " + name + "\n");
  }
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    EXPECT_EQ(blob("", name), content("index " + name + "\n"));
    EXPECT_EQ(blob(":0", name), content("index " + name + "\n"));
    EXPECT_EQ(blob("HEAD", name), content("head " + name + "\n"));
    EXPECT_EQ(blob(":w", name), content("work " + name + "\n"));
    EXPECT_EQ(blob(":2", name), missing);  // no conflict: no stage 2
    json::Json shown = call("zulkGitShow", {{"filePath", name}, {"ref", ""}});
    EXPECT_EQ(shown["content"], "index " + name + "\n") << shown.dump();
    EXPECT_EQ(call("zulkGitShow", {{"filePath", name}})["content"], "head " + name + "\n");
  }
}

TEST_F(FilesTest, TreesListFoldersFirstAndRefuseBadFolders) {
  repo_.write("src/Docs/x.md", "x");
  repo_.write("src/lib/y.c", "y");
  repo_.write("src/README.md", "readme");
  repo_.write("src/a.txt", "a");
  repo_.write("src /twin.txt", "twin");  // another folder, named with a blank at its end
  repo_.git({"add", "-A"});
  repo_.git({"commit", "-q", "-m", "tree"});
  std::vector<std::string> names;
  for (std::string dir : {"src", "/src/", "src/"}) {
    json::Json entries = call("zulkGitTree", {{"rev", "HEAD"}, {"dir", dir}});
    names.clear();
    for (const auto& e : entries) names.push_back(e["name"]);
    EXPECT_EQ(names, std::vector<std::string>({"Docs", "lib", "a.txt", "README.md"})) << dir;
    EXPECT_EQ(entries[3], json::Json({{"name", "README.md"}, {"path", "src/README.md"},
                                      {"kind", "file"}, {"size", 6}}));
    EXPECT_EQ(entries[0]["size"], nullptr);
  }
  // The folder as named: "src " is its own folder, " /src/ " none.
  json::Json twin = call("zulkGitTree", {{"rev", "HEAD"}, {"dir", "src "}});
  ASSERT_EQ(twin.size(), 1u);
  EXPECT_EQ(twin[0]["path"], "src /twin.txt");
  EXPECT_EQ(call("zulkGitTree", {{"rev", "HEAD"}, {"dir", " /src/ "}}), json::Json::array());
  EXPECT_EQ(call("zulkGitTree", {{"rev", "HEAD"}, {"dir", " "}}).size(), 2u);  // none: the root
  EXPECT_EQ(call("zulkGitTree", {{"rev", "HEAD"}, {"dir", nullptr}}).size(), 2u);
  for (std::string dir : {"a//b", "../x", "/"})
    EXPECT_EQ(reject("zulkGitTree", {{"rev", "HEAD"}, {"dir", dir}}), "目录无效") << dir;
  EXPECT_EQ(reject("zulkGitTree", {{"rev", ""}, {"dir", nullptr}}), "引用不能为空");
}

TEST_F(FilesTest, PatchesApplyToTheIndexOrTheTreeAndEmptyOnesAreRefused) {
  repo_.commit_file("a.txt", "one\n", "first");
  repo_.write("a.txt", "two\n");
  std::string patch = repo_.git({"diff"});
  repo_.git({"checkout", "--", "a.txt"});
  patch.pop_back();  // no final line feed: one is added
  mark_cache();
  EXPECT_EQ(reject("zulkGitApplyPatch", {{"patch", " \n\n"}, {"cached", false}, {"reverse", false}}),
            "补丁内容为空");
  EXPECT_TRUE(cache_marked());
  EXPECT_EQ(call("zulkGitApplyPatch", {{"patch", patch}, {"cached", true}, {"reverse", false}}),
            nullptr);
  EXPECT_FALSE(cache_marked());
  EXPECT_EQ(repo_.git({"show", ":a.txt"}), "two\n");
  EXPECT_EQ(util::read_file(repo_.root() / "a.txt"), "one\n");
  EXPECT_EQ(call("zulkGitApplyPatch", {{"patch", patch}, {"cached", true}, {"reverse", true}}),
            nullptr);
  EXPECT_EQ(repo_.git({"show", ":a.txt"}), "one\n");
  mark_cache();
  EXPECT_FALSE(reject("zulkGitApplyPatch", {{"patch", "not a patch\n"}, {"cached", false},
                                            {"reverse", true}})
                   .empty());
  EXPECT_TRUE(cache_marked());
}

TEST_F(FilesTest, UntrackIgnoreAndRestore) {
  repo_.commit_file("a.txt", "one\n", "first");
  repo_.commit_file("a.txt", "two\n", "second");
  EXPECT_EQ(call("zulkGitStopTracking", {{"paths", {"a.txt"}}}), nullptr);
  EXPECT_EQ(repo_.git({"ls-files"}), "");
  EXPECT_TRUE(std::filesystem::exists(repo_.root() / "a.txt"));
  repo_.git({"reset", "-q"});

  repo_.write(".gitignore", "build/\r\nlogs");
  EXPECT_EQ(reject("zulkGitAddToGitignore", {{"pattern", " \u3000 "}}), "忽略规则无效");
  EXPECT_EQ(reject("zulkGitAddToGitignore", {{"pattern", "a\nb"}}), "忽略规则无效");
  mark_cache();
  EXPECT_EQ(call("zulkGitAddToGitignore", {{"pattern", " build/ "}}), nullptr);
  EXPECT_TRUE(cache_marked());  // already there: nothing written
  EXPECT_EQ(call("zulkGitAddToGitignore", {{"pattern", "*.tmp"}}), nullptr);
  EXPECT_FALSE(cache_marked());
  EXPECT_EQ(util::read_file(repo_.root() / ".gitignore"), "build/\r\nlogs\n*.tmp\n");

  EXPECT_EQ(call("zulkGitRestoreFile", {{"path", "a.txt"}, {"rev", " HEAD~1 "}}), nullptr);
  EXPECT_EQ(util::read_file(repo_.root() / "a.txt"), "one\n");
  EXPECT_EQ(reject("zulkGitRestoreFile", {{"path", "a.txt"}, {"rev", "-f"}}), "非法引用: -f");
  EXPECT_EQ(reject("zulkGitRestoreFile", {{"path", "../a.txt"}, {"rev", "-f"}}),
            "文件不在仓库内: ../a.txt");
}

}  // namespace
}  // namespace halcyra::zulk_git::suite
