// Repository probes, argument validators, operation detection and conflict-aware runs on
// real repositories.
#include <gtest/gtest.h>

#include "tests/features/zulk_git/git_fixture.hpp"
#include "features/zulk_git/internal/status_cache.hpp"
#include "features/zulk_git/suite/frame.hpp"
#include "features/zulk_git/suite/operation.hpp"
#include "features/zulk_git/suite/repo.hpp"

namespace halcyra::zulk_git::suite {
namespace {

using testing::GitRepo;
using testing::GitSandbox;

std::string failure_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const util::Error& e) {
    return e.what();
  }
  return "";
}

class RepoTest : public ::testing::Test {
 protected:
  GitSandbox sandbox_;
};

TEST_F(RepoTest, RootResolution) {
  GitRepo repo;
  repo.init().commit_file("sub/dir/a.txt", "a", "first");
  const auto root = repo.root();
  // The folder as named: a padded text is another folder, here none.
  EXPECT_EQ(failure_of([&] { resolve_repo_root("  " + root.string() + "\t"); }),
            "目录不存在:   " + root.string() + "\t");
  EXPECT_EQ(resolve_repo_root("//?/" + root.string()), root);
  EXPECT_EQ(resolve_repo_root((root / "sub" / "dir").string()), root);
  EXPECT_NO_THROW(ensure_repo_path_exists(root, (root / "sub").string()));

  GitRepo plain;
  EXPECT_EQ(resolve_repo_root(plain.root_text()), plain.root());
  EXPECT_EQ(failure_of([&] { ensure_repo_path_exists(plain.root(), plain.root_text()); }),
            "\"" + plain.root_text() + "\" 不是一个有效的Git仓库，请先初始化Git仓库或检查路径");
  const std::string git_dir = (root / ".git").string();
  EXPECT_EQ(failure_of([&] { ensure_repo_path_exists(resolve_repo_root(git_dir), git_dir); }),
            "\"" + git_dir + "\" 不是一个有效的Git仓库，请先初始化Git仓库或检查路径");

  EXPECT_EQ(failure_of([] { resolve_repo_root("   "); }), "目录路径不能为空");
  EXPECT_EQ(failure_of([] { resolve_repo_root("/no/such/dir "); }), "目录不存在: /no/such/dir ");
}

// open_suite_repo asks git once what resolve_repo_root and ensure_repo_path_exists ask it
// three times; every folder gets the same root or the same refusal from both.
TEST_F(RepoTest, OneProbeRunOpensAsTheStepsDo) {
  GitRepo repo;
  repo.init().commit_file("sub/dir/a.txt", "a", "first");
  const std::string root = repo.root_text();
  GitRepo plain, bare, linked, garbled;
  bare.git({"init", "-q", "--bare"});
  linked.write(".git", "gitdir: /no/such/git/dir\n");
  garbled.write(".git", "not a git file\n");
  auto steps = [](const std::string& path) {
    std::string out;
    try {
      std::filesystem::path found = resolve_repo_root(path);
      ensure_repo_path_exists(found, path);
      out = found.string();
    } catch (const util::Error& e) {
      out = std::string("refused: ") + e.what();
    }
    return out;
  };
  auto one_run = [](const std::string& path) {
    std::string out;
    try {
      out = open_suite_repo(path).root.string();
    } catch (const util::Error& e) {
      out = std::string("refused: ") + e.what();
    }
    return out;
  };
  const std::vector<std::pair<std::string, std::string>> cases = {
      {root, root},
      {root + "/sub/dir", root},
      {"  " + root + "\t", "refused: 目录不存在:   " + root + "\t"},
      {"//?/" + root, "refused: 目录不存在: //?/" + root},
      {plain.root_text(), ""},
      {root + "/.git", ""},
      {bare.root_text(), ""},
      {linked.root_text(), ""},
      {garbled.root_text(), ""},
      {"/no/such/dir ", "refused: 目录不存在: /no/such/dir "},
      {"   ", "refused: 目录路径不能为空"},
  };
  for (const auto& [path, expected] : cases) {
    const std::string got = one_run(path);
    EXPECT_EQ(got, steps(path)) << path;
    if (!expected.empty()) {
      EXPECT_EQ(got, expected) << path;
    }
  }
  EXPECT_EQ(
      one_run(plain.root_text()),
      "refused: \"" + plain.root_text() + "\" 不是一个有效的Git仓库，请先初始化Git仓库或检查路径");
}

