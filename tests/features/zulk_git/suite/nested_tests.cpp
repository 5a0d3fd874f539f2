// Submodules and subtrees through the IPC commands, with local bare repositories as their
// sources (file transport allowed in the sandbox's global configuration).
#include "tests/features/zulk_git/suite/ref_fixture.hpp"

namespace halcyra::testing {
namespace {

using json::Json;

class NestedCommands : public RefsGitTest {
 protected:
  NestedCommands() {
    repo_.git({"config", "--global", "protocol.file.allow", "always"});
    repo_.commit_file("a.txt", "a\n", "first");
  }
};

TEST_F(NestedCommands, SubmodulesAreAddedListedUpdatedAndRemoved) {
  GitRepo bare;
  make_bare_remote(bare);
  log_git_runs();
  EXPECT_EQ(call("zulkGitSubmoduleList", Json::object()), Json::array());
  EXPECT_EQ(git_log(), std::vector<std::string>{});  // no .gitmodules: no git beyond the checks

  EXPECT_EQ(reject("zulkGitSubmoduleAdd", {{"url", " ext::sh"}, {"path", "../x"}}),
            "非法仓库地址:  ext::sh");
  EXPECT_EQ(reject("zulkGitSubmoduleAdd", {{"url", bare.root_text()}, {"path", "../x"}}),
            "文件不在仓库内: ../x");
  EXPECT_EQ(reject("zulkGitSubmoduleAdd", {{"url", bare.root_text()}, {"path", " "}}),
            "文件路径不能为空");
  EXPECT_EQ(git_log(), std::vector<std::string>{});
  mark_cache();
  call("zulkGitSubmoduleAdd",
       {{"url", " " + bare.root_text() + " "}, {"path", "libs/a"}, {"branch", " main "}});
  EXPECT_FALSE(cache_marked());
  EXPECT_EQ(git_log().at(0),
            "[submodule][add][-b][main][--][" + bare.root_text() + "][libs/a]");

  Json list = call("zulkGitSubmoduleList", Json::object());
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["name"], "libs/a");
  EXPECT_EQ(list[0]["path"], "libs/a");
  EXPECT_EQ(list[0]["url"], bare.root_text());
  EXPECT_EQ(list[0]["branch"], "main");
  EXPECT_EQ(list[0]["state"], "initialized");
  EXPECT_EQ(list[0]["hash"], trimmed(bare.git({"rev-parse", "main"})));
  repo_.git({"commit", "-q", "-m", "add submodule"});

  advance(bare, "more.txt", "more\n");
  git_log();
  call("zulkGitSubmoduleUpdate", {{"options", Json::object()}});
  call("zulkGitSubmoduleUpdate",
       {{"options", {{"init", false}, {"recursive", false}, {"remote", true}, {"path", "libs/a"}}}});
  EXPECT_EQ(git_log(), (std::vector<std::string>{
                           "[submodule][update][--init][--recursive]",
                           "[submodule][update][--remote][--][libs/a]"}));
  EXPECT_TRUE(std::filesystem::exists(repo_.root() / "libs/a/more.txt"));
  EXPECT_EQ(call("zulkGitSubmoduleList", Json::object())[0]["state"], "modified");

  // The path as given: a padded one is no submodule of the repository.
  EXPECT_NE(reject("zulkGitSubmoduleSync", {{"path", " libs/a "}}).find("' libs/a '"),
            std::string::npos);
  EXPECT_EQ(call("zulkGitSubmoduleSync", {{"path", "libs/a"}}).get<std::string>(),
            "Synchronizing submodule url for 'libs/a'\n");
  EXPECT_EQ(reject("zulkGitSubmoduleSetUrl", {{"path", "../x"}, {"url", "-u"}}),
            "非法仓库地址: -u");
  call("zulkGitSubmoduleSetUrl", {{"path", "libs/a"}, {"url", " /elsewhere.git "}});
  EXPECT_EQ(trimmed(repo_.git({"config", "-f", ".gitmodules", "submodule.libs/a.url"})),
            "/elsewhere.git");
  repo_.git({"commit", "-q", "-am", "moved"});

  repo_.write("libs/a/remote.txt", "edited inside\n");
  EXPECT_NE(reject("zulkGitSubmoduleDeinit", {{"path", "libs/a"}, {"force", false}})
                .find("contains local modifications"),
            std::string::npos);  // git refuses without force
  call("zulkGitSubmoduleDeinit", {{"path", "libs/a"}, {"force", true}});
  EXPECT_EQ(call("zulkGitSubmoduleList", Json::object())[0]["state"], "uninitialized");

