// Option records read with the framework's messages, and the result parsers on real git
// output.
#include <gtest/gtest.h>

#include "tests/features/zulk_git/git_fixture.hpp"
#include "ipc/args.hpp"
#include "features/zulk_git/suite/options.hpp"
#include "features/zulk_git/suite/ref_results.hpp"
#include "features/zulk_git/suite/results.hpp"
#include "features/zulk_git/suite/runner.hpp"

namespace halcyra::zulk_git::suite {
namespace {

using testing::GitRepo;
using testing::GitSandbox;

template <class T>
std::string read_error(const std::string& command, const std::string& key,
                       const std::string& args_json) {
  ipc::Payload payload = ipc::Payload::from_json(json::parse(args_json));
  ipc::Args args(command, payload);
  try {
    args.get<T>(key);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST(OptionRecords, RejectionTexts) {
  const std::string merge = "invalid args `options` for command `zulkGitMerge`: ";
  EXPECT_EQ(read_error<MergeOptions>("zulkGitMerge", "options", R"({"options":{}})"),
            merge + "missing field `target`");
  EXPECT_EQ(read_error<MergeOptions>("zulkGitMerge", "options", R"({})"),
            merge + "command zulkGitMerge missing required key options");
  EXPECT_EQ(read_error<MergeOptions>("zulkGitMerge", "options", R"({"options":null})"),
            merge + "invalid type: null, expected struct MergeOptions");
  EXPECT_EQ(read_error<MergeOptions>("zulkGitMerge", "options", R"({"options":"main"})"),
            merge + "invalid type: string \"main\", expected struct MergeOptions");
  EXPECT_EQ(
      read_error<MergeOptions>("zulkGitMerge", "options", R"({"options":{"squash":1,"target":5}})"),
      merge + "invalid type: integer `1`, expected a boolean");
  EXPECT_EQ(
      read_error<MergeOptions>("zulkGitMerge", "options", R"({"options":["m",null,null,null]})"),
      merge + "invalid length 4, expected struct MergeOptions with 5 elements");
  EXPECT_EQ(read_error<MergeOptions>("zulkGitMerge", "options",
                                     R"({"options":["m",null,null,null,null,null]})"),
            merge + "invalid length 6, expected fewer elements in array");
  EXPECT_EQ(read_error<MergeOptions>("zulkGitMerge", "options",
                                     R"({"options":["m",true,null,null,"msg"]})"),
            "");

  const std::string diff = "invalid args `request` for command `zulkGitDiffText`: ";
  EXPECT_EQ(read_error<DiffRequest>("zulkGitDiffText", "request", R"({"request":{}})"),
            diff + "missing field `path`");
  EXPECT_EQ(read_error<DiffRequest>("zulkGitDiffText", "request",
                                    R"({"request":{"path":"a","Mode":"x"}})"),
            diff + "missing field `mode`");
  EXPECT_EQ(read_error<DiffRequest>("zulkGitDiffText", "request",
                                    R"({"request":{"path":"a","mode":"staged","context":-1}})"),
            diff + "invalid value: integer `-1`, expected u32");
  EXPECT_EQ(read_error<DiffRequest>("zulkGitDiffText", "request",
                                    R"({"request":{"path":"a","mode":"staged","context":1.5}})"),
            diff + "invalid type: floating point `1.5`, expected u32");
  EXPECT_EQ(read_error<DiffRequest>("zulkGitDiffText", "request",
                                    R"({"request":{"path":"a","mode":"staged","binary":"true"}})"),
            diff + "invalid type: string \"true\", expected a boolean");

  const std::string history = "invalid args `query` for command `zulkGitHistory`: ";
  EXPECT_EQ(read_error<HistoryQuery>("zulkGitHistory", "query", R"({"query":{}})"), "");
  EXPECT_EQ(read_error<HistoryQuery>("zulkGitHistory", "query", R"({"query":{"revs":"main"}})"),
            history + "invalid type: string \"main\", expected a sequence");
  EXPECT_EQ(read_error<HistoryQuery>("zulkGitHistory", "query", R"({"query":{"revs":[null]}})"),
            history + "invalid type: null, expected a string");
  EXPECT_EQ(read_error<CommitOptions>("zulkGitCommitAdvanced", "options",
                                      R"({"options":{"message":null}})"),
            "invalid args `options` for command `zulkGitCommitAdvanced`: invalid type: null, "
            "expected a string");

  const std::string flow = "invalid args `config` for command `zulkGitFlowInit`: ";
  EXPECT_EQ(read_error<FlowConfig>("zulkGitFlowInit", "config", R"({"config":{}})"),
            flow + "missing field `initialized`");
  EXPECT_EQ(
      read_error<FlowConfig>("zulkGitFlowInit", "config", R"({"config":{"initialized":null}})"),
      flow + "invalid type: null, expected a boolean");
  EXPECT_EQ(
      read_error<FlowConfig>(
          "zulkGitFlowInit", "config",
          R"({"config":{"initialized":true,"mainBranch":"m","developBranch":"d","featurePrefix":"f","bugfixPrefix":"b","releasePrefix":"r","hotfixPrefix":"h","supportPrefix":"s"}})"),
      flow + "missing field `versionTagPrefix`");
  EXPECT_EQ(read_error<PushOptions>("zulkGitPushAdvanced", "options", R"({"options":[]})"),
            "invalid args `options` for command `zulkGitPushAdvanced`: invalid length 0, expected "
            "struct PushOptions with 6 elements");
  EXPECT_EQ(
      read_error<SubmoduleUpdateOptions>("zulkGitSubmoduleUpdate", "options", R"({"options":{}})"),
      "");
}

TEST(ResultRecords, AbsentValuesAreNull) {
  EXPECT_EQ(
      json::dump(json::encode(WorktreeEntry{"/w", std::nullopt, std::nullopt})),
      R"({"path":"/w","head":null,"branch":null,"bare":false,"detached":false,)"
      R"("locked":false,"lockReason":null,"prunable":false,"isMain":false,"isCurrent":false})");
  EXPECT_EQ(json::dump(json::encode(HistoryPage{})), R"({"commits":[],"hasMore":false})");
  EXPECT_EQ(json::dump(json::encode(LfsState{})),
            R"({"available":false,"version":null,"installed":false,"patterns":[],"files":[]})");
}

TEST(ResultParsers, TextAndPatchLimits) {
  EXPECT_FALSE(fails_text_test(std::string(8000, 'a') + std::string(1, '\0')));
  EXPECT_TRUE(fails_text_test(std::string(7999, 'a') + std::string(1, '\0')));
  EXPECT_TRUE(fails_text_test("a\xEF\xBF\xBD"));
  EXPECT_TRUE(diff_is_binary("diff --git a/x b/x\nBinary files a/x and b/x differ\n"));
  EXPECT_FALSE(diff_is_binary(" Binary files\n"));
  std::string patch(300000, 'p');
  EXPECT_EQ(limit_patch(patch, 10).first.size(), 2000u);
  EXPECT_EQ(limit_patch(patch, 1000000).first.size(), 200000u);
  EXPECT_EQ(limit_patch(patch, std::nullopt).first.size(), 24000u);
  EXPECT_EQ(limit_patch(std::string(24000, 'p'), std::nullopt),
            std::make_pair(std::string(24000, 'p'), false));
  std::string wide = std::string(1999, 'x') + "中";
  EXPECT_EQ(limit_patch(wide + "tail", 2000).first, std::string(1999, 'x'));
  std::string long_line = std::string("a.txt\0" "7\0", 8) + std::string(999, 'x') + "é";
  auto matches = parse_grep_lines("HEAD:" + long_line + "\nbad line\nf:x:y\n", "HEAD", 500);
  ASSERT_EQ(matches.size(), 1u);
  EXPECT_EQ(matches[0].path, "a.txt");
  EXPECT_EQ(matches[0].line, 7);
  EXPECT_EQ(matches[0].text, std::string(400, 'x'));
  EXPECT_EQ(json::dump(json::encode(
                parse_lfs_files("abc123 * big (1).bin (1.2 MB)\ndef - other.bin\nnoblanks\n"))),
            R"([{"oid":"abc123","path":"big (1).bin","downloaded":true,"size":"1.2 MB"},)"
            R"({"oid":"def","path":"other.bin","downloaded":false,"size":null}])");
  EXPECT_EQ(lfs_patterns("*.bin filter=lfs diff=lfs\n  *.psd filter=lfs\n*.txt text\n"),
            (std::vector<std::string>{"*.bin", "*.psd"}));
}

class ResultsOnRepositories : public ::testing::Test {
 protected:
  GitSandbox sandbox_;
};

TEST_F(ResultsOnRepositories, CommitsTreesStashesWorktreesRefs) {
  GitRepo repo;
  repo.init();
  repo.commit_file("A.txt", "a\n", "root commit");
  repo.write("b/inner.txt", "i");
  repo.write("a.txt", "lower");
  repo.write("B.txt", "upper");
  repo.git({"add", "."});
  repo.git({"commit", "-q", "-m", "second\x1fpart"});
  repo.git({"tag", "light"});
  repo.git({"tag", "-a", "annotated", "-m", "tag message"});
  const auto root = repo.root();

  auto commits = parse_commit_summaries(run_git_checked(root, {"log", "-z", kCommitLogFormat}));
  ASSERT_EQ(commits.size(), 2u);
  EXPECT_EQ(commits[0].subject, "second\x1fpart");
  EXPECT_EQ(commits[0].parents.size(), 1u);
  EXPECT_EQ(commits[1].parents.size(), 0u);
  EXPECT_EQ(commits[1].refs.size(), 0u);
  EXPECT_EQ(commits[0].refs,
            (std::vector<std::string>{"HEAD -> main", "tag: light", "tag: annotated"}));

  auto tree = parse_tree_entries(run_git_checked(root, {"ls-tree", "-z", "--long", "HEAD"}));
  std::vector<std::string> names;
  for (auto& e : tree)
    names.push_back(e.name + ":" + e.kind + ":" + (e.size ? std::to_string(*e.size) : "null"));
  EXPECT_EQ(names, (std::vector<std::string>{"b:dir:null", "A.txt:file:2", "a.txt:file:5",
                                             "B.txt:file:5"}));

  repo.write("A.txt", "changed\n");
  repo.git({"stash", "-q"});
  auto stashes = parse_stash_list(run_git_checked(root, {"stash", "list", "-z", kStashListFormat}));
  ASSERT_EQ(stashes.size(), 1u);
  EXPECT_EQ(stashes[0].reference, "stash@{0}");
  EXPECT_EQ(stashes[0].index, 0u);

  repo.git({"worktree", "add", "-q", "--detach",
            (root.parent_path() / (root.filename().string() + "-wt")).string()});
  auto worktrees =
      parse_worktree_blocks(run_git_checked(root, {"worktree", "list", "--porcelain", "-z"}));
  ASSERT_EQ(worktrees.size(), 2u);
  EXPECT_TRUE(worktrees[0].is_main);
  EXPECT_EQ(worktrees[0].branch, "main");
  EXPECT_TRUE(worktrees[1].detached);
  EXPECT_EQ(worktrees[1].branch, std::nullopt);
  repo.git({"worktree", "remove", "--force", worktrees[1].path});

  repo.git({"remote", "add", "zeta", "https://example.com/z.git"});
  repo.git({"remote", "add", "alpha", "https://example.com/a.git"});
  repo.git({"remote", "set-url", "--push", "alpha", "ssh://push/a.git"});
  EXPECT_EQ(
      json::dump(json::encode(parse_remote_list(
          run_git_checked(root, {"config", "-z", "--get-regexp", "^remote\\."})))),
      R"([{"name":"alpha","fetchUrl":"https://example.com/a.git","pushUrl":"ssh://push/a.git"},)"
      R"({"name":"zeta","fetchUrl":"https://example.com/z.git","pushUrl":"https://example.com/z.git"}])");

  repo.git({"update-ref", "refs/remotes/alpha/main", "HEAD"});
  repo.git({"symbolic-ref", "refs/remotes/alpha/HEAD", "refs/remotes/alpha/main"});
  repo.git({"branch", "feature/x"});
  repo.git({"config", "branch.feature/x.remote", "alpha"});
  repo.git({"config", "branch.feature/x.merge", "refs/heads/gone-branch"});
  RefList refs = parse_ref_list(run_git_checked(
      root, {"for-each-ref", kRefListFormat, "refs/heads", "refs/remotes", "refs/tags"}));
  ASSERT_EQ(refs.local.size(), 2u);
  EXPECT_EQ(refs.local[0].name, "feature/x");
  EXPECT_TRUE(refs.local[0].gone);
  EXPECT_EQ(refs.local[1].name, "main");
  EXPECT_TRUE(refs.local[1].is_current);
  EXPECT_EQ(refs.local[1].upstream, std::nullopt);
  ASSERT_EQ(refs.remote.size(), 1u);
  EXPECT_EQ(refs.remote[0].remote, "alpha");
  EXPECT_EQ(refs.remote[0].branch, "main");
  // Tags come newest first by their date text; the subject with a U+001F in it shifts the
  // lightweight tag's fields, so find them by name.
  ASSERT_EQ(refs.tags.size(), 2u);
  const bool annotated_first = refs.tags[0].name == "annotated";
  const TagEntry& annotated = refs.tags[annotated_first ? 0 : 1];
  const TagEntry& light = refs.tags[annotated_first ? 1 : 0];
  EXPECT_EQ(annotated.name, "annotated");
  EXPECT_TRUE(annotated.annotated);
  EXPECT_EQ(annotated.target, commits[0].hash);
  EXPECT_NE(annotated.hash, commits[0].hash);
  EXPECT_FALSE(light.annotated);
  EXPECT_EQ(light.target, light.hash);

  FlowConfig config{false,      "main",    "develop",  "feature/", "bugfix/",
                    "release/", "hotfix/", "support/", ""};
  EXPECT_EQ(
      json::dump(json::encode(flow_branches(config, "feature/\nfeature/x\nmain\n"))),
      R"([{"kind":"feature","name":"","branch":"feature/"},{"kind":"feature","name":"x","branch":"feature/x"}])");

  repo.git({"config", "ferrowind-subtree.vendor/lib.remote", "https://example.com/lib.git"});
  repo.git({"config", "ferrowind-subtree.a.branch", "dev"});
  auto subtrees = parse_subtree_config(
      run_git_checked(root, {"config", "--local", "-z", "--get-regexp", "^ferrowind-subtree\\."}));
  EXPECT_EQ(
      json::dump(json::encode(subtrees)),
      R"([{"prefix":"a","remote":"","branch":"dev","exists":false},)"
      R"({"prefix":"vendor/lib","remote":"https://example.com/lib.git","branch":"","exists":false}])");
}

TEST(ResultParsers, SubmoduleStatusLines) {
  SubmoduleSettings settings = parse_gitmodules_settings(
      std::string("submodule.libs/a.path\nlibs/a\0submodule.libs/a.url\nhttps://x/a\0"
                  "submodule.libs/a.branch\nmain\0",
                  91));
  auto entries = parse_submodule_status(
      "+1111111 libs/a (v1.0-3-g1111111)\n-2222222 other\nU3333333 c (x) (y)\n", settings);
  EXPECT_EQ(
      json::dump(json::encode(entries)),
      R"([{"name":"libs/a","path":"libs/a","url":"https://x/a","branch":"main","hash":"1111111","state":"modified","describe":"v1.0-3-g1111111"},)"
      R"({"name":"other","path":"other","url":"","branch":null,"hash":"2222222","state":"uninitialized","describe":null},)"
      R"({"name":"c","path":"c","url":"","branch":null,"hash":"3333333","state":"conflict","describe":"x) (y"}])");
}

}  // namespace
}  // namespace halcyra::zulk_git::suite