TEST_F(RepoTest, HeadProbesOnEmptyAndFullRepositories) {
  GitRepo repo;
  repo.init();
  EXPECT_FALSE(verify_head_exists(repo.root()));
  EXPECT_FALSE(read_head_hash(repo.root()).has_value());
  repo.commit_file("a.txt", "1", "one");
  repo.commit_file("a.txt", "2", "two");
  auto head = read_head_hash(repo.root());
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->size(), 40u);
  std::string parent = repo.git({"rev-parse", "HEAD~1"});
  EXPECT_EQ(resolve_commit(repo.root(), "HEAD~1"), parent.substr(0, 40));
  EXPECT_EQ(failure_of([&] { resolve_commit(repo.root(), "nosuchthing"); }),
            "无法解析提交: nosuchthing");
  EXPECT_FALSE(is_merge_commit(repo.root(), "HEAD"));
  EXPECT_FALSE(is_merge_commit(repo.root(), "HEAD~1"));
  EXPECT_FALSE(is_merge_commit(repo.root(), "nosuch"));
  repo.git({"checkout", "-q", "-b", "side", "HEAD~1"});
  repo.commit_file("b.txt", "b", "side");
  repo.git({"checkout", "-q", "main"});
  repo.git({"merge", "-q", "--no-ff", "--no-edit", "side"});
  EXPECT_TRUE(is_merge_commit(repo.root(), "HEAD"));
}

