// Branches, tags, upstreams and the reference listing through the IPC commands.
#include "tests/features/zulk_git/suite/ref_fixture.hpp"

namespace halcyra::testing {
namespace {

using json::Json;

class RefsCommands : public RefsGitTest {
 protected:
  RefsCommands() { repo_.commit_file("a.txt", "a\n", "first"); }
};

TEST_F(RefsCommands, ListingHoldsBranchesUpstreamsRemotesAndTagsNewestFirst) {
  repo_.git({"branch", "topic"});
  repo_.git({"remote", "add", "origin", "/nowhere"});
  repo_.git({"update-ref", "refs/remotes/origin/main", "HEAD"});
  repo_.git({"symbolic-ref", "refs/remotes/origin/HEAD", "refs/remotes/origin/main"});
  repo_.git({"update-ref", "refs/remotes/origin/feature/x", "HEAD"});
  // A plain reference named refs/remotes/HEAD is no remote's own HEAD: it is listed.
  repo_.git({"update-ref", "refs/remotes/HEAD", "HEAD"});
  repo_.git({"config", "branch.main.remote", "origin"});
  repo_.git({"config", "branch.main.merge", "refs/heads/main"});
  repo_.commit_file("b.txt", "b\n", "second | with\ttab");
  // git lists tags by name; the answer puts the newest date first.
  ::setenv("GIT_COMMITTER_DATE", "2001-01-01T00:00:00Z", 1);
  repo_.git({"tag", "-a", "a-old", "-m", "release notes"});
  ::unsetenv("GIT_COMMITTER_DATE");
  repo_.git({"tag", "z-new", "HEAD~1"});
  Json refs = call("zulkGitRefs", Json::object());
  ASSERT_EQ(refs["local"].size(), 2u);
  Json main = refs["local"][0];
  EXPECT_EQ(main["name"], "main");
  EXPECT_EQ(main["upstream"], "origin/main");
  EXPECT_EQ(main["ahead"], 1);
  EXPECT_EQ(main["behind"], 0);
  EXPECT_EQ(main["isCurrent"], true);
  EXPECT_EQ(main["subject"], "second | with\ttab");
  EXPECT_EQ(refs["local"][1]["upstream"], nullptr);
  EXPECT_EQ(refs["local"][1]["isCurrent"], false);

  ASSERT_EQ(refs["remote"].size(), 3u);  // origin/HEAD is left out
  EXPECT_EQ(refs["remote"][0]["name"], "HEAD");
  EXPECT_EQ(refs["remote"][0]["remote"], "HEAD");
  EXPECT_EQ(refs["remote"][0]["branch"], "");
  EXPECT_EQ(refs["remote"][1]["name"], "origin/feature/x");
  EXPECT_EQ(refs["remote"][1]["remote"], "origin");
  EXPECT_EQ(refs["remote"][1]["branch"], "feature/x");
  EXPECT_EQ(refs["remote"][2]["name"], "origin/main");

  ASSERT_EQ(refs["tags"].size(), 2u);
  EXPECT_EQ(refs["tags"][0]["name"], "z-new");
  EXPECT_EQ(refs["tags"][0]["annotated"], false);
  EXPECT_EQ(refs["tags"][0]["hash"], refs["tags"][0]["target"]);
  EXPECT_EQ(refs["tags"][1]["name"], "a-old");
  EXPECT_EQ(refs["tags"][1]["annotated"], true);
  EXPECT_EQ(refs["tags"][1]["target"], head());
  EXPECT_NE(refs["tags"][1]["hash"], head());
  EXPECT_EQ(refs["tags"][1]["subject"], "release notes");
  EXPECT_EQ(refs["tags"][1]["date"], "2001-01-01T00:00:00+00:00");
}

TEST_F(RefsCommands, BranchCreateDeleteRenameAndCheckout) {
  const std::string first = head();
  repo_.commit_file("b.txt", "b\n", "second");
  mark_cache();
  EXPECT_EQ(call("zulkGitBranchCreate",
                 {{"name", "old"}, {"startPoint", "  main~1 "}, {"checkout", false}}),
            nullptr);
  EXPECT_FALSE(cache_marked());
  EXPECT_EQ(trimmed(repo_.git({"rev-parse", "old"})), first);
  EXPECT_EQ(trimmed(repo_.git({"branch", "--show-current"})), "main");
  EXPECT_EQ(reject("zulkGitBranchCreate", {{"name", "x"}, {"startPoint", "-x"}, {"checkout", true}}),
            "非法引用: -x");
  EXPECT_EQ(reject("zulkGitBranchCreate", {{"name", "bad..name"}, {"checkout", true}}),
            "非法分支名: bad..name");
  // A missing boolean is the framework's refusal, before any git.
  EXPECT_NE(reject("zulkGitBranchCreate", {{"name", "x"}}).find("checkout"), std::string::npos);

  // Deleting: a missing branch names the reference; a real one answers its tip, from which
  // the branch can be made again.
  EXPECT_EQ(reject("zulkGitBranchDelete", {{"name", "nope"}, {"force", true}}),
            "无法解析提交: refs/heads/nope");
  mark_cache();
  EXPECT_EQ(call("zulkGitBranchDelete", {{"name", "old"}, {"force", false}}), first);
  EXPECT_TRUE(cache_marked());  // deleting leaves the quick status alone
  repo_.git({"checkout", "-q", "-b", "unmerged"});
  repo_.commit_file("c.txt", "c\n", "third");
  repo_.git({"checkout", "-q", "main"});
  const std::string unmerged_tip = trimmed(repo_.git({"rev-parse", "unmerged"}));
  EXPECT_NE(reject("zulkGitBranchDelete", {{"name", "unmerged"}, {"force", false}})
                .find("not fully merged"),
            std::string::npos);
  EXPECT_EQ(call("zulkGitBranchDelete", {{"name", "unmerged"}, {"force", true}}), unmerged_tip);

  call("zulkGitBranchCreate", {{"name", "topic"}, {"startPoint", nullptr}, {"checkout", true}});
  EXPECT_EQ(trimmed(repo_.git({"branch", "--show-current"})), "topic");
  EXPECT_EQ(reject("zulkGitBranchRename", {{"name", "topic"}, {"newName", "a b"}}),
            "非法引用: a b");
  call("zulkGitBranchRename", {{"name", "topic"}, {"newName", "renamed"}});
  EXPECT_EQ(trimmed(repo_.git({"branch", "--show-current"})), "renamed");

  // Checkout answers what was checked out before: a branch, or the commit when detached.
  EXPECT_EQ(call("zulkGitCheckoutRef", {{"target", "main"}, {"detach", true}}), "renamed");
  EXPECT_EQ(call("zulkGitCheckoutRef", {{"target", "renamed"}, {"detach", false}}), head());
  repo_.git({"remote", "add", "origin", "/nowhere"});
  repo_.git({"update-ref", "refs/remotes/origin/feature/x", "main~1"});
  EXPECT_EQ(call("zulkGitCheckoutRef",
                 {{"target", "origin/feature/x"}, {"detach", true}, {"trackAs", " feature/x "}}),
            "renamed");
  EXPECT_EQ(trimmed(repo_.git({"rev-parse", "--abbrev-ref", "feature/x@{upstream}"})),
            "origin/feature/x");
  repo_.write("b.txt", "local change\n");
  EXPECT_NE(reject("zulkGitCheckoutRef", {{"target", "main"}, {"detach", false}})
                .find("would be overwritten"),
            std::string::npos);
}

TEST_F(RefsCommands, ACheckoutCutShortIsFinishedByTheNextOne) {
  // A branch with files the current one lacks, then a checkout killed after writing some of
  // them: they stand in the work tree as untracked copies of the branch's content.
  repo_.git({"checkout", "-q", "-b", "wide"});
  repo_.commit_file("new/a.txt", "a of wide\n", "wide a");
  repo_.commit_file("new/b.txt", "b of wide\n", "wide b");
  repo_.git({"checkout", "-q", "main"});
  repo_.write("new/a.txt", "a of wide\n");
  repo_.write("new/b.txt", "b of wide\n");
  EXPECT_EQ(call("zulkGitCheckoutRef", {{"target", "wide"}, {"detach", false}}), "main");
  EXPECT_EQ(trimmed(repo_.git({"branch", "--show-current"})), "wide");
  EXPECT_EQ(trimmed(repo_.git({"status", "--porcelain"})), "");

  // A file of the user's in the way, whose content is not the branch's, is never removed.
  repo_.git({"checkout", "-q", "main"});
  repo_.write("new/a.txt", "a of wide\n");
  repo_.write("new/b.txt", "the user's own b\n");
  EXPECT_NE(reject("zulkGitCheckoutRef", {{"target", "wide"}, {"detach", false}})
                .find("would be overwritten"),
            std::string::npos);
  EXPECT_EQ(read_text(repo_.root() / "new/b.txt"), "the user's own b\n");
  EXPECT_EQ(trimmed(repo_.git({"branch", "--show-current"})), "main");
}

TEST_F(RefsCommands, TagsAreCreatedDeletedAndPushed) {
  GitRepo bare;
  make_bare_remote(bare);
  repo_.git({"remote", "add", "origin", bare.root_text()});
  repo_.commit_file("b.txt", "b\n", "second");

  call("zulkGitTagCreate", {{"name", "light"}, {"target", " HEAD~1 "}, {"message", " \n "},
                            {"force", false}});
  EXPECT_EQ(trimmed(repo_.git({"cat-file", "-t", "light"})), "commit");
  EXPECT_EQ(trimmed(repo_.git({"rev-parse", "light"})),
            trimmed(repo_.git({"rev-parse", "HEAD~1"})));
  call("zulkGitTagCreate", {{"name", "v1"}, {"message", "\n  line one\n\nline two \n"},
                            {"force", false}});
  EXPECT_EQ(repo_.git({"tag", "-l", "--format=%(contents)", "v1"}), "line one\n\nline two\n\n");
  EXPECT_NE(reject("zulkGitTagCreate", {{"name", "v1"}, {"force", false}}).find("already exists"),
            std::string::npos);
  call("zulkGitTagCreate", {{"name", "v1"}, {"target", "HEAD~1"}, {"force", true}});
  EXPECT_EQ(reject("zulkGitTagCreate", {{"name", "v2 "}, {"force", false}}), "非法标签名: v2 ");
  EXPECT_EQ(reject("zulkGitTagCreate", {{"name", "v2"}, {"target", " -x"}, {"force", false}}),
            "非法引用: -x");

  EXPECT_EQ(reject("zulkGitTagPush", {{"remote", "-o"}, {"delete", false}, {"force", false}}),
            "非法远程名: -o");
  std::string pushed =
      call("zulkGitTagPush", {{"remote", "origin"}, {"name", nullptr}, {"delete", true},
                              {"force", false}});
  EXPECT_NE(pushed.find("[new tag]"), std::string::npos) << pushed;
  EXPECT_EQ(bare.git({"tag", "-l"}), "light\nv1\n");
  call("zulkGitTagPush", {{"remote", "origin"}, {"name", " light "}, {"delete", true},
                          {"force", false}});
  EXPECT_EQ(bare.git({"tag", "-l"}), "v1\n");

  const std::string id = trimmed(repo_.git({"rev-parse", "refs/tags/v1"}));
  EXPECT_EQ(call("zulkGitTagDelete", {{"name", "v1"}}), id);
  EXPECT_EQ(reject("zulkGitTagDelete", {{"name", "v1"}}), "找不到标签: v1");
}

TEST_F(RefsCommands, UpstreamIsSetAndClearedAndRemoteBranchesDeleted) {
  GitRepo bare;
  make_bare_remote(bare);
  repo_.git({"remote", "add", "origin", bare.root_text()});
  repo_.git({"fetch", "-q", "origin"});
  call("zulkGitSetUpstream", {{"branch", "main"}, {"upstream", " origin/main "}});
  EXPECT_EQ(config("branch.main.merge"), "refs/heads/main");
  EXPECT_EQ(reject("zulkGitSetUpstream", {{"branch", "main"}, {"upstream", " origin main"}}),
            "非法引用: origin main");
  EXPECT_EQ(reject("zulkGitSetUpstream", {{"branch", " "}, {"upstream", "-x"}}), "引用不能为空");
  call("zulkGitSetUpstream", {{"branch", "main"}, {"upstream", "  "}});
  EXPECT_EQ(config("branch.main.merge"), "");
  EXPECT_NE(reject("zulkGitSetUpstream", {{"branch", "main"}}).find("no upstream"),
            std::string::npos);

  bare.git({"branch", "gone", "main"});
  EXPECT_EQ(reject("zulkGitRemoteBranchDelete", {{"remote", "or igin"}, {"branch", "-bad"}}),
            "非法远程名: or igin");
  std::string report = call("zulkGitRemoteBranchDelete", {{"remote", "origin"}, {"branch", "gone"}});
  EXPECT_NE(report.find("[deleted]"), std::string::npos) << report;
  EXPECT_EQ(bare.git({"branch", "--list", "gone"}), "");
}

}  // namespace
}  // namespace halcyra::testing