  const auto store = repo_.root() / ".git/modules/libs/a";
  ASSERT_TRUE(std::filesystem::is_directory(store));
  mark_cache();
  call("zulkGitSubmoduleRemove", {{"path", "libs/a"}});
  EXPECT_FALSE(cache_marked());
  EXPECT_FALSE(std::filesystem::exists(store));
  EXPECT_EQ(call("zulkGitSubmoduleList", Json::object()), Json::array());
  EXPECT_EQ(repo_.git({"ls-files", "libs"}), "");
}

TEST_F(NestedCommands, SubmoduleRemovalUsesTheSectionNameForTheModuleStore) {
  GitRepo bare;
  make_bare_remote(bare);
  repo_.git({"submodule", "add", "-q", "--name", "custom", bare.root_text(), "libs/b"});
  ASSERT_TRUE(std::filesystem::is_directory(repo_.root() / ".git/modules/custom"));
  Json list = call("zulkGitSubmoduleList", Json::object());
  EXPECT_EQ(list[0]["name"], "custom");
  EXPECT_EQ(list[0]["branch"], nullptr);
  call("zulkGitSubmoduleRemove", {{"path", "libs/b"}});
  EXPECT_FALSE(std::filesystem::exists(repo_.root() / ".git/modules/custom"));
}

// A blank at either end of a submodule's path or a subtree's prefix is part of the folder's
// name: the folder made is the one named, never its trimmed twin.
TEST_F(NestedCommands, PathsAndPrefixesWithBlanksAtTheirEndsMakeTheFoldersNamed) {
  GitRepo bare;
  make_bare_remote(bare);
  for (const std::string path : {"libs/a ", " lead"}) {
    SCOPED_TRACE("submodule \"" + path + "\"");
    call("zulkGitSubmoduleAdd", {{"url", bare.root_text()}, {"path", path}});
    EXPECT_TRUE(std::filesystem::exists(repo_.root() / path / "remote.txt"));
  }
  EXPECT_FALSE(std::filesystem::exists(repo_.root() / "libs/a"));
  EXPECT_FALSE(std::filesystem::exists(repo_.root() / "lead"));
  Json list = call("zulkGitSubmoduleList", Json::object());
  ASSERT_EQ(list.size(), 2u) << list.dump();
  EXPECT_EQ(list[0]["path"], " lead");
  EXPECT_EQ(list[0]["name"], " lead");
  EXPECT_EQ(list[0]["url"], bare.root_text());
  EXPECT_EQ(list[1]["path"], "libs/a ");
  EXPECT_EQ(list[1]["url"], bare.root_text());
  repo_.git({"commit", "-q", "-m", "submodules"});
  call("zulkGitSubmoduleRemove", {{"path", "libs/a "}});
  EXPECT_FALSE(std::filesystem::exists(repo_.root() / "libs/a "));
  EXPECT_EQ(call("zulkGitSubmoduleList", Json::object()).size(), 1u);
  repo_.git({"commit", "-q", "-m", "one submodule less"});

  for (const std::string prefix : {"lib ", " vendor"}) {
    SCOPED_TRACE("subtree \"" + prefix + "\"");
    call("zulkGitSubtreeAction", {{"action", "add"}, {"prefix", prefix},
                                  {"remote", bare.root_text()}, {"branch", "main"},
                                  {"squash", false}});
    EXPECT_TRUE(std::filesystem::exists(repo_.root() / prefix / "remote.txt"));
  }
  EXPECT_FALSE(std::filesystem::exists(repo_.root() / "lib"));
  EXPECT_FALSE(std::filesystem::exists(repo_.root() / "vendor"));
  Json subtrees = call("zulkGitSubtreeList", Json::object());
  ASSERT_EQ(subtrees.size(), 2u) << subtrees.dump();
  EXPECT_EQ(subtrees[0]["prefix"], " vendor");
  EXPECT_EQ(subtrees[0]["exists"], true);
  EXPECT_EQ(subtrees[1]["prefix"], "lib ");
  EXPECT_EQ(subtrees[1]["exists"], true);
}

TEST_F(NestedCommands, SubtreePrefixesAreRefusedBeforeAnyGitRun) {
  log_git_runs();
  for (const char* prefix : {"", "   ", "//", "libs//ui", "../x", "x/../y", "-x", "/-x",
                             "a\x01" "b", "a\u0085b"}) {
    EXPECT_EQ(reject("zulkGitSubtreeAction", {{"action", "add"}, {"prefix", prefix},
                                              {"remote", "/r"}, {"branch", "main"},
                                              {"squash", false}}),
              std::string("子树目录无效: ") + prefix);
  }
  EXPECT_EQ(git_log(), std::vector<std::string>{});
  // ./vendor and blanks are accepted as they stand: a blank at an end is part of the name.
  for (const char* prefix : {"./vendor", "/libs/my lib/", "lib ", " lib"})
    call("zulkGitSubtreeAction", {{"action", "link"}, {"prefix", prefix}, {"remote", "/r"},
                                  {"branch", "main"}, {"squash", false}});
  Json list = call("zulkGitSubtreeList", Json::object());
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0]["prefix"], " lib");
  EXPECT_EQ(list[1]["prefix"], "./vendor");
  EXPECT_EQ(list[2]["prefix"], "lib ");
  EXPECT_EQ(list[3]["prefix"], "libs/my lib");
}

