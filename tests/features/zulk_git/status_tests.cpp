// Porcelain status parsing, the overview and capability commands, and the configuration
// commands, on real repositories.
#include <gtest/gtest.h>

#include "tests/features/zulk_git/git_fixture.hpp"
#include "features/zulk_git/suite/status.hpp"

namespace halcyra::zulk_git::suite {
namespace {

using testing::GitRepo;
using testing::GitSandbox;
using testing::TestApp;
using namespace std::string_literals;

std::string entries_json(const std::vector<GitStatusEntry>& entries) {
  return json::dump(json::encode(entries));
}

TEST(PorcelainParse, RecordsAreSortedByCode) {
  std::string out = "## main...origin/main [ahead 2, behind 3]\0"s + "R  new.txt\0old.txt\0"s +
                    "RM r2\0o2\0"s + "UU both\0"s + "UM um\0"s + "?? new dir/ü.txt\0"s +
                    "!! ignored\0"s + " C copy\0src\0"s + "MD md\0"s;
  PorcelainStatus status = parse_porcelain_output(out);
  ASSERT_TRUE(status.header);
  EXPECT_EQ(status.header->branch, "main");
  EXPECT_EQ(status.header->upstream, "origin/main");
  EXPECT_EQ(status.header->ahead, 2);
  EXPECT_EQ(status.header->behind, 3);
  EXPECT_EQ(entries_json(status.summary.staged),
            R"([{"path":"new.txt","origPath":"old.txt","status":"renamed","code":"R "},)"
            R"({"path":"r2","origPath":"o2","status":"renamed","code":"RM"},)"
            R"({"path":"um","origPath":null,"status":"modified","code":"UM"},)"
            R"({"path":"md","origPath":null,"status":"modified","code":"MD"}])");
  EXPECT_EQ(entries_json(status.summary.unstaged),
            R"([{"path":"r2","origPath":null,"status":"modified","code":"RM"},)"
            R"({"path":"um","origPath":null,"status":"modified","code":"UM"},)"
            R"({"path":"new dir/ü.txt","origPath":null,"status":"untracked","code":"??"},)"
            R"({"path":"copy","origPath":"src","status":"copied","code":" C"},)"
            R"({"path":"md","origPath":null,"status":"deleted","code":"MD"}])");
  EXPECT_EQ(entries_json(status.summary.conflicted),
            R"([{"path":"both","origPath":null,"status":"conflicted","code":"UU"}])");
  EXPECT_FALSE(status.summary.truncated);
  // A rename as the last record has no source.
  auto last = parse_porcelain_output("R  lonely\0"s);
  EXPECT_EQ(last.summary.staged.at(0).orig_path, std::nullopt);
  EXPECT_FALSE(parse_porcelain_output(" M x\0"s).header);
}

TEST(PorcelainParse, BranchHeaders) {
  struct Case {
    std::string record;
    std::optional<std::string> branch, upstream;
    std::int64_t ahead, behind;
    bool detached, has_commits;
  };
  for (const Case& c : std::vector<Case>{
           {"## No commits yet on main", "main", std::nullopt, 0, 0, false, false},
           {"## Initial commit on dev...origin/dev", "dev...origin/dev", std::nullopt, 0, 0, false,
            false},
           {"## HEAD (no branch)", std::nullopt, std::nullopt, 0, 0, true, true},
           {"## main [ahead 5]", "main", std::nullopt, 5, 0, false, true},
           {"## main...o/main [behind 1]", "main", "o/main", 0, 1, false, true},
           {"## main...o/main [ahead x]", "main", "o/main", 0, 0, false, true},
           {"## feature/x...origin/feature/x [gone]", "feature/x", "origin/feature/x", 0, 0, false,
            true},
           {"## ## main", "main", std::nullopt, 0, 0, false, true},
           {"## ", "", std::nullopt, 0, 0, false, true},
           {"## main [", "main", std::nullopt, 0, 0, false, true},
       }) {
    GitBranchHeader h = parse_branch_header(c.record);
    EXPECT_EQ(h.branch, c.branch) << c.record;
    EXPECT_EQ(h.upstream, c.upstream) << c.record;
    EXPECT_EQ(h.ahead, c.ahead) << c.record;
    EXPECT_EQ(h.behind, c.behind) << c.record;
    EXPECT_EQ(h.detached, c.detached) << c.record;
    EXPECT_EQ(h.has_commits, c.has_commits) << c.record;
  }
}

TEST(PorcelainParse, EntryLimit) {
  auto records = [](std::size_t n, const std::string& code) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += code + " f" + std::to_string(i) + '\0';
    return out;
  };
  auto exact = parse_porcelain_output(records(5000, " M") + "!! ign\0"s);
  EXPECT_EQ(exact.summary.unstaged.size(), 5000u);
  EXPECT_FALSE(exact.summary.truncated);
  auto over = parse_porcelain_output(records(5001, " M"));
  EXPECT_EQ(over.summary.unstaged.size(), 5000u);
  EXPECT_TRUE(over.summary.truncated);
  auto whole = parse_porcelain_output(records(4999, " M") + records(1, "MM") + records(1, "??"));
  EXPECT_EQ(whole.summary.staged.size() + whole.summary.unstaged.size(), 5001u);
  EXPECT_TRUE(whole.summary.truncated);
}

class GitCommandsTest : public ::testing::Test {
 protected:
  GitSandbox sandbox_;
  TestApp app_{false};