TEST_F(RepoTest, NameValidators) {
  GitRepo repo;
  repo.init();
  struct Case {
    std::function<void()> check;
    std::string expected;
  };
  const auto dir = repo.root();
  std::vector<Case> cases{
      {[] { validate_ref_name("  main  "); }, ""},
      {[] { validate_ref_name("  "); }, "引用不能为空"},
      {[] { validate_ref_name(" -x"); }, "非法引用:  -x"},
      {[] { validate_ref_name("a b"); }, "非法引用: a b"},
      {[] { validate_ref_name("a\tb"); }, "非法引用: a\tb"},
      {[] { validate_ref_name("a\u3000b"); }, "非法引用: a\u3000b"},
      {[] { validate_ref_name("HEAD~1^:x"); }, ""},
      {[&] { validate_branch_name(dir, "feature/x"); }, ""},
      {[&] { validate_branch_name(dir, "a..b"); }, "非法分支名: a..b"},
      {[&] { validate_tag_name(dir, "v1.0"); }, ""},
      {[&] { validate_tag_name(dir, "v1..0"); }, "非法标签名: v1..0"},
      {[] { validate_remote_name("origin"); }, ""},
      {[] { validate_remote_name("up_stream/x.y-1"); }, ""},
      {[] { validate_remote_name("bad!"); }, "非法远程名: bad!"},
      {[] { validate_remote_name("-x"); }, "非法远程名: -x"},
      {[] { validate_remote_url("https://example.com/r.git"); }, ""},
      {[] { validate_remote_url("git@example.com:r.git"); }, ""},
      {[] { validate_remote_url("/path with blanks/repo"); }, ""},
      {[] { validate_remote_url("  EXT::sh -c evil"); }, "非法仓库地址:   EXT::sh -c evil"},
      {[] { validate_remote_url("--upload-pack=x"); }, "非法仓库地址: --upload-pack=x"},
      {[] { validate_remote_url("https://x\n"); }, ""},  // trailing line feed is trimmed
      {[] { validate_remote_url("https://x\ny"); }, "非法仓库地址: https://x\ny"},
      {[] { stash_ref_check("stash@{0}"); }, ""},
      {[] { stash_ref_check("stash@{12}"); }, ""},
      {[] { stash_ref_check("stash@{}"); }, "非法 stash 引用: stash@{}"},
      {[] { stash_ref_check("stash@{-1}"); }, "非法 stash 引用: stash@{-1}"},
      {[] { stash_ref_check(" stash@{1}"); }, "非法 stash 引用:  stash@{1}"},
      {[] { stash_ref_check("stash@{1"); }, "非法 stash 引用: stash@{1"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(failure_of(cases[i].check), cases[i].expected) << "case " << i;
  EXPECT_TRUE(looks_like_git_error("warning: x\nerror: y"));
  EXPECT_FALSE(looks_like_git_error(""));
  EXPECT_FALSE(looks_like_git_error("warning: only"));
}

TEST_F(RepoTest, PathsMustStayInsideTheRepository) {
  GitRepo repo;
  repo.init().commit_file("a/b/c.txt", "x", "c");
  GitRepo other;
  const auto root = repo.root();
  EXPECT_EQ(validate_path_in_repo(root, "a/b/c.txt"), "a/b/c.txt");
  EXPECT_EQ(validate_path_in_repo(root, (root / "a/b/c.txt").string()), "a/b/c.txt");
  // The name as given: white space at either end and a line feed are part of it.
  EXPECT_EQ(validate_path_in_repo(root, " new/file.txt "), " new/file.txt ");
  EXPECT_EQ(validate_path_in_repo(root, "a/b/c.txt "), "a/b/c.txt ");
  EXPECT_EQ(validate_path_in_repo(root, "u.txt\n"), "u.txt\n");
  EXPECT_EQ(validate_path_in_repo(root, "./a/../a/b/c.txt"), "a/b/c.txt");
  EXPECT_EQ(failure_of([&] { validate_path_in_repo(root, "  "); }), "文件路径不能为空");
  for (std::string bad : {std::string("../x"), std::string("a/../../x"), root.string(),
                          (other.root() / "f").string(), std::string("/etc/passwd")})
    EXPECT_EQ(failure_of([&] { validate_path_in_repo(root, bad); }), "文件不在仓库内: " + bad);
}

TEST_F(RepoTest, CacheInvalidationDropsBothKeys) {
  GitRepo repo;
  internal::StatusCache cache;
  cache.put(" sent text", {{}, std::nullopt, false, 1000});
  cache.put(repo.root_text(), {{}, std::nullopt, true, 1000});
  cache.put("other", {{}, std::nullopt, true, 1000});
  invalidate_git_status_cache_pair(cache, " sent text", repo.root());
  EXPECT_FALSE(cache.get(" sent text", 1000));
  EXPECT_FALSE(cache.get(repo.root_text(), 1000));
  EXPECT_TRUE(cache.get("other", 1249));
  EXPECT_FALSE(cache.get("other", 1250));
}

// Two branches that change the same line of a.txt.
void make_conflicting_branches(const GitRepo& repo) {
  repo.commit_file("a.txt", "base\n", "base");
  repo.git({"checkout", "-q", "-b", "other"});
  repo.commit_file("a.txt", "theirs\n", "theirs");
  repo.git({"checkout", "-q", "main"});
  repo.commit_file("a.txt", "ours\n", "ours");
}

TEST_F(RepoTest, ConflictAwareRunsTellStopsFromFailures) {
  GitRepo repo;
  repo.init();
  make_conflicting_branches(repo);
  EXPECT_FALSE(detect_git_operation(repo.root()));

  auto outcome = run_git_conflict_aware(repo.root(), {"merge", "--no-edit", "other"});
  EXPECT_TRUE(outcome.conflicts);
  EXPECT_NE(outcome.output.find("CONFLICT"), std::string::npos);
  EXPECT_EQ(detect_git_operation(repo.root()), "merge");
  EXPECT_TRUE(has_conflicted_paths(repo.root()));
  repo.git({"merge", "--abort"});

  // Refused before it starts: local changes would be overwritten.
  repo.write("a.txt", "dirty\n");
  std::string text = failure_of([&] { run_git_conflict_aware(repo.root(), {"merge", "other"}); });
  EXPECT_NE(text.find("would be overwritten"), std::string::npos) << text;
  repo.git({"checkout", "--", "a.txt"});

  auto ok = run_git_conflict_aware(repo.root(), {"status", "--short"});
  EXPECT_FALSE(ok.conflicts);
}

TEST_F(RepoTest, OperationDetectionOrder) {
  GitRepo repo;
  repo.init().commit_file("a.txt", "a", "a");
  const auto git_dir = git_absolute_git_dir(repo.root());
  auto touch = [&](const std::string& name) { std::ofstream(git_dir / name) << "x"; };
  touch("BISECT_LOG");
  EXPECT_EQ(detect_git_operation(repo.root()), "bisect");
  touch("REVERT_HEAD");
  EXPECT_EQ(detect_git_operation(repo.root()), "revert");
  touch("CHERRY_PICK_HEAD");
  EXPECT_EQ(detect_git_operation(repo.root()), "cherry-pick");
  touch("MERGE_HEAD");
  EXPECT_EQ(detect_git_operation(repo.root()), "merge");
  std::filesystem::create_directory(git_dir / "rebase-apply");
  EXPECT_EQ(detect_git_operation(repo.root()), "rebase");
  touch("rebase-apply/applying");
  EXPECT_EQ(detect_git_operation(repo.root()), "am");
  std::filesystem::create_directory(git_dir / "rebase-merge");
  EXPECT_EQ(detect_git_operation(repo.root()), "rebase");
}

}  // namespace
}  // namespace halcyra::zulk_git::suite