TEST_F(NestedCommands, SubtreesAreLinkedListedUnlinkedAddedAndPulled) {
  EXPECT_EQ(call("zulkGitSubtreeList", Json::object()), Json::array());
  mark_cache();
  EXPECT_EQ(call("zulkGitSubtreeAction",
                 {{"action", "link"}, {"prefix", "docs"}, {"remote", " https://example.com/d.git "},
                  {"branch", "main"}, {"squash", false}}),
            "");
  EXPECT_TRUE(cache_marked());
  EXPECT_EQ(reject("zulkGitSubtreeAction",
                   {{"action", "link"}, {"prefix", "other"}, {"remote", "/r"}, {"squash", false}}),
            "引用不能为空");
  EXPECT_EQ(reject("zulkGitSubtreeAction", {{"action", "link"}, {"prefix", "other"},
                                            {"remote", "Ext::x"}, {"branch", "main"},
                                            {"squash", false}}),
            "非法仓库地址: Ext::x");
  // A second link keeps the stored branch when none is given.
  call("zulkGitSubtreeAction",
       {{"action", "link"}, {"prefix", "docs"}, {"remote", "https://example.com/e.git"},
        {"squash", false}});
  EXPECT_EQ(call("zulkGitSubtreeList", Json::object()).dump(),
            R"([{"prefix":"docs","remote":"https://example.com/e.git","branch":"main","exists":false}])");
  EXPECT_EQ(call("zulkGitSubtreeAction", {{"action", "unlink"}, {"prefix", "docs/"}, {"squash", false}}),
            "");
  EXPECT_EQ(call("zulkGitSubtreeAction", {{"action", "unlink"}, {"prefix", "docs"}, {"squash", false}}),
            "");
  EXPECT_EQ(call("zulkGitSubtreeList", Json::object()), Json::array());

  // add, then pull with the stored remote and branch, then push a split branch.
  GitRepo bare;
  make_bare_remote(bare);
  log_git_runs();
  call("zulkGitSubtreeAction", {{"action", "add"}, {"prefix", "vendor/lib"},
                                {"remote", bare.root_text()}, {"branch", "main"}, {"squash", true}});
  EXPECT_TRUE(std::filesystem::exists(repo_.root() / "vendor/lib/remote.txt"));
  EXPECT_EQ(call("zulkGitSubtreeList", Json::object()).dump(),
            R"([{"prefix":"vendor/lib","remote":")" + bare.root_text() +
                R"(","branch":"main","exists":true}])");
  advance(bare, "remote.txt", "changed upstream\n");
  git_log();
  call("zulkGitSubtreeAction",
       {{"action", "pull"}, {"prefix", "vendor/lib"}, {"squash", true}});
  std::vector<std::string> runs = git_log();
  EXPECT_NE(std::find(runs.begin(), runs.end(),
                      "[subtree][pull][--prefix=vendor/lib][--squash][" + bare.root_text() +
                          "][main]"),
            runs.end());
  std::ifstream pulled(repo_.root() / "vendor/lib/remote.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(pulled), {}), "changed upstream\n");

  call("zulkGitSubtreeAction", {{"action", "push"}, {"prefix", "vendor/lib"},
                                {"branch", "split"}, {"squash", true}});
  EXPECT_NE(bare.git({"branch", "--list", "split"}), "");
  EXPECT_EQ(reject("zulkGitSubtreeAction", {{"action", "Pull"}, {"prefix", "vendor/lib"},
                                            {"squash", false}}),
            "未知操作: Pull");
}

}  // namespace
}  // namespace halcyra::testing