  json::Json overview(const std::string& path) {
    auto r = app_.invoke("zulkGitRepoOverview", {{"repoPath", path}});
    EXPECT_TRUE(r.ok) << r.error;
    return r.value;
  }
};

TEST_F(GitCommandsTest, OverviewOfAPlainFolder) {
  GitRepo plain;
  EXPECT_EQ(json::dump(overview(plain.root_text())),
            R"({"isRepo":false,"root":")" + plain.root_text() +
                R"(","branch":null,"head":null,"headShort":null,"detached":false,)"
                R"("hasCommits":false,"upstream":null,"ahead":0,"behind":0,"operation":null,)"
                R"("stashCount":0,"remotes":[],"status":{"staged":[],"unstaged":[],)"
                R"("conflicted":[],"truncated":false}})");
  auto missing = app_.invoke("zulkGitRepoOverview", {{"repoPath", "/no/such"}});
  EXPECT_EQ(missing.error, "目录不存在: /no/such");
  auto caps = app_.invoke("zulkGitCapabilities", {{"repoPath", plain.root_text()}});
  EXPECT_EQ(caps.error,
            "\"" + plain.root_text() + "\" 不是一个有效的Git仓库，请先初始化Git仓库或检查路径");
}

TEST_F(GitCommandsTest, OverviewOfRepositoriesInManyStates) {
  GitRepo repo;
  repo.init();
  auto empty = overview(repo.root_text());
  EXPECT_EQ(empty["isRepo"], true);
  EXPECT_EQ(empty["hasCommits"], false);
  EXPECT_EQ(empty["branch"], "main");
  EXPECT_TRUE(empty["head"].is_null());

  repo.commit_file("old name.txt", "content\n", "one");
  repo.commit_file("keep.txt", "keep\n", "two");
  repo.git({"mv", "old name.txt", "新 name.txt"});
  repo.write("untracked dir/ü file.txt", "u");
  repo.write("keep.txt", "changed\n");
  repo.git({"stash", "-q"});
  repo.git({"mv", "old name.txt", "新 name.txt"});
  repo.write("untracked dir/ü file.txt", "u");
  repo.git({"remote", "add", "origin", "https://example.com/r.git"});
  repo.write("sub/inner.txt", "i");

  auto view = overview((repo.root() / "sub").string());
  EXPECT_EQ(view["root"], repo.root_text());
  EXPECT_EQ(view["stashCount"], 1);
  EXPECT_EQ(json::dump(view["remotes"]), R"(["origin"])");
  EXPECT_EQ(view["headShort"], view["head"].get<std::string>().substr(0, 7));
  EXPECT_EQ(json::dump(view["status"]["staged"]),
            R"([{"path":"新 name.txt","origPath":"old name.txt","status":"renamed","code":"R "}])");
  EXPECT_EQ(
      json::dump(view["status"]["unstaged"]),
      R"([{"path":"sub/inner.txt","origPath":null,"status":"untracked","code":"??"},)"
      R"({"path":"untracked dir/ü file.txt","origPath":null,"status":"untracked","code":"??"}])");

  repo.git({"checkout", "-q", "--detach", "HEAD"});
  auto detached = overview(repo.root_text());
  EXPECT_EQ(detached["detached"], true);
  EXPECT_TRUE(detached["branch"].is_null());
  EXPECT_EQ(detached["head"].get<std::string>().size(), 40u);
}

