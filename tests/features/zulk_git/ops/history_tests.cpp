// The paged log, branches, commit details with file diffs, and file content at a revision.
#include <gtest/gtest.h>

#include <fstream>
#include <limits>

#include "tests/features/zulk_git/ops/quick_fixture.hpp"
#include "features/zulk_git/ops/log.hpp"

namespace halcyra::zulk_git::ops {
namespace {

using testing::GitRepo;
using testing::QuickGitTest;
using namespace std::string_literals;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

class HistoryTest : public QuickGitTest {
 protected:
  // Five commits: c1 (root) … c5, a tag on c5.
  void five_commits() {
    seed(repo_);
    for (int i = 2; i <= 5; ++i)
      repo_.commit_file("f" + std::to_string(i) + ".txt", "x", "c" + std::to_string(i));
    repo_.git({"tag", "v1"});
  }
  json::Json log(json::Json page, json::Json size) {
    return call("zulkGitLog",
                {{"repoPath", repo_.root_text()}, {"page", page}, {"pageSize", size}});
  }
  std::vector<std::string> subjects(const json::Json& result) {
    std::vector<std::string> out;
    for (const auto& c : result["commits"]) out.push_back(c["message"]);
    return out;
  }

  GitRepo repo_;
};

TEST_F(HistoryTest, PagingIsNormalisedAndCannotOverflow) {
  struct Case {
    std::optional<std::int64_t> page, size;
    std::int64_t want_page, want_size, want_skip;
  };
  for (const Case& c : std::vector<Case>{
           {std::nullopt, std::nullopt, 1, 20, 0},
           {0, 0, 1, 1, 0},
           {-7, 1, 1, 1, 0},
           {3, 20, 3, 20, 40},
           {2, 1000, 2, 200, 200},
           {kMin, kMin, 1, 1, 0},
           {kMax, 200, kMax, 200, kMax},
           {kMax / 200 + 2, 200, kMax / 200 + 2, 200, kMax},
       }) {
    LogPaging paging = normalize_paging(c.page, c.size);
    EXPECT_EQ(paging.page, c.want_page);
    EXPECT_EQ(paging.page_size, c.want_size);
    EXPECT_EQ(page_skip(paging), c.want_skip);
  }
}

TEST_F(HistoryTest, PagesOfARealHistory) {
  five_commits();
  json::Json first = call("zulkGitLog", {{"repoPath", repo_.root_text()}});
  EXPECT_EQ(first["total"], 5);
  EXPECT_EQ(first["page"], 1);
  EXPECT_EQ(first["pageSize"], 20);
  EXPECT_EQ(subjects(first), (std::vector<std::string>{"c5", "c4", "c3", "c2", "first"}));
  const json::Json& newest = first["commits"][0];
  EXPECT_EQ(newest["hash"], repo_.git({"rev-parse", "HEAD"}).substr(0, 40));
  EXPECT_EQ(newest["author"], "Tester");
  EXPECT_EQ(newest["email"], "tester@example.com");
  EXPECT_EQ(newest["refs"], json::Json({"HEAD -> main", "tag: v1"}));
  EXPECT_EQ(newest["parents"].size(), 1u);
  EXPECT_EQ(first["commits"][4]["parents"], json::Json::array());

  EXPECT_EQ(subjects(log(2, 2)), (std::vector<std::string>{"c3", "c2"}));
  EXPECT_EQ(subjects(log(0, 1)), (std::vector<std::string>{"c5"}));
  // Past the end, however far (git would wrap a huge skip round to an early page).
  for (std::int64_t page : {std::int64_t{4}, std::int64_t{4294967297}, kMax / 200 + 1, kMax}) {
    json::Json past = log(page, 200);
    EXPECT_EQ(past["success"], true);
    EXPECT_EQ(past["commits"], json::Json::array()) << page;
    EXPECT_EQ(past["total"], 5);
    EXPECT_EQ(past["page"], page);
  }
  // Fractions and texts reject the call.
  EXPECT_FALSE(app_.invoke("zulkGitLog", {{"repoPath", repo_.root_text()}, {"page", 1.5}}).ok);
  EXPECT_FALSE(app_.invoke("zulkGitLog", {{"repoPath", repo_.root_text()}, {"pageSize", "2"}}).ok);
}

TEST_F(HistoryTest, EmptyRepositoryAndLogParsing) {
  repo_.init();
  EXPECT_EQ(log(nullptr, nullptr), json::Json({{"success", true},
                                               {"commits", json::Json::array()},
                                               {"total", 0},
                                               {"page", 1},
                                               {"pageSize", 20},
                                               {"error", nullptr}}));
  // git's -z records: eight NUL-ended fields a commit; a subject holding "||" and a branch
  // holding a comma keep their own fields.
  const std::string records("h\0s\0A B\0a@b\0d\0a || b\0p1 p2\0HEAD -> main, a,b, tag: t,c\0"
                            "h2\0s2\0a\0e\0d\0sub\0\0\0",
                            73);
  std::vector<GitLogCommit> parsed = parse_log_records(records);
  ASSERT_EQ(parsed.size(), 2u);
  EXPECT_EQ(parsed[0].message, "a || b");
  EXPECT_EQ(parsed[0].parents, (std::vector<std::string>{"p1", "p2"}));
  EXPECT_EQ(parsed[0].refs, (std::vector<std::string>{"HEAD -> main", "a,b", "tag: t,c"}));
  EXPECT_EQ(parsed[1].message, "sub");
  EXPECT_EQ(parsed[1].parents, std::vector<std::string>{});
  EXPECT_EQ(parsed[1].refs, std::vector<std::string>{});
  EXPECT_EQ(map_log_error("fatal: not a git repository; unknown revision"),
            "当前目录不是一个有效的Git仓库");
  EXPECT_EQ(map_log_error("fatal: ambiguous argument 'HEAD'"), "仓库为空，还没有任何提交记录");
  EXPECT_EQ(map_log_error("other"), "other");
}

TEST_F(HistoryTest, BranchesCheckoutAndCreate) {
  seed(repo_);
  json::Json listed = call("zulkGitBranches", {{"repoPath", repo_.root_text()}});
  EXPECT_EQ(listed,
            json::Json::parse(R"({"success":true,"branches":[{"name":"main","isCurrent":true}],)"
                              R"("currentBranch":"main","error":null})"));

  json::Json created =
      call("zulkGitCreateBranch", {{"repoPath", repo_.root_text()}, {"branchName", "feature/ü"}});
  EXPECT_EQ(created, json::Json({{"success", true},
                                 {"message", ""},
                                 {"branch", "feature/ü"},
                                 {"checkout", false},
                                 {"error", nullptr}}));
  json::Json switched =
      call("zulkGitCheckout", {{"repoPath", repo_.root_text()}, {"branchName", "feature/ü"}});
  EXPECT_TRUE(switched["success"].get<bool>()) << switched.dump();
  EXPECT_NE(switched["message"].get<std::string>().find("Switched to branch"), std::string::npos);
  EXPECT_EQ(repo_.git({"branch", "--show-current"}), "feature/ü\n");

  json::Json both =
      call("zulkGitCreateBranch",
           {{"repoPath", repo_.root_text()}, {"branchName", "next"}, {"checkout", true}});
  EXPECT_EQ(both["checkout"], true);
  EXPECT_TRUE(both["success"].get<bool>()) << both.dump();
  EXPECT_EQ(call("zulkGitBranches", {{"repoPath", repo_.root_text()}})["currentBranch"], "next");

  json::Json exists =
      call("zulkGitCreateBranch",
           {{"repoPath", repo_.root_text()}, {"branchName", "main"}, {"checkout", true}});
  EXPECT_FALSE(exists["success"].get<bool>());
  EXPECT_EQ(exists["checkout"], nullptr);
  EXPECT_NE(exists["error"].get<std::string>().find("already exists"), std::string::npos);

  // A name that is no branch but is a file is refused, and the file's changes survive.
  repo_.write("README.md", "local change\n");
  json::Json file_name =
      call("zulkGitCheckout", {{"repoPath", repo_.root_text()}, {"branchName", "README.md"}});
  EXPECT_FALSE(file_name["success"].get<bool>());
  EXPECT_EQ(file_name["branch"], nullptr);
  EXPECT_EQ(repo_.git({"diff", "--name-only"}), "README.md\n");

  for (const char* command : {"zulkGitCheckout", "zulkGitCreateBranch"}) {
    json::Json refused = call(command, {{"repoPath", repo_.root_text()}, {"branchName", "-b"}});
    EXPECT_FALSE(refused["success"].get<bool>());
    EXPECT_NE(refused["error"].get<std::string>().find("-b"), std::string::npos);
  }
  EXPECT_EQ(repo_.git({"branch", "--show-current"}), "next\n");
  repo_.git({"checkout", "-q", "--", "README.md"});

  // A remote-tracking branch is still checked out as a new local branch.
  repo_.git({"remote", "add", "origin", (repo_.root() / "nowhere").string()});
  repo_.git({"update-ref", "refs/remotes/origin/topic", "HEAD"});
  json::Json dwim =
      call("zulkGitCheckout", {{"repoPath", repo_.root_text()}, {"branchName", "topic"}});
  EXPECT_TRUE(dwim["success"].get<bool>()) << dwim.dump();
  EXPECT_EQ(repo_.git({"branch", "--show-current"}), "topic\n");

  // Detached HEAD: git's parenthesised description is the current "branch".
  repo_.git({"checkout", "-q", "--detach"});
  json::Json detached = call("zulkGitBranches", {{"repoPath", repo_.root_text()}});
  EXPECT_EQ(detached["currentBranch"].get<std::string>().front(), '(');
}

TEST_F(HistoryTest, CommitDetailsAndFileDiff) {
  repo_.init();
  repo_.write("a b.txt", "one\n");
  repo_.write("ü.txt", "u\n");
  repo_.write("gone.txt", "g\n");
  repo_.git({"add", "-A"});
  repo_.git({"commit", "-q", "-m", "root"});
  std::string root_hash = repo_.git({"rev-parse", "HEAD"}).substr(0, 40);
  repo_.git({"mv", "a b.txt", "c d.txt"});
  repo_.write("ü.txt", "u2\n");
  repo_.git({"rm", "-q", "gone.txt"});
  repo_.git({"add", "-A"});
  repo_.git({"commit", "-q", "-m", "second"});

  json::Json details =
      call("zulkGitCommitDetails", {{"repoPath", repo_.root_text()}, {"commitHash", "HEAD"}});
  EXPECT_EQ(details,
            json::Json::parse(
                R"({"success":true,"files":[)"
                R"({"path":"c d.txt","originalPath":"a b.txt","status":"renamed","type":"file"},)"
                R"({"path":"gone.txt","originalPath":null,"status":"deleted","type":"file"},)"
                R"({"path":"ü.txt","originalPath":null,"status":"modified","type":"file"}],)"
                R"("error":null})"));

  json::Json diff =
      call("zulkGitFileDiff",
           {{"repoPath", repo_.root_text()}, {"commitHash", "HEAD"}, {"filePath", "ü.txt"}});
  ASSERT_TRUE(diff["success"].get<bool>()) << diff.dump();
  EXPECT_NE(diff["diff"].get<std::string>().find("-u\n+u2\n"), std::string::npos);
  json::Json unchanged =
      call("zulkGitFileDiff",
           {{"repoPath", repo_.root_text()}, {"commitHash", "HEAD"}, {"filePath", "README"}});
  EXPECT_EQ(unchanged["diff"], "");
  json::Json at_root =
      call("zulkGitFileDiff",
           {{"repoPath", repo_.root_text()}, {"commitHash", root_hash}, {"filePath", "a b.txt"}});
  EXPECT_EQ(at_root["diff"], "one\n");  // a root commit gives the content

  for (const char* command : {"zulkGitCommitDetails", "zulkGitFileDiff"}) {
    json::Json unknown = call(
        command, {{"repoPath", repo_.root_text()}, {"commitHash", "nosuchrev"}, {"filePath", "x"}});
    EXPECT_FALSE(unknown["success"].get<bool>());
    EXPECT_FALSE(unknown["error"].get<std::string>().empty()) << unknown.dump();
    json::Json refused =
        call(command,
             {{"repoPath", repo_.root_text()}, {"commitHash", "--output=x"}, {"filePath", "x"}});
    EXPECT_NE(refused["error"].get<std::string>().find("--output=x"), std::string::npos);
  }
  EXPECT_FALSE(std::filesystem::exists(repo_.root() / "x"));
}

TEST_F(HistoryTest, ShowFileAtARevision) {
  seed(repo_);
  repo_.commit_file("bin.dat", "a\0b"s, "binary");
  repo_.commit_file("empty.txt", "", "empty");
  repo_.write("README.md", "staged\n");
  repo_.git({"add", "README.md"});
  repo_.write("README.md", "worktree\n");
  repo_.write("new.txt", "x");

  auto show = [&](const std::string& file, json::Json ref) {
    json::Json args = {{"repoPath", repo_.root_text()}, {"filePath", file}};
    if (!ref.is_discarded()) args["ref"] = ref;
    return call("zulkGitShow", args);
  };
  const json::Json no_ref(json::Json::value_t::discarded);
  auto text = [](const char* content) {
    return json::Json({{"success", true},
                       {"content", content},
                       {"isBinary", false},
                       {"message", nullptr},
                       {"exists", nullptr},
                       {"error", nullptr}});
  };
  const json::Json absent = {{"success", true},    {"content", ""},   {"isBinary", nullptr},
                             {"message", nullptr}, {"exists", false}, {"error", nullptr}};

  EXPECT_EQ(show("README.md", no_ref), text("hello\n"));
  EXPECT_EQ(show("README.md", nullptr), text("hello\n"));
  EXPECT_EQ(show((repo_.root() / "README.md").string(), "HEAD~2"), text("hello\n"));
  EXPECT_EQ(show("README.md", "  "), text("staged\n"));  // blank ref: the index
  EXPECT_EQ(show("empty.txt", no_ref), text(""));
  EXPECT_EQ(show("bin.dat", "HEAD"), json::Json({{"success", true},
                                                 {"content", nullptr},
                                                 {"isBinary", true},
                                                 {"message", "Binary file"},
                                                 {"exists", nullptr},
                                                 {"error", nullptr}}));
  EXPECT_EQ(show("new.txt", no_ref), absent);    // exists on disk, but not in HEAD
  EXPECT_EQ(show("bin.dat", "HEAD~2"), absent);  // does not exist in
  // Other git failures carry git's trimmed text.
  EXPECT_EQ(show("README.md", "nosuchrev")["error"], "fatal: invalid object name 'nosuchrev'.");
  testing::TempDir outside;
  std::string elsewhere = (outside.path() / "x.txt").string();
  std::ofstream(elsewhere) << "x";
  EXPECT_EQ(show(elsewhere, no_ref)["error"], "文件不在仓库内: " + elsewhere);
  json::Json refused = show("README.md", "--output=x");
  EXPECT_FALSE(refused["success"].get<bool>());
  EXPECT_NE(refused["error"].get<std::string>().find("--output=x"), std::string::npos);
}

}  // namespace
}  // namespace halcyra::zulk_git::ops