TEST_F(GitCommandsTest, OverviewDuringAConflictedMerge) {
  GitRepo repo;
  repo.init().commit_file("a.txt", "base\n", "base");
  repo.git({"checkout", "-q", "-b", "other"});
  repo.commit_file("a.txt", "theirs\n", "theirs");
  repo.git({"checkout", "-q", "main"});
  repo.commit_file("a.txt", "ours\n", "ours");
  repo.git({"merge", "other"}, false);
  auto view = overview(repo.root_text());
  EXPECT_EQ(view["operation"], "merge");
  EXPECT_EQ(json::dump(view["status"]["conflicted"]),
            R"([{"path":"a.txt","origPath":null,"status":"conflicted","code":"UU"}])");
}

TEST_F(GitCommandsTest, Capabilities) {
  GitRepo repo;
  repo.init();
  auto r = app_.invoke("zulkGitCapabilities", {{"repoPath", repo.root_text()}});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value["gitVersion"].get<std::string>().rfind("git version ", 0), 0u);
  EXPECT_TRUE(r.value.contains("lfsVersion"));
  EXPECT_TRUE(r.value["subtree"].is_boolean());
}

TEST_F(GitCommandsTest, ConfigReadAndWrite) {
  GitRepo repo;
  repo.init();
  auto write = [&](const std::string& scope, const std::string& key, json::Json value) {
    json::Json args{{"repoPath", repo.root_text()}, {"scope", scope}, {"key", key}};
    if (!value.is_discarded()) args["value"] = value;
    return app_.invoke("zulkGitConfigWrite", args);
  };
  EXPECT_TRUE(write("local", "pull.rebase", "  true  ").ok);
  EXPECT_TRUE(write("local", "user.email", "ends@example.com\n").ok);
  EXPECT_TRUE(write("global", "user.name", "Sandbox User").ok);
  EXPECT_TRUE(write("local", "push.default", "   ").ok);  // blank removes; nothing to remove
  EXPECT_EQ(write("local", "core.sshCommand", "x").error, "不允许修改配置项: core.sshCommand");
  EXPECT_EQ(write("Local", "user.name", "x").error, "未知的配置范围: Local");
  EXPECT_EQ(write("nope", "nope", "x").error, "不允许修改配置项: nope");
  EXPECT_EQ(write("local", "user.name", "a\nb").error, "配置值无效");
  EXPECT_EQ(write("local", "user.name", "a\tb").error, "配置值无效");

  auto read = app_.invoke("zulkGitConfigRead", {{"repoPath", repo.root_text()}});
  ASSERT_TRUE(read.ok) << read.error;
  EXPECT_EQ(read.value["local"]["pull.rebase"], "true");
  EXPECT_EQ(read.value["local"]["user.email"], "ends@example.com");
  EXPECT_EQ(read.value["local"]["commit.gpgsign"], "false");
  EXPECT_EQ(json::dump(read.value["global"]), R"({"user.name":"Sandbox User"})");
  EXPECT_EQ(read.value["allowedKeys"].size(), 14u);
  EXPECT_EQ(read.value["allowedKeys"][13], "init.defaultBranch");
  // The global write went to the sandbox HOME.
  std::ifstream global(sandbox_.home() / ".gitconfig");
  std::string text((std::istreambuf_iterator<char>(global)), {});
  EXPECT_NE(text.find("Sandbox User"), std::string::npos);

  EXPECT_TRUE(write("local", "pull.rebase", nullptr).ok);
  EXPECT_TRUE(write("local", "user.email", json::Json(json::Json::value_t::discarded)).ok);
  read = app_.invoke("zulkGitConfigRead", {{"repoPath", repo.root_text()}});
  EXPECT_FALSE(read.value["local"].contains("pull.rebase"));
  EXPECT_FALSE(read.value["local"].contains("user.email"));
  repo.git({"config", "user.name", "  "});
  read = app_.invoke("zulkGitConfigRead", {{"repoPath", repo.root_text()}});
  EXPECT_EQ(read.value["local"]["user.name"], "");
}

}  // namespace
}  // namespace halcyra::zulk_git::suite
